// header_unicode_test.cpp - the public header with UNICODE defined: the
// generic function and record names are the W forms.
#define UNICODE
#include "header_views.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#define FV_STRINGIZE2(x) #x
#define FV_STRINGIZE(x) FV_STRINGIZE2(x)

static_assert(std::is_same_v<INITDATA, INITDATAW> && std::is_same_v<LPINITDATA, INITDATAW *>, "INITDATA is W");
static_assert(std::is_same_v<SECURITYINFO, SECURITYINFOW> && std::is_same_v<LPSECURITYINFO, SECURITYINFOW *>,
              "SECURITYINFO is W");
static_assert(std::is_same_v<decltype(&SmtpConnect), INT(WINAPI *)(LPCWSTR, INT, INT)>, "SmtpConnect is W");

namespace {

TEST(HeaderGenericNames, AreTheWFormsWithUnicode)
{
    const FV_NAMED_TEXT NamesSeenWithUnicode[] = {
#define FV_GENERIC(name) {#name, FV_STRINGIZE(name)},
#include "generic_names.inc"
#undef FV_GENERIC
    };
    for (const FV_NAMED_TEXT &name : NamesSeenWithUnicode)
        EXPECT_EQ(name.szText, std::string(name.szName) + "W");
}

} // namespace

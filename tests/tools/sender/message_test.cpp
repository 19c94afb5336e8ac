// message_test.cpp - fvsend's header-section scan: which messages already
// carry a Date field, and what goes in front of those that do not.
#include <gtest/gtest.h>

#include "message.h"

namespace fvsend {
namespace {

struct Case {
    const char *name;
    const char *text;
    bool at_end;
    const char *prefix; // what datePrefix gives with the date "D"
};

const Case kCases[] = {
    {"fields without a date", "Subject: x\r\nFrom: a@b\r\n\r\nbody\r\n", true, "Date: D\r\n"},
    {"date among the fields", "Subject: x\nDate: Mon, 1 Jan 2024\n\nbody\n", true, ""},
    {"name in any case", "DATE: Mon\n\n", true, ""},
    {"blank before the colon", "Date : Mon\n\n", true, ""},
    {"header without a body", "From: a@b\ndate: Mon", true, ""},
    {"cut-off last line is not read", "From: a@b\nDate: Mon", false, "Date: D\r\n"},
    {"a longer name is another field", "X-Date: Mon\nResent-Date: Mon\n\n", true, "Date: D\r\n"},
    {"date in a continuation line", "Subject: x\n Date: Mon\n\n", true, "Date: D\r\n"},
    {"date in the body only", "Subject: x\n\nDate: Mon\n", true, "Date: D\r\n"},
    {"date after a line that ends the header", "Subject: x\nnot a field\nDate: Mon\n\n", true, "Date: D\r\n"},
    {"no header section", "hello world\nDate: Mon\n", true, "Date: D\r\n\r\n"},
    {"indented first line", " Date: Mon\n\n", true, "Date: D\r\n\r\n"},
    {"empty message", "", true, "Date: D\r\n\r\n"},
    {"begins with its empty line", "\r\nbody\r\n", true, "Date: D\r\n"},
};

TEST(SenderMessage, DatePrefixFollowsTheHeaderSection)
{
    for (const Case &c : kCases)
        EXPECT_EQ(datePrefix(scanHeader(c.text, c.at_end), "D"), c.prefix) << c.name;
}

} // namespace
} // namespace fvsend

/* codepage_test.cpp - UTF-8 <-> UTF-16 conversion through the ANSI and
 * UTF-8 code pages: round trips, surrogate pairs, ill-formed input turned
 * into U+FFFD, sizes with and without the terminator, and buffers too small. */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string ToWide(UINT codePage, DWORD flags, const std::string &text)
{
    INT needed = MultiByteToWideChar(codePage, flags, text.data(), static_cast<INT>(text.size()), nullptr, 0);
    if (needed <= 0)
        return u"<failed>";
    std::u16string out(static_cast<size_t>(needed), u'\0');
    INT done = MultiByteToWideChar(codePage, flags, text.data(), static_cast<INT>(text.size()), out.data(), needed);
    EXPECT_EQ(done, needed);
    return out;
}

std::string ToNarrow(UINT codePage, DWORD flags, const std::u16string &text)
{
    INT needed =
        WideCharToMultiByte(codePage, flags, text.data(), static_cast<INT>(text.size()), nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return "<failed>";
    std::string out(static_cast<size_t>(needed), '\0');
    INT done = WideCharToMultiByte(codePage, flags, text.data(), static_cast<INT>(text.size()), out.data(), needed,
                                   nullptr, nullptr);
    EXPECT_EQ(done, needed);
    return out;
}

struct RoundTrip {
    const char *utf8;
    std::u16string utf16;
};

} // namespace

TEST(CodePage, RoundTripsInBothCodePages)
{
    const RoundTrip cases[] = {
        {"plain ascii", u"plain ascii"},
        {"caf\xC3\xA9", u"caf\u00E9"},
        {"\xE2\x82\xAC 5", u"\u20AC 5"},
        {"\xF0\x9F\x98\x80!", u"\U0001F600!"}, /* a surrogate pair */
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},   /* the last code point */
        {"\xEF\xBB\xBF"
         "x",
         u"\uFEFFx"}, /* a BOM is just a character */
    };
    for (UINT codePage : {static_cast<UINT>(CP_ACP), static_cast<UINT>(CP_UTF8)}) {
        for (const RoundTrip &c : cases) {
            SCOPED_TRACE(c.utf8);
            DWORD mbFlags = codePage == CP_ACP ? MB_PRECOMPOSED : 0;
            DWORD wcFlags = codePage == CP_ACP ? WC_COMPOSITECHECK : 0;
            EXPECT_EQ(ToWide(codePage, mbFlags, c.utf8), c.utf16);
            EXPECT_EQ(ToNarrow(codePage, wcFlags, c.utf16), c.utf8);
        }
    }
}

TEST(CodePage, IllFormedUtf8BecomesReplacementCharacters)
{
    const RoundTrip cases[] = {
        {"\x80", u"\uFFFD"},                               /* stray continuation byte */
        {"a\xC3", u"a\uFFFD"},                             /* cut off at the end */
        {"\xE2\x82z", u"\uFFFDz"},                         /* one U+FFFD for the cut-off start */
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                     /* overlong form */
        {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},           /* overlong three-byte form */
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},           /* an encoded surrogate */
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, /* beyond U+10FFFF */
        {"\xF0\x9F\x98", u"\uFFFD"},                       /* four-byte form cut off */
        {"\xFF\xFEok", u"\uFFFD\uFFFDok"},
    };
    for (const RoundTrip &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.utf8)));
        EXPECT_EQ(ToWide(CP_ACP, MB_PRECOMPOSED, c.utf8), c.utf16);
    }
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\x80", 2, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(CodePage, UnpairedSurrogatesBecomeReplacementCharacters)
{
    const struct {
        std::u16string utf16;
        std::string utf8;
    } cases[] = {
        {std::u16string(1, u'\xD83D'), "\xEF\xBF\xBD"},
        {std::u16string(u"a") + u'\xDE00' + u"b", "a\xEF\xBF\xBD"
                                                  "b"},
        {std::u16string(1, u'\xD83D') + u"x", "\xEF\xBF\xBDx"},
        {std::u16string(1, u'\xDE00') + u'\xD83D', "\xEF\xBF\xBD\xEF\xBF\xBD"}, /* reversed pair */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(ToNarrow(CP_ACP, WC_COMPOSITECHECK, c.utf16), c.utf8);
        EXPECT_EQ(ToNarrow(CP_UTF8, 0, c.utf16), c.utf8);
    }
    const WCHAR lone[] = {u'a', 0xD800, 0};
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, -1, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(CodePage, MinusOneCountsTheTerminator)
{
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, nullptr, 0), 3);
    WCHAR wide[8];
    for (WCHAR &w : wide)
        w = u'#';
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xC3\xA9t\xC3\xA9", -1, wide, 8), 4);
    EXPECT_EQ(std::u16string(wide, 4), std::u16string(u"\u00E9t\u00E9") + u'\0');

    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u00E9t\u00E9", -1, nullptr, 0, nullptr, nullptr), 6);
    char narrow[8] = "#######";
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"ab", 2, narrow, 8, nullptr, nullptr), 2);
    EXPECT_EQ(narrow[2], '#'); /* no terminator when the count excludes it */
}

TEST(CodePage, TooSmallBufferStopsAtACharacterBoundary)
{
    /* 'a' fits; the surrogate pair of U+1F600 would need two more units. */
    WCHAR wide[3] = {u'#', u'#', u'#'};
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "a\xF0\x9F\x98\x80", -1, wide, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(wide[0], u'a');
    EXPECT_EQ(wide[1], u'#');

    /* 'a' fits; the two bytes of U+00E9 do not. */
    char narrow[3] = {'#', '#', '#'};
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"a\u00E9", 2, narrow, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(narrow[0], 'a');
    EXPECT_EQ(narrow[1], '#');

    /* Exactly enough room succeeds. */
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"a\u00E9", 2, narrow, 3, nullptr, nullptr), 3);
}

TEST(CodePage, RefusesBadArguments)
{
    WCHAR wide[4];
    char narrow[4];
    const struct {
        const char *what;
        INT result;
    } cases[] = {
        {"unknown code page", MultiByteToWideChar(1252, 0, "a", 1, wide, 4)},
        {"empty source", MultiByteToWideChar(CP_ACP, 0, "a", 0, wide, 4)},
        {"null source", MultiByteToWideChar(CP_ACP, 0, nullptr, 1, wide, 4)},
        {"count below -1", MultiByteToWideChar(CP_ACP, 0, "a", -2, wide, 4)},
        {"null target with room", MultiByteToWideChar(CP_ACP, 0, "a", 1, nullptr, 4)},
        {"wide: unknown code page", WideCharToMultiByte(437, 0, u"a", 1, narrow, 4, nullptr, nullptr)},
        {"wide: empty source", WideCharToMultiByte(CP_ACP, 0, u"a", 0, narrow, 4, nullptr, nullptr)},
        {"wide: negative room", WideCharToMultiByte(CP_ACP, 0, u"a", 1, narrow, -1, nullptr, nullptr)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, 0);
    }
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "a", 0, wide, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(CodePage, DefaultCharacterArguments)
{
    char narrow[8];
    BOOL used = TRUE;
    /* The ANSI code page accepts them and never needs the default. */
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u00E9", -1, narrow, 8, "?", &used), 3);
    EXPECT_FALSE(used);
    /* CP_UTF8 refuses them, as Windows does. */
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"x", -1, narrow, 8, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

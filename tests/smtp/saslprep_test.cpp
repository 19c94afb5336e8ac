// SASLprep on its own: RFC 4013's examples, the mapping, normalization form
// KC from the system's module, the prohibitions after normalizing, and the
// bidirectional check. Built for Windows too, where the normalization is
// the system's (under Wine, Wine's).
#include "smtp/normalize.h"
#include "smtp/sasl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace {

// Whether the system's NormalizeString gives form KC ("\u00AA" is "a").
bool SystemHasNfkc()
{
    const WCHAR awSource[] = {0x00AA};
    WCHAR awResult[8] = {};
    return NormalizeAvailable() && NormalizeKc(awSource, 1, awResult, 8) == 1 && awResult[0] == 'a';
}

TEST(SaslPrep, PreparesByTheStepsOfStringprep)
{
    const struct {
        const char *szIn;
        const char *szOut; // nullptr: refused with ERROR_SMTP_PARAMETER
        bool bNormalizes;  // needs the system's normalization
    } kCases[] = {
        // RFC 4013 section 3.
        {"I\xc2\xad"
         "X",
         "IX", false},                   // soft hyphen mapped to nothing
        {"user", "user", false},         // no transformation
        {"USER", "USER", false},         // case preserved
        {"\xc2\xaa", "a", true},         // U+00AA: NFKC
        {"\xe2\x85\xa8", "IX", true},    // U+2168 ROMAN NUMERAL NINE: NFKC
        {"\x07", nullptr, false},        // a control
        {"\xd8\xa7\x31", nullptr, true}, // U+0627 then "1": does not end right-to-left
        // Compatibility forms, composition.
        {"\xef\xac\x81", "fi", true},             // U+FB01 LATIN SMALL LIGATURE FI
        {"\xef\xbc\xa1\xef\xbc\xa2", "AB", true}, // fullwidth A and B
        {"e\xcc\x81", "\xc3\xa9", true},          // e + U+0301 composes to U+00E9
        {"\xc3\xa9", "\xc3\xa9", true},           // U+00E9 stays
        // The order of the steps: mapped to nothing before normalizing
        // (U+00AD between e and its accent), prohibited only after (U+0340,
        // a prohibited tone mark, normalizes to U+0300, which is not).
        {"e\xc2\xad\xcc\x81", "\xc3\xa9", true},
        {"a\xcd\x80", "\xc3\xa0", true},
        // Non-ASCII spaces to SPACE; prohibited output; invalid UTF-8.
        {"a\xe3\x80\x80z", "a z", false},    // ideographic space
        {"\xe2\x80\x8b", " ", false},        // U+200B, a space of table C.1.2
        {"\xef\xbf\xbe", nullptr, true},     // U+FFFE, a non-character
        {"\xf0\x9f\xbf\xbe", nullptr, true}, // U+1FFFE, a non-character of plane 1
        {"\xf3\xa0\x80\x81", nullptr, true}, // U+E0001, a tagging character
        {"\xee\x80\x80", nullptr, true},     // U+E000, private use
        {"\xe2\x80\x8e", nullptr, true},     // U+200E, a change of display
        {"\xed\xa0\x80", nullptr, false},    // a surrogate, which UTF-8 cannot carry
        {"\xc0\xaf", nullptr, false},        // an overlong form
        {"\xc3", nullptr, false},            // a cut sequence
        {"\xc2\xad", nullptr, false},        // nothing left
        // Unassigned in Unicode 3.2 (U+0221): allowed, as for a query.
        {"\xc8\xa1", "\xc8\xa1", true},
        // Bidirectional text: all right-to-left (digits between are
        // neutral), or mixed with left-to-right, or not ending right-to-left.
        {"\xd7\x90\xd7\x91\xd7\x92", "\xd7\x90\xd7\x91\xd7\x92", true}, // Hebrew alef bet gimel
        {"\xd8\xa7\x31\xd8\xa8", "\xd8\xa7\x31\xd8\xa8", true},         // Arabic alef 1 beh
        {"\xd7\x90"
         "a\xd7\x91",
         nullptr, true},              // R, L, R
        {"1\xd7\x90", nullptr, true}, // starts with a digit
    };
    bool bNfkc = SystemHasNfkc();
#ifdef _WIN32
    if (!bNfkc)
        std::printf("SaslPrep: this system's NormalizeString has no form KC; the cases that need it are skipped\n");
#else
    ASSERT_TRUE(bNfkc) << "the platform's normalization module is missing";
#endif
    for (const auto &c : kCases) {
        if (c.bNormalizes && !bNfkc)
            continue;
        CHAR szOut[64];
        INT nError = SaslPrep(c.szIn, szOut, sizeof(szOut));
        if (c.szOut == nullptr) {
            EXPECT_EQ(ERROR_SMTP_PARAMETER, nError) << c.szIn;
            EXPECT_STREQ("", szOut) << c.szIn;
        } else {
            EXPECT_EQ(0, nError) << c.szIn;
            EXPECT_STREQ(c.szOut, szOut) << c.szIn;
        }
    }
}

TEST(SaslPrep, RefusesWhatDoesNotFit)
{
    CHAR szSmall[4];
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SaslPrep("longer", szSmall, sizeof(szSmall)));
    EXPECT_EQ(0, SaslPrep("abc", szSmall, sizeof(szSmall)));
    EXPECT_STREQ("abc", szSmall);
    if (SystemHasNfkc()) {
        // U+FDFA is one character whose form KC is eighteen.
        EXPECT_EQ(ERROR_SMTP_PARAMETER, SaslPrep("\xef\xb7\xba", szSmall, sizeof(szSmall)));
        CHAR szLarge[64];
        EXPECT_EQ(0, SaslPrep("\xef\xb7\xba", szLarge, sizeof(szLarge)));
        EXPECT_EQ(33u, std::strlen(szLarge)); // 18 Arabic letters and spaces
    }
}

} // namespace

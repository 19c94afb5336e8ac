// The normalization module by name: NormalizeString with the Windows
// results (the length written, a size query, a buffer too small, text that
// is not valid UTF-16, an unknown form) and the four forms.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

typedef int(WINAPI *NORMALIZESTRINGFN)(int, LPCWSTR, int, LPWSTR, int);
constexpr int kNfc = 1, kNfd = 2, kNfkc = 5, kNfkd = 6;

NORMALIZESTRINGFN Bind()
{
    HMODULE hModule = LoadLibraryA("normaliz.dll");
    if (hModule == nullptr)
        return nullptr;
    return reinterpret_cast<NORMALIZESTRINGFN>(reinterpret_cast<void *>(GetProcAddress(hModule, "NormalizeString")));
}

class Normalize : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(nullptr, pfn = Bind()) << "normaliz.dll has NormalizeString"; }
    std::u16string Run(int nForm, const std::u16string &text)
    {
        WCHAR aw[64];
        int n = pfn(nForm, text.data(), static_cast<int>(text.size()), aw, 64);
        EXPECT_GT(n, 0);
        return n > 0 ? std::u16string(aw, static_cast<size_t>(n)) : std::u16string();
    }
    NORMALIZESTRINGFN pfn = nullptr;
};

TEST_F(Normalize, TheFourForms)
{
    // U+FB01 (fi ligature), e + U+0301, U+00C5 (A with ring), U+2168.
    const std::u16string text = u"\uFB01e\u0301\u00C5\u2168";
    EXPECT_EQ(u"\uFB01\u00E9\u00C5\u2168", Run(kNfc, text));
    EXPECT_EQ(u"\uFB01e\u0301A\u030A\u2168", Run(kNfd, text));
    EXPECT_EQ(u"fi\u00E9\u00C5IX", Run(kNfkc, text));
    EXPECT_EQ(u"fie\u0301A\u030AIX", Run(kNfkd, text));
    // Beyond the basic plane: U+1D400 MATHEMATICAL BOLD CAPITAL A.
    EXPECT_EQ(u"A", Run(kNfkc, u"\U0001D400"));
}

TEST_F(Normalize, ResultsAndErrorsAreWindowsOnes)
{
    WCHAR aw[16];
    // -1: up to the terminator, which is written and counted.
    EXPECT_EQ(3, pfn(kNfkc, u"\uFB01", -1, aw, 16));
    EXPECT_EQ(u"fi", std::u16string(aw));
    // A size query, then a buffer too small: the negative of the length.
    EXPECT_GE(pfn(kNfkc, u"\u2168\u2168", 2, nullptr, 0), 4);
    SetLastError(0);
    EXPECT_EQ(-4, pfn(kNfkc, u"\u2168\u2168", 2, aw, 3));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    // An unpaired surrogate: the negative of its index.
    SetLastError(0);
    EXPECT_EQ(-2, pfn(kNfkc,
                      u"ab\xD800"
                      u"c",
                      4, aw, 16));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION), GetLastError());
    EXPECT_EQ(-1, pfn(kNfkc, u"a\xDC00", 2, aw, 16));
    // Unknown forms and bad arguments.
    for (int nForm : {0, 3, 4, 7}) {
        SetLastError(0);
        EXPECT_EQ(0, pfn(nForm, u"a", 1, aw, 16)) << nForm;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError()) << nForm;
    }
    SetLastError(0);
    EXPECT_EQ(0, pfn(kNfkc, nullptr, 1, aw, 16));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(0, pfn(kNfkc, u"a", 1, nullptr, 16));
    EXPECT_EQ(0, pfn(kNfkc, u"a", -2, aw, 16));
    // Empty text: nothing, and no error.
    SetLastError(ERROR_INVALID_PARAMETER);
    EXPECT_EQ(0, pfn(kNfkc, u"a", 0, aw, 16));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetLastError());
}

} // namespace

/* clipboard_test.cpp - the process-wide clipboard over global memory: one
 * thread at a time, data owned by the clipboard once set, replaced and
 * emptied blocks freed. */
#include "user_support.h"

#include <cstring>

using namespace fvtest;

namespace {

HGLOBAL TextBlock(const char *text)
{
    size_t size = std::strlen(text) + 1;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    if (block != nullptr) {
        std::memcpy(GlobalLock(block), text, size);
        GlobalUnlock(block);
    }
    return block;
}

} // namespace

TEST(Clipboard, HoldsTextAcrossOpenings)
{
    ASSERT_TRUE(OpenClipboard(nullptr));
    ASSERT_TRUE(EmptyClipboard());
    HGLOBAL block = TextBlock("hello clipboard");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(SetClipboardData(CF_TEXT, block), block);
    ASSERT_TRUE(CloseClipboard());

    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE data = GetClipboardData(CF_TEXT);
    ASSERT_EQ(data, block);
    EXPECT_EQ(GlobalSize(data), 16u);
    EXPECT_STREQ(static_cast<const char *>(GlobalLock(data)), "hello clipboard");
    GlobalUnlock(data);
    SetLastError(0);
    EXPECT_EQ(GetClipboardData(CF_UNICODETEXT), nullptr);

    /* Replacing a format frees the block it held; emptying frees the rest. */
    HGLOBAL second = TextBlock("second");
    EXPECT_EQ(SetClipboardData(CF_TEXT, second), second);
    SetLastError(0);
    EXPECT_EQ(GlobalSize(block), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    ASSERT_TRUE(EmptyClipboard());
    EXPECT_EQ(GlobalSize(second), 0u);
    EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
    ASSERT_TRUE(CloseClipboard());
}

TEST(Clipboard, OneThreadAtATime)
{
    ASSERT_TRUE(OpenClipboard(nullptr));
    BOOL otherOpened = std::async(std::launch::async, [] { return OpenClipboard(nullptr); }).get();
    EXPECT_FALSE(otherOpened);
    ASSERT_TRUE(CloseClipboard());
    otherOpened = std::async(std::launch::async, [] {
                      BOOL opened = OpenClipboard(nullptr);
                      if (opened)
                          CloseClipboard();
                      return opened;
                  }).get();
    EXPECT_TRUE(otherOpened);
}

TEST(Clipboard, CallsNeedItOpenAndARealBlock)
{
    SetLastError(0);
    EXPECT_FALSE(CloseClipboard());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLIPBOARD_NOT_OPEN));
    EXPECT_EQ(GetClipboardData(CF_TEXT), nullptr);
    EXPECT_FALSE(EmptyClipboard());
    HGLOBAL block = TextBlock("x");
    EXPECT_EQ(SetClipboardData(CF_TEXT, block), nullptr); /* not open: still the caller's */
    EXPECT_EQ(GlobalFree(block), nullptr);

    ASSERT_TRUE(OpenClipboard(nullptr));
    int notABlock = 0;
    SetLastError(0);
    EXPECT_EQ(SetClipboardData(CF_TEXT, &notABlock), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    ASSERT_TRUE(CloseClipboard());
}

/* messages_test.cpp - posted and thread messages: order, window and range
 * filters, PM_NOREMOVE, the quit request, dispatching to the current window
 * procedure, and the limits of posting. */
#include "user_support.h"

using namespace fvtest;

namespace {

constexpr UINT kFirst = WM_USER + 1;
constexpr UINT kSecond = WM_USER + 2;
constexpr UINT kThird = WM_USER + 3;

WNDPROC g_original = nullptr;
int g_subclassCalls = 0;

LRESULT CALLBACK SubclassProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    ++g_subclassCalls;
    return CallWindowProcA(g_original, hWnd, uMsg, wParam + 1, lParam);
}

} // namespace

using PostedMessages = UserTest;

TEST_F(PostedMessages, KeepTheirOrderAndHonourFilters)
{
    WindowLog log1, log2;
    HWND one = MakeWindow(&log1);
    HWND two = MakeWindow(&log2);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    ASSERT_TRUE(PostMessageA(one, kFirst, 1, 0));
    ASSERT_TRUE(PostMessageA(two, kSecond, 2, 0));
    ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), kThird, 3, 0));
    ASSERT_TRUE(PostMessageA(one, kSecond, 4, 0));

    const struct {
        HWND filter;
        UINT low, high;
        UINT message;
        WPARAM wParam;
    } takes[] = {
        {two, 0, 0, kSecond, 2},                                              /* that window's only */
        {reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)), 0, 0, kThird, 3}, /* thread messages only */
        {nullptr, kSecond, kSecond, kSecond, 4},                              /* by range */
        {nullptr, 0, 0, kFirst, 1},
    };
    for (const auto &t : takes) {
        SCOPED_TRACE(t.wParam);
        MSG msg{};
        ASSERT_TRUE(PeekMessageA(&msg, t.filter, t.low, t.high, PM_REMOVE));
        EXPECT_EQ(msg.message, t.message);
        EXPECT_EQ(msg.wParam, t.wParam);
    }
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    DestroyWindow(one);
    DestroyWindow(two);
}

TEST_F(PostedMessages, NoRemoveLeavesTheMessageInPlace)
{
    ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), kFirst, 7, 8));
    MSG msg{};
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.hwnd, nullptr);
    EXPECT_EQ(msg.lParam, 8);
    EXPECT_TRUE(FvQueueHasInput());
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_FALSE(FvQueueHasInput());
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
    /* A filter that takes nothing present leaves the queue as it is. */
    ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), kFirst, 0, 0));
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, kSecond, kThird, PM_REMOVE));
    EXPECT_TRUE(PeekMessageA(&msg, nullptr, kFirst, kFirst, PM_REMOVE));
}

TEST_F(PostedMessages, QuitComesAfterPostedMessages)
{
    PostQuitMessage(3);
    ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), kFirst, 0, 0));
    GetMessageWithLimit limit;
    MSG msg{};
    EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, kFirst);
    EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), FALSE);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(msg.wParam, 3u);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)); /* the request is answered once */
}

TEST_F(PostedMessages, GetMessageReturnsMinusOneForAnInvalidWindowFilter)
{
    MSG msg;
    HWND stale = MakeWindow(nullptr);
    ASSERT_TRUE(DestroyWindow(stale));
    EXPECT_EQ(GetMessageA(&msg, stale, 0, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(PeekMessageA(&msg, stale, 0, 0, PM_REMOVE));
}

TEST_F(PostedMessages, ToThreadsAndInvalidWindows)
{
    /* A thread that never used the user services has no queue to post to. */
    std::promise<DWORD> id;
    std::promise<void> release;
    std::thread bare([&] {
        id.set_value(GetCurrentThreadId());
        release.get_future().wait();
    });
    DWORD bareId = id.get_future().get();
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageA(bareId, kFirst, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    release.set_value();
    bare.join();

    WindowLog log;
    PumpThread pump(&log);
    EXPECT_TRUE(PostThreadMessageA(pump.ThreadId(), kSecond, 0, 0));
    EXPECT_TRUE(PostMessageA(pump.Window(), kThird, 5, 0));
    EXPECT_EQ(SendMessageA(pump.Window(), kFirst, 1, 0), 1001);
    /* The quit request that Stop posts queues behind the two posts. */
    pump.Stop();
    EXPECT_EQ(pump.ThreadMessages(), (std::vector<UINT>{kSecond}));
    EXPECT_EQ(log.Count(kThird), 1u);

    SetLastError(0);
    EXPECT_FALSE(PostMessageA(pump.Window(), kFirst, 0, 0)); /* its thread has ended */
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

    /* PostMessage to no window is a thread message to the caller. */
    ASSERT_TRUE(PostMessageA(nullptr, kFirst, 9, 0));
    MSG msg{};
    ASSERT_TRUE(PeekMessageA(&msg, reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)), 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 9u);
}

TEST_F(PostedMessages, QueueHasALimit)
{
    int posted = 0;
    while (posted < 20000 && PostThreadMessageA(GetCurrentThreadId(), kFirst, 0, 0))
        ++posted;
    EXPECT_EQ(posted, 10000);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
}

TEST_F(PostedMessages, DispatchCallsTheCurrentProcedure)
{
    WindowLog log;
    HWND window = MakeWindow(&log);
    ASSERT_NE(window, nullptr);
    g_subclassCalls = 0;
    g_original =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SubclassProc)));
    EXPECT_EQ(g_original, &LoggingProc);

    ASSERT_TRUE(PostMessageA(window, kFirst, 10, 0));
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, window, 0, 0, PM_REMOVE));
    EXPECT_FALSE(TranslateMessage(&msg));
    EXPECT_EQ(DispatchMessageA(&msg), 1011); /* the subclass added 1 on its way through */
    EXPECT_EQ(g_subclassCalls, 1);
    ASSERT_EQ(log.seen.size(), 1u);
    EXPECT_EQ(log.seen[0].wParam, 11u);

    /* Putting the original back takes the subclass out of the path. */
    SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_original));
    EXPECT_EQ(SendMessageA(window, kFirst, 1, 0), 1001);
    EXPECT_EQ(g_subclassCalls, 1);

    /* A thread message has no window to go to. */
    MSG threadMsg{};
    threadMsg.message = kFirst;
    EXPECT_EQ(DispatchMessageA(&threadMsg), 0);
    DestroyWindow(window);
}

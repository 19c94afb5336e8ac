/* send_test.cpp - SendMessageA: a direct call on the window's own thread;
 * to another thread's window a wait until that thread's pump has handled
 * it, with messages sent to the waiting thread handled meanwhile (so two
 * threads sending to each other both finish), and failure when the window
 * or its thread goes away. */
#include "user_support.h"

#include <atomic>

using namespace fvtest;

namespace {

constexpr UINT kAsk = WM_USER + 10;
constexpr UINT kAskBack = WM_USER + 11;

} // namespace

using SendMessages = UserTest;

TEST_F(SendMessages, SameThreadIsADirectCall)
{
    WindowLog log;
    HWND window = MakeWindow(&log);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(SendMessageA(window, kAsk, 5, 0), 1005);
    ASSERT_EQ(log.seen.size(), 1u);
    EXPECT_EQ(log.seen[0].thread, GetCurrentThreadId());
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)); /* nothing was queued */
    DestroyWindow(window);

    SetLastError(0);
    EXPECT_EQ(SendMessageA(window, kAsk, 5, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(SendMessages, OtherThreadsWindowRunsOnItsThread)
{
    WindowLog log;
    PumpThread pump(&log);
    for (WPARAM i = 0; i < 20; ++i)
        EXPECT_EQ(SendMessageA(pump.Window(), kAsk, i, 0), static_cast<LRESULT>(1000 + i));
    std::lock_guard<std::mutex> guard(log.lock);
    ASSERT_EQ(log.seen.size(), 20u);
    for (const Received &r : log.seen)
        EXPECT_EQ(r.thread, pump.ThreadId());
}

TEST_F(SendMessages, ASendBackIsHandledWhileWaiting)
{
    WindowLog mineLog;
    HWND mine = MakeWindow(&mineLog);
    ASSERT_NE(mine, nullptr);
    WindowLog theirLog;
    /* Their window asks ours a question before it answers. */
    std::atomic<LRESULT> inner{0};
    theirLog.react = [&](HWND, UINT uMsg, WPARAM wParam, LPARAM) {
        if (uMsg == kAsk)
            inner = SendMessageA(mine, kAskBack, wParam + 1, 0);
    };
    PumpThread pump(&theirLog);
    EXPECT_EQ(SendMessageA(pump.Window(), kAsk, 1, 0), 1001);
    EXPECT_EQ(inner.load(), 1002);
    ASSERT_EQ(mineLog.seen.size(), 1u);
    EXPECT_EQ(mineLog.seen[0].thread, GetCurrentThreadId()); /* handled here, inside the wait */
    pump.Stop();
    DestroyWindow(mine);
}

TEST_F(SendMessages, TwoThreadsSendingToEachOtherBothFinish)
{
    /* Each thread owns a window and, at the same moment, sends to the
     * other's; each must handle the other's message while it waits. */
    struct Side {
        WindowLog log;
        HWND window = nullptr;
        LRESULT results[10] = {};
    };
    Side a, b;
    std::mutex lock;
    std::condition_variable cv;
    int created = 0;
    auto run = [&](Side &self, Side &other) {
        self.window = MakeWindow(&self.log);
        {
            std::unique_lock<std::mutex> guard(lock);
            ++created;
            cv.notify_all();
            cv.wait(guard, [&] { return created == 2; });
        }
        for (WPARAM i = 0; i < 10; ++i)
            self.results[i] = SendMessageA(other.window, kAsk, i, 0);
        /* Keep answering until the other side has sent everything too. */
        for (int round = 0; round < 1000 && self.log.Count(kAsk) < 10; ++round)
            FvWaitForInput(nullptr, 0, 10);
    };
    std::thread first([&] { run(a, b); });
    std::thread second([&] { run(b, a); });
    first.join();
    second.join();
    for (WPARAM i = 0; i < 10; ++i) {
        EXPECT_EQ(a.results[i], static_cast<LRESULT>(1000 + i));
        EXPECT_EQ(b.results[i], static_cast<LRESULT>(1000 + i));
    }
    EXPECT_EQ(a.log.Count(kAsk), 10u);
    EXPECT_EQ(b.log.Count(kAsk), 10u);
}

TEST_F(SendMessages, FailsWhenTheWindowsThreadEndsWithoutHandlingIt)
{
    std::promise<HWND> made;
    std::atomic<bool> sending{false};
    std::thread owner([&] {
        HWND window = MakeWindow(nullptr);
        made.set_value(window);
        /* Ends without pumping: a send is never handled. */
        for (int i = 0; i < 500 && !sending; ++i)
            Sleep(1);
        Sleep(50);
    });
    HWND window = made.get_future().get();
    ASSERT_NE(window, nullptr);
    sending = true;
    SetLastError(0);
    EXPECT_EQ(SendMessageA(window, kAsk, 1, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    owner.join();
    EXPECT_FALSE(IsWindow(window)); /* the thread's windows went with it */
}

TEST_F(SendMessages, FailsWhenTheWindowIsDestroyedFirst)
{
    std::promise<HWND> made;
    std::atomic<bool> sending{false};
    std::promise<void> finish;
    std::thread owner([&] {
        HWND window = MakeWindow(nullptr);
        made.set_value(window);
        for (int i = 0; i < 500 && !sending; ++i)
            Sleep(1);
        Sleep(50);
        DestroyWindow(window); /* pending sends fail; none is handled */
        finish.get_future().wait();
    });
    HWND window = made.get_future().get();
    ASSERT_NE(window, nullptr);
    sending = true;
    SetLastError(0);
    EXPECT_EQ(SendMessageA(window, kAsk, 1, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    finish.set_value();
    owner.join();
}

/* timer_test.cpp - SetTimer and KillTimer: WM_TIMER to a window, thread
 * timers with a TIMERPROC called through GetMessageA and DispatchMessageA,
 * at most one pending message per timer, timers after posted messages, and
 * a forged timer message that calls nothing. */
#include "user_support.h"

#include <algorithm>

using namespace fvtest;

namespace {

struct TimerCalls {
    int count = 0;
    HWND hwnd = reinterpret_cast<HWND>(1);
    UINT message = 0;
    UINT_PTR id = 0;
};
TimerCalls g_calls;

void CALLBACK CountingTimerProc(HWND hWnd, UINT uMsg, UINT_PTR idEvent, DWORD dwTime)
{
    (void)dwTime;
    ++g_calls.count;
    g_calls.hwnd = hWnd;
    g_calls.message = uMsg;
    g_calls.id = idEvent;
}

/* Pumps with GetMessageA until done() or the limit's quit arrives. */
template <typename Done>
void PumpUntil(Done done)
{
    GetMessageWithLimit limit;
    MSG msg;
    while (!done() && GetMessageA(&msg, nullptr, 0, 0) > 0)
        DispatchMessageA(&msg);
}

} // namespace

using Timers = UserTest;

TEST_F(Timers, WindowTimerSendsWmTimerToItsWindow)
{
    WindowLog log;
    HWND window = MakeWindow(&log);
    ASSERT_NE(window, nullptr);
    ASSERT_EQ(SetTimer(window, 7, 10, nullptr), 7u);
    PumpUntil([&] { return log.Count(WM_TIMER) >= 3; });
    ASSERT_EQ(log.Count(WM_TIMER), 3u);
    for (const Received &r : log.seen) {
        EXPECT_EQ(r.hwnd, window);
        EXPECT_EQ(r.wParam, 7u);
        EXPECT_EQ(r.lParam, 0);
    }
    EXPECT_TRUE(KillTimer(window, 7));
    EXPECT_FALSE(KillTimer(window, 7));
    /* Nothing more comes. */
    EXPECT_EQ(FvWaitForInput(nullptr, 0, 60), FV_WAIT_TIMEOUT);
    DestroyWindow(window);
}

TEST_F(Timers, ThreadTimerWithProcFiresFromGetMessage)
{
    g_calls = TimerCalls{};
    UINT_PTR id = SetTimer(nullptr, 0, 10, CountingTimerProc);
    ASSERT_NE(id, 0u);
    PumpUntil([] { return g_calls.count >= 3; });
    EXPECT_EQ(g_calls.count, 3);
    EXPECT_EQ(g_calls.hwnd, nullptr);
    EXPECT_EQ(g_calls.message, static_cast<UINT>(WM_TIMER));
    EXPECT_EQ(g_calls.id, id);

    /* Setting it again by its id keeps the id; a second one gets its own. */
    EXPECT_EQ(SetTimer(nullptr, id, 10, CountingTimerProc), id);
    UINT_PTR other = SetTimer(nullptr, 0, 10, CountingTimerProc);
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, id);
    EXPECT_TRUE(KillTimer(nullptr, other));
    EXPECT_TRUE(KillTimer(nullptr, id));
    EXPECT_FALSE(KillTimer(nullptr, id));
    EXPECT_EQ(FvWaitForInput(nullptr, 0, 60), FV_WAIT_TIMEOUT);
}

TEST_F(Timers, WindowTimerWithProcCallsTheProcNotTheWindow)
{
    g_calls = TimerCalls{};
    WindowLog log;
    HWND window = MakeWindow(&log);
    ASSERT_NE(window, nullptr);
    ASSERT_NE(SetTimer(window, 3, 10, CountingTimerProc), 0u);
    PumpUntil([] { return g_calls.count >= 1; });
    EXPECT_EQ(g_calls.count, 1);
    EXPECT_EQ(g_calls.hwnd, window);
    EXPECT_EQ(g_calls.id, 3u);
    EXPECT_EQ(log.Count(WM_TIMER), 0u);
    KillTimer(window, 3);
    DestroyWindow(window);
}

TEST_F(Timers, AtMostOneMessagePendsPerTimer)
{
    WindowLog log;
    HWND window = MakeWindow(&log);
    ASSERT_NE(window, nullptr);
    ASSERT_NE(SetTimer(window, 1, 10, nullptr), 0u);
    ASSERT_NE(SetTimer(window, 2, 10, nullptr), 0u);
    Sleep(80); /* several periods pass without a look at the queue */
    std::vector<WPARAM> ids;
    MSG msg;
    for (int i = 0; i < 20 && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
        EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
        ids.push_back(msg.wParam);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<WPARAM>{1, 2}));
    KillTimer(window, 1);
    KillTimer(window, 2);
    DestroyWindow(window);
}

TEST_F(Timers, ComeAfterPostedMessagesAndStayUntilRemoved)
{
    WindowLog log;
    HWND window = MakeWindow(&log);
    ASSERT_NE(window, nullptr);
    ASSERT_NE(SetTimer(window, 5, 10, nullptr), 0u);
    Sleep(30);
    ASSERT_TRUE(PostMessageA(window, WM_USER, 0, 0));
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER));
    /* Looking without removing leaves the timer due. */
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
    EXPECT_TRUE(FvQueueHasInput());
    ASSERT_TRUE(PeekMessageA(&msg, window, WM_TIMER, WM_TIMER, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 5u);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)); /* restarted on removal */
    /* A filter for other messages does not take it. */
    Sleep(30);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_USER, WM_APP, PM_REMOVE));
    KillTimer(window, 5);
    DestroyWindow(window);
}

TEST_F(Timers, ForgedTimerMessageCallsNothing)
{
    g_calls = TimerCalls{};
    MSG forged{};
    forged.message = WM_TIMER;
    forged.wParam = 12345;
    forged.lParam = reinterpret_cast<LPARAM>(&CountingTimerProc);
    EXPECT_EQ(DispatchMessageA(&forged), 0);
    EXPECT_EQ(g_calls.count, 0);
}

TEST_F(Timers, RefusedForOtherThreadsAndInvalidWindows)
{
    WindowLog log;
    PumpThread pump(&log);
    SetLastError(0);
    EXPECT_EQ(SetTimer(pump.Window(), 1, 10, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    pump.Stop();
    SetLastError(0);
    EXPECT_EQ(SetTimer(pump.Window(), 1, 10, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(KillTimer(pump.Window(), 1));
}

/* watch_test.cpp - descriptor watches: the procedure runs on the window's
 * thread inside its own pump (also when another thread set the watch up and
 * changes its events), a watch with no events is not polled, PeekMessageA's
 * check runs ready watches, and an ended watch (FvUnwatch, or its window
 * destroyed) takes its queued messages with it and refuses further use. */
#include "user_support.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>

using namespace fvtest;

namespace {

constexpr UINT kWatchMessage = WM_USER + 20;

class Pipe {
public:
    Pipe() { EXPECT_EQ(pipe(fds_), 0); }
    ~Pipe()
    {
        close(fds_[0]);
        close(fds_[1]);
    }
    int Reader() const { return fds_[0]; }
    void Write() { EXPECT_EQ(write(fds_[1], "x", 1), 1); }

private:
    int fds_[2] = {-1, -1};
};

/* What the test procedure saw; it reads the byte that woke it (so the pipe
 * is consumed) and posts one message for it. */
std::atomic<int> g_calls{0};
std::atomic<DWORD> g_callThread{0};

void CALLBACK ReadingProc(DWORD dwWatch, INT fd, SHORT revents)
{
    ++g_calls;
    g_callThread = GetCurrentThreadId();
    char byte;
    if ((revents & POLLIN) && read(fd, &byte, 1) == 1)
        FvPostWatchMessage(dwWatch, kWatchMessage, static_cast<WPARAM>(fd), revents);
}

class Watches : public UserTest {
protected:
    void SetUp() override
    {
        UserTest::SetUp();
        g_calls = 0;
        g_callThread = 0;
    }
};

TEST_F(Watches, ProcedureRunsInTheOwnerThreadsPump)
{
    WindowLog log;
    PumpThread owner(&log);
    Pipe pipe;
    /* Set up and armed from this thread: the owner's wait must pick it up. */
    const DWORD watch = FvWatchDescriptor(owner.Window(), pipe.Reader(), &ReadingProc);
    ASSERT_NE(watch, 0u);
    ASSERT_TRUE(FvSetWatchEvents(watch, POLLIN));
    pipe.Write();
    for (int i = 0; i < 500 && log.Count(kWatchMessage) == 0; ++i)
        Sleep(10);
    ASSERT_EQ(log.Count(kWatchMessage), 1u);
    EXPECT_EQ(g_callThread.load(), owner.ThreadId());
    EXPECT_EQ(log.seen[0].thread, owner.ThreadId());
    EXPECT_EQ(log.seen[0].wParam, static_cast<WPARAM>(pipe.Reader()));
    FvUnwatch(watch);
    owner.Stop();
}

TEST_F(Watches, OnlyWatchesWithEventsArePolled)
{
    WindowLog log;
    HWND window = MakeWindow(&log);
    Pipe pipe;
    const DWORD watch = FvWatchDescriptor(window, pipe.Reader(), &ReadingProc);
    ASSERT_NE(watch, 0u);
    pipe.Write();
    EXPECT_EQ(FvWaitForInput(nullptr, 0, 50), FV_WAIT_TIMEOUT);
    EXPECT_EQ(g_calls.load(), 0);

    /* PeekMessageA's check runs a ready watch and finds what it posted. */
    ASSERT_TRUE(FvSetWatchEvents(watch, POLLIN));
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, kWatchMessage);
    EXPECT_EQ(msg.hwnd, window);
    EXPECT_EQ(g_calls.load(), 1);
    EXPECT_EQ(g_callThread.load(), GetCurrentThreadId());
    FvUnwatch(watch);
    DestroyWindow(window);
}

TEST_F(Watches, EndedWatchTakesItsQueuedMessages)
{
    WindowLog log;
    HWND window = MakeWindow(&log);
    Pipe pipe;
    const DWORD watch = FvWatchDescriptor(window, pipe.Reader(), &ReadingProc);
    ASSERT_NE(watch, 0u);
    ASSERT_TRUE(FvPostWatchMessage(watch, kWatchMessage, 1, 0));
    ASSERT_TRUE(PostMessageA(window, WM_USER + 21, 2, 0));
    ASSERT_TRUE(FvPostWatchMessage(watch, kWatchMessage, 3, 0));
    FvUnwatch(watch);

    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 21));
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(FvPostWatchMessage(watch, kWatchMessage, 4, 0));
    EXPECT_FALSE(FvSetWatchEvents(watch, POLLIN));

    /* A destroyed window ends its watches; a new watch has a new number. */
    const DWORD second = FvWatchDescriptor(window, pipe.Reader(), &ReadingProc);
    ASSERT_NE(second, 0u);
    EXPECT_NE(second, watch);
    ASSERT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(FvSetWatchEvents(second, POLLIN));
    EXPECT_EQ(FvWatchDescriptor(window, pipe.Reader(), &ReadingProc), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

} // namespace

/* wait_test.cpp - FvWaitForInput and FvQueueHasInput: the wait ends on a
 * ready descriptor, on a post from another thread, on a timer, on a message
 * sent by another thread (handled during the wait), or on its time-out; and
 * GetMessageA with a filter waits for a message that the filter takes. */
#include "user_support.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

using namespace fvtest;

namespace {

using Clock = std::chrono::steady_clock;

long long MillisSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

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

} // namespace

using Wait = UserTest;

TEST_F(Wait, EndsOnAReadyDescriptor)
{
    Pipe pipe;
    FV_WAITFD fds[2] = {{-1, POLLIN, 77}, {pipe.Reader(), POLLIN, 77}};
    std::thread writer([&] {
        Sleep(20);
        pipe.Write();
    });
    EXPECT_EQ(FvWaitForInput(fds, 2, 10000), FV_WAIT_DESCRIPTOR);
    writer.join();
    EXPECT_EQ(fds[0].revents, 0);
    EXPECT_TRUE(fds[1].revents & POLLIN);
    /* Still ready: the next wait returns at once. */
    EXPECT_EQ(FvWaitForInput(fds + 1, 1, 0), FV_WAIT_DESCRIPTOR);
}

TEST_F(Wait, EndsOnAPostFromAnotherThread)
{
    Pipe pipe; /* never ready */
    FV_WAITFD fd = {pipe.Reader(), POLLIN, 0};
    DWORD self = GetCurrentThreadId(); /* its queue exists: the fixture's drain made it */
    std::thread poster([self] {
        Sleep(20);
        PostThreadMessageA(self, WM_USER + 1, 0, 0);
    });
    EXPECT_EQ(FvWaitForInput(&fd, 1, 10000), FV_WAIT_QUEUE);
    poster.join();
    EXPECT_EQ(fd.revents, 0);
    EXPECT_TRUE(FvQueueHasInput());
    /* Input that is already there ends the wait at once. */
    EXPECT_EQ(FvWaitForInput(nullptr, 0, INFINITE), FV_WAIT_QUEUE);
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 1));
    EXPECT_FALSE(FvQueueHasInput());
}

TEST_F(Wait, EndsOnATimer)
{
    UINT_PTR id = SetTimer(nullptr, 0, 30, nullptr);
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(FvQueueHasInput());
    EXPECT_EQ(FvWaitForInput(nullptr, 0, 10000), FV_WAIT_QUEUE);
    EXPECT_TRUE(FvQueueHasInput());
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
    EXPECT_EQ(msg.wParam, id);
    EXPECT_TRUE(KillTimer(nullptr, id));
}

TEST_F(Wait, EndsOnItsTimeOut)
{
    Pipe pipe;
    FV_WAITFD fd = {pipe.Reader(), POLLIN, 0};
    auto start = Clock::now();
    EXPECT_EQ(FvWaitForInput(&fd, 1, 40), FV_WAIT_TIMEOUT);
    EXPECT_GE(MillisSince(start), 40);
    EXPECT_EQ(FvWaitForInput(nullptr, 0, 0), FV_WAIT_TIMEOUT);
    /* A timer due later than the time-out does not end the wait early or late. */
    UINT_PTR id = SetTimer(nullptr, 0, 5000, nullptr);
    EXPECT_EQ(FvWaitForInput(nullptr, 0, 30), FV_WAIT_TIMEOUT);
    KillTimer(nullptr, id);
}

TEST_F(Wait, HandlesMessagesSentByAnotherThread)
{
    WindowLog log;
    HWND window = MakeWindow(&log);
    ASSERT_NE(window, nullptr);
    std::atomic<LRESULT> answer{0};
    std::thread sender([&] { answer = SendMessageA(window, WM_USER + 2, 4, 0); });
    int rc = FV_WAIT_TIMEOUT;
    for (int i = 0; i < 100 && log.Count(WM_USER + 2) == 0; ++i)
        rc = FvWaitForInput(nullptr, 0, 100);
    sender.join();
    EXPECT_EQ(rc, FV_WAIT_QUEUE);
    EXPECT_EQ(answer.load(), 1004);
    ASSERT_EQ(log.seen.size(), 1u);
    EXPECT_EQ(log.seen[0].thread, GetCurrentThreadId());
    EXPECT_FALSE(FvQueueHasInput()); /* a handled send leaves nothing queued */
    DestroyWindow(window);
}

TEST_F(Wait, GetMessageWithAFilterWaitsForWhatItTakes)
{
    WindowLog log1, log2;
    HWND one = MakeWindow(&log1);
    HWND two = MakeWindow(&log2);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    ASSERT_TRUE(PostMessageA(two, WM_USER + 3, 0, 0)); /* present, but not taken */
    std::thread poster([one] {
        Sleep(30);
        PostMessageA(one, WM_USER + 4, 0, 0);
    });
    MSG msg{};
    {
        GetMessageWithLimit limit;
        EXPECT_EQ(GetMessageA(&msg, one, 0, 0), TRUE);
    }
    poster.join();
    EXPECT_EQ(msg.hwnd, one);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 4));
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, two);
    DestroyWindow(one);
    DestroyWindow(two);
}

TEST_F(Wait, RefusesDescriptorsWithoutAnArray)
{
    EXPECT_EQ(FvWaitForInput(nullptr, 1, 0), FV_WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

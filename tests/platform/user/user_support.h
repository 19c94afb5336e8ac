/* user_support.h - helpers for the user-service tests: a window procedure
 * that logs what it receives, a thread that owns a window and pumps its
 * queue until told to quit, and a fixture that leaves the test thread's
 * queue empty. */
#ifndef FV_TESTS_PLATFORM_USER_SUPPORT_H
#define FV_TESTS_PLATFORM_USER_SUPPORT_H

#include <fvplatform.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace fvtest {

struct Received {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD thread;
    BOOL isWindow; /* IsWindow at the time */
};

/* What a logging window received, in order; kept in GWLP_USERDATA. */
struct WindowLog {
    std::mutex lock;
    std::vector<Received> seen;
    /* Optional reaction, run on the window's thread for each message. */
    std::function<void(HWND, UINT, WPARAM, LPARAM)> react;

    std::vector<UINT> Messages()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<UINT> out;
        for (const Received &r : seen)
            out.push_back(r.message);
        return out;
    }
    size_t Count(UINT message)
    {
        std::lock_guard<std::mutex> guard(lock);
        size_t n = 0;
        for (const Received &r : seen)
            n += r.message == message;
        return n;
    }
};

/* Messages from WM_USER up are answered with wParam + 1000. */
inline LRESULT CALLBACK LoggingProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    auto *log = reinterpret_cast<WindowLog *>(GetWindowLongPtrA(hWnd, GWLP_USERDATA));
    if (log != nullptr) {
        {
            std::lock_guard<std::mutex> guard(log->lock);
            log->seen.push_back(Received{hWnd, uMsg, wParam, lParam, GetCurrentThreadId(), IsWindow(hWnd)});
        }
        if (log->react)
            log->react(hWnd, uMsg, wParam, lParam);
    }
    if (uMsg >= WM_USER && uMsg < WM_APP)
        return static_cast<LRESULT>(wParam + 1000);
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

inline const char *LoggingClass()
{
    static const char *name = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = LoggingProc;
        wc.lpszClassName = "FvTestLogging";
        RegisterClassA(&wc);
        return "FvTestLogging";
    }();
    return name;
}

inline HWND MakeWindow(WindowLog *log, HWND parent = HWND_MESSAGE)
{
    HWND hWnd = CreateWindowExA(0, LoggingClass(), "test", 0, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr);
    if (hWnd != nullptr)
        SetWindowLongPtrA(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(log));
    return hWnd;
}

/* Empties the calling thread's queue (bounded). */
inline void DrainQueue()
{
    MSG msg;
    for (int i = 0; i < 20000 && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    }
}

/* A thread that owns a logging window and runs GetMessage/DispatchMessage
 * until WM_QUIT; thread messages it receives are logged too. */
class PumpThread {
public:
    explicit PumpThread(WindowLog *log)
    {
        std::promise<void> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, log, ready = std::move(ready)]() mutable {
            threadId_ = GetCurrentThreadId();
            hwnd_ = MakeWindow(log);
            ready.set_value();
            MSG msg;
            while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
                if (msg.hwnd == nullptr) {
                    std::lock_guard<std::mutex> guard(threadLock_);
                    threadMessages_.push_back(msg.message);
                }
                DispatchMessageA(&msg);
            }
            if (IsWindow(hwnd_))
                DestroyWindow(hwnd_);
        });
        started.wait();
    }
    ~PumpThread() { Stop(); }
    void Stop()
    {
        if (thread_.joinable()) {
            PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
            thread_.join();
        }
    }
    HWND Window() const { return hwnd_; }
    DWORD ThreadId() const { return threadId_; }
    std::vector<UINT> ThreadMessages()
    {
        std::lock_guard<std::mutex> guard(threadLock_);
        return threadMessages_;
    }

private:
    std::thread thread_;
    HWND hwnd_ = nullptr;
    DWORD threadId_ = 0;
    std::mutex threadLock_;
    std::vector<UINT> threadMessages_;
};

/* Leaves the test thread's queue empty before and after each test. */
class UserTest : public testing::Test {
protected:
    void SetUp() override { DrainQueue(); }
    void TearDown() override { DrainQueue(); }
};

/* Retrieves with GetMessageA, but a helper thread posts WM_QUIT to this
 * thread after a generous limit, so a missing message fails the test
 * instead of hanging it. */
class GetMessageWithLimit {
public:
    explicit GetMessageWithLimit(unsigned limitMs = 10000) : target_(GetCurrentThreadId())
    {
        watchdog_ = std::thread([this, limitMs] {
            std::unique_lock<std::mutex> guard(lock_);
            if (!cv_.wait_for(guard, std::chrono::milliseconds(limitMs), [this] { return done_; }))
                PostThreadMessageA(target_, WM_QUIT, 0xDEAD, 0);
        });
    }
    ~GetMessageWithLimit()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
        }
        cv_.notify_all();
        watchdog_.join();
    }

private:
    DWORD target_;
    std::thread watchdog_;
    std::mutex lock_;
    std::condition_variable cv_;
    bool done_ = false;
};

} // namespace fvtest

#endif /* FV_TESTS_PLATFORM_USER_SUPPORT_H */

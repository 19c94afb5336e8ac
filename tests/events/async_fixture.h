// async_fixture.h - what the asynchronous-mode tests share: a notification
// window of the test's thread whose own procedure records every message it
// is passed, a callback that records every event, and a bounded message
// pump that sleeps in the platform's wait (the system's on Windows) between
// messages.
#ifndef FV_TESTS_EVENTS_ASYNC_FIXTURE_H
#define FV_TESTS_EVENTS_ASYNC_FIXTURE_H

#include "tests/smtp/fixture.h"

#ifndef _WIN32
#include <fvplatform.h>
#endif

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

struct EventRecord {
    INT hClient;
    UINT nEvent;
    DWORD dwError;
};

struct MessageRecord {
    UINT uMsg;
    WPARAM wParam;
    LPARAM lParam;
};

class AsyncTest;

// A window of another thread, which lives (with its thread) until the end
// of the scope; a thread's windows go when it ends.
class OtherThreadWindow {
public:
    OtherThreadWindow();
    ~OtherThreadWindow()
    {
        bDone = true;
        thread.join();
    }
    HWND hWnd = nullptr;

private:
    std::atomic<bool> bMade{false};
    std::atomic<bool> bDone{false};
    std::thread thread;
};

class AsyncTest : public ConversationTest {
protected:
    static constexpr UINT kNotify = WM_USER + 20;
    static constexpr LRESULT kOwnResult = 0x5150;

    void SetUp() override
    {
        ConversationTest::SetUp();
        events.clear();
        ownMessages.clear();
        onEvent = nullptr;
        hWnd = MakeWindow();
        ASSERT_NE(nullptr, hWnd);
    }

    void TearDown() override
    {
        if (IsWindow(hWnd))
            DestroyWindow(hWnd);
        ConversationTest::TearDown();
    }

public:
    // A window of the calling thread whose own procedure is OwnProc.
    static HWND MakeWindow()
    {
        static const bool bRegistered = [] {
            WNDCLASSA wc = {};
            wc.lpfnWndProc = OwnProc;
            wc.lpszClassName = "AsyncTestWindow";
            return RegisterClassA(&wc) != 0;
        }();
        if (!bRegistered)
            return nullptr;
        return CreateWindowExA(0, "AsyncTestWindow", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    }

protected:
    // The window's own procedure: records what it is passed and answers
    // with a value of its own, so that a test sees the result come back.
    static LRESULT CALLBACK OwnProc(HWND hWindow, UINT uMsg, WPARAM wParam, LPARAM lParam)
    {
        ownMessages.push_back({uMsg, wParam, lParam});
        if (uMsg >= WM_USER)
            return kOwnResult;
        return DefWindowProcA(hWindow, uMsg, wParam, lParam);
    }

    static void CALLBACK RecordEvent(INT hClient, UINT nEvent, DWORD dwError, DWORD_PTR)
    {
        events.push_back({hClient, nEvent, dwError});
        if (onEvent)
            onEvent(hClient, nEvent, dwError);
    }

    static void RecordAllEvents(INT hClient) { SmtpRegisterEvent(hClient, 0x7F, RecordEvent, 0); }

    // Dispatches the thread's messages until done() holds or ms pass.
    static bool Pump(DWORD ms, const std::function<bool()> &done = nullptr)
    {
        DWORD dwEnd = GetTickCount() + ms;
        for (;;) {
            MSG msg;
            for (int i = 0; i < 1000 && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            if (done && done())
                return true;
            DWORD dwNow = GetTickCount();
            if (static_cast<LONG>(dwEnd - dwNow) <= 0)
                return false;
#ifdef _WIN32
            MsgWaitForMultipleObjects(0, nullptr, FALSE, dwEnd - dwNow, QS_ALLINPUT);
#else
            FvWaitForInput(nullptr, 0, dwEnd - dwNow);
#endif
        }
    }

    static size_t CountEvents(UINT nEvent)
    {
        size_t n = 0;
        for (const EventRecord &record : events)
            n += record.nEvent == nEvent;
        return n;
    }

    // Pumps until the connect event has come (at most 5 s).
    static bool PumpUntilConnected()
    {
        return Pump(5000, [] { return CountEvents(SMTP_EVENT_CONNECT) > 0; });
    }

    static const EventRecord *FindEvent(UINT nEvent)
    {
        for (const EventRecord &record : events)
            if (record.nEvent == nEvent)
                return &record;
        return nullptr;
    }

    static size_t CountOwn(UINT uMsg)
    {
        size_t n = 0;
        for (const MessageRecord &record : ownMessages)
            n += record.uMsg == uMsg;
        return n;
    }

    static WNDPROC CurrentProc(HWND hWindow)
    {
        return reinterpret_cast<WNDPROC>(GetWindowLongPtrA(hWindow, GWLP_WNDPROC));
    }

    // An asynchronous connect with every event recorded.
    INT ConnectAsync(const fvtest::ScriptServer &server, DWORD dwOptions = 0)
    {
        INT hClient = SmtpAsyncConnectExA("127.0.0.1", server.port(), 5, dwOptions, hWnd, kNotify);
        if (hClient != INVALID_CLIENT)
            RecordAllEvents(hClient);
        return hClient;
    }

    // A connected client in asynchronous mode, by the blocking connect and
    // SmtpAsyncNotify.
    INT ConnectThenNotify(const fvtest::ScriptServer &server)
    {
        INT hClient = Connect(server);
        if (hClient == INVALID_CLIENT)
            return hClient;
        RecordAllEvents(hClient);
        EXPECT_EQ(0, SmtpAsyncNotify(hClient, hWnd, kNotify));
        return hClient;
    }

    HWND hWnd = nullptr;
    static inline std::vector<EventRecord> events;
    static inline std::vector<MessageRecord> ownMessages;
    static inline std::function<void(INT, UINT, DWORD)> onEvent;
};

inline OtherThreadWindow::OtherThreadWindow()
{
    thread = std::thread([this] {
        hWnd = AsyncTest::MakeWindow();
        bMade = true;
        for (int i = 0; i < 3000 && !bDone; ++i)
            Sleep(10);
        DestroyWindow(hWnd);
    });
    for (int i = 0; i < 500 && !bMade; ++i)
        Sleep(10);
}

#endif

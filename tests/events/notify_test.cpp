// notify_test.cpp - switching a connected client between blocking and
// asynchronous mode, and the library's window procedure: subclassing with
// the window's own procedure kept, the refusals of SmtpAsyncNotify, every
// message passed on, socket notifications turned into read and disconnect
// events, the destruction of the window, an append that leaves and comes
// back to asynchronous mode, and an idle client that costs no CPU.
#include "async_fixture.h"

#include "events/async.h"
#include "events/events.h"

#ifdef _WIN32
#include <process.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <thread>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

class AsyncNotify : public AsyncTest {};

TEST_F(AsyncNotify, WindowsAndMessageNumbersThatCannotNotifyAreRefused)
{
    ScriptServer server(Script().greet("220 hi").quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);

    OtherThreadWindow other;
    HWND hOtherWnd = other.hWnd;
    ASSERT_TRUE(IsWindow(hOtherWnd));

    struct Case {
        const char *szName;
        INT hClient;
        HWND hWnd;
        UINT uMsg;
        INT nError;
    } aCases[] = {
        {"another thread's window", hClient, hOtherWnd, kNotify, ERROR_SMTP_PARAMETER},
        {"message number 1023", hClient, hWnd, WM_USER - 1, ERROR_SMTP_PARAMETER},
        {"message number 0", hClient, hWnd, 0, ERROR_SMTP_PARAMETER},
        {"not a window", hClient, reinterpret_cast<HWND>(0x4321), kNotify, ERROR_SMTP_PARAMETER},
        {"a bad handle", hClient + 1, hWnd, kNotify, ERROR_SMTP_HANDLE},
    };
    for (const Case &test : aCases) {
        SmtpSetLastError(0);
        EXPECT_EQ(-1, SmtpAsyncNotify(test.hClient, test.hWnd, test.uMsg)) << test.szName;
        EXPECT_EQ(test.nError, SmtpGetLastError()) << test.szName;
        EXPECT_EQ(nullptr, LookupClient(hClient)->hAsyncWnd) << test.szName;
        EXPECT_EQ(OwnProc, CurrentProc(hWnd)) << test.szName;
    }

    // 1024 is the first number taken; the window is subclassed.
    SmtpSetLastError(0);
    ASSERT_EQ(0, SmtpAsyncNotify(hClient, hWnd, WM_USER));
    EXPECT_EQ(0, SmtpGetLastError()) << "success leaves the last error alone";
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    EXPECT_EQ(hWnd, lpClient->hAsyncWnd);
    EXPECT_EQ(static_cast<UINT>(WM_USER), lpClient->uAsyncMsg);
    EXPECT_EQ(OwnProc, lpClient->lpfnPrevWndProc);
    EXPECT_EQ(AsyncWindowProc, CurrentProc(hWnd));

    // A window has one client: a second one cannot take it.
    ScriptServer second(Script().greet("220 hi").quit());
    INT hSecond = Connect(second);
    ASSERT_NE(INVALID_CLIENT, hSecond);
    EXPECT_EQ(-1, SmtpAsyncNotify(hSecond, hWnd, kNotify));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(OwnProc, lpClient->lpfnPrevWndProc);

    // A new window for the same client: the first gets its procedure back.
    HWND hNextWnd = MakeWindow();
    ASSERT_EQ(0, SmtpAsyncNotify(hClient, hNextWnd, kNotify));
    EXPECT_EQ(OwnProc, CurrentProc(hWnd));
    EXPECT_EQ(AsyncWindowProc, CurrentProc(hNextWnd));
    EXPECT_EQ(0, SmtpAsyncNotify(hSecond, hWnd, kNotify)) << "the first window is free again";

    // NULL, with any message number, is blocking mode.
    EXPECT_EQ(0, SmtpAsyncNotify(hClient, nullptr, 7));
    EXPECT_EQ(nullptr, lpClient->hAsyncWnd);
    EXPECT_EQ(nullptr, lpClient->lpfnPrevWndProc);
    EXPECT_EQ(OwnProc, CurrentProc(hNextWnd));

    EXPECT_EQ(0, SmtpDisconnect(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hSecond));
    EXPECT_EQ(OwnProc, CurrentProc(hWnd));
    DestroyWindow(hNextWnd);
    ExpectScriptPlayed(server);
    ExpectScriptPlayed(second);
}

// Every way an attach can be refused, several times over, on a client that
// is in asynchronous mode: each refusal leaves the window, its procedure
// and the socket's notifications as they were, so the command after them
// runs, raises its command event, and the server's close still arrives as
// a disconnect event.
TEST_F(AsyncNotify, CommandsAfterRefusedAttachesRunAsBefore)
{
    constexpr int kRounds = 4;
    Script script = Script().greet("220 hi");
    for (int i = 0; i < kRounds; ++i)
        script.expect("NOOP").reply("250 ok");
    ScriptServer server(script.close());
    ScriptServer other(Script().greet("220 hi").quit());
    INT hClient = ConnectThenNotify(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    INT hOther = Connect(other);
    ASSERT_NE(INVALID_CLIENT, hOther);
    HWND hOtherClientWnd = MakeWindow();
    ASSERT_EQ(0, SmtpAsyncNotify(hOther, hOtherClientWnd, kNotify));
    OtherThreadWindow otherThread;
    ASSERT_TRUE(IsWindow(otherThread.hWnd));
    Pump(100);

    static INT nInsideEvent, nInsideError;
    static HWND hInsideWnd;
    hInsideWnd = otherThread.hWnd;
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        SCOPED_TRACE("round " + std::to_string(nRound));
        struct Case {
            const char *szName;
            HWND hWnd;
            UINT uMsg;
        } aCases[] = {
            {"another thread's window", otherThread.hWnd, kNotify},
            {"another client's window", hOtherClientWnd, kNotify},
            {"not a window", reinterpret_cast<HWND>(0x4321), kNotify},
            {"message number below WM_USER", hWnd, WM_USER - 1},
            {"a destroyed window", MakeWindow(), kNotify},
        };
        DestroyWindow(aCases[4].hWnd);
        for (const Case &test : aCases) {
            SmtpSetLastError(0);
            EXPECT_EQ(-1, SmtpAsyncNotify(hClient, test.hWnd, test.uMsg)) << test.szName;
            EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError()) << test.szName;
        }
        // So are event windows that cannot take the event message.
        EXPECT_EQ(-1, SmtpEnableEvents(hClient, reinterpret_cast<HWND>(0x4321), kNotify + 2));
        EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
        EXPECT_EQ(-1, SmtpEnableEvents(hClient, hWnd, WM_USER - 1));
        EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
        // Connects that would take this client's window or another
        // thread's are refused too, their clients released.
        for (HWND hRefused : {hWnd, otherThread.hWnd}) {
            EXPECT_EQ(INVALID_CLIENT, SmtpAsyncConnectA("127.0.0.1", other.port(), 5, hRefused, kNotify + 1));
            EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
            EXPECT_EQ(2, LiveClients());
        }

        LPSMTPCLIENT lpClient = LookupClient(hClient);
        ASSERT_NE(nullptr, lpClient);
        EXPECT_EQ(hWnd, lpClient->hAsyncWnd);
        EXPECT_EQ(kNotify, lpClient->uAsyncMsg);
        EXPECT_EQ(OwnProc, lpClient->lpfnPrevWndProc);
        EXPECT_EQ(AsyncWindowProc, CurrentProc(hWnd));

        // The command; its event handler is refused a switch as well.
        events.clear();
        nInsideEvent = 0;
        nInsideError = 0;
        onEvent = [](INT hEventClient, UINT nEvent, DWORD) {
            if (nEvent == SMTP_EVENT_COMMAND) {
                nInsideEvent = SmtpAsyncNotify(hEventClient, hInsideWnd, kNotify);
                nInsideError = SmtpGetLastError();
            }
        };
        SmtpSetLastError(0);
        EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr)) << "last error " << SmtpGetLastError();
        onEvent = nullptr;
        EXPECT_EQ(1u, CountEvents(SMTP_EVENT_COMMAND));
        EXPECT_EQ(-1, nInsideEvent);
        EXPECT_EQ(ERROR_SMTP_BLOCKED, nInsideError);
        EXPECT_EQ(AsyncWindowProc, CurrentProc(hWnd));
    }
    EXPECT_TRUE(Pump(5000, [] { return CountEvents(SMTP_EVENT_DISCONNECT) > 0; })) << "the close still notifies";
    EXPECT_EQ(AsyncWindowProc, CurrentProc(hOtherClientWnd)) << "the other client keeps its window";
    SmtpDisconnect(hClient);
    EXPECT_EQ(0, SmtpDisconnect(hOther));
    DestroyWindow(hOtherClientWnd);
    ExpectScriptPlayed(server);
    ExpectScriptPlayed(other);
}

// The server closes after the NOOP: in asynchronous mode that is a
// disconnect event; after SmtpAsyncNotify(hClient, NULL, 0) no notification
// reaches the window, until a new SmtpAsyncNotify reports the close that
// has been there all along.
TEST_F(AsyncNotify, NotificationsBecomeEventsUntilBlockingModeStopsThem)
{
    for (bool bAsync : {true, false}) {
        SCOPED_TRACE(bAsync ? "asynchronous" : "back to blocking");
        events.clear();
        ownMessages.clear();
        ScriptServer server(Script().greet("220 hi").expect("NOOP").reply("250 ok").close());
        INT hClient = ConnectThenNotify(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        // Windows posts a write notification at once for a connected
        // socket; a switch leaves what was already posted in the queue.
        Pump(100);
        ownMessages.clear();
        if (!bAsync) {
            ASSERT_EQ(0, SmtpAsyncNotify(hClient, nullptr, 0));
        }
        EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr));
        bool bClosed = Pump(bAsync ? 5000 : 500, [] { return CountEvents(SMTP_EVENT_DISCONNECT) > 0; });
        EXPECT_EQ(bAsync, bClosed);
        if (!bAsync) {
            EXPECT_EQ(0u, CountOwn(kNotify)) << "no notification reaches the window";
            EXPECT_EQ(0u, CountEvents(SMTP_EVENT_READ));
            ASSERT_EQ(0, SmtpAsyncNotify(hClient, hWnd, kNotify));
            EXPECT_TRUE(Pump(5000, [] { return CountEvents(SMTP_EVENT_DISCONNECT) > 0; }));
        }
        EXPECT_EQ(1u, CountEvents(SMTP_EVENT_DISCONNECT));
        SmtpDisconnect(hClient);
    }
}

TEST_F(AsyncNotify, EveryMessageIsPassedOnUnchangedAlsoWhileFrozen)
{
    ScriptServer server(Script().greet("220 hi").quit());
    INT hClient = ConnectThenNotify(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    SOCKET hSocket = SmtpGetSocket(hClient);
    Pump(100);

    for (BOOL bFrozen : {FALSE, TRUE}) {
        SCOPED_TRACE(bFrozen ? "frozen" : "not frozen");
        SmtpFreezeEvents(hClient, bFrozen);
        ASSERT_EQ(bFrozen, LookupClient(hClient)->bFrozen);
        ownMessages.clear();
        events.clear();
        // A sent message comes back with the own procedure's result; posted
        // ones arrive as they were posted.
        EXPECT_EQ(kOwnResult, SendMessageA(hWnd, WM_USER + 99, 0x1234, 0x56789));
        ASSERT_TRUE(PostMessageA(hWnd, WM_APP + 1, 7, -3));
        ASSERT_TRUE(PostMessageA(hWnd, kNotify, static_cast<WPARAM>(hSocket), WSAMAKESELECTREPLY(FD_WRITE, 0)));
        Pump(5000, [] { return ownMessages.size() >= 3; });
        ASSERT_EQ(3u, ownMessages.size());
        EXPECT_EQ(static_cast<UINT>(WM_USER + 99), ownMessages[0].uMsg);
        EXPECT_EQ(0x1234u, ownMessages[0].wParam);
        EXPECT_EQ(0x56789, ownMessages[0].lParam);
        EXPECT_EQ(static_cast<UINT>(WM_APP + 1), ownMessages[1].uMsg);
        EXPECT_EQ(7u, ownMessages[1].wParam);
        EXPECT_EQ(-3, ownMessages[1].lParam);
        EXPECT_EQ(kNotify, ownMessages[2].uMsg) << "a notification goes on to the window too";
        EXPECT_EQ(static_cast<WPARAM>(hSocket), ownMessages[2].wParam);
        EXPECT_TRUE(events.empty()) << "a write notification raises no event";
    }
    SmtpFreezeEvents(hClient, FALSE);
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

// Notifications that arrive while frozen are kept by kind and come back at
// the unfreeze, once each, a close before a read.
TEST_F(AsyncNotify, ReadsWhileFrozenGiveOneReadEventAfterTheUnfreeze)
{
    ScriptServer server(Script().greet("220 hi").quit());
    INT hClient = ConnectThenNotify(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    WPARAM wSocket = static_cast<WPARAM>(SmtpGetSocket(hClient));
    Pump(100);
    events.clear();

    ASSERT_EQ(0, SmtpFreezeEvents(hClient, TRUE));
    for (int i = 0; i < 3; ++i)
        PostMessageA(hWnd, kNotify, wSocket, FD_READ);
    PostMessageA(hWnd, kNotify, wSocket, FD_CLOSE);
    Pump(5000, [] { return CountOwn(kNotify) >= 4; });
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(static_cast<DWORD>(FD_READ | FD_CLOSE), LookupClient(hClient)->dwPendingEvents);

    ASSERT_EQ(0, SmtpFreezeEvents(hClient, FALSE));
    EXPECT_EQ(0u, LookupClient(hClient)->dwPendingEvents);
    Pump(300);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(static_cast<UINT>(SMTP_EVENT_DISCONNECT), events[0].nEvent);
    EXPECT_EQ(static_cast<UINT>(SMTP_EVENT_READ), events[1].nEvent);
    EXPECT_EQ(0u, events[1].dwError);
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

// A delivery freezes: the read notification that arrives during a handler
// is held and re-posted when the delivery ends, and an event raised inside
// the delivery is dropped.
TEST_F(AsyncNotify, ADeliveryHoldsNotificationsAndDropsNestedEvents)
{
    ScriptServer server(Script().greet("220 hi").quit());
    INT hClient = ConnectThenNotify(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    WPARAM wSocket = static_cast<WPARAM>(SmtpGetSocket(hClient));
    Pump(100);
    events.clear();
    ownMessages.clear();

    static LRESULT lNested;
    static DWORD dwPendingInside;
    static WPARAM wPostSocket;
    static HWND hPostWnd;
    lNested = -2;
    dwPendingInside = 0;
    wPostSocket = wSocket;
    hPostWnd = hWnd;
    onEvent = [](INT hEventClient, UINT nEvent, DWORD) {
        if (nEvent != SMTP_EVENT_DISCONNECT)
            return;
        EXPECT_EQ(-1, SmtpAsyncNotify(hEventClient, nullptr, 0)) << "no mode change inside an event";
        EXPECT_EQ(ERROR_SMTP_BLOCKED, SmtpGetLastError());
        EXPECT_EQ(0, SmtpFreezeEvents(hEventClient, FALSE)) << "changes nothing inside an event";
        PostMessageA(hPostWnd, kNotify, wPostSocket, FD_READ);
        Pump(5000, [] { return CountOwn(kNotify) >= 1; });
        dwPendingInside = LookupClient(hEventClient)->dwPendingEvents;
        lNested = RaiseEvent(LookupClient(hEventClient), SMTP_EVENT_COMMAND, 0);
    };
    PostMessageA(hWnd, kNotify, wSocket, FD_CLOSE);
    Pump(5000, [] { return CountEvents(SMTP_EVENT_READ) > 0; });
    onEvent = nullptr;

    EXPECT_EQ(static_cast<DWORD>(FD_READ), dwPendingInside);
    EXPECT_EQ(0, lNested);
    ASSERT_EQ(2u, events.size()) << "the nested event was dropped";
    EXPECT_EQ(static_cast<UINT>(SMTP_EVENT_DISCONNECT), events[0].nEvent);
    EXPECT_EQ(static_cast<UINT>(SMTP_EVENT_READ), events[1].nEvent);
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

TEST_F(AsyncNotify, SwitchingInsideAnEventOfABlockingCallIsRefused)
{
    ScriptServer server(Script().greet("220 hi").expect("NOOP").reply("250 ok").quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    RecordAllEvents(hClient);
    static HWND hHandlerWnd;
    static INT nInside, nError;
    hHandlerWnd = hWnd;
    nInside = 0;
    nError = 0;
    onEvent = [](INT hEventClient, UINT, DWORD) {
        nInside = SmtpAsyncNotify(hEventClient, hHandlerWnd, kNotify);
        nError = SmtpGetLastError();
    };
    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr));
    onEvent = nullptr;
    EXPECT_EQ(-1, nInside);
    EXPECT_EQ(ERROR_SMTP_BLOCKED, nError);
    EXPECT_EQ(nullptr, LookupClient(hClient)->hAsyncWnd);
    EXPECT_EQ(OwnProc, CurrentProc(hWnd));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

TEST_F(AsyncNotify, DestroyingTheWindowTurnsTheClientToBlockingMode)
{
    ScriptServer server(Script().greet("220 hi").expect("NOOP").reply("250 ok").close());
    INT hClient = ConnectThenNotify(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    Pump(100);
    ownMessages.clear();
    events.clear();

    ASSERT_TRUE(DestroyWindow(hWnd));
    EXPECT_EQ(1u, CountOwn(WM_DESTROY));
    EXPECT_EQ(1u, CountOwn(WM_NCDESTROY)) << "passed on to the window's own procedure";
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    ASSERT_NE(nullptr, lpClient);
    EXPECT_EQ(nullptr, lpClient->hAsyncWnd);
    EXPECT_EQ(nullptr, lpClient->lpfnPrevWndProc);

    // Blocking mode: the NOOP's reply and the server's close make no
    // socket event, until a new window reports the close.
    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr));
    Pump(500);
    EXPECT_EQ(0u, CountEvents(SMTP_EVENT_READ));
    EXPECT_EQ(0u, CountEvents(SMTP_EVENT_DISCONNECT));
    EXPECT_EQ(1u, CountEvents(SMTP_EVENT_COMMAND));
    hWnd = MakeWindow();
    ASSERT_EQ(0, SmtpAsyncNotify(hClient, hWnd, kNotify));
    EXPECT_TRUE(Pump(5000, [] { return CountEvents(SMTP_EVENT_DISCONNECT) > 0; }));
    SmtpDisconnect(hClient);
}

// SmtpAppendMessage runs in blocking mode (its progress events see the
// window unsubclassed) and leaves the client asynchronous again, with the
// same window and message number.
TEST_F(AsyncNotify, AnAppendLeavesAndComesBackToAsynchronousMode)
{
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("fv-async-append-" + std::to_string(getpid()) + ".txt");
    {
        std::ofstream out(file, std::ios::binary);
        out << std::string(1502, 'a');
    }
    ScriptServer server(Greeted("250 ok")
                            .expect("RSET")
                            .reply("250 ok")
                            .expect("MAIL FROM:<a@client.test>")
                            .reply("250 ok")
                            .expect("RCPT TO:<b@server.test>")
                            .reply("250 ok")
                            .expect("DATA")
                            .reply("354 go on")
                            .data()
                            .reply("250 queued")
                            .quit());
    INT hClient = ConnectThenNotify(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(250, SmtpHelloA(hClient, "client.test"));
    EXPECT_EQ(250, SmtpBeginMessageA(hClient, "a@client.test"));
    EXPECT_EQ(250, SmtpAddRecipientA(hClient, "b@server.test"));

    static std::vector<bool> progressInBlockingMode;
    static HWND hProgressWnd;
    progressInBlockingMode.clear();
    hProgressWnd = hWnd;
    onEvent = [](INT hEventClient, UINT nEvent, DWORD) {
        if (nEvent == SMTP_EVENT_PROGRESS)
            progressInBlockingMode.push_back(LookupClient(hEventClient)->hAsyncWnd == nullptr &&
                                             CurrentProc(hProgressWnd) == OwnProc);
    };
    EXPECT_EQ(0, SmtpAppendMessageA(hClient, file.string().c_str()));
    onEvent = nullptr;
    ASSERT_EQ(3u, progressInBlockingMode.size()) << "one per 512-byte block";
    for (bool bBlocking : progressInBlockingMode)
        EXPECT_TRUE(bBlocking);

    LPSMTPCLIENT lpClient = LookupClient(hClient);
    EXPECT_EQ(hWnd, lpClient->hAsyncWnd);
    EXPECT_EQ(kNotify, lpClient->uAsyncMsg);
    EXPECT_EQ(AsyncWindowProc, CurrentProc(hWnd));

    // Events the application froze stay frozen across an append.
    ASSERT_EQ(0, SmtpFreezeEvents(hClient, TRUE));
    EXPECT_EQ(0, SmtpAppendMessageA(hClient, file.string().c_str()));
    EXPECT_TRUE(lpClient->bFrozen);
    EXPECT_EQ(hWnd, lpClient->hAsyncWnd);
    ASSERT_EQ(0, SmtpFreezeEvents(hClient, FALSE));

    EXPECT_EQ(250, SmtpEndMessage(hClient));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
    ASSERT_EQ(1u, server.messages().size());
    EXPECT_EQ(std::string(2 * 1502, 'a') + "\r\n", server.messages()[0]) << "the marker brings its own line end";
    std::filesystem::remove(file);
}

#ifdef _WIN32
double ThreadCpuSeconds()
{
    FILETIME ftCreation, ftExit, ftKernel, ftUser;
    if (!GetThreadTimes(GetCurrentThread(), &ftCreation, &ftExit, &ftKernel, &ftUser))
        return 0;
    auto seconds = [](const FILETIME &ft) {
        return static_cast<double>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 1e7;
    };
    return seconds(ftKernel) + seconds(ftUser);
}
#else
double ThreadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
#endif

// An idle asynchronous client under a plain GetMessageA loop: the loop
// sleeps for the second until its timer, waking a handful of times at most
// (counted by the platform layer's wait; on Windows the system's own loop
// is judged by its processor time alone).
TEST_F(AsyncNotify, AnIdleClientsMessageLoopSleeps)
{
    ScriptServer server(Script().greet("220 hi").quit());
    INT hClient = ConnectAsync(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_TRUE(PumpUntilConnected()) << server.report();
    Pump(50);

    size_t nEvents = events.size();
    ASSERT_NE(0u, SetTimer(hWnd, 1, 1000, nullptr));
#ifndef _WIN32
    DWORD dwWakeups = FvWaitWakeups();
#endif
    double dCpu = ThreadCpuSeconds();
    MSG msg = {};
    int nMessages = 0;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0 && msg.message != WM_TIMER && ++nMessages < 100)
        DispatchMessageA(&msg);
    KillTimer(hWnd, 1);
    EXPECT_EQ(static_cast<UINT>(WM_TIMER), msg.message);
#ifndef _WIN32
    EXPECT_LE(FvWaitWakeups() - dwWakeups, 5u);
#endif
    EXPECT_LT(ThreadCpuSeconds() - dCpu, 0.1);
    EXPECT_EQ(nEvents, events.size()) << "nothing happened meanwhile";

    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

} // namespace

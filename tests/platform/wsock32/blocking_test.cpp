/* blocking_test.cpp - blocking calls and the blocking hook: timers and
 * messages dispatched by the default hook during a waiting select, custom
 * hooks, WSACancelBlockingCall, WSAIsBlocking, nested blocking calls, and
 * closing the waited socket from inside the hook or from another thread. */
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "winsock_api.h"

namespace {

const WinsockApi &ws = Ws();

/* What the hooks and timer procedures of a test see and do. */
struct HookState {
    int nCalls = 0;
    BOOL bBlockingInside = FALSE;
    BOOL bCancel = FALSE;           /* cancel the blocking call */
    SOCKET hSend = INVALID_SOCKET;  /* send one byte on it */
    SOCKET hClose = INVALID_SOCKET; /* close it */
    SOCKET hNewSocket = INVALID_SOCKET;
    INT nCancelResult = -2;
    SOCKET hOther = INVALID_SOCKET; /* for nested calls */
    INT nNestedSelect = 0, nNestedSelectError = 0;
    INT nNestedRecv = 0, nNestedRecvError = 0;
    INT nPollingSelect = -2;
    FARPROC lpNestedHook = nullptr;
    INT nNestedHookError = 0;
};
HookState g_state;

FARPROC AsFarproc(BOOL(WINAPI *hook)())
{
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)(void)>(hook));
}

void Act()
{
    ++g_state.nCalls;
    g_state.bBlockingInside = ws.WSAIsBlocking();
    if (g_state.hSend != INVALID_SOCKET) {
        ws.send(g_state.hSend, "!", 1, 0);
        g_state.hSend = INVALID_SOCKET;
    }
    if (g_state.hClose != INVALID_SOCKET) {
        ws.closesocket(g_state.hClose);
        g_state.hNewSocket = ws.socket(AF_INET, SOCK_STREAM, 0);
        g_state.hClose = INVALID_SOCKET;
    }
    if (g_state.bCancel)
        g_state.nCancelResult = ws.WSACancelBlockingCall();
}

BOOL WINAPI ActingHook()
{
    Act();
    return FALSE;
}

BOOL WINAPI CountingHook()
{
    ++g_state.nCalls;
    return FALSE;
}

BOOL WINAPI NestingHook()
{
    ++g_state.nCalls;
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(g_state.hOther, &readSet);
    timeval wait{1, 0};
    g_state.nNestedSelect = ws.select(0, &readSet, nullptr, nullptr, &wait);
    g_state.nNestedSelectError = ws.WSAGetLastError();

    char c;
    g_state.nNestedRecv = ws.recv(g_state.hOther, &c, 1, 0);
    g_state.nNestedRecvError = ws.WSAGetLastError();

    FD_ZERO(&readSet);
    FD_SET(g_state.hOther, &readSet);
    timeval poll{0, 0};
    g_state.nPollingSelect = ws.select(0, &readSet, nullptr, nullptr, &poll);

    g_state.lpNestedHook = ws.WSASetBlockingHook(AsFarproc(CountingHook));
    g_state.nNestedHookError = ws.WSAGetLastError();

    g_state.nCancelResult = ws.WSACancelBlockingCall();
    return FALSE;
}

void CALLBACK ActingTimer(HWND hWnd, UINT, UINT_PTR idEvent, DWORD)
{
    KillTimer(hWnd, idEvent);
    Act();
}

/* A select on s for reading with a time-out of ms milliseconds. */
INT SelectRead(SOCKET s, long ms, fd_set *readSet)
{
    FD_ZERO(readSet);
    FD_SET(s, readSet);
    timeval timeout{ms / 1000, (ms % 1000) * 1000};
    return ws.select(0, readSet, nullptr, nullptr, &timeout);
}

bool DescriptorOpen(SOCKET s)
{
    return fcntl(static_cast<int>(s), F_GETFD) != -1 || errno != EBADF;
}

class Blocking : public WinsockTest {
protected:
    void SetUp() override
    {
        WinsockTest::SetUp();
        g_state = HookState{};
    }
};

} // namespace

TEST_F(Blocking, TimerRunsInsideAWaitingSelectThroughTheDefaultHook)
{
    SOCKET client, server;
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
    /* Inside the hook only a non-blocking socket may send. */
    ULONG on = 1;
    ASSERT_EQ(ws.ioctlsocket(client, FIONBIO, &on), 0);
    g_state.hSend = client;
    ASSERT_NE(SetTimer(nullptr, 0, 10, ActingTimer), 0u);

    fd_set readSet;
    EXPECT_EQ(SelectRead(server, 3000, &readSet), 1) << ws.WSAGetLastError();
    EXPECT_TRUE(FD_ISSET(server, &readSet));
    EXPECT_EQ(g_state.nCalls, 1);
    EXPECT_TRUE(g_state.bBlockingInside);
    EXPECT_FALSE(ws.WSAIsBlocking());
}

TEST_F(Blocking, TimerCancelsAWaitingSelect)
{
    SOCKET client, server;
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
    g_state.bCancel = TRUE;
    ASSERT_NE(SetTimer(nullptr, 0, 10, ActingTimer), 0u);

    fd_set readSet;
    EXPECT_EQ(SelectRead(server, 3000, &readSet), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEINTR);
    EXPECT_EQ(g_state.nCancelResult, 0);
    EXPECT_FALSE(ws.WSAIsBlocking());

    /* With no blocking call in progress there is nothing to cancel. */
    EXPECT_EQ(ws.WSACancelBlockingCall(), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEINVAL);
}

TEST_F(Blocking, CustomHookRunsAndCancelsEveryKindOfBlockingCall)
{
    SOCKET client, server;
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
    SOCKADDR_IN address;
    const SOCKET listener = Listener(&address);

    const FARPROC lpDefault = ws.WSASetBlockingHook(AsFarproc(ActingHook));
    ASSERT_NE(lpDefault, nullptr);
    g_state.bCancel = TRUE;

    struct Case {
        const char *what;
        std::function<INT()> call;
    };
    fd_set readSet;
    char buffer[4];
    const Case cases[] = {
        {"select", [&] { return SelectRead(server, 3000, &readSet); }},
        {"select without time-out",
         [&] {
             FD_ZERO(&readSet);
             FD_SET(server, &readSet);
             return ws.select(0, &readSet, nullptr, nullptr, nullptr);
         }},
        {"recv", [&] { return ws.recv(server, buffer, sizeof buffer, 0); }},
        {"accept", [&] { return ws.accept(listener, nullptr, nullptr) == INVALID_SOCKET ? SOCKET_ERROR : 0; }},
    };
    for (const Case &c : cases) {
        g_state.nCalls = 0;
        g_state.bBlockingInside = FALSE;
        EXPECT_EQ(c.call(), SOCKET_ERROR) << c.what;
        EXPECT_EQ(ws.WSAGetLastError(), WSAEINTR) << c.what;
        EXPECT_EQ(g_state.nCalls, 1) << c.what;
        EXPECT_TRUE(g_state.bBlockingInside) << c.what;
        EXPECT_FALSE(ws.WSAIsBlocking()) << c.what;
    }

    /* Setting a hook returns the one it replaces; unhooking brings back the
     * default, which the next WSASetBlockingHook returns again. */
    EXPECT_EQ(ws.WSASetBlockingHook(AsFarproc(CountingHook)), AsFarproc(ActingHook));
    EXPECT_EQ(ws.WSAUnhookBlockingHook(), 0);
    EXPECT_EQ(ws.WSASetBlockingHook(AsFarproc(CountingHook)), lpDefault);
}

TEST_F(Blocking, PollingSelectNeverRunsTheHook)
{
    SOCKET client, server;
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
    ws.WSASetBlockingHook(AsFarproc(CountingHook));
    fd_set readSet;
    EXPECT_EQ(SelectRead(server, 0, &readSet), 0);
    EXPECT_EQ(g_state.nCalls, 0);
}

TEST_F(Blocking, WaitSleepsWhenTheHookDispatchesNothing)
{
    SOCKET client, server;
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
    ws.WSASetBlockingHook(AsFarproc(CountingHook));
    fd_set readSet;
    EXPECT_EQ(SelectRead(server, 150, &readSet), 0);
    EXPECT_FALSE(FD_ISSET(server, &readSet));
    /* A loop that spun instead of sleeping would call it many thousand times. */
    EXPECT_GE(g_state.nCalls, 1);
    EXPECT_LE(g_state.nCalls, 20);
}

TEST_F(Blocking, NestedBlockingCallsFailWithInProgress)
{
    SOCKET client, server;
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
    SOCKET otherClient, otherServer;
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(&otherClient, &otherServer));
    g_state.hOther = otherServer;
    ws.WSASetBlockingHook(AsFarproc(NestingHook));

    fd_set readSet;
    EXPECT_EQ(SelectRead(server, 3000, &readSet), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEINTR);
    EXPECT_EQ(g_state.nCalls, 1);
    EXPECT_EQ(g_state.nNestedSelect, SOCKET_ERROR);
    EXPECT_EQ(g_state.nNestedSelectError, WSAEINPROGRESS);
    EXPECT_EQ(g_state.nNestedRecv, SOCKET_ERROR);
    EXPECT_EQ(g_state.nNestedRecvError, WSAEINPROGRESS);
    EXPECT_EQ(g_state.nPollingSelect, 0) << "a zero time-out select is not a blocking call";
    EXPECT_EQ(g_state.lpNestedHook, nullptr);
    EXPECT_EQ(g_state.nNestedHookError, WSAEINPROGRESS);
    EXPECT_EQ(g_state.nCancelResult, 0);
}

TEST_F(Blocking, ClosingTheWaitedSocketInsideTheHookEndsTheCall)
{
    struct Case {
        const char *what;
        bool bSelect;
    };
    for (const Case c : {Case{"select", true}, Case{"recv", false}}) {
        SOCKET client, server;
        ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
        Forget(server);
        g_state = HookState{};
        g_state.hClose = server;
        ws.WSASetBlockingHook(AsFarproc(ActingHook));

        fd_set readSet;
        char buffer[4];
        const INT result = c.bSelect ? SelectRead(server, 3000, &readSet) : ws.recv(server, buffer, 4, 0);
        EXPECT_EQ(result, SOCKET_ERROR) << c.what;
        EXPECT_EQ(ws.WSAGetLastError(), WSAEINTR) << c.what;
        EXPECT_EQ(g_state.nCalls, 1) << c.what;

        /* Inside the hook the closed socket's number was still taken. */
        ASSERT_NE(g_state.hNewSocket, INVALID_SOCKET) << c.what;
        EXPECT_NE(g_state.hNewSocket, server) << c.what;
        EXPECT_EQ(ws.closesocket(g_state.hNewSocket), 0);

        /* Once the call returned, it is gone for good. */
        EXPECT_FALSE(DescriptorOpen(server)) << c.what;
        EXPECT_EQ(ws.closesocket(server), SOCKET_ERROR) << c.what;
        EXPECT_EQ(ws.WSAGetLastError(), WSAENOTSOCK) << c.what;
    }
}

TEST_F(Blocking, ClosingFromAnotherThreadEndsABlockingRecv)
{
    SOCKET client, server;
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
    Forget(server);
    const DWORD limit = 3000; /* bounds the test if the wake-up is lost */
    ASSERT_EQ(ws.setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const CHAR *>(&limit), 4), 0);

    static std::atomic<bool> waiting;
    waiting = false;
    struct Waiter {
        static BOOL WINAPI Hook()
        {
            waiting = true;
            return FALSE;
        }
    };
    INT result = 0, error = 0;
    std::thread reader([&] {
        ws.WSASetBlockingHook(AsFarproc(Waiter::Hook));
        char c;
        result = ws.recv(server, &c, 1, 0);
        error = ws.WSAGetLastError();
        ws.WSAUnhookBlockingHook();
    });
    for (int i = 0; i < 3000 && !waiting; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(waiting.load());
    EXPECT_EQ(ws.closesocket(server), 0);
    reader.join();
    EXPECT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(error, WSAEINTR);
}

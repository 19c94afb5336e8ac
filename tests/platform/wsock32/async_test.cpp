/* async_test.cpp - WSAAsyncSelect on loopback: notifications posted inside
 * the window thread's own pump with Winsock's re-enabling rules (FD_READ
 * until the next recv, FD_WRITE after the connect and after a send that
 * would block, FD_CLOSE once with its error), FD_CONNECT's error word,
 * FD_ACCEPT and the accepted socket's inherited selection, stopping and
 * re-selecting (queued notifications dropped, none for a reused socket
 * number), a destroyed window, a subclassed window procedure, a window of
 * another thread (whose pump produces the notifications), and a message
 * loop that sleeps while its socket is idle. */
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <fvplatform.h>

#include "winsock_api.h"

namespace {

const WinsockApi &ws = Ws();

// Both numbers lie above WM_USER, so NotifyProc records either; the second lets a test tell a new
// selection's notifications from those of an old one.
constexpr UINT kNotify = WM_USER + 10;
constexpr UINT kOtherNotify = WM_USER + 11;

// One notification, unpacked: wParam carries the socket, the low word of lParam the event and its
// high word the error.
struct Note {
    UINT message;
    SOCKET socket;
    WORD event;
    WORD error;
};

/* What the windows of a test received, and which procedure saw it. */
std::vector<Note> g_notes;
// These lists and g_original have no lock. That works because the windows that use them are
// created and pumped on the test's own thread; the cross-thread test has its own procedure and
// atomics.
std::vector<Note> g_subclassNotes;
WNDPROC g_original = nullptr;

// Messages from WM_USER up are recorded and not passed on, whatever their number, so an unexpected
// one appears in g_notes too.
LRESULT CALLBACK NotifyProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg >= WM_USER) {
        g_notes.push_back(
            Note{uMsg, static_cast<SOCKET>(wParam), WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam)});
        return 0;
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

// Forwards to g_original after recording, so g_notes is filled as well and the pumping helpers,
// which look only there, still work.
LRESULT CALLBACK SubclassProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg >= WM_USER)
        g_subclassNotes.push_back(
            Note{uMsg, static_cast<SOCKET>(wParam), WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam)});
    return CallWindowProcA(g_original, hWnd, uMsg, wParam, lParam);
}

// The static initializer registers the class on the first call only; later tests reuse it, as it
// is never unregistered.
const char *NotifyClass()
{
    static const char *name = [] {
        WNDCLASSA wc{};
        wc.lpfnWndProc = NotifyProc;
        wc.lpszClassName = "FvTestSocketNotify";
        RegisterClassA(&wc);
        return "FvTestSocketNotify";
    }();
    return name;
}

SOCKADDR *Sa(SOCKADDR_IN *address)
{
    return reinterpret_cast<SOCKADDR *>(address);
}

using Clock = std::chrono::steady_clock;

/* Dispatches the thread's messages for ms milliseconds, sleeping in the
 * platform's wait between them, or until done() holds. */
bool Pump(DWORD ms, const std::function<bool()> &done = nullptr)
{
    // A fixed end point, so that the time spent dispatching counts against the limit and many
    // small waits cannot stretch it.
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        MSG msg;
        // At most 1000 messages a round, so that a steady stream of them cannot keep the loop from
        // checking done() and the deadline.
        for (int i = 0; i < 1000 && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i)
            DispatchMessageA(&msg);
        // Tested before the deadline, so a result that arrives in the last round still counts as
        // success.
        if (done && done())
            return true;
        // Rounded down to whole milliseconds: with 0.6 ms left this is 0 and the pump ends,
        // instead of spinning on zero-length waits.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return false;
        // The result is ignored: after input or a time-out alike, the next round looks at the
        // queue and the clock again.
        FvWaitForInput(nullptr, 0, static_cast<DWORD>(left));
    }
}

// Adds up comparison results, each 0 or 1. The message number is part of the match, so
// notifications sent under kOtherNotify are not counted by default.
size_t Count(SOCKET s, WORD event, UINT message = kNotify)
{
    size_t n = 0;
    for (const Note &note : g_notes)
        n += note.socket == s && note.event == event && note.message == message;
    return n;
}

/* Pumps until s has had `count` notifications of event (at most 5 s). */
bool PumpUntilCount(SOCKET s, WORD event, size_t count)
{
    // Uses at least, not exactly, so a surplus ends the wait at once; tests that forbid a surplus
    // pump on for a while and compare the count again.
    return Pump(5000, [&] { return Count(s, event) >= count; });
}

// Keeps the order of arrival and ignores message number and error, so a comparison with a full
// list checks both order and absence of extras.
std::vector<WORD> EventsOf(SOCKET s)
{
    std::vector<WORD> events;
    for (const Note &note : g_notes)
        if (note.socket == s)
            events.push_back(note.event);
    return events;
}

class Async : public WinsockTest {
protected:
    void SetUp() override
    {
        WinsockTest::SetUp();
        // The lists are globals and would otherwise carry notes over from the previous test.
        g_notes.clear();
        g_subclassNotes.clear();
        hwnd_ = CreateWindowExA(0, NotifyClass(), "notify", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        ASSERT_NE(hwnd_, nullptr);
    }
    void TearDown() override
    {
        // A test may have destroyed the window itself, and hwnd_ then still holds the dead handle.
        if (IsWindow(hwnd_))
            DestroyWindow(hwnd_);
        WinsockTest::TearDown();
        MSG msg;
        // Throws away what is left in this thread's queue, undispatched, so that the next test
        // starts with an empty one. The bound keeps the loop finite.
        for (int i = 0; i < 1000 && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
        }
    }

    INT Select(SOCKET s, LONG events, UINT message = kNotify) { return ws.WSAAsyncSelect(s, hwnd_, message, events); }

    /* True once a notification for the window is queued; PeekMessageA's
     * check is what produces it, without dispatching it. */
    bool NotificationQueued(DWORD ms)
    {
        MSG msg;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            // PM_NOREMOVE leaves the notification queued, which the callers rely on: they then
            // check that changing the selection or closing the socket drops it.
            if (PeekMessageA(&msg, hwnd_, WM_USER, 0xFFFF, PM_NOREMOVE))
                return true;
            FvWaitForInput(nullptr, 0, 20);
        }
        return false;
    }

    HWND hwnd_ = nullptr;
};

TEST_F(Async, OneReadNotificationUntilTheNextRecv)
{
    SOCKET client, server;
    ConnectedPair(&client, &server);
    ASSERT_EQ(Select(client, FD_READ), 0);

    /* Two arrivals before a recv make one FD_READ. */
    ASSERT_EQ(ws.send(server, "ab", 2, 0), 2);
    ASSERT_TRUE(PumpUntilCount(client, FD_READ, 1));
    ASSERT_EQ(ws.send(server, "cd", 2, 0), 2);
    // Pumping without a condition runs for the full 150 ms, giving an unwanted second notification
    // time to appear.
    Pump(150);
    EXPECT_EQ(Count(client, FD_READ), 1u);

    /* A recv that leaves data re-arms it at once. */
    char buffer[8];
    // Takes 1 of the 4 bytes sent; the remaining 3 are what makes the second FD_READ due without
    // new data.
    ASSERT_EQ(ws.recv(client, buffer, 1, 0), 1);
    EXPECT_TRUE(PumpUntilCount(client, FD_READ, 2));

    /* One that empties the socket waits for new data. */
    ASSERT_EQ(ws.recv(client, buffer, sizeof buffer, 0), 3);
    Pump(150);
    EXPECT_EQ(Count(client, FD_READ), 2u);
    ASSERT_EQ(ws.send(server, "e", 1, 0), 1);
    EXPECT_TRUE(PumpUntilCount(client, FD_READ, 3));
    // Exactly three in total, so neither the partial nor the emptying recv produced a spare one.
    // The server end was never selected and must have none.
    EXPECT_EQ(EventsOf(client), std::vector<WORD>(3, FD_READ));
    EXPECT_EQ(EventsOf(server).size(), 0u);
}

TEST_F(Async, SelectOnAnAsynchronousSocketStillWaits)
{
    SOCKET client, server;
    ConnectedPair(&client, &server);
    ASSERT_EQ(Select(client, FD_READ), 0);
    char buffer[4];
    // Nothing has been sent yet: WSAAsyncSelect has made the socket non-blocking, so recv fails at
    // once instead of hanging the test.
    EXPECT_EQ(ws.recv(client, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEWOULDBLOCK);

    ASSERT_EQ(ws.send(server, "x", 1, 0), 1);
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(client, &readSet);
    timeval limit{5, 0};
    // select only reports readiness and reads nothing, so it must not use up the pending FD_READ
    // that is awaited next. Winsock ignores the first argument.
    EXPECT_EQ(ws.select(0, &readSet, nullptr, nullptr, &limit), 1);
    EXPECT_TRUE(FD_ISSET(client, &readSet));
    EXPECT_TRUE(PumpUntilCount(client, FD_READ, 1));
    EXPECT_EQ(ws.recv(client, buffer, sizeof buffer, 0), 1);
}

TEST_F(Async, WriteNotificationOnceAndAgainOnlyAfterWouldBlock)
{
    SOCKET client, server;
    ConnectedPair(&client, &server);
    // Small buffers on both ends let the send loop below reach its would-block state after little
    // data.
    const INT small = 4096;
    ASSERT_EQ(ws.setsockopt(client, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const CHAR *>(&small), sizeof small), 0);
    ASSERT_EQ(ws.setsockopt(server, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const CHAR *>(&small), sizeof small), 0);
    ASSERT_EQ(Select(client, FD_WRITE), 0);

    /* A connected socket gets its FD_WRITE at once; a send that succeeds
     * does not re-enable it. */
    ASSERT_TRUE(PumpUntilCount(client, FD_WRITE, 1));
    ASSERT_EQ(ws.send(client, "x", 1, 0), 1);
    Pump(150);
    EXPECT_EQ(Count(client, FD_WRITE), 1u);

    std::vector<char> block(65536, 'y');
    INT result = 0;
    // A partial send returns a positive count and the loop goes on; only an error ends it. The
    // bound caps the attempt at 1000 x 65536 bytes, about 65 MB, should the socket never fill.
    for (int i = 0; i < 1000; ++i) {
        result = ws.send(client, block.data(), static_cast<INT>(block.size()), 0);
        if (result == SOCKET_ERROR)
            break;
    }
    ASSERT_EQ(result, SOCKET_ERROR);
    ASSERT_EQ(ws.WSAGetLastError(), WSAEWOULDBLOCK);
    // The peer has read nothing so far, so there is no room and the re-enabled FD_WRITE must still
    // be held back.
    Pump(100);
    EXPECT_EQ(Count(client, FD_WRITE), 1u);

    /* The peer drains (in short rounds, as its receive buffer is small):
     * room again gives exactly one more. */
    ULONG on = 1;
    // Without this the drain's last recv would block for ever on an empty socket, and this thread
    // also has to pump the client's window.
    ASSERT_EQ(ws.ioctlsocket(server, FIONBIO, &on), 0);
    const auto drain = [&] {
        while (ws.recv(server, block.data(), static_cast<INT>(block.size()), 0) > 0) {
        }
    };
    // Draining and pumping alternate because one thread plays both ends. 500 rounds of 10 ms give
    // it about 5 s, and the loop stops as soon as the second FD_WRITE is in.
    for (int round = 0; round < 500 && Count(client, FD_WRITE) < 2; ++round) {
        drain();
        Pump(10);
    }
    EXPECT_EQ(Count(client, FD_WRITE), 2u);
    // Another 15 x 10 ms of draining makes still more room, which must not bring a third FD_WRITE,
    // since no send has failed in between.
    for (int round = 0; round < 15; ++round) {
        drain();
        Pump(10);
    }
    EXPECT_EQ(Count(client, FD_WRITE), 2u);
}

TEST_F(Async, ConnectNotificationCarriesTheOutcome)
{
    SOCKADDR_IN listening;
    const SOCKET listener = Listener(&listening);
    (void)listener;
    SOCKADDR_IN refusing = RefusingAddress();

    struct Case {
        const char *name;
        SOCKADDR_IN *address;
        WORD error;
        std::vector<WORD> events; /* everything the socket gets */
    };
    const Case cases[] = {
        {"made", &listening, 0, {FD_CONNECT, FD_WRITE}},
        {"refused", &refusing, WSAECONNREFUSED, {FD_CONNECT}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_notes.clear();
        const SOCKET s = NewSocket();
        // Selected before connecting, so the connect below does not block and its outcome arrives
        // as a message.
        ASSERT_EQ(Select(s, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE), 0);
        ASSERT_EQ(ws.connect(s, Sa(c.address), sizeof *c.address), SOCKET_ERROR);
        EXPECT_EQ(ws.WSAGetLastError(), WSAEWOULDBLOCK);
        ASSERT_TRUE(PumpUntilCount(s, FD_CONNECT, 1));
        // PumpUntilCount stops at FD_CONNECT; this leaves time for the FD_WRITE of a made
        // connection, or for a wrong extra event after a refused one.
        Pump(150);
        EXPECT_EQ(EventsOf(s), c.events);
        // The list was cleared for this case and FD_CONNECT is expected first, so the front note
        // is the one that carries the outcome.
        EXPECT_EQ(g_notes.front().error, c.error);
        EXPECT_EQ(g_notes.front().message, kNotify);
        if (c.error != 0) {
            // The error word holds Winsock's number, 10061 for a refusal, and not the host's much
            // smaller errno value.
            EXPECT_GT(g_notes.front().error, 10000);
        }
    }
}

TEST_F(Async, CloseNotificationOnceWithItsError)
{
    struct Case {
        const char *name;
        bool reset;
        WORD error;
    };
    const Case cases[] = {{"graceful", false, 0}, {"reset", true, WSAECONNRESET}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_notes.clear();
        SOCKET client, server;
        ConnectedPair(&client, &server);
        ASSERT_EQ(Select(client, FD_READ | FD_CLOSE), 0);
        if (c.reset) {
            // Laid out as Winsock's linger structure, on/off and then seconds. On with zero
            // seconds makes closesocket reset the connection rather than end it in order.
            const USHORT linger[2] = {1, 0};
            ASSERT_EQ(
                ws.setsockopt(server, SOL_SOCKET, SO_LINGER, reinterpret_cast<const CHAR *>(linger), sizeof linger), 0);
        } else {
            ASSERT_EQ(ws.send(server, "bye", 3, 0), 3);
        }
        ASSERT_EQ(ws.closesocket(server), 0);
        Forget(server);

        ASSERT_TRUE(PumpUntilCount(client, FD_CLOSE, 1));
        // FD_CLOSE has already come; the extra time would expose a repeated one.
        Pump(150);
        EXPECT_EQ(Count(client, FD_CLOSE), 1u);
        for (const Note &note : g_notes) {
            if (note.event == FD_CLOSE) {
                EXPECT_EQ(note.error, c.error);
            }
        }
        if (!c.reset) {
            /* The data came first and is still there to read; reading it
             * brings no second FD_CLOSE. */
            EXPECT_EQ(EventsOf(client), (std::vector<WORD>{FD_READ, FD_CLOSE}));
            char buffer[8];
            // The 3 bytes of "bye" survive the peer's close; the next recv returns 0, the orderly
            // end of the stream.
            EXPECT_EQ(ws.recv(client, buffer, sizeof buffer, 0), 3);
            EXPECT_EQ(ws.recv(client, buffer, sizeof buffer, 0), 0);
            Pump(150);
            EXPECT_EQ(EventsOf(client), (std::vector<WORD>{FD_READ, FD_CLOSE}));
        }
        ws.closesocket(client);
        Forget(client);
    }
}

TEST_F(Async, NoEventsStopsNotificationsAndDropsQueuedOnes)
{
    SOCKET client, server;
    ConnectedPair(&client, &server);
    ASSERT_EQ(Select(client, FD_READ), 0);
    /* The socket is non-blocking and stays so while selected. */
    ULONG off = 0;
    EXPECT_EQ(ws.ioctlsocket(client, FIONBIO, &off), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEINVAL);

    ASSERT_EQ(ws.send(server, "a", 1, 0), 1);
    // The notification is now in the queue but not dispatched, so g_notes is still empty and the
    // cancelling call has something to remove.
    ASSERT_TRUE(NotificationQueued(5000));
    ASSERT_EQ(ws.WSAAsyncSelect(client, hwnd_, 0, 0), 0);
    MSG msg;
    // The filter 0, 0 accepts any message for the window, so this also rules out a notification
    // under another number.
    EXPECT_FALSE(PeekMessageA(&msg, hwnd_, 0, 0, PM_NOREMOVE));
    ASSERT_EQ(ws.send(server, "b", 1, 0), 1);
    Pump(150);
    EXPECT_TRUE(g_notes.empty());

    /* Still non-blocking, but free to change again. */
    char buffer[4];
    // Both "a" and "b" are read, so stopping the notifications lost no data. The next recv finds
    // the socket empty and still does not block.
    EXPECT_EQ(ws.recv(client, buffer, sizeof buffer, 0), 2);
    EXPECT_EQ(ws.recv(client, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEWOULDBLOCK);
    // The same request that failed with WSAEINVAL during the selection is accepted once the
    // selection has ended.
    EXPECT_EQ(ws.ioctlsocket(client, FIONBIO, &off), 0);
}

TEST_F(Async, ReselectingDropsTheQueuedNotificationsOfTheOldSelection)
{
    SOCKET client, server;
    ConnectedPair(&client, &server);
    ASSERT_EQ(Select(client, FD_READ), 0);
    ASSERT_EQ(ws.send(server, "a", 1, 0), 1);
    ASSERT_TRUE(NotificationQueued(5000));

    // Replaces the events and the message number. The socket is connected and writable, so the new
    // selection has an FD_WRITE to report at once.
    ASSERT_EQ(Select(client, FD_WRITE, kOtherNotify), 0);
    ASSERT_TRUE(Pump(5000, [&] { return Count(client, FD_WRITE, kOtherNotify) == 1; }));
    Pump(150);
    // One note in all: neither the queued FD_READ nor a new one for the unread byte got through,
    // as the new selection does not include FD_READ.
    ASSERT_EQ(g_notes.size(), 1u);
    EXPECT_EQ(g_notes[0].message, kOtherNotify);
}

TEST_F(Async, ClosedSocketGetsNothingNorDoesANewOneOfTheSameNumber)
{
    SOCKADDR_IN address;
    // Has to be opened before the client is closed; opened later, it could take the freed
    // descriptor itself and the number would not come back to the new socket.
    const SOCKET listener = Listener(&address);
    SOCKET client, server;
    ConnectedPair(&client, &server);
    ASSERT_EQ(Select(client, FD_READ | FD_CLOSE), 0);
    ASSERT_EQ(ws.send(server, "a", 1, 0), 1);
    // Leaves a notification for the old socket in the queue. If it survived the close, it would
    // look like one for the new socket, as both have the same number.
    ASSERT_TRUE(NotificationQueued(5000));
    ASSERT_EQ(ws.closesocket(client), 0);
    Forget(client);

    /* The lowest free descriptor comes back: the same socket number. */
    const SOCKET reused = NewSocket();
    EXPECT_EQ(reused, client);
    ASSERT_EQ(Select(reused, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE), 0);
    ASSERT_EQ(ws.connect(reused, Sa(&address), sizeof address), SOCKET_ERROR);
    ASSERT_TRUE(PumpUntilCount(reused, FD_WRITE, 1));
    Pump(150);
    /* Only what the new connection itself produced. */
    EXPECT_EQ(EventsOf(reused), (std::vector<WORD>{FD_CONNECT, FD_WRITE}));
    // The total covers notes for any socket, so a stray one under a different number would fail
    // here.
    EXPECT_EQ(g_notes.size(), 2u);
    (void)listener;
}

TEST_F(Async, AcceptedSocketTakesTheListenersSelection)
{
    SOCKADDR_IN address;
    const SOCKET listener = Listener(&address);
    // FD_READ has no use for the listener itself; it is there for the accepted socket to inherit.
    ASSERT_EQ(Select(listener, FD_ACCEPT | FD_READ), 0);
    const SOCKET a = NewSocket();
    // This socket is not selected, so connect blocks; it still completes before any accept,
    // because the system finishes the handshake and queues the connection.
    ASSERT_EQ(ws.connect(a, Sa(&address), sizeof address), 0);
    const SOCKET b = NewSocket();
    ASSERT_EQ(ws.connect(b, Sa(&address), sizeof address), 0);

    /* Two waiting connections, one FD_ACCEPT until the next accept. */
    ASSERT_TRUE(PumpUntilCount(listener, FD_ACCEPT, 1));
    Pump(100);
    EXPECT_EQ(Count(listener, FD_ACCEPT), 1u);
    // Takes one connection and re-enables FD_ACCEPT. The other is still waiting, so the second
    // notification needs no new connect.
    const SOCKET accepted = ws.accept(listener, nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    EXPECT_TRUE(PumpUntilCount(listener, FD_ACCEPT, 2));

    ASSERT_EQ(ws.send(a, "x", 1, 0), 1);
    // No selection was ever made for the accepted socket, so an FD_READ under kNotify can only
    // come from the listener's.
    EXPECT_TRUE(PumpUntilCount(accepted, FD_READ, 1));
    ws.closesocket(accepted);
}

TEST_F(Async, SubclassedWindowProcedureSeesTheNotification)
{
    SOCKET client, server;
    ConnectedPair(&client, &server);
    // g_original has to be set before a message is dispatched, as SubclassProc calls it for each
    // one; nothing is pumped between the swap and this assignment.
    g_original =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrA(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SubclassProc)));
    ASSERT_EQ(Select(client, FD_READ), 0);
    ASSERT_EQ(ws.send(server, "a", 1, 0), 1);
    // Counts in g_notes, so it passes only if the subclass forwards the message; the next checks
    // show that the subclass saw it too.
    ASSERT_TRUE(PumpUntilCount(client, FD_READ, 1));
    ASSERT_EQ(g_subclassNotes.size(), 1u);
    EXPECT_EQ(g_subclassNotes[0].socket, client);
    EXPECT_EQ(g_subclassNotes[0].event, FD_READ);
    EXPECT_EQ(g_subclassNotes[0].message, kNotify);
}

TEST_F(Async, RefusedSelections)
{
    SOCKET client, server;
    ConnectedPair(&client, &server);
    // A handle that was once real, which tests a dead window apart from the null one below.
    HWND gone = CreateWindowExA(0, NotifyClass(), "gone", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_TRUE(DestroyWindow(gone));

    EXPECT_EQ(ws.WSAAsyncSelect(client, gone, kNotify, FD_READ), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(ws.WSAAsyncSelect(client, nullptr, kNotify, FD_READ), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEINVAL);
    // The bit just above FD_CLOSE (0x20), which is the highest event of this interface; an unknown
    // bit refuses the whole call.
    EXPECT_EQ(ws.WSAAsyncSelect(client, hwnd_, kNotify, 0x40), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEINVAL);
    // Window, message and events are valid here, so the error is about the number, which belongs
    // to no open socket.
    EXPECT_EQ(ws.WSAAsyncSelect(static_cast<SOCKET>(1000), hwnd_, kNotify, FD_READ), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(Async, DestroyedWindowStopsTheNotifications)
{
    SOCKET client, server;
    ConnectedPair(&client, &server);
    ASSERT_EQ(Select(client, FD_READ | FD_WRITE | FD_CLOSE), 0);
    // Gets the initial FD_WRITE out of the way, so that only the data and the close sent later
    // could cause notifications.
    ASSERT_TRUE(PumpUntilCount(client, FD_WRITE, 1));
    ASSERT_TRUE(DestroyWindow(hwnd_));
    g_notes.clear();

    /* Data waits unread and the peer closes, but no wait wakes for it. */
    ASSERT_EQ(ws.send(server, "a", 1, 0), 1);
    ASSERT_EQ(ws.closesocket(server), 0);
    Forget(server);
    // Sampled after the data and the close have been sent. A watch left on the ready socket would
    // end each wait at once and drive the count up quickly; up to 3 wake-ups allow for Pump's own
    // time-out.
    const DWORD before = FvWaitWakeups();
    Pump(200);
    EXPECT_LE(FvWaitWakeups() - before, 3u);
    EXPECT_TRUE(g_notes.empty());
}

/* FD_READ notifications that a window of another thread received. */
std::atomic<int> g_crossReads{0};
// Written by the window's thread and read by the test's, hence atomic.
std::atomic<DWORD> g_crossThread{0};

LRESULT CALLBACK CrossThreadProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == kNotify && WSAGETSELECTEVENT(lParam) == FD_READ) {
        // Stored before the counter goes up, so a test that sees the new count also sees the
        // thread id that belongs to it.
        g_crossThread = GetCurrentThreadId();
        ++g_crossReads;
        return 0;
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

// Sleeps and never pumps messages, unlike Pump: the notifications must come about without this
// thread's help. It tries for about 5 s (500 x 10 ms) and checks once more at the end.
bool WaitFor(const std::function<bool()> &done)
{
    for (int i = 0; i < 500; ++i) {
        if (done())
            return true;
        Sleep(10);
    }
    return done();
}

TEST_F(Async, NotificationsComeFromTheWindowThreadsPump)
{
    SOCKET client, server;
    ConnectedPair(&client, &server);
    WNDCLASSA wc{};
    wc.lpfnWndProc = CrossThreadProc;
    wc.lpszClassName = "FvTestCrossThreadNotify";
    RegisterClassA(&wc);
    g_crossReads = 0;

    /* The window's thread only pumps; this one selects and reads. */
    std::promise<std::pair<HWND, DWORD>> made;
    auto window = made.get_future();
    // The window is created inside this thread to be owned by it. The promise hands over handle
    // and thread id only after creation, so the test cannot select on a window that does not exist
    // yet.
    std::thread owner([&made] {
        HWND hWnd = CreateWindowExA(0, "FvTestCrossThreadNotify", "cross", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    nullptr, nullptr);
        made.set_value({hWnd, GetCurrentThreadId()});
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0)
            DispatchMessageA(&msg);
        // Reached when WM_QUIT makes GetMessageA return 0; it has to happen here, since only the
        // owning thread may destroy the window.
        DestroyWindow(hWnd);
    });
    const auto [hWnd, ownerThread] = window.get();
    ASSERT_NE(hWnd, nullptr);
    ASSERT_EQ(ws.WSAAsyncSelect(client, hWnd, kNotify, FD_READ), 0);

    ASSERT_EQ(ws.send(server, "a", 1, 0), 1);
    EXPECT_TRUE(WaitFor([] { return g_crossReads == 1; }));
    EXPECT_EQ(g_crossThread.load(), ownerThread);
    ASSERT_EQ(ws.send(server, "b", 1, 0), 1);
    Sleep(100);
    // "b" arrived without a recv in between, so the count must stay at 1.
    EXPECT_EQ(g_crossReads.load(), 1);

    /* A recv here re-arms the watch that the other thread sleeps on. */
    char buffer[4];
    // Reads both "a" and "b" and leaves the socket empty, so the second FD_READ has to come from
    // "c", sent next.
    ASSERT_EQ(ws.recv(client, buffer, sizeof buffer, 0), 2);
    ASSERT_EQ(ws.send(server, "c", 1, 0), 1);
    EXPECT_TRUE(WaitFor([] { return g_crossReads == 2; }));

    // Ends the owner's loop; the join must follow because the thread uses the local promise and a
    // joinable std::thread may not be destroyed.
    PostThreadMessageA(ownerThread, WM_QUIT, 0, 0);
    owner.join();
}

// User plus system time of the calling thread alone, so other threads do not disturb the figure.
// For example, 1 s and 250000 microseconds give 1.25.
double ThreadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(Async, MessageLoopSleepsWhileTheSocketIsIdle)
{
    SOCKET client, server;
    ConnectedPair(&client, &server);
    ASSERT_EQ(Select(client, FD_READ | FD_WRITE | FD_CLOSE), 0);
    // The FD_WRITE due at once is consumed before the measurement, which leaves the socket with
    // nothing to report.
    ASSERT_TRUE(PumpUntilCount(client, FD_WRITE, 1));

    /* GetMessageA with the idle socket watched, until a one-second timer. */
    ASSERT_NE(SetTimer(hwnd_, 1, 1000, nullptr), 0u);
    // Both baselines are taken after the setup, so only the wait for the timer is measured.
    const DWORD wakeups = FvWaitWakeups();
    const double cpu = ThreadCpuSeconds();
    MSG msg;
    BOOL got;
    int messages = 0;
    // Stops at WM_TIMER without dispatching it. The limit of 100 messages keeps a flood of others
    // from prolonging the loop; the check below then fails.
    while ((got = GetMessageA(&msg, nullptr, 0, 0)) > 0 && msg.message != WM_TIMER && ++messages < 100)
        DispatchMessageA(&msg);
    KillTimer(hwnd_, 1);
    ASSERT_EQ(msg.message, static_cast<UINT>(WM_TIMER));
    // About one second passes here. A loop that polled every 10 ms would wake about 100 times,
    // while a real sleep needs little more than the timer's own wake-up.
    EXPECT_LE(FvWaitWakeups() - wakeups, 5u);
    // Under 0.1 s of processor time in about one second also catches a loop that spins without
    // passing through the counted wait.
    EXPECT_LT(ThreadCpuSeconds() - cpu, 0.1);

    /* The socket is still watched: data wakes the loop. */
    ASSERT_EQ(ws.send(server, "a", 1, 0), 1);
    EXPECT_TRUE(PumpUntilCount(client, FD_READ, 1));
}

} // namespace

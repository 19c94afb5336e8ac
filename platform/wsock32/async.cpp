/* async.cpp - the message-driven calls. WSAAsyncSelect: a selection makes
 * the socket non-blocking and hands its descriptor to a platform watch of
 * the window's thread; that thread's message waits poll it, and OnWatch,
 * run inside them, posts FD_CONNECT, FD_ACCEPT, FD_READ, FD_OOB, FD_WRITE
 * and FD_CLOSE by Winsock's re-enabling rules (each once until the call
 * that re-enables it: recv, accept, a send that would block; FD_CLOSE once;
 * the error in the high word). Closing or re-selecting the socket ends the
 * watch, which takes its queued notifications with it, and a watch number
 * is never reused, so nothing is delivered for a later socket of the same
 * number. The WSAAsyncGet... database requests and WSACancelAsyncRequest
 * are refused, so that a caller falls back rather than waiting for a
 * message that never comes. */
#include <poll.h>

#include "module.h"

namespace fvws {

namespace {

constexpr LONG kAllEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

/* What the watch must poll for in the socket's present state. A stream
 * socket that neither listens nor connects is left out: poll reports it
 * hung up at once, though nothing can happen to it. */
SHORT WatchEvents(const SocketState &s)
{
    const AsyncSelection &a = s.async;
    if (a.watch == 0 || a.suspended)
        return 0;
    if (s.kind == bsd::Kind::Stream) {
        if (s.listening)
            return a.acceptArmed ? POLLIN : 0;
        if (s.connect == ConnectState::Pending)
            return POLLOUT;
        if (s.connect == ConnectState::Failed)
            return a.connectOwed ? POLLOUT : 0;
        if (!s.connected)
            return 0;
    }
    SHORT events = 0;
    if (a.connectOwed || a.writeArmed)
        events |= POLLOUT;
    /* The end of the stream tells an empty read from a stale report. */
    if (a.readArmed)
        events |= POLLIN | POLLRDHUP;
    if (a.oobArmed)
        events |= POLLPRI;
    if (a.closeOwed)
        events |= POLLRDHUP;
    return events;
}

/* Gives the watch the events of the present state; lock held. A watch that
 * the platform ended (its window was destroyed) ends the selection. */
void ApplyLocked(SocketState &s)
{
    if (s.async.watch != 0 && !FvSetWatchEvents(s.async.watch, WatchEvents(s)))
        s.async = AsyncSelection{};
}

void CALLBACK OnWatch(DWORD dwWatch, INT fd, SHORT revents);

/* A new selection of the socket fd; lock held. 0, or the Winsock code. */
INT StartSelectionLocked(SocketState &s, int fd, HWND hWnd, UINT wMsg, LONG lEvent)
{
    EndSelectionLocked(s);
    /* Winsock makes the socket non-blocking whatever comes next. */
    s.nonBlocking = true;
    const DWORD watch = FvWatchDescriptor(hWnd, fd, &OnWatch);
    if (watch == 0)
        return WSAEINVAL;
    const bool stream = s.kind == bsd::Kind::Stream;
    AsyncSelection &a = s.async;
    a.watch = watch;
    a.hwnd = hWnd;
    a.message = wMsg;
    a.events = lEvent;
    a.connectOwed = (lEvent & FD_CONNECT) != 0 && stream && !s.connected && !s.listening;
    a.acceptArmed = (lEvent & FD_ACCEPT) != 0;
    a.readArmed = (lEvent & FD_READ) != 0;
    a.oobArmed = (lEvent & FD_OOB) != 0;
    a.writeArmed = (lEvent & FD_WRITE) != 0;
    a.closeOwed = (lEvent & FD_CLOSE) != 0 && stream;
    ApplyLocked(s);
    return 0;
}

/* What the watch's thread learned of the socket before taking the lock. */
struct Readiness {
    SHORT revents;
    int64_t bytes;  /* readable bytes, -1: unknown */
    INT error;      /* the socket's pending error as a Winsock code */
    bool tookError; /* that error was taken from the kernel */
};

/* Posts what the readiness allows, in Winsock's order, and consumes it;
 * lock held. */
void NotifyLocked(SocketState &s, int fd, const Readiness &ready)
{
    AsyncSelection &a = s.async;
    const SHORT before = WatchEvents(s);
    const SHORT revents = ready.revents;
    bool posted = false;
    const auto post = [&](LONG event, INT error) {
        if (a.watch == 0)
            return;
        const LPARAM lParam = static_cast<LPARAM>(WSAMAKESELECTREPLY(event, error));
        if (FvPostWatchMessage(a.watch, a.message, static_cast<WPARAM>(fd), lParam)) {
            posted = true;
        } else if (!IsWindow(a.hwnd)) {
            EndSelectionLocked(s); /* the window is gone: so is the selection */
        }
    };

    if (s.kind == bsd::Kind::Stream && s.listening) {
        if (a.acceptArmed && (revents & POLLIN)) {
            a.acceptArmed = false;
            post(FD_ACCEPT, 0);
        }
    } else {
        if (a.connectOwed && s.connect == ConnectState::Failed) {
            a.connectOwed = false;
            post(FD_CONNECT, s.connectError);
        } else if (a.connectOwed && s.connected) {
            a.connectOwed = false;
            post(FD_CONNECT, 0);
        }
        const bool stream = s.kind == bsd::Kind::Stream;
        if (s.connected || !stream) {
            /* A reset or a connection closed both ways: nothing more can
             * be written, and what there is to read is read once. */
            const bool broken = stream && (revents & (POLLERR | POLLHUP)) != 0;
            if (a.readArmed && (revents & POLLIN)) {
                if (ready.bytes > 0 || !stream) {
                    a.readArmed = false;
                    post(FD_READ, 0);
                } else if (revents & (POLLRDHUP | POLLHUP | POLLERR)) {
                    a.readArmed = false; /* the end: nothing more to read */
                }
                /* Otherwise a recv took the data since the poll: the next
                 * poll waits for more. */
            }
            if (a.oobArmed && (revents & POLLPRI)) {
                a.oobArmed = false;
                post(FD_OOB, 0);
            }
            if (a.writeArmed && (revents & POLLOUT) && !broken) {
                a.writeArmed = false;
                post(FD_WRITE, 0);
            }
            if (broken)
                a.writeArmed = false;
            if (a.closeOwed && (revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                a.closeOwed = false;
                post(FD_CLOSE, ready.error);
            }
        }
    }
    /* An error or hang-up is reported whatever the events: when it made
     * nothing to post and changed nothing, the watch rests until a call
     * re-arms one of its notifications, or the wait would come straight
     * back. */
    const bool persistent = (revents & (POLLERR | POLLHUP)) != 0 && !ready.tookError;
    if (a.watch != 0 && persistent && !posted && WatchEvents(s) == before)
        a.suspended = true;
    ApplyLocked(s);
}

/* Runs inside the message wait of the window's thread. */
void CALLBACK OnWatch(DWORD dwWatch, INT fd, SHORT revents)
{
    SocketRef socket(static_cast<SOCKET>(fd));
    /* A watch of an earlier selection (or of an earlier socket of the
     * same number) has nothing to say about this one; every selection
     * ends its watch, so this is only a guard that it stays quiet. */
    if (!socket.Valid() || socket.Get().async.watch != dwWatch) {
        FvUnwatch(dwWatch);
        return;
    }
    const SocketState state = socket.Get();

    Readiness ready{revents, -1, 0, false};
    if (state.connect == ConnectState::Pending) {
        SettleConnect(socket, revents);
    } else if (revents & POLLERR) {
        int32_t error = 0;
        int32_t unused = 0;
        if (bsd::GetOption(fd, bsd::Option::Error, &error, &unused) == 0 && error != 0) {
            ready.error = FromErrno(-error);
            ready.tookError = true;
        }
    }
    if ((revents & POLLIN) && !state.listening) {
        uint32_t bytes = 0;
        if (bsd::BytesReadable(fd, &bytes) == 0)
            ready.bytes = bytes;
    }
    socket.Update([&](SocketState &s) {
        if (s.async.watch == dwWatch)
            NotifyLocked(s, fd, ready);
    });
}

} // namespace

void EndSelectionLocked(SocketState &state)
{
    if (state.async.watch != 0)
        FvUnwatch(state.async.watch);
    state.async = AsyncSelection{};
}

void Rearm(SocketRef &socket, LONG event)
{
    socket.Update([&](SocketState &s) {
        AsyncSelection &a = s.async;
        if (a.watch == 0 || (a.events & event) == 0)
            return;
        switch (event) {
        case FD_READ:
            a.readArmed = true;
            break;
        case FD_OOB:
            a.oobArmed = true;
            break;
        case FD_WRITE:
            a.writeArmed = true;
            break;
        case FD_ACCEPT:
            a.acceptArmed = true;
            break;
        default:
            return;
        }
        a.suspended = false;
        ApplyLocked(s);
    });
}

void RefreshAsync(SocketRef &socket)
{
    socket.Update([](SocketState &s) {
        s.async.suspended = false;
        ApplyLocked(s);
    });
}

void InheritSelection(SOCKET accepted, const AsyncSelection &from)
{
    if (from.watch == 0)
        return;
    SocketRef socket(accepted);
    if (!socket.Valid())
        return;
    socket.Update([&](SocketState &s) { StartSelectionLocked(s, socket.Fd(), from.hwnd, from.message, from.events); });
}

} // namespace fvws

using namespace fvws;

namespace {

/* A database request that cannot be scheduled: Winsock's answer is a NULL
 * handle with WSAEWOULDBLOCK. */
HANDLE RefuseRequest()
{
    if (!CheckStarted())
        return nullptr;
    SetError(WSAEWOULDBLOCK);
    return nullptr;
}

} // namespace

INT WINAPI fvws_WSAAsyncSelect(SOCKET s, HWND hWnd, UINT wMsg, LONG lEvent)
{
    if (!CheckStarted())
        return SOCKET_ERROR;
    SocketRef socket(s);
    if (!socket.Valid())
        return Fail(WSAENOTSOCK);
    if ((lEvent & ~kAllEvents) != 0)
        return Fail(WSAEINVAL);
    INT error = 0;
    socket.Update([&](SocketState &state) {
        if (lEvent == 0) {
            /* No events: the notifications stop, queued ones included; the
             * socket stays non-blocking. */
            EndSelectionLocked(state);
            state.nonBlocking = true;
        } else {
            error = StartSelectionLocked(state, socket.Fd(), hWnd, wMsg, lEvent);
        }
    });
    return error != 0 ? Fail(error) : 0;
}

HANDLE WINAPI fvws_WSAAsyncGetServByName(HWND hWnd, UINT wMsg, const CHAR *name, const CHAR *proto, CHAR *buf,
                                         INT buflen)
{
    (void)hWnd, (void)wMsg, (void)name, (void)proto, (void)buf, (void)buflen;
    return RefuseRequest();
}

HANDLE WINAPI fvws_WSAAsyncGetServByPort(HWND hWnd, UINT wMsg, INT port, const CHAR *proto, CHAR *buf, INT buflen)
{
    (void)hWnd, (void)wMsg, (void)port, (void)proto, (void)buf, (void)buflen;
    return RefuseRequest();
}

HANDLE WINAPI fvws_WSAAsyncGetProtoByName(HWND hWnd, UINT wMsg, const CHAR *name, CHAR *buf, INT buflen)
{
    (void)hWnd, (void)wMsg, (void)name, (void)buf, (void)buflen;
    return RefuseRequest();
}

HANDLE WINAPI fvws_WSAAsyncGetProtoByNumber(HWND hWnd, UINT wMsg, INT number, CHAR *buf, INT buflen)
{
    (void)hWnd, (void)wMsg, (void)number, (void)buf, (void)buflen;
    return RefuseRequest();
}

HANDLE WINAPI fvws_WSAAsyncGetHostByName(HWND hWnd, UINT wMsg, const CHAR *name, CHAR *buf, INT buflen)
{
    (void)hWnd, (void)wMsg, (void)name, (void)buf, (void)buflen;
    return RefuseRequest();
}

HANDLE WINAPI fvws_WSAAsyncGetHostByAddr(HWND hWnd, UINT wMsg, const CHAR *addr, INT len, INT type, CHAR *buf,
                                         INT buflen)
{
    (void)hWnd, (void)wMsg, (void)addr, (void)len, (void)type, (void)buf, (void)buflen;
    return RefuseRequest();
}

INT WINAPI fvws_WSACancelAsyncRequest(HANDLE hAsyncTaskHandle)
{
    if (!CheckStarted())
        return SOCKET_ERROR;
    /* No request is ever outstanding, so no handle names one. */
    (void)hAsyncTaskHandle;
    return Fail(WSAEINVAL);
}

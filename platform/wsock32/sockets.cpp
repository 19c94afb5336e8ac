/* sockets.cpp - the socket calls of the module (socket, bind, listen, accept,
 * connect, send, recv and their datagram forms, shutdown, closesocket,
 * ioctlsocket, options and names) with Windows Sockets 1.1 behaviour: a
 * blocking socket's call waits in a BlockingCall, a non-blocking one reports
 * WSAEWOULDBLOCK, and errors are stored as Winsock codes. */
#include <cerrno>
#include <cstring>
#include <optional>
#include <poll.h>

#include "module.h"

namespace fvws {

// A failed poll and one that finds nothing ready both give 0, which SettleConnect takes as "not
// settled yet", so a poll error leaves a pending connect pending.
SHORT PollSocket(int fd, SHORT events)
{
    FV_WAITFD item{fd, events, 0};
    return bsd::PollNow(&item, 1) > 0 ? item.revents : 0;
}

// poll only tells that the attempt is over; whether it succeeded comes from the socket's pending
// error, 0 meaning connected. Linux clears that error when it is read, so the code stored here is
// from then on the only record of the failure. Without a write, error or hang-up event the state
// is returned unchanged.
ConnectState SettleConnect(SocketRef &socket, SHORT revents)
{
    const SocketState state = socket.Get();
    if (state.connect != ConnectState::Pending || (revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
        return state.connect;
    int32_t error = 0;
    int32_t unused = 0;
    const int result = bsd::GetOption(socket.Fd(), bsd::Option::Error, &error, &unused);
    // When even the query fails, its own errno counts as the reason the connect failed.
    if (result < 0)
        error = -result;
    socket.Update([&](SocketState &s) {
        // The first test used a copy taken without holding the lock across the query. Another
        // thread may have settled the connect since, and its result is kept.
        if (s.connect != ConnectState::Pending)
            return;
        if (error == 0) {
            s.connect = ConnectState::Idle;
            s.connected = true;
        } else {
            s.connect = ConnectState::Failed;
            // FromErrno wants the negative form, so an error of 111 goes in as -111. soError is
            // cleared once it is reported, while connectError keeps the code.
            s.soError = FromErrno(-error);
            s.connectError = s.soError;
        }
    });
    // Read again rather than derived from error, because the update may have left another thread's
    // result in place.
    return socket.Get().connect;
}

} // namespace fvws

using namespace fvws;

namespace {

/* The Winsock 1.1 linger record: two 16-bit fields. */
struct WinsockLinger {
    USHORT l_onoff;
    USHORT l_linger;
};

/* Re-arms a notification when the call that re-enables it returns, so
 * that it reflects what the call left behind. */
class RearmOnExit {
public:
    RearmOnExit(SocketRef &socket, LONG event) : socket_(socket), event_(event) {}
    ~RearmOnExit() { Rearm(socket_, event_); }
    RearmOnExit(const RearmOnExit &) = delete;
    RearmOnExit &operator=(const RearmOnExit &) = delete;

private:
    // A reference, so the SocketRef must outlive this object: declare it after the SocketRef, and
    // it is destroyed first.
    SocketRef &socket_;
    LONG event_;
};

/* A blocking socket's call runs as the thread's blocking call; a nested one
 * (from inside the hook) fails with WSAEINPROGRESS. */
bool EnterBlocking(const SocketState &state, std::optional<BlockingCall> &call)
{
    // No BlockingCall is made here, so call stays empty. Callers must return on their own
    // nonBlocking test before they use call->.
    if (state.nonBlocking)
        return true;
    // Built in the caller's optional, so that the thread counts as blocking until the caller
    // returns and not just until this function does.
    call.emplace();
    if (call->Started())
        return true;
    SetError(WSAEINPROGRESS);
    return false;
}

/* What a failed or ended wait of a blocking call reports. */
INT WaitFailure(WaitResult result, INT error)
{
    // Callers come here only with a result other than Ready; error carries a code only for Failed.
    // The return after the switch serves the Ready case, which has no failure to report.
    switch (result) {
    case WaitResult::TimedOut:
        return Fail(WSAETIMEDOUT);
    case WaitResult::Interrupted:
        return Fail(WSAEINTR);
    case WaitResult::Failed:
        return Fail(error);
    case WaitResult::Ready:
        break;
    }
    return Fail(WSAEINVAL);
}

// True when no bit outside allowed is set. With MSG_OOB (1) and MSG_PEEK (2) allowed, flags of 6
// leave bit 4, MSG_DONTROUTE, and the receive is refused.
bool ValidFlags(INT flags, INT allowed)
{
    return (flags & ~allowed) == 0;
}

// Translates bit by bit and silently drops a bit it does not know, so ValidFlags has to refuse
// those first.
uint32_t ToBsdFlags(INT flags)
{
    uint32_t result = 0;
    if (flags & MSG_OOB)
        result |= bsd::kMsgOob;
    if (flags & MSG_PEEK)
        result |= bsd::kMsgPeek;
    if (flags & MSG_DONTROUTE)
        result |= bsd::kMsgDontRoute;
    return result;
}

INT Receive(SOCKET s, CHAR *buf, INT len, INT flags, struct sockaddr *from, INT *fromlen)
{
    if (!CheckStarted())
        return SOCKET_ERROR;
    SocketRef socket(s);
    if (!socket.Valid())
        return Fail(WSAENOTSOCK);
    if (len < 0)
        return Fail(WSAEINVAL);
    if (buf == nullptr && len > 0)
        return Fail(WSAEFAULT);
    if (!ValidFlags(flags, MSG_OOB | MSG_PEEK))
        return Fail(WSAEOPNOTSUPP);

    const SocketState state = socket.Get();
    /* A stream socket ignores the source address, as Winsock does. */
    const bool wantFrom = from != nullptr && state.kind == bsd::Kind::Datagram;
    if (wantFrom && (fromlen == nullptr || *fromlen < static_cast<INT>(sizeof(struct sockaddr_in))))
        return Fail(WSAEFAULT);
    if (state.shutReceive)
        return Fail(WSAESHUTDOWN);

    std::optional<BlockingCall> call;
    if (!EnterBlocking(state, call))
        return SOCKET_ERROR;
    const Deadline deadline = DeadlineAfterMs(state.receiveTimeout);
    const bool outOfBand = (flags & MSG_OOB) != 0;
    const RearmOnExit rearm(socket, outOfBand ? FD_OOB : FD_READ);

    for (;;) {
        bsd::Endpoint peer{};
        bool truncated = false;
        const int64_t received = bsd::Receive(socket.Fd(), buf, static_cast<size_t>(len), ToBsdFlags(flags),
                                              wantFrom ? &peer : nullptr, &truncated);
        if (received >= 0) {
            if (wantFrom)
                WriteAddress(peer, from, fromlen);
            if (truncated)
                return Fail(WSAEMSGSIZE);
            return static_cast<INT>(received);
        }
        /* Linux reports "no urgent data" as EINVAL; Winsock waits for it. */
        const bool wouldBlock = received == -EAGAIN || (outOfBand && received == -EINVAL);
        if (!wouldBlock)
            return Fail(FromErrno(static_cast<int>(received)));
        if (state.nonBlocking)
            return Fail(WSAEWOULDBLOCK);
        INT error = 0;
        const WaitResult result = call->WaitFor(socket, outOfBand ? POLLPRI : POLLIN, deadline, &error);
        if (result != WaitResult::Ready)
            return WaitFailure(result, error);
    }
}

INT Transmit(SOCKET s, const CHAR *buf, INT len, INT flags, const struct sockaddr *to, INT tolen)
{
    if (!CheckStarted())
        return SOCKET_ERROR;
    SocketRef socket(s);
    if (!socket.Valid())
        return Fail(WSAENOTSOCK);
    if (len < 0)
        return Fail(WSAEINVAL);
    if (buf == nullptr && len > 0)
        return Fail(WSAEFAULT);
    if (!ValidFlags(flags, MSG_OOB | MSG_DONTROUTE))
        return Fail(WSAEOPNOTSUPP);

    const SocketState state = socket.Get();
    bsd::Endpoint destination{};
    /* A stream socket ignores the destination, as Winsock does. */
    const bool useTo = to != nullptr && state.kind == bsd::Kind::Datagram;
    if (useTo) {
        if (const INT error = ReadAddress(to, tolen, &destination))
            return Fail(error);
    }
    if (state.shutSend)
        return Fail(WSAESHUTDOWN);

    std::optional<BlockingCall> call;
    if (!EnterBlocking(state, call))
        return SOCKET_ERROR;
    const Deadline deadline = DeadlineAfterMs(state.sendTimeout);

    /* A blocking stream send returns when every byte is with the kernel. */
    size_t sent = 0;
    const size_t total = static_cast<size_t>(len);
    for (;;) {
        const int64_t result =
            bsd::Send(socket.Fd(), buf + sent, total - sent, ToBsdFlags(flags), useTo ? &destination : nullptr);
        if (result >= 0) {
            sent += static_cast<size_t>(result);
            if (sent == total || state.nonBlocking || state.kind == bsd::Kind::Datagram)
                return static_cast<INT>(sent);
            continue;
        }
        if (result != -EAGAIN) {
            if (sent > 0)
                return static_cast<INT>(sent);
            if (result == -EPIPE && !socket.Get().connected)
                return Fail(WSAENOTCONN);
            return Fail(FromErrno(static_cast<int>(result)));
        }
        if (state.nonBlocking) {
            /* Winsock's one re-enabling of FD_WRITE. */
            Rearm(socket, FD_WRITE);
            return Fail(WSAEWOULDBLOCK);
        }
        INT error = 0;
        const WaitResult wait = call->WaitFor(socket, POLLOUT, deadline, &error);
        if (wait != WaitResult::Ready)
            return WaitFailure(wait, error);
    }
}

/* A Winsock option: what it is to the bsd layer, or kept by the module. */
enum class OptionShape { Bool, Int, Linger, Timeout, Error, Type };

struct OptionInfo {
    OptionShape shape;
    // Passed to the bsd layer only for the Bool, Int and Linger shapes. Time-outs live in
    // SocketState, so the bsd option in their entries is never used.
    bsd::Option option;
    // False makes fvws_setsockopt answer WSAENOPROTOOPT, the same code as for an unknown option.
    bool writable;
};

/* 0 and *info, or the Winsock code for an unknown level or option. */
INT FindOption(INT level, INT optname, OptionInfo *info)
{
    if (level == SOL_SOCKET) {
        switch (optname) {
        case SO_DEBUG:
            *info = {OptionShape::Bool, bsd::Option::Debug, true};
            return 0;
        case SO_ACCEPTCONN:
            *info = {OptionShape::Bool, bsd::Option::AcceptConn, false};
            return 0;
        case SO_REUSEADDR:
            *info = {OptionShape::Bool, bsd::Option::ReuseAddr, true};
            return 0;
        case SO_KEEPALIVE:
            *info = {OptionShape::Bool, bsd::Option::KeepAlive, true};
            return 0;
        case SO_DONTROUTE:
            *info = {OptionShape::Bool, bsd::Option::DontRoute, true};
            return 0;
        case SO_BROADCAST:
            *info = {OptionShape::Bool, bsd::Option::Broadcast, true};
            return 0;
        case SO_OOBINLINE:
            *info = {OptionShape::Bool, bsd::Option::OobInline, true};
            return 0;
        case SO_SNDBUF:
            *info = {OptionShape::Int, bsd::Option::SndBuf, true};
            return 0;
        case SO_RCVBUF:
            *info = {OptionShape::Int, bsd::Option::RcvBuf, true};
            return 0;
        case SO_LINGER:
            *info = {OptionShape::Linger, bsd::Option::Linger, true};
            return 0;
        // Both time-outs share one shape; the get and set calls look at optname again to choose
        // between the send and the receive field.
        case SO_SNDTIMEO:
            *info = {OptionShape::Timeout, bsd::Option::Error, true};
            return 0;
        case SO_RCVTIMEO:
            *info = {OptionShape::Timeout, bsd::Option::Error, true};
            return 0;
        case SO_ERROR:
            *info = {OptionShape::Error, bsd::Option::Error, false};
            return 0;
        case SO_TYPE:
            *info = {OptionShape::Type, bsd::Option::Type, false};
            return 0;
        default:
            return WSAENOPROTOOPT;
        }
    }
    if (level == IPPROTO_TCP) {
        if (optname == TCP_NODELAY) {
            *info = {OptionShape::Bool, bsd::Option::NoDelay, true};
            return 0;
        }
        return WSAENOPROTOOPT;
    }
    // An unknown level gives WSAEINVAL, an unknown option of a known level WSAENOPROTOOPT.
    return WSAEINVAL;
}

// Every shape but Linger travels as a full INT, flags included, so a caller offering a single byte
// for a Bool is refused with WSAEFAULT.
size_t OptionSize(OptionShape shape)
{
    return shape == OptionShape::Linger ? sizeof(WinsockLinger) : sizeof(INT);
}

/* Option errors of the kernel: an option that does not apply to this kind
 * of socket is unknown to it, in Winsock's words. */
INT OptionErrno(int result)
{
    if (result == -ENOPROTOOPT || result == -EOPNOTSUPP)
        return WSAENOPROTOOPT;
    return FromErrno(result);
}

} // namespace

SOCKET WINAPI fvws_socket(INT af, INT type, INT protocol)
{
    if (!CheckStarted())
        return INVALID_SOCKET;
    if (af != AF_INET && af != AF_INET6) {
        SetError(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    bsd::Kind kind;
    if (type == SOCK_STREAM && (protocol == 0 || protocol == IPPROTO_TCP)) {
        kind = bsd::Kind::Stream;
    } else if (type == SOCK_DGRAM && (protocol == 0 || protocol == IPPROTO_UDP)) {
        kind = bsd::Kind::Datagram;
    } else {
        SetError(type != SOCK_STREAM && type != SOCK_DGRAM              ? WSAESOCKTNOSUPPORT
                 : (protocol == IPPROTO_TCP || protocol == IPPROTO_UDP) ? WSAEPROTOTYPE
                                                                        : WSAEPROTONOSUPPORT);
        return INVALID_SOCKET;
    }
    const int fd = bsd::OpenSocket(kind, af == AF_INET6);
    if (fd < 0) {
        SetError(FromErrno(fd));
        return INVALID_SOCKET;
    }
    SocketState state;
    state.kind = kind;
    return RegisterSocket(fd, state);
}

// Takes no SocketRef of its own, unlike the other calls. A call still waiting on the socket in
// another thread ends as Interrupted and reports WSAEINTR.
INT WINAPI fvws_closesocket(SOCKET s)
{
    if (!CheckStarted())
        return SOCKET_ERROR;
    return CloseSocket(s);
}

INT WINAPI fvws_bind(SOCKET s, const struct sockaddr *name, INT namelen)
{
    if (!CheckStarted())
        return SOCKET_ERROR;
    SocketRef socket(s);
    if (!socket.Valid())
        return Fail(WSAENOTSOCK);
    bsd::Endpoint address{};
    if (const INT error = ReadAddress(name, namelen, &address))
        return Fail(error);
    const int result = bsd::Bind(socket.Fd(), address);
    return result < 0 ? Fail(FromErrno(result)) : 0;
}

INT WINAPI fvws_listen(SOCKET s, INT backlog)
{
    if (!CheckStarted())
        return SOCKET_ERROR;
    SocketRef socket(s);
    if (!socket.Valid())
        return Fail(WSAENOTSOCK);
    if (socket.Get().kind != bsd::Kind::Stream)
        return Fail(WSAEOPNOTSUPP);
    /* Winsock does not bind a socket on its own: listen wants a bound one. */
    bsd::Endpoint local{};
    if (bsd::LocalName(socket.Fd(), &local) < 0 || local.port == 0)
        return Fail(WSAEINVAL);
    const int result = bsd::Listen(socket.Fd(), backlog < 0 ? 0 : backlog);
    if (result < 0)
        return Fail(FromErrno(result));
    socket.Update([](SocketState &s) { s.listening = true; });
    RefreshAsync(socket);
    return 0;
}

SOCKET WINAPI fvws_accept(SOCKET s, struct sockaddr *addr, INT *addrlen)
{
    if (!CheckStarted())
        return INVALID_SOCKET;
    SocketRef socket(s);
    if (!socket.Valid()) {
        SetError(WSAENOTSOCK);
        return INVALID_SOCKET;
    }
    if (addr != nullptr && (addrlen == nullptr || *addrlen < static_cast<INT>(sizeof(struct sockaddr_in)))) {
        SetError(WSAEFAULT);
        return INVALID_SOCKET;
    }
    const SocketState state = socket.Get();
    std::optional<BlockingCall> call;
    if (!EnterBlocking(state, call))
        return INVALID_SOCKET;
    const RearmOnExit rearm(socket, FD_ACCEPT);

    for (;;) {
        bsd::Endpoint peer{};
        const int fd = bsd::Accept(socket.Fd(), &peer);
        if (fd >= 0) {
            /* The new socket has the listening socket's properties. */
            SocketState accepted;
            accepted.kind = bsd::Kind::Stream;
            accepted.nonBlocking = state.nonBlocking;
            accepted.connected = true;
            accepted.receiveTimeout = state.receiveTimeout;
            accepted.sendTimeout = state.sendTimeout;
            const SOCKET result = RegisterSocket(fd, accepted);
            if (result != INVALID_SOCKET && addr != nullptr)
                WriteAddress(peer, addr, addrlen);
            /* Winsock gives the accepted socket the listener's selection. */
            if (result != INVALID_SOCKET)
                InheritSelection(result, socket.Get().async);
            return result;
        }
        /* A connection that died in the queue is not this call's failure. */
        if (fd == -ECONNABORTED || fd == -EPROTO)
            continue;
        if (fd != -EAGAIN) {
            SetError(FromErrno(fd));
            return INVALID_SOCKET;
        }
        if (state.nonBlocking) {
            SetError(WSAEWOULDBLOCK);
            return INVALID_SOCKET;
        }
        INT error = 0;
        const WaitResult result = call->WaitFor(socket, POLLIN, std::nullopt, &error);
        if (result != WaitResult::Ready) {
            WaitFailure(result, error);
            return INVALID_SOCKET;
        }
    }
}

INT WINAPI fvws_connect(SOCKET s, const struct sockaddr *name, INT namelen)
{
    if (!CheckStarted())
        return SOCKET_ERROR;
    SocketRef socket(s);
    if (!socket.Valid())
        return Fail(WSAENOTSOCK);
    bsd::Endpoint address{};
    if (const INT error = ReadAddress(name, namelen, &address))
        return Fail(error);

    SocketState state = socket.Get();
    std::optional<BlockingCall> call;
    if (!EnterBlocking(state, call))
        return SOCKET_ERROR;

    if (state.kind == bsd::Kind::Stream && state.connected)
        return Fail(WSAEISCONN);
    if (state.connect == ConnectState::Pending) {
        const ConnectState now = SettleConnect(socket, PollSocket(socket.Fd(), POLLOUT));
        if (now == ConnectState::Pending)
            return Fail(WSAEALREADY);
        if (now == ConnectState::Idle)
            return Fail(WSAEISCONN);
        /* A failed attempt: the socket may try again. */
    }
    socket.Update([](SocketState &s) {
        s.connect = ConnectState::Idle;
        s.soError = 0;
        /* Each attempt has its own FD_CONNECT. */
        s.async.connectOwed = (s.async.events & FD_CONNECT) != 0;
    });

    const int result = bsd::Connect(socket.Fd(), address);
    if (result == 0) {
        socket.Update([](SocketState &s) { s.connected = true; });
        RefreshAsync(socket);
        return 0;
    }
    if (state.nonBlocking) {
        /* Winsock reports a non-blocking connect as WSAEWOULDBLOCK, and its
         * outcome through select and SO_ERROR, even when the refusal is
         * known at once. */
        if (result == -EINPROGRESS || result == -ECONNREFUSED) {
            socket.Update([&](SocketState &s) {
                s.connect = result == -EINPROGRESS ? ConnectState::Pending : ConnectState::Failed;
                s.soError = result == -EINPROGRESS ? 0 : WSAECONNREFUSED;
                s.connectError = s.soError;
            });
            /* An asynchronous socket's FD_CONNECT comes from its watch. */
            RefreshAsync(socket);
            return Fail(WSAEWOULDBLOCK);
        }
        return Fail(FromErrno(result));
    }
    if (result != -EINPROGRESS)
        return Fail(FromErrno(result));

    socket.Update([](SocketState &s) { s.connect = ConnectState::Pending; });
    for (;;) {
        INT error = 0;
        const WaitResult wait = call->WaitFor(socket, POLLOUT, std::nullopt, &error);
        if (wait != WaitResult::Ready)
            return WaitFailure(wait, error);
        const ConnectState now = SettleConnect(socket, PollSocket(socket.Fd(), POLLOUT));
        if (now == ConnectState::Idle)
            return 0;
        if (now == ConnectState::Failed) {
            /* The error goes to the caller here, not to a later SO_ERROR. */
            INT failure = WSAECONNREFUSED;
            socket.Update([&](SocketState &s) {
                failure = s.soError;
                s.soError = 0;
                s.connect = ConnectState::Idle;
            });
            return Fail(failure);
        }
    }
}

INT WINAPI fvws_recv(SOCKET s, CHAR *buf, INT len, INT flags)
{
    return Receive(s, buf, len, flags, nullptr, nullptr);
}

INT WINAPI fvws_recvfrom(SOCKET s, CHAR *buf, INT len, INT flags, struct sockaddr *from, INT *fromlen)
{
    return Receive(s, buf, len, flags, from, fromlen);
}

INT WINAPI fvws_send(SOCKET s, const CHAR *buf, INT len, INT flags)
{
    return Transmit(s, buf, len, flags, nullptr, 0);
}

INT WINAPI fvws_sendto(SOCKET s, const CHAR *buf, INT len, INT flags, const struct sockaddr *to, INT tolen)
{
    // Receives the address even for a stream socket; Transmit decides by the socket's kind whether
    // to read it.
    return Transmit(s, buf, len, flags, to, tolen);
}

INT WINAPI fvws_shutdown(SOCKET s, INT how)
{
    if (!CheckStarted())
        return SOCKET_ERROR;
    SocketRef socket(s);
    if (!socket.Valid())
        return Fail(WSAENOTSOCK);
    bsd::How posixHow;
    switch (how) {
    case SD_RECEIVE:
        posixHow = bsd::How::Receive;
        break;
    case SD_SEND:
        posixHow = bsd::How::Send;
        break;
    case SD_BOTH:
        posixHow = bsd::How::Both;
        break;
    default:
        return Fail(WSAEINVAL);
    }
    const int result = bsd::Shutdown(socket.Fd(), posixHow);
    if (result < 0)
        return Fail(FromErrno(result));
    // Only after the kernel agreed. The flags are never cleared: SD_SEND followed by SD_RECEIVE
    // leaves both set, just as SD_BOTH does.
    socket.Update([&](SocketState &s) {
        s.shutReceive = s.shutReceive || how != SD_SEND;
        s.shutSend = s.shutSend || how != SD_RECEIVE;
    });
    return 0;
}

INT WINAPI fvws_ioctlsocket(SOCKET s, LONG cmd, ULONG *argp)
{
    if (!CheckStarted())
        return SOCKET_ERROR;
    SocketRef socket(s);
    if (!socket.Valid())
        return Fail(WSAENOTSOCK);
    if (argp == nullptr)
        return Fail(WSAEFAULT);
    switch (cmd) {
    case FIONBIO: {
        /* The descriptor always stays non-blocking in the kernel; the mode
         * decides whether the module waits. */
        const bool nonBlocking = *argp != 0;
        bool refused = false;
        // Test and change share one lock, so no selection can be set between them. Switching to
        // non-blocking is always allowed; only the way back is refused.
        socket.Update([&](SocketState &state) {
            /* A socket with a selection stays non-blocking (Winsock). */
            refused = !nonBlocking && state.async.events != 0;
            if (!refused)
                state.nonBlocking = nonBlocking;
        });
        return refused ? Fail(WSAEINVAL) : 0;
    }
    case FIONREAD: {
        uint32_t count = 0;
        const int result = bsd::BytesReadable(socket.Fd(), &count);
        if (result < 0)
            return Fail(FromErrno(result));
        *argp = count;
        return 0;
    }
    case SIOCATMARK:
        /* TRUE while no out-of-band data waits to be read. */
        *argp = (PollSocket(socket.Fd(), POLLPRI) & POLLPRI) ? FALSE : TRUE;
        return 0;
    default:
        return Fail(WSAEINVAL);
    }
}

INT WINAPI fvws_getsockopt(SOCKET s, INT level, INT optname, CHAR *optval, INT *optlen)
{
    if (!CheckStarted())
        return SOCKET_ERROR;
    SocketRef socket(s);
    if (!socket.Valid())
        return Fail(WSAENOTSOCK);
    OptionInfo info{};
    if (const INT error = FindOption(level, optname, &info))
        return Fail(error);
    const size_t size = OptionSize(info.shape);
    // A larger buffer is fine: on success *optlen is set to the size really written.
    if (optval == nullptr || optlen == nullptr || *optlen < static_cast<INT>(size))
        return Fail(WSAEFAULT);

    INT value = 0;
    int32_t kernelValue = 0;
    // The option's second number; used only for Linger, where it is the linger time.
    int32_t extra = 0;
    switch (info.shape) {
    case OptionShape::Timeout: {
        const SocketState state = socket.Get();
        value = static_cast<INT>(optname == SO_RCVTIMEO ? state.receiveTimeout : state.sendTimeout);
        break;
    }
    case OptionShape::Error: {
        /* A settled non-blocking connect reports its error once; otherwise
         * the kernel's pending error. */
        if (socket.Get().connect == ConnectState::Pending)
            SettleConnect(socket, PollSocket(socket.Fd(), POLLOUT));
        // Read and cleared in one step, so that two threads asking at once cannot both get the
        // same error.
        socket.Update([&](SocketState &state) {
            value = state.soError;
            state.soError = 0;
        });
        if (value == 0) {
            // Asked only when the module holds no error of its own. Reading clears the kernel's
            // error as well, so this one is also reported once.
            const int result = bsd::GetOption(socket.Fd(), bsd::Option::Error, &kernelValue, &extra);
            if (result < 0)
                return Fail(FromErrno(result));
            value = kernelValue == 0 ? 0 : FromErrno(-kernelValue);
        }
        break;
    }
    case OptionShape::Type: {
        // Answered from the table, which has known the kind since the socket was created.
        value = socket.Get().kind == bsd::Kind::Datagram ? SOCK_DGRAM : SOCK_STREAM;
        break;
    }
    case OptionShape::Bool:
    case OptionShape::Int:
    case OptionShape::Linger: {
        const int result = bsd::GetOption(socket.Fd(), info.option, &kernelValue, &extra);
        if (result < 0)
            return Fail(OptionErrno(result));
        // A flag becomes exactly TRUE or FALSE, whatever non-zero number the kernel uses for "on".
        value = info.shape == OptionShape::Bool ? (kernelValue != 0 ? TRUE : FALSE) : kernelValue;
        break;
    }
    }

    if (info.shape == OptionShape::Linger) {
        // Lingering for 5 seconds gives {1, 5}: value holds the switch and extra the time, each
        // narrowed to 16 bits.
        const WinsockLinger linger{static_cast<USHORT>(value != 0 ? 1 : 0), static_cast<USHORT>(extra)};
        std::memcpy(optval, &linger, sizeof linger);
    } else {
        // Copied as bytes because a CHAR pointer promises no alignment for an INT.
        std::memcpy(optval, &value, sizeof value);
    }
    *optlen = static_cast<INT>(size);
    return 0;
}

INT WINAPI fvws_setsockopt(SOCKET s, INT level, INT optname, const CHAR *optval, INT optlen)
{
    if (!CheckStarted())
        return SOCKET_ERROR;
    SocketRef socket(s);
    if (!socket.Valid())
        return Fail(WSAENOTSOCK);
    OptionInfo info{};
    if (const INT error = FindOption(level, optname, &info))
        return Fail(error);
    if (!info.writable)
        return Fail(WSAENOPROTOOPT);
    const size_t size = OptionSize(info.shape);
    // Bytes beyond the option's size are accepted and ignored.
    if (optval == nullptr || optlen < static_cast<INT>(size))
        return Fail(WSAEFAULT);

    if (info.shape == OptionShape::Linger) {
        WinsockLinger linger;
        std::memcpy(&linger, optval, sizeof linger);
        const int result =
            bsd::SetOption(socket.Fd(), bsd::Option::Linger, linger.l_onoff != 0 ? 1 : 0, linger.l_linger);
        return result < 0 ? Fail(OptionErrno(result)) : 0;
    }
    INT value;
    std::memcpy(&value, optval, sizeof value);
    if (info.shape == OptionShape::Timeout) {
        // Kept in the module, since the kernel's descriptor never blocks and its own time-outs
        // would have no effect. Receive and Transmit copy the state when they start, so a call
        // already waiting keeps its old limit.
        socket.Update([&](SocketState &state) {
            (optname == SO_RCVTIMEO ? state.receiveTimeout : state.sendTimeout) = static_cast<DWORD>(value);
        });
        return 0;
    }
    // Any non-zero value switches a flag on, and the bsd layer sees only 0 or 1.
    if (info.shape == OptionShape::Bool)
        value = value != 0 ? 1 : 0;
    const int result = bsd::SetOption(socket.Fd(), info.option, value, 0);
    return result < 0 ? Fail(OptionErrno(result)) : 0;
}

INT WINAPI fvws_getsockname(SOCKET s, struct sockaddr *name, INT *namelen)
{
    if (!CheckStarted())
        return SOCKET_ERROR;
    SocketRef socket(s);
    if (!socket.Valid())
        return Fail(WSAENOTSOCK);
    bsd::Endpoint address{};
    const int result = bsd::LocalName(socket.Fd(), &address);
    if (result < 0)
        return Fail(FromErrno(result));
    /* An unbound socket has no name in Winsock. */
    static const uint8_t aUnspecified[16] = {};
    if (address.port == 0 && address.addr == 0 && std::memcmp(address.addr6, aUnspecified, 16) == 0)
        return Fail(WSAEINVAL);
    if (const INT error = WriteAddress(address, name, namelen))
        return Fail(error);
    return 0;
}

INT WINAPI fvws_getpeername(SOCKET s, struct sockaddr *name, INT *namelen)
{
    if (!CheckStarted())
        return SOCKET_ERROR;
    SocketRef socket(s);
    if (!socket.Valid())
        return Fail(WSAENOTSOCK);
    bsd::Endpoint address{};
    const int result = bsd::PeerName(socket.Fd(), &address);
    if (result < 0)
        return Fail(FromErrno(result));
    if (const INT error = WriteAddress(address, name, namelen))
        return Fail(error);
    return 0;
}

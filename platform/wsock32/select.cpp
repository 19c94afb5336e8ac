/* select.cpp - select on Winsock socket sets (the C library's fd_set; the
 * count argument is ignored), with Winsock's readiness rules: a pending
 * non-blocking connect shows in the write set once made and in the exception
 * set, never the write set, once failed. A select with a time-out above 0,
 * or none, is a blocking call; a zero time-out only polls. */
#include <poll.h>

#include "module.h"

using namespace fvws;

namespace {

struct Member {
    explicit Member(SOCKET s) : socket(s) {}
    SocketRef socket;
    bool read = false;
    bool write = false;
    bool except = false;
    /* Left out of later waits: poll reports an error or hang-up on it at
     * once, yet it is ready in none of its sets (a refused connect asked
     * for in the write set alone), so waiting on it would spin. */
    bool excluded = false;
    SHORT events = 0;
    bool readyRead = false;
    bool readyWrite = false;
    bool readyExcept = false;
};

/* Polls every member once without waiting and applies Winsock's rules.
 * Returns the number of ready entries over the three sets. */
INT Evaluate(std::vector<Member> &members) {
    std::vector<FV_WAITFD> fds;
    std::vector<Member *> polled;
    fds.reserve(members.size());
    for (Member &member : members) {
        member.readyRead = member.readyWrite = member.readyExcept = false;
        if (member.excluded) continue;
        SHORT events = 0;
        if (member.read) events |= POLLIN;
        if (member.write) events |= POLLOUT;
        if (member.except) events |= POLLPRI;
        /* A connect in progress is settled by what poll says of writing. */
        if (member.socket.Get().connect == ConnectState::Pending) events |= POLLOUT;
        member.events = events;
        fds.push_back(FV_WAITFD{member.socket.Fd(), events, 0});
        polled.push_back(&member);
    }
    bsd::PollNow(fds.data(), fds.size());

    INT count = 0;
    for (size_t i = 0; i < polled.size(); ++i) {
        Member &member = *polled[i];
        const SHORT revents = fds[i].revents;
        ConnectState connect = member.socket.Get().connect;
        if (connect == ConnectState::Pending) connect = SettleConnect(member.socket, revents);

        if (connect == ConnectState::Failed) {
            member.readyExcept = member.except;
        } else if (connect == ConnectState::Idle) {
            member.readyRead = member.read && (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            member.readyWrite = member.write && (revents & (POLLOUT | POLLERR)) != 0;
            member.readyExcept = member.except && (revents & POLLPRI) != 0;
        }
        const INT ready = (member.readyRead ? 1 : 0) + (member.readyWrite ? 1 : 0) + (member.readyExcept ? 1 : 0);
        if (ready == 0 && (revents & (POLLERR | POLLHUP)) != 0) member.excluded = true;
        count += ready;
    }
    return count;
}

void StoreResults(const std::vector<Member> &members, fd_set *readfds, fd_set *writefds, fd_set *exceptfds) {
    if (readfds != nullptr) FD_ZERO(readfds);
    if (writefds != nullptr) FD_ZERO(writefds);
    if (exceptfds != nullptr) FD_ZERO(exceptfds);
    for (const Member &member : members) {
        const int fd = member.socket.Fd();
        if (member.readyRead) FD_SET(fd, readfds);
        if (member.readyWrite) FD_SET(fd, writefds);
        if (member.readyExcept) FD_SET(fd, exceptfds);
    }
}

} // namespace

INT WINAPI fvws_select(INT nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                       const struct timeval *timeout) {
    (void)nfds; /* Winsock ignores the count: the sets say it all. */
    if (!CheckStarted()) return SOCKET_ERROR;

    bool waits = true;
    Deadline deadline;
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) return Fail(WSAEINVAL);
        /* Round up, so that a time-out of one microsecond still waits; cap
         * what no one will wait for anyway. */
        constexpr long long kMaxSeconds = 100LL * 365 * 24 * 3600;
        const long long seconds = timeout->tv_sec > kMaxSeconds ? kMaxSeconds : timeout->tv_sec;
        const long long ms = seconds * 1000 + (static_cast<long long>(timeout->tv_usec) + 999) / 1000;
        waits = ms > 0;
        deadline = Clock::now() + std::chrono::milliseconds(ms);
    }

    std::vector<Member> members;
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
        const bool read = readfds != nullptr && FD_ISSET(fd, readfds);
        const bool write = writefds != nullptr && FD_ISSET(fd, writefds);
        const bool except = exceptfds != nullptr && FD_ISSET(fd, exceptfds);
        if (!read && !write && !except) continue;
        Member &member = members.emplace_back(static_cast<SOCKET>(fd));
        if (!member.socket.Valid()) return Fail(WSAENOTSOCK);
        member.read = read;
        member.write = write;
        member.except = except;
    }
    if (members.empty()) return Fail(WSAEINVAL);

    std::optional<BlockingCall> call;
    if (waits) {
        call.emplace();
        if (!call->Started()) return Fail(WSAEINPROGRESS);
    }
    std::vector<const SocketRef *> sockets;
    for (const Member &member : members) sockets.push_back(&member.socket);

    for (;;) {
        const INT count = Evaluate(members);
        if (count > 0 || !waits) {
            StoreResults(members, readfds, writefds, exceptfds);
            return count;
        }
        std::vector<FV_WAITFD> fds;
        for (const Member &member : members)
            if (!member.excluded) fds.push_back(FV_WAITFD{member.socket.Fd(), member.events, 0});
        INT error = 0;
        switch (call->Wait(fds, sockets, deadline, &error)) {
        case WaitResult::Ready: break;
        case WaitResult::TimedOut: StoreResults(members, readfds, writefds, exceptfds); return 0;
        case WaitResult::Interrupted: return Fail(WSAEINTR);
        case WaitResult::Failed: return Fail(error);
        }
    }
}

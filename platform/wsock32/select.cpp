/* select.cpp - select on Winsock socket sets (the C library's fd_set; the
 * count argument is ignored), with Winsock's readiness rules: a pending
 * non-blocking connect shows in the write set once made and in the exception
 * set, never the write set, once failed. A select with a time-out above 0,
 * or none, is a blocking call; a zero time-out only polls. A select of a few
 * sockets allocates nothing: it sits in every wait of the library. */
#include <poll.h>

#include <bit>
#include <cstring>
#include <memory>
#include <new>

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
    bool readyRead = false;
    bool readyWrite = false;
    bool readyExcept = false;
};

/* The members of one select and their poll entries, side by side: inline
 * for the usual few sockets, on the heap only for many. A member left out
 * of the waits has the descriptor -1 in its entry, which poll skips. */
class MemberList {
public:
    explicit MemberList(size_t capacity)
    {
        if (capacity > kInline) {
            heapMembers_.reset(static_cast<Member *>(::operator new(capacity * sizeof(Member))));
            heapFds_.reset(new FV_WAITFD[capacity]);
            members_ = heapMembers_.get();
            fds_ = heapFds_.get();
        } else {
            members_ = reinterpret_cast<Member *>(inlineMembers_);
            fds_ = inlineFds_;
        }
    }
    ~MemberList()
    {
        for (size_t i = 0; i < size_; ++i)
            members_[i].~Member();
    }
    MemberList(const MemberList &) = delete;
    MemberList &operator=(const MemberList &) = delete;

    Member &Add(SOCKET s) { return *new (members_ + size_++) Member(s); }
    size_t Size() const { return size_; }
    Member &operator[](size_t i) { return members_[i]; }
    const Member &operator[](size_t i) const { return members_[i]; }
    FV_WAITFD *Fds() { return fds_; }

    /* True when one of the members' sockets was closed (the wait ends). */
    static bool AnyClosed(const void *context)
    {
        const MemberList &list = *static_cast<const MemberList *>(context);
        for (size_t i = 0; i < list.size_; ++i)
            if (list.members_[i].socket.Closed())
                return true;
        return false;
    }

private:
    struct Deleter {
        void operator()(Member *p) const { ::operator delete(p); }
    };
    static constexpr size_t kInline = 16;
    alignas(Member) unsigned char inlineMembers_[kInline * sizeof(Member)];
    FV_WAITFD inlineFds_[kInline];
    std::unique_ptr<Member, Deleter> heapMembers_;
    std::unique_ptr<FV_WAITFD[]> heapFds_;
    Member *members_;
    FV_WAITFD *fds_;
    size_t size_ = 0;
};

/* An fd_set read as its words of bits, descriptor d being bit d % N of
 * word d / N (N the bits of a word), as the C library lays it out. */
using SetWord = unsigned long;
constexpr size_t kWordBits = 8 * sizeof(SetWord);
constexpr size_t kSetWords = FD_SETSIZE / kWordBits;
static_assert(sizeof(fd_set) == kSetWords * sizeof(SetWord), "fd_set is an array of words");

void ReadSet(const fd_set *set, SetWord (&words)[kSetWords])
{
    if (set == nullptr)
        std::memset(words, 0, sizeof(words));
    else
        std::memcpy(words, set, sizeof(words));
}

/* Fills the members' poll entries with what each is asked for. */
void Prepare(MemberList &members)
{
    FV_WAITFD *fds = members.Fds();
    for (size_t i = 0; i < members.Size(); ++i) {
        Member &member = members[i];
        member.readyRead = member.readyWrite = member.readyExcept = false;
        SHORT events = 0;
        if (member.read)
            events |= POLLIN;
        if (member.write)
            events |= POLLOUT;
        if (member.except)
            events |= POLLPRI;
        /* A connect in progress is settled by what poll says of writing. */
        if (member.socket.Get().connect == ConnectState::Pending)
            events |= POLLOUT;
        fds[i] = FV_WAITFD{member.excluded ? -1 : member.socket.Fd(), events, 0};
    }
}

/* Applies Winsock's rules to what the last poll of the prepared entries
 * reported. Returns the number of ready entries over the three sets. */
INT Judge(MemberList &members)
{
    FV_WAITFD *fds = members.Fds();
    INT count = 0;
    for (size_t i = 0; i < members.Size(); ++i) {
        Member &member = members[i];
        if (member.excluded)
            continue;
        const SHORT revents = fds[i].revents;
        ConnectState connect = member.socket.Get().connect;
        if (connect == ConnectState::Pending)
            connect = SettleConnect(member.socket, revents);

        if (connect == ConnectState::Failed) {
            member.readyExcept = member.except;
        } else if (connect == ConnectState::Idle) {
            member.readyRead = member.read && (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            member.readyWrite = member.write && (revents & (POLLOUT | POLLERR)) != 0;
            member.readyExcept = member.except && (revents & POLLPRI) != 0;
        }
        const INT ready = (member.readyRead ? 1 : 0) + (member.readyWrite ? 1 : 0) + (member.readyExcept ? 1 : 0);
        if (ready == 0 && (revents & (POLLERR | POLLHUP)) != 0) {
            member.excluded = true;
            fds[i].fd = -1;
        }
        count += ready;
    }
    return count;
}

/* Polls every member once without waiting and applies Winsock's rules. */
INT Evaluate(MemberList &members)
{
    Prepare(members);
    bsd::PollNow(members.Fds(), members.Size());
    return Judge(members);
}

void StoreResults(const MemberList &members, fd_set *readfds, fd_set *writefds, fd_set *exceptfds)
{
    if (readfds != nullptr)
        FD_ZERO(readfds);
    if (writefds != nullptr)
        FD_ZERO(writefds);
    if (exceptfds != nullptr)
        FD_ZERO(exceptfds);
    for (size_t i = 0; i < members.Size(); ++i) {
        const Member &member = members[i];
        const int fd = member.socket.Fd();
        if (member.readyRead)
            FD_SET(fd, readfds);
        if (member.readyWrite)
            FD_SET(fd, writefds);
        if (member.readyExcept)
            FD_SET(fd, exceptfds);
    }
}

} // namespace

INT WINAPI fvws_select(INT nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, const struct timeval *timeout)
{
    (void)nfds; /* Winsock ignores the count: the sets say it all. */
    if (!CheckStarted())
        return SOCKET_ERROR;

    bool waits = true;
    Deadline deadline;
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0)
            return Fail(WSAEINVAL);
        /* Round up, so that a time-out of one microsecond still waits; cap
         * what no one will wait for anyway. */
        constexpr long long kMaxSeconds = 100LL * 365 * 24 * 3600;
        const long long seconds = timeout->tv_sec > kMaxSeconds ? kMaxSeconds : timeout->tv_sec;
        const long long ms = seconds * 1000 + (static_cast<long long>(timeout->tv_usec) + 999) / 1000;
        waits = ms > 0;
        deadline = Clock::now() + std::chrono::milliseconds(ms);
    }

    SetWord readWords[kSetWords], writeWords[kSetWords], exceptWords[kSetWords];
    ReadSet(readfds, readWords);
    ReadSet(writefds, writeWords);
    ReadSet(exceptfds, exceptWords);
    size_t nMembers = 0;
    for (size_t w = 0; w < kSetWords; ++w)
        nMembers += static_cast<size_t>(std::popcount(readWords[w] | writeWords[w] | exceptWords[w]));
    if (nMembers == 0)
        return Fail(WSAEINVAL);

    MemberList members(nMembers);
    for (size_t w = 0; w < kSetWords; ++w) {
        for (SetWord bits = readWords[w] | writeWords[w] | exceptWords[w]; bits != 0; bits &= bits - 1) {
            const size_t bit = static_cast<size_t>(std::countr_zero(bits));
            const SetWord mask = SetWord(1) << bit;
            Member &member = members.Add(static_cast<SOCKET>(w * kWordBits + bit));
            if (!member.socket.Valid())
                return Fail(WSAENOTSOCK);
            member.read = (readWords[w] & mask) != 0;
            member.write = (writeWords[w] & mask) != 0;
            member.except = (exceptWords[w] & mask) != 0;
        }
    }

    std::optional<BlockingCall> call;
    if (waits) {
        call.emplace();
        if (!call->Started())
            return Fail(WSAEINPROGRESS);
    }

    INT count = Evaluate(members);
    for (;;) {
        if (count > 0 || !waits) {
            StoreResults(members, readfds, writefds, exceptfds);
            return count;
        }
        INT error = 0;
        switch (call->Wait(members.Fds(), members.Size(), &MemberList::AnyClosed, &members, deadline, &error)) {
        case WaitResult::Ready:
            /* The wait's own poll of the same entries filled their
             * results: judged as they are, polled afresh only when they
             * show nothing ready after all. */
            count = Judge(members);
            if (count == 0)
                count = Evaluate(members);
            break;
        case WaitResult::TimedOut:
            StoreResults(members, readfds, writefds, exceptfds);
            return 0;
        case WaitResult::Interrupted:
            return Fail(WSAEINTR);
        case WaitResult::Failed:
            return Fail(error);
        }
    }
}

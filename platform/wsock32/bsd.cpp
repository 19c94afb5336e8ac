/* bsd.cpp - the POSIX side of the socket module: BSD socket calls, poll(2)
 * and the C library's host, service and protocol databases, with Winsock
 * nowhere in sight. Failures are returned as -errno, never left in errno. */
#include "bsd.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fvws::bsd {

static_assert(sizeof(FV_WAITFD) == sizeof(struct pollfd), "FV_WAITFD matches struct pollfd");
static_assert(offsetof(FV_WAITFD, fd) == offsetof(struct pollfd, fd));
static_assert(offsetof(FV_WAITFD, events) == offsetof(struct pollfd, events));
static_assert(offsetof(FV_WAITFD, revents) == offsetof(struct pollfd, revents));

namespace {

int Fail()
{
    return -errno;
}

sockaddr_in ToSockaddr(const Ipv4 &address)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = address.port;
    sin.sin_addr.s_addr = address.addr;
    return sin;
}

void FromSockaddr(const sockaddr_in &sin, Ipv4 *address)
{
    if (address != nullptr) {
        address->addr = sin.sin_addr.s_addr;
        address->port = sin.sin_port;
    }
}

int MsgFlags(uint32_t flags)
{
    int result = 0;
    if (flags & kMsgOob)
        result |= MSG_OOB;
    if (flags & kMsgPeek)
        result |= MSG_PEEK;
    if (flags & kMsgDontRoute)
        result |= MSG_DONTROUTE;
    return result;
}

struct PosixOption {
    int level;
    int name;
};

PosixOption ToPosix(Option option)
{
    switch (option) {
    case Option::Debug:
        return {SOL_SOCKET, SO_DEBUG};
    case Option::AcceptConn:
        return {SOL_SOCKET, SO_ACCEPTCONN};
    case Option::ReuseAddr:
        return {SOL_SOCKET, SO_REUSEADDR};
    case Option::KeepAlive:
        return {SOL_SOCKET, SO_KEEPALIVE};
    case Option::DontRoute:
        return {SOL_SOCKET, SO_DONTROUTE};
    case Option::Broadcast:
        return {SOL_SOCKET, SO_BROADCAST};
    case Option::OobInline:
        return {SOL_SOCKET, SO_OOBINLINE};
    case Option::SndBuf:
        return {SOL_SOCKET, SO_SNDBUF};
    case Option::RcvBuf:
        return {SOL_SOCKET, SO_RCVBUF};
    case Option::Error:
        return {SOL_SOCKET, SO_ERROR};
    case Option::Type:
        return {SOL_SOCKET, SO_TYPE};
    case Option::Linger:
        return {SOL_SOCKET, SO_LINGER};
    case Option::NoDelay:
        return {IPPROTO_TCP, TCP_NODELAY};
    }
    return {SOL_SOCKET, -1};
}

void CopyAliases(char **aliases, std::vector<std::string> *out)
{
    out->clear();
    for (; aliases != nullptr && *aliases != nullptr; ++aliases)
        out->emplace_back(*aliases);
}

} // namespace

int OpenSocket(Kind kind)
{
    const int type = kind == Kind::Stream ? SOCK_STREAM : SOCK_DGRAM;
    const int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return fd < 0 ? Fail() : fd;
}

int Close(int fd)
{
    return ::close(fd) < 0 ? Fail() : 0;
}

int Bind(int fd, const Ipv4 &address)
{
    const sockaddr_in sin = ToSockaddr(address);
    return ::bind(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) < 0 ? Fail() : 0;
}

int Listen(int fd, int backlog)
{
    return ::listen(fd, backlog) < 0 ? Fail() : 0;
}

int Accept(int fd, Ipv4 *peer)
{
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    const int accepted = ::accept4(fd, reinterpret_cast<sockaddr *>(&sin), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0)
        return Fail();
    FromSockaddr(sin, peer);
    return accepted;
}

int Connect(int fd, const Ipv4 &address)
{
    const sockaddr_in sin = ToSockaddr(address);
    return ::connect(fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) < 0 ? Fail() : 0;
}

int LocalName(int fd, Ipv4 *address)
{
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &length) < 0)
        return Fail();
    FromSockaddr(sin, address);
    return 0;
}

int PeerName(int fd, Ipv4 *address)
{
    sockaddr_in sin{};
    socklen_t length = sizeof sin;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&sin), &length) < 0)
        return Fail();
    FromSockaddr(sin, address);
    return 0;
}

int64_t Send(int fd, const void *data, size_t size, uint32_t flags, const Ipv4 *to)
{
    const int posixFlags = MsgFlags(flags) | MSG_NOSIGNAL | MSG_DONTWAIT;
    ssize_t sent;
    if (to != nullptr) {
        const sockaddr_in sin = ToSockaddr(*to);
        sent = ::sendto(fd, data, size, posixFlags, reinterpret_cast<const sockaddr *>(&sin), sizeof sin);
    } else {
        sent = ::send(fd, data, size, posixFlags);
    }
    return sent < 0 ? Fail() : sent;
}

int64_t Receive(int fd, void *buffer, size_t size, uint32_t flags, Ipv4 *from, bool *truncated)
{
    sockaddr_in sin{};
    iovec vector{buffer, size};
    msghdr message{};
    message.msg_name = &sin;
    message.msg_namelen = sizeof sin;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    const ssize_t received = ::recvmsg(fd, &message, MsgFlags(flags) | MSG_DONTWAIT);
    if (received < 0)
        return Fail();
    *truncated = (message.msg_flags & MSG_TRUNC) != 0;
    if (from != nullptr && message.msg_namelen >= sizeof sin)
        FromSockaddr(sin, from);
    return received;
}

int Shutdown(int fd, How how)
{
    const int posixHow = how == How::Receive ? SHUT_RD : how == How::Send ? SHUT_WR : SHUT_RDWR;
    return ::shutdown(fd, posixHow) < 0 ? Fail() : 0;
}

int GetOption(int fd, Option option, int32_t *value, int32_t *extra)
{
    const PosixOption posix = ToPosix(option);
    *extra = 0;
    if (option == Option::Linger) {
        linger lingerValue{};
        socklen_t length = sizeof lingerValue;
        if (::getsockopt(fd, posix.level, posix.name, &lingerValue, &length) < 0)
            return Fail();
        *value = lingerValue.l_onoff;
        *extra = lingerValue.l_linger;
        return 0;
    }
    int optionValue = 0;
    socklen_t length = sizeof optionValue;
    if (::getsockopt(fd, posix.level, posix.name, &optionValue, &length) < 0)
        return Fail();
    if (option == Option::Type)
        optionValue = static_cast<int>(optionValue == SOCK_DGRAM ? Kind::Datagram : Kind::Stream);
    *value = optionValue;
    return 0;
}

int SetOption(int fd, Option option, int32_t value, int32_t extra)
{
    const PosixOption posix = ToPosix(option);
    if (option == Option::Linger) {
        linger lingerValue{};
        lingerValue.l_onoff = value;
        lingerValue.l_linger = extra;
        return ::setsockopt(fd, posix.level, posix.name, &lingerValue, sizeof lingerValue) < 0 ? Fail() : 0;
    }
    const int optionValue = value;
    return ::setsockopt(fd, posix.level, posix.name, &optionValue, sizeof optionValue) < 0 ? Fail() : 0;
}

int BytesReadable(int fd, uint32_t *count)
{
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) < 0)
        return Fail();
    *count = available < 0 ? 0u : static_cast<uint32_t>(available);
    return 0;
}

int PollNow(FV_WAITFD *fds, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        fds[i].revents = 0;
    if (count == 0)
        return 0;
    for (;;) {
        const int ready = ::poll(reinterpret_cast<pollfd *>(fds), count, 0);
        if (ready >= 0)
            return ready;
        if (errno != EINTR)
            return Fail();
    }
}

/* ---- Name services ---- */

namespace {

LookupError FromAddrinfoError(int error)
{
    switch (error) {
    case 0:
        return LookupError::None;
    case EAI_NONAME:
        return LookupError::HostNotFound;
    case EAI_AGAIN:
        return LookupError::TryAgain;
    case EAI_MEMORY:
        return LookupError::NoMemory;
#ifdef EAI_NODATA
    case EAI_NODATA:
        return LookupError::NoData;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
        return LookupError::NoData;
#endif
    default:
        return LookupError::NoRecovery;
    }
}

} // namespace

LookupError HostByName(const char *name, HostInfo *info)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *result = nullptr;
    const int error = ::getaddrinfo(name, nullptr, &hints, &result);
    if (error != 0)
        return FromAddrinfoError(error);

    info->name = (result->ai_canonname != nullptr) ? result->ai_canonname : name;
    info->aliases.clear();
    info->addresses.clear();
    for (const addrinfo *entry = result; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in))
            continue;
        sockaddr_in sin;
        std::memcpy(&sin, entry->ai_addr, sizeof sin);
        bool seen = false;
        for (uint32_t known : info->addresses)
            seen = seen || known == sin.sin_addr.s_addr;
        if (!seen)
            info->addresses.push_back(sin.sin_addr.s_addr);
    }
    ::freeaddrinfo(result);
    return info->addresses.empty() ? LookupError::NoData : LookupError::None;
}

LookupError HostByAddress(uint32_t address, HostInfo *info)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = address;
    char host[NI_MAXHOST];
    const int error =
        ::getnameinfo(reinterpret_cast<const sockaddr *>(&sin), sizeof sin, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (error != 0)
        return FromAddrinfoError(error);
    info->name = host;
    info->aliases.clear();
    info->addresses.assign(1, address);
    return LookupError::None;
}

int LocalHostName(char *buffer, size_t size)
{
    if (::gethostname(buffer, size) < 0)
        return Fail();
    /* POSIX leaves a truncated name without its terminator. */
    if (std::memchr(buffer, '\0', size) == nullptr)
        return -ENAMETOOLONG;
    return 0;
}

namespace {

/* The caller's copy of a services or protocols database entry. */
void CopyService(const servent &found, ServiceInfo *info)
{
    info->name = found.s_name;
    CopyAliases(found.s_aliases, &info->aliases);
    info->port = static_cast<uint16_t>(found.s_port);
    info->protocol = found.s_proto;
}

void CopyProtocol(const protoent &found, ProtocolInfo *info)
{
    info->name = found.p_name;
    CopyAliases(found.p_aliases, &info->aliases);
    info->number = found.p_proto;
}

} // namespace

bool ServiceByName(const char *name, const char *protocol, ServiceInfo *info)
{
    servent entry{};
    servent *found = nullptr;
    char storage[4096];
    if (::getservbyname_r(name, protocol, &entry, storage, sizeof storage, &found) != 0 || found == nullptr)
        return false;
    CopyService(*found, info);
    return true;
}

bool ServiceByPort(uint16_t port, const char *protocol, ServiceInfo *info)
{
    servent entry{};
    servent *found = nullptr;
    char storage[4096];
    if (::getservbyport_r(port, protocol, &entry, storage, sizeof storage, &found) != 0 || found == nullptr)
        return false;
    CopyService(*found, info);
    return true;
}

bool ProtocolByName(const char *name, ProtocolInfo *info)
{
    protoent entry{};
    protoent *found = nullptr;
    char storage[4096];
    if (::getprotobyname_r(name, &entry, storage, sizeof storage, &found) != 0 || found == nullptr)
        return false;
    CopyProtocol(*found, info);
    return true;
}

bool ProtocolByNumber(int32_t number, ProtocolInfo *info)
{
    protoent entry{};
    protoent *found = nullptr;
    char storage[4096];
    if (::getprotobynumber_r(number, &entry, storage, sizeof storage, &found) != 0 || found == nullptr)
        return false;
    CopyProtocol(*found, info);
    return true;
}

} // namespace fvws::bsd

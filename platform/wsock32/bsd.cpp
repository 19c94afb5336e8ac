/* bsd.cpp - the POSIX side of the socket module: BSD socket calls, poll(2)
 * and the C library's host, service and protocol databases, with Winsock
 * nowhere in sight. Failures are returned as -errno, never left in errno. */
#include "bsd.h"

#include <algorithm>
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

/* The C library's record of an endpoint and its length. */
struct PosixAddress {
    sockaddr_storage storage;
    socklen_t length;
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&storage); }
};

PosixAddress ToSockaddr(const Endpoint &address)
{
    PosixAddress result{};
    if (address.v6) {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = address.port;
        sin6.sin6_flowinfo = address.flowinfo;
        std::memcpy(&sin6.sin6_addr, address.addr6, 16);
        sin6.sin6_scope_id = address.scope;
        std::memcpy(&result.storage, &sin6, sizeof sin6);
        result.length = sizeof sin6;
    } else {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = address.port;
        sin.sin_addr.s_addr = address.addr;
        std::memcpy(&result.storage, &sin, sizeof sin);
        result.length = sizeof sin;
    }
    return result;
}

void FromSockaddr(const sockaddr_storage &storage, Endpoint *address)
{
    if (address == nullptr)
        return;
    *address = Endpoint{};
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, &storage, sizeof sin6);
        address->v6 = true;
        address->port = sin6.sin6_port;
        address->flowinfo = sin6.sin6_flowinfo;
        std::memcpy(address->addr6, &sin6.sin6_addr, 16);
        address->scope = sin6.sin6_scope_id;
    } else {
        sockaddr_in sin;
        std::memcpy(&sin, &storage, sizeof sin);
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

int OpenSocket(Kind kind, bool v6)
{
    const int type = kind == Kind::Stream ? SOCK_STREAM : SOCK_DGRAM;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return fd < 0 ? Fail() : fd;
}

int Close(int fd)
{
    return ::close(fd) < 0 ? Fail() : 0;
}

int Bind(int fd, const Endpoint &address)
{
    const PosixAddress sa = ToSockaddr(address);
    return ::bind(fd, sa.get(), sa.length) < 0 ? Fail() : 0;
}

int Listen(int fd, int backlog)
{
    return ::listen(fd, backlog) < 0 ? Fail() : 0;
}

int Accept(int fd, Endpoint *peer)
{
    sockaddr_storage sin{};
    socklen_t length = sizeof sin;
    const int accepted = ::accept4(fd, reinterpret_cast<sockaddr *>(&sin), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0)
        return Fail();
    FromSockaddr(sin, peer);
    return accepted;
}

int Connect(int fd, const Endpoint &address)
{
    const PosixAddress sa = ToSockaddr(address);
    return ::connect(fd, sa.get(), sa.length) < 0 ? Fail() : 0;
}

int LocalName(int fd, Endpoint *address)
{
    sockaddr_storage sin{};
    socklen_t length = sizeof sin;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &length) < 0)
        return Fail();
    FromSockaddr(sin, address);
    return 0;
}

int PeerName(int fd, Endpoint *address)
{
    sockaddr_storage sin{};
    socklen_t length = sizeof sin;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&sin), &length) < 0)
        return Fail();
    FromSockaddr(sin, address);
    return 0;
}

int64_t Send(int fd, const void *data, size_t size, uint32_t flags, const Endpoint *to)
{
    const int posixFlags = MsgFlags(flags) | MSG_NOSIGNAL | MSG_DONTWAIT;
    ssize_t sent;
    if (to != nullptr) {
        const PosixAddress sa = ToSockaddr(*to);
        sent = ::sendto(fd, data, size, posixFlags, sa.get(), sa.length);
    } else {
        sent = ::send(fd, data, size, posixFlags);
    }
    return sent < 0 ? Fail() : sent;
}

int64_t Receive(int fd, void *buffer, size_t size, uint32_t flags, Endpoint *from, bool *truncated)
{
    sockaddr_storage sin{};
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
    if (from != nullptr && message.msg_namelen >= sizeof(sockaddr_in))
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

LookupError AddressesOf(const char *node, const char *service, int family, int kind, int32_t protocol, bool numericHost,
                        bool passive, bool wantName, std::vector<AddressInfo> *out, std::string *canonical,
                        bool *badService)
{
    addrinfo hints{};
    hints.ai_family = family == 6 ? AF_INET6 : family == 4 ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = kind == 1 ? SOCK_STREAM : kind == 2 ? SOCK_DGRAM : 0;
    hints.ai_protocol = protocol;
    hints.ai_flags = (numericHost ? AI_NUMERICHOST : 0) | (passive ? AI_PASSIVE : 0) | (wantName ? AI_CANONNAME : 0);
    addrinfo *result = nullptr;
    const int error = ::getaddrinfo(node, service, &hints, &result);
    *badService = error == EAI_SERVICE;
    if (error != 0)
        return FromAddrinfoError(error);
    out->clear();
    if (wantName && result->ai_canonname != nullptr)
        *canonical = result->ai_canonname;
    for (const addrinfo *entry = result; entry != nullptr; entry = entry->ai_next) {
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) || entry->ai_addr == nullptr)
            continue;
        if (entry->ai_socktype != SOCK_STREAM && entry->ai_socktype != SOCK_DGRAM)
            continue;
        sockaddr_storage storage{};
        std::memcpy(&storage, entry->ai_addr, std::min<size_t>(entry->ai_addrlen, sizeof storage));
        AddressInfo info{};
        FromSockaddr(storage, &info.endpoint);
        info.kind = entry->ai_socktype == SOCK_STREAM ? Kind::Stream : Kind::Datagram;
        info.protocol = entry->ai_protocol;
        out->push_back(info);
    }
    ::freeaddrinfo(result);
    return out->empty() ? LookupError::NoData : LookupError::None;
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

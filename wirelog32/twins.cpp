/* twins.cpp - the traced twins: each argument is written by its type (a
 * number, a pointer, an IPv4 or IPv6 address and port, a time-out, the
 * sockets of a set), the names that the database calls look up as quoted
 * text, the addresses getaddrinfo found, and the bytes of send, sendto, recv
 * and recvfrom as the event's data. */
#include "twins.h"

#include "log.h"
#include "net/ipv6text.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

namespace {

using wirelog::Level;

/* What a twin records of one call besides its name and result. The text
 * of its arguments is kept in a buffer of the calling thread from call to
 * call (a twin never runs inside another on one thread). */
struct Event {
    std::string &args = Buffer();
    const void *lpData = nullptr;
    size_t cbData = 0;

    static std::string &Buffer()
    {
        thread_local std::string text;
        text.clear();
        return text;
    }
};

/* A text argument, written quoted. */
struct Text {
    const CHAR *lpsz;
};

void Put(std::string &out, const void *lp)
{
    if (lp == nullptr) {
        out += "NULL";
        return;
    }
#ifdef __GLIBC__
    /* As the C library's %p writes it: 0x and the lower-case hexadecimal
     * digits, without leading zeros. */
    char sz[2 + 2 * sizeof(uintptr_t)];
    char *lpEnd = sz + sizeof(sz);
    char *lpDigit = lpEnd;
    for (uintptr_t n = reinterpret_cast<uintptr_t>(lp); n != 0; n >>= 4)
        *--lpDigit = "0123456789abcdef"[n & 15];
    *--lpDigit = 'x';
    *--lpDigit = '0';
    out.append(lpDigit, static_cast<size_t>(lpEnd - lpDigit));
#else
    char sz[32];
    std::snprintf(sz, sizeof(sz), "%p", lp);
    out += sz;
#endif
}

template <class T>
requires std::is_integral_v<T>
void Put(std::string &out, T value)
{
    char sz[24];
    std::to_chars_result result = std::to_chars(sz, sz + sizeof(sz), value);
    out.append(sz, static_cast<size_t>(result.ptr - sz));
}

void Put(std::string &out, FARPROC lpfn)
{
    Put(out, reinterpret_cast<const void *>(lpfn));
}

void Put(std::string &out, const INT *lpn)
{
    if (lpn == nullptr)
        out += "NULL";
    else {
        /* Appended piece by piece: a temporary joined to a literal draws a
         * false overlap warning from the optimiser. */
        out += '[';
        Put(out, *lpn);
        out += ']';
    }
}

void Put(std::string &out, const ULONG *lpn)
{
    if (lpn == nullptr)
        out += "NULL";
    else {
        out += '[';
        Put(out, *lpn);
        out += ']';
    }
}

void Put(std::string &out, const struct sockaddr *lpAddress)
{
    if (lpAddress != nullptr && lpAddress->sa_family == AF_INET6) {
        /* [address]:port, as an IPv6 literal with a port is written. */
        const auto *lpIn6 = reinterpret_cast<const struct sockaddr_in6 *>(lpAddress);
        const auto *lpPort = reinterpret_cast<const unsigned char *>(&lpIn6->sin6_port);
        char szText[IPV6_TEXT_SIZE];
        FormatIpv6Text(reinterpret_cast<const unsigned char *>(&lpIn6->sin6_addr), szText);
        out += '[';
        out += szText;
        out += "]:";
        out += std::to_string(static_cast<unsigned>(lpPort[0] << 8 | lpPort[1]));
        return;
    }
    if (lpAddress == nullptr || lpAddress->sa_family != AF_INET) {
        Put(out, static_cast<const void *>(lpAddress));
        return;
    }
    const auto *lpIn = reinterpret_cast<const struct sockaddr_in *>(lpAddress);
    const auto *lpPort = reinterpret_cast<const unsigned char *>(&lpIn->sin_port);
    const auto *lpAddr = reinterpret_cast<const unsigned char *>(&lpIn->sin_addr);
    char sz[32];
    std::snprintf(sz, sizeof(sz), "%u.%u.%u.%u:%u", lpAddr[0], lpAddr[1], lpAddr[2], lpAddr[3],
                  static_cast<unsigned>(lpPort[0] << 8 | lpPort[1]));
    out += sz;
}

void Put(std::string &out, const struct timeval *lpTimeout)
{
    if (lpTimeout == nullptr) {
        out += "NULL";
        return;
    }
    char sz[48];
    std::snprintf(sz, sizeof(sz), "{%ld.%06lds}", static_cast<long>(lpTimeout->tv_sec),
                  static_cast<long>(lpTimeout->tv_usec));
    out += sz;
}

void Put(std::string &out, const fd_set *lpSet)
{
    if (lpSet == nullptr) {
        out += "NULL";
        return;
    }
    out += "{";
    bool bFirst = true;
#ifdef __GLIBC__
    /* The C library's set is an array of words, each holding the bits of
     * the next NFDBITS descriptors: words without a bit are passed over. */
    __fd_mask words[FD_SETSIZE / NFDBITS];
    std::memcpy(words, lpSet, sizeof(words));
#endif
    for (int fd = 0; fd < FD_SETSIZE; ++fd) {
#ifdef __GLIBC__
        if (fd % NFDBITS == 0 && words[fd / NFDBITS] == 0) {
            fd += NFDBITS - 1;
            continue;
        }
#endif
        if (FD_ISSET(fd, lpSet)) {
            out += bFirst ? "" : ",";
            Put(out, fd);
            bFirst = false;
        }
    }
    out += "}";
}

void Put(std::string &out, Text text)
{
    if (text.lpsz == nullptr) {
        out += "NULL";
        return;
    }
    out += '"';
    out.append(text.lpsz, strnlen(text.lpsz, 256));
    out += '"';
}

template <class... Args>
void PutArgs(Event &event, Args... args)
{
    bool bFirst = true;
    (void)bFirst;
    ((event.args += bFirst ? "" : ", ", bFirst = false, Put(event.args, args)), ...);
}

/* Every call: its arguments by type. */
template <class Tag, class R, class... Args>
void Describe(Tag, Event &event, R, Args... args)
{
    PutArgs(event, args...);
}

#define WIRELOG_TAG(kind, ret, name, UPPER, params, args, missing) FV_IF_TWIN_##kind(struct tag_##name{};)
SOCKET_ENTRIES(WIRELOG_TAG)
#undef WIRELOG_TAG

/* The calls with data or with names to show. */
void Describe(tag_send, Event &event, INT r, SOCKET s, const CHAR *buf, INT len, INT flags)
{
    PutArgs(event, s, buf, len, flags);
    event.lpData = buf;
    event.cbData = r > 0 ? static_cast<size_t>(r) : 0;
}

void Describe(tag_sendto, Event &event, INT r, SOCKET s, const CHAR *buf, INT len, INT flags, const struct sockaddr *to,
              INT tolen)
{
    PutArgs(event, s, buf, len, flags, to, tolen);
    event.lpData = buf;
    event.cbData = r > 0 ? static_cast<size_t>(r) : 0;
}

void Describe(tag_recv, Event &event, INT r, SOCKET s, CHAR *buf, INT len, INT flags)
{
    PutArgs(event, s, buf, len, flags);
    event.lpData = buf;
    event.cbData = r > 0 ? static_cast<size_t>(r) : 0;
}

void Describe(tag_recvfrom, Event &event, INT r, SOCKET s, CHAR *buf, INT len, INT flags, struct sockaddr *from,
              INT *fromlen)
{
    PutArgs(event, s, buf, len, flags, from, fromlen);
    event.lpData = buf;
    event.cbData = r > 0 ? static_cast<size_t>(r) : 0;
}

void Describe(tag_gethostbyname, Event &event, struct hostent *, const CHAR *name)
{
    PutArgs(event, Text{name});
}

/* The name and service looked up, then what was found: the addresses of
 * the answer in its order. */
void Describe(tag_getaddrinfo, Event &event, INT r, const CHAR *node, const CHAR *service, const struct addrinfo *,
              struct addrinfo **res)
{
    PutArgs(event, Text{node}, Text{service});
    if (r != 0 || res == nullptr)
        return;
    event.args += " -> {";
    bool bFirst = true;
    for (const struct addrinfo *lpInfo = *res; lpInfo != nullptr; lpInfo = lpInfo->ai_next) {
        event.args += bFirst ? "" : ", ";
        bFirst = false;
        Put(event.args, static_cast<const struct sockaddr *>(lpInfo->ai_addr));
    }
    event.args += "}";
}

void Describe(tag_gethostname, Event &event, INT r, CHAR *name, INT namelen)
{
    if (r == 0 && name != nullptr && namelen > 0)
        PutArgs(event, Text{name}, namelen);
    else
        PutArgs(event, name, namelen);
}

void Describe(tag_getservbyname, Event &event, struct servent *, const CHAR *name, const CHAR *proto)
{
    PutArgs(event, Text{name}, Text{proto});
}

void Describe(tag_getservbyport, Event &event, struct servent *, INT port, const CHAR *proto)
{
    PutArgs(event, port, Text{proto});
}

void Describe(tag_getprotobyname, Event &event, struct protoent *, const CHAR *name)
{
    PutArgs(event, Text{name});
}

/* A status or socket of -1 and a NULL pointer or handle mean failure; a
 * blocking hook of NULL is the default one. */
template <class R>
bool Failed(R r)
{
    if constexpr (std::is_same_v<R, FARPROC>)
        return false;
    else if constexpr (std::is_pointer_v<R>)
        return r == nullptr;
    else
        return r == static_cast<R>(-1);
}

template <class R>
void Finish(const char *szName, const Event &event, R r, INT iError)
{
    Level level = Level::Info;
    if (Failed(r))
        level = iError == WSAEWOULDBLOCK ? Level::Warning : Level::Error;
    if (!wirelog::Wants(level))
        return;
    /* Built in a buffer of the calling thread, kept from call to call. */
    thread_local std::string text;
    text.assign(szName);
    text += '(';
    text += event.args;
    text += ") = ";
    Put(text, r);
    if (Failed(r)) {
        if (const char *szError = wirelog::ErrorName(iError)) {
            text += ' ';
            text += szError;
        }
        text += " (";
        Put(text, iError);
        text += ')';
    }
    wirelog::Write(level, text, event.lpData, event.cbData);
}

} // namespace

#define WIRELOG_TWIN_(ret, name, UPPER, params, args, missing)                                                         \
    ret WINAPI wl_TX_##name FV_PREPEND(ret r, params)                                                                  \
    {                                                                                                                  \
        if (!wirelog::Recording())                                                                                     \
            return r;                                                                                                  \
        const INT iError = wirelog::GetSocketError();                                                                  \
        Event event;                                                                                                   \
        Describe FV_PREPEND(tag_##name{}, FV_PREPEND(event, FV_PREPEND(r, args)));                                     \
        Finish(#name, event, r, iError);                                                                               \
        wirelog::SetSocketError(iError);                                                                               \
        return r;                                                                                                      \
    }
#define WIRELOG_TWIN(kind, ...) FV_IF_TWIN_##kind(WIRELOG_TWIN_(__VA_ARGS__))
SOCKET_ENTRIES(WIRELOG_TWIN)
#undef WIRELOG_TWIN
#undef WIRELOG_TWIN_

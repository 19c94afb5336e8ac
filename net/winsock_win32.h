/* winsock_win32.h - what the library needs from the socket library's
 * declarations on Windows beyond the system's <winsock.h>: SD_SEND, the
 * IPv6 address and getaddrinfo records (which the system declares only in
 * its Winsock 2 headers, which do not mix with <winsock.h>), and
 * FD_ISSET without the socket module's __WSAFDIsSet, which would tie the
 * library to WSOCK32.DLL at load time instead of binding it by name. (The
 * entry points' pointer types, which the system header lacks, are made from
 * the list in socketentries.h.) Included on Windows only. */
#ifndef FV_NET_WINSOCK_WIN32_H
#define FV_NET_WINSOCK_WIN32_H

#include <winsock.h>

/* shutdown's "no more sends" (the system header has it with Winsock 2). */
#ifndef SD_SEND
#define SD_SEND 1
#endif

/* IPv6 and getaddrinfo, with the system's layout and values. */
#ifndef AF_INET6
#define AF_INET6 23
#endif
#ifndef AI_NUMERICHOST
#define AI_PASSIVE 0x01
#define AI_CANONNAME 0x02
#define AI_NUMERICHOST 0x04
#define AI_NUMERICSERV 0x08
#endif

struct in6_addr {
    union {
        BYTE Byte[16];
        WORD Word[8];
    } u;
};

struct sockaddr_in6 {
    SHORT sin6_family;
    USHORT sin6_port;
    DWORD sin6_flowinfo;
    struct in6_addr sin6_addr;
    DWORD sin6_scope_id;
};

struct addrinfo {
    INT ai_flags;
    INT ai_family;
    INT ai_socktype;
    INT ai_protocol;
    size_t ai_addrlen;
    CHAR *ai_canonname;
    struct sockaddr *ai_addr;
    struct addrinfo *ai_next;
};

static_assert(sizeof(struct sockaddr_in6) == 28, "sockaddr_in6 is 28 bytes");
static_assert(sizeof(struct addrinfo) == 16 + 4 * sizeof(void *), "addrinfo is four numbers and four words");

/* A set holds at most FD_SETSIZE sockets in fd_array; membership is a scan. */
inline BOOL FvSocketInSet(SOCKET s, const fd_set *lpSet)
{
    for (u_int i = 0; i < lpSet->fd_count; ++i)
        if (lpSet->fd_array[i] == s)
            return TRUE;
    return FALSE;
}
#undef FD_ISSET
#define FD_ISSET(fd, set) FvSocketInSet((SOCKET)(fd), (set))

#endif /* FV_NET_WINSOCK_WIN32_H */

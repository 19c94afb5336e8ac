/* socketentries.h - the one list of the socket library's 48 entry points, in
 * the order they are resolved (the 46 of Windows Sockets 1.1, then the
 * protocol-independent getaddrinfo and freeaddrinfo), as an X-macro: SOCKET_ENTRIES(X) expands
 *   X(kind, ret, name, UPPER, params, args, missing)
 * once per entry point, where
 *   kind     how the library's wrapper treats it:
 *              TRACED  the wrapper rule: the fixed value when missing, else
 *                      the real call, mirrored to its traced twin TX_name;
 *              CLOSE   a traced twin, but a wrapper of its own (the close
 *                      sequence shuts the socket down first);
 *              LOCAL   no twin; a wrapper of its own with a local fallback
 *                      (byte order, address text);
 *              PLAIN   no twin; the fixed value when missing, else the call;
 *              DIRECT  no wrapper: called only by the start and stop;
 *   ret      the result type;
 *   name     the socket function's name (also its export name);
 *   UPPER    the suffix of its LPFN_ type in winsock.h;
 *   params   the parameter list in parentheses, () for none;
 *   args     the parameter names in parentheses, for forwarding;
 *   missing  what the wrapper returns when the module lacks the entry.
 * The socket table, its wrappers and traced twins, the socket module, the
 * trace component and the tests' substitute modules all expand this list.
 * FV_TAIL and FV_PREPEND help to splice params and args. */
#ifndef FV_NET_SOCKETENTRIES_H
#define FV_NET_SOCKETENTRIES_H

#include <winsock.h>
#ifdef _WIN32
#include "net/winsock_win32.h"
#endif

#define FV_UNPAREN(...) __VA_ARGS__
/* FV_TAIL((a, b)) gives , a, b and FV_TAIL(()) nothing; FV_PREPEND(first,
 * (a, b)) gives (first, a, b) and FV_PREPEND(first, ()) gives (first). */
#define FV_TAIL(list) FV_TAIL_(FV_UNPAREN list)
#define FV_TAIL_(...) FV_TAIL__(__VA_ARGS__)
#define FV_TAIL__(...) __VA_OPT__(, ) __VA_ARGS__
#define FV_PREPEND(first, list) (first FV_TAIL(list))

// clang-format off
#define SOCKET_ENTRIES(X) \
    X(TRACED, SOCKET, accept, ACCEPT, (SOCKET s, struct sockaddr *addr, INT *addrlen), (s, addr, addrlen), INVALID_SOCKET) \
    X(TRACED, INT, bind, BIND, (SOCKET s, const struct sockaddr *name, INT namelen), (s, name, namelen), SOCKET_ERROR) \
    X(CLOSE, INT, closesocket, CLOSESOCKET, (SOCKET s), (s), SOCKET_ERROR) \
    X(TRACED, INT, connect, CONNECT, (SOCKET s, const struct sockaddr *name, INT namelen), (s, name, namelen), SOCKET_ERROR) \
    X(TRACED, INT, ioctlsocket, IOCTLSOCKET, (SOCKET s, LONG cmd, ULONG *argp), (s, cmd, argp), SOCKET_ERROR) \
    X(TRACED, INT, getpeername, GETPEERNAME, (SOCKET s, struct sockaddr *name, INT *namelen), (s, name, namelen), SOCKET_ERROR) \
    X(TRACED, INT, getsockname, GETSOCKNAME, (SOCKET s, struct sockaddr *name, INT *namelen), (s, name, namelen), SOCKET_ERROR) \
    X(TRACED, INT, getsockopt, GETSOCKOPT, (SOCKET s, INT level, INT optname, CHAR *optval, INT *optlen), (s, level, optname, optval, optlen), SOCKET_ERROR) \
    X(LOCAL, ULONG, htonl, HTONL, (ULONG hostlong), (hostlong), 0) \
    X(LOCAL, USHORT, htons, HTONS, (USHORT hostshort), (hostshort), 0) \
    X(LOCAL, ULONG, inet_addr, INET_ADDR, (const CHAR *cp), (cp), INADDR_NONE) \
    X(LOCAL, CHAR *, inet_ntoa, INET_NTOA, (struct in_addr in), (in), nullptr) \
    X(TRACED, INT, listen, LISTEN, (SOCKET s, INT backlog), (s, backlog), SOCKET_ERROR) \
    X(LOCAL, ULONG, ntohl, NTOHL, (ULONG netlong), (netlong), 0) \
    X(LOCAL, USHORT, ntohs, NTOHS, (USHORT netshort), (netshort), 0) \
    X(TRACED, INT, recv, RECV, (SOCKET s, CHAR *buf, INT len, INT flags), (s, buf, len, flags), SOCKET_ERROR) \
    X(TRACED, INT, recvfrom, RECVFROM, (SOCKET s, CHAR *buf, INT len, INT flags, struct sockaddr *from, INT *fromlen), (s, buf, len, flags, from, fromlen), SOCKET_ERROR) \
    X(TRACED, INT, select, SELECT, (INT nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, const struct timeval *timeout), (nfds, readfds, writefds, exceptfds, timeout), SOCKET_ERROR) \
    X(TRACED, INT, send, SEND, (SOCKET s, const CHAR *buf, INT len, INT flags), (s, buf, len, flags), SOCKET_ERROR) \
    X(TRACED, INT, sendto, SENDTO, (SOCKET s, const CHAR *buf, INT len, INT flags, const struct sockaddr *to, INT tolen), (s, buf, len, flags, to, tolen), SOCKET_ERROR) \
    X(TRACED, INT, setsockopt, SETSOCKOPT, (SOCKET s, INT level, INT optname, const CHAR *optval, INT optlen), (s, level, optname, optval, optlen), SOCKET_ERROR) \
    X(TRACED, INT, shutdown, SHUTDOWN, (SOCKET s, INT how), (s, how), SOCKET_ERROR) \
    X(TRACED, SOCKET, socket, SOCKET, (INT af, INT type, INT protocol), (af, type, protocol), INVALID_SOCKET) \
    X(TRACED, struct hostent *, gethostbyaddr, GETHOSTBYADDR, (const CHAR *addr, INT len, INT type), (addr, len, type), nullptr) \
    X(TRACED, struct hostent *, gethostbyname, GETHOSTBYNAME, (const CHAR *name), (name), nullptr) \
    X(TRACED, INT, gethostname, GETHOSTNAME, (CHAR *name, INT namelen), (name, namelen), SOCKET_ERROR) \
    X(TRACED, struct servent *, getservbyport, GETSERVBYPORT, (INT port, const CHAR *proto), (port, proto), nullptr) \
    X(TRACED, struct servent *, getservbyname, GETSERVBYNAME, (const CHAR *name, const CHAR *proto), (name, proto), nullptr) \
    X(TRACED, struct protoent *, getprotobynumber, GETPROTOBYNUMBER, (INT number), (number), nullptr) \
    X(TRACED, struct protoent *, getprotobyname, GETPROTOBYNAME, (const CHAR *name), (name), nullptr) \
    X(DIRECT, INT, WSAStartup, WSASTARTUP, (WORD wVersionRequested, LPWSADATA lpWSAData), (wVersionRequested, lpWSAData), WSASYSNOTREADY) \
    X(DIRECT, INT, WSACleanup, WSACLEANUP, (), (), SOCKET_ERROR) \
    X(PLAIN, void, WSASetLastError, WSASETLASTERROR, (INT iError), (iError), ) \
    X(PLAIN, INT, WSAGetLastError, WSAGETLASTERROR, (), (), WSANOTINITIALISED) \
    X(TRACED, BOOL, WSAIsBlocking, WSAISBLOCKING, (), (), FALSE) \
    X(TRACED, INT, WSAUnhookBlockingHook, WSAUNHOOKBLOCKINGHOOK, (), (), SOCKET_ERROR) \
    X(TRACED, FARPROC, WSASetBlockingHook, WSASETBLOCKINGHOOK, (FARPROC lpBlockFunc), (lpBlockFunc), nullptr) \
    X(TRACED, INT, WSACancelBlockingCall, WSACANCELBLOCKINGCALL, (), (), SOCKET_ERROR) \
    X(TRACED, HANDLE, WSAAsyncGetServByName, WSAASYNCGETSERVBYNAME, (HWND hWnd, UINT wMsg, const CHAR *name, const CHAR *proto, CHAR *buf, INT buflen), (hWnd, wMsg, name, proto, buf, buflen), nullptr) \
    X(TRACED, HANDLE, WSAAsyncGetServByPort, WSAASYNCGETSERVBYPORT, (HWND hWnd, UINT wMsg, INT port, const CHAR *proto, CHAR *buf, INT buflen), (hWnd, wMsg, port, proto, buf, buflen), nullptr) \
    X(TRACED, HANDLE, WSAAsyncGetProtoByName, WSAASYNCGETPROTOBYNAME, (HWND hWnd, UINT wMsg, const CHAR *name, CHAR *buf, INT buflen), (hWnd, wMsg, name, buf, buflen), nullptr) \
    X(TRACED, HANDLE, WSAAsyncGetProtoByNumber, WSAASYNCGETPROTOBYNUMBER, (HWND hWnd, UINT wMsg, INT number, CHAR *buf, INT buflen), (hWnd, wMsg, number, buf, buflen), nullptr) \
    X(TRACED, HANDLE, WSAAsyncGetHostByName, WSAASYNCGETHOSTBYNAME, (HWND hWnd, UINT wMsg, const CHAR *name, CHAR *buf, INT buflen), (hWnd, wMsg, name, buf, buflen), nullptr) \
    X(TRACED, HANDLE, WSAAsyncGetHostByAddr, WSAASYNCGETHOSTBYADDR, (HWND hWnd, UINT wMsg, const CHAR *addr, INT len, INT type, CHAR *buf, INT buflen), (hWnd, wMsg, addr, len, type, buf, buflen), nullptr) \
    X(TRACED, INT, WSACancelAsyncRequest, WSACANCELASYNCREQUEST, (HANDLE hAsyncTaskHandle), (hAsyncTaskHandle), SOCKET_ERROR) \
    X(TRACED, INT, WSAAsyncSelect, WSAASYNCSELECT, (SOCKET s, HWND hWnd, UINT wMsg, LONG lEvent), (s, hWnd, wMsg, lEvent), SOCKET_ERROR) \
    X(TRACED, INT, getaddrinfo, GETADDRINFO, (const CHAR *node, const CHAR *service, const struct addrinfo *hints, struct addrinfo **res), (node, service, hints, res), WSANO_RECOVERY) \
    X(PLAIN, void, freeaddrinfo, FREEADDRINFO, (struct addrinfo *ai), (ai), )
// clang-format on

/* FV_IF_TWIN_##kind(text) keeps text for the entries that have a traced
 * twin (kinds TRACED and CLOSE) and drops it for the others. */
#define FV_IF_TWIN_TRACED(...) __VA_ARGS__
#define FV_IF_TWIN_CLOSE(...) __VA_ARGS__
#define FV_IF_TWIN_LOCAL(...)
#define FV_IF_TWIN_PLAIN(...)
#define FV_IF_TWIN_DIRECT(...)
/* FV_IF_WRAPPED_##kind(text) keeps text for the entries that the library
 * calls through a wrapper (every kind but DIRECT). */
#define FV_IF_WRAPPED_TRACED(...) __VA_ARGS__
#define FV_IF_WRAPPED_CLOSE(...) __VA_ARGS__
#define FV_IF_WRAPPED_LOCAL(...) __VA_ARGS__
#define FV_IF_WRAPPED_PLAIN(...) __VA_ARGS__
#define FV_IF_WRAPPED_DIRECT(...)

#ifdef _WIN32
/* The system header declares the functions but not their pointer types. */
#define FV_SOCKET_POINTER_TYPE(kind, ret, name, UPPER, params, args, missing) typedef ret(WINAPI *LPFN_##UPPER) params;
SOCKET_ENTRIES(FV_SOCKET_POINTER_TYPE)
#undef FV_SOCKET_POINTER_TYPE
#endif

#endif /* FV_NET_SOCKETENTRIES_H */

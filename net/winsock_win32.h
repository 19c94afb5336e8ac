/* winsock_win32.h - what the library needs from the socket library's
 * declarations on Windows beyond the system's <winsock.h>: the types of the
 * 46 entry points it binds at run time (the system header declares the
 * functions, not their pointer types), and FD_ISSET without the socket
 * module's __WSAFDIsSet, which would tie the library to WSOCK32.DLL at load
 * time instead of binding it by name. Included on Windows only. */
#ifndef FV_NET_WINSOCK_WIN32_H
#define FV_NET_WINSOCK_WIN32_H

#include <winsock.h>

/* The entry points' types, as the socket table holds them. */
typedef SOCKET(WINAPI *LPFN_ACCEPT)(SOCKET s, struct sockaddr *addr, INT *addrlen);
typedef INT(WINAPI *LPFN_BIND)(SOCKET s, const struct sockaddr *name, INT namelen);
typedef INT(WINAPI *LPFN_CLOSESOCKET)(SOCKET s);
typedef INT(WINAPI *LPFN_CONNECT)(SOCKET s, const struct sockaddr *name, INT namelen);
typedef INT(WINAPI *LPFN_IOCTLSOCKET)(SOCKET s, LONG cmd, ULONG *argp);
typedef INT(WINAPI *LPFN_GETPEERNAME)(SOCKET s, struct sockaddr *name, INT *namelen);
typedef INT(WINAPI *LPFN_GETSOCKNAME)(SOCKET s, struct sockaddr *name, INT *namelen);
typedef INT(WINAPI *LPFN_GETSOCKOPT)(SOCKET s, INT level, INT optname, CHAR *optval, INT *optlen);
typedef ULONG(WINAPI *LPFN_HTONL)(ULONG hostlong);
typedef USHORT(WINAPI *LPFN_HTONS)(USHORT hostshort);
typedef ULONG(WINAPI *LPFN_INET_ADDR)(const CHAR *cp);
typedef CHAR *(WINAPI *LPFN_INET_NTOA)(struct in_addr in);
typedef INT(WINAPI *LPFN_LISTEN)(SOCKET s, INT backlog);
typedef ULONG(WINAPI *LPFN_NTOHL)(ULONG netlong);
typedef USHORT(WINAPI *LPFN_NTOHS)(USHORT netshort);
typedef INT(WINAPI *LPFN_RECV)(SOCKET s, CHAR *buf, INT len, INT flags);
typedef INT(WINAPI *LPFN_RECVFROM)(SOCKET s, CHAR *buf, INT len, INT flags, struct sockaddr *from, INT *fromlen);
typedef INT(WINAPI *LPFN_SELECT)(INT nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                                 const struct timeval *timeout);
typedef INT(WINAPI *LPFN_SEND)(SOCKET s, const CHAR *buf, INT len, INT flags);
typedef INT(WINAPI *LPFN_SENDTO)(SOCKET s, const CHAR *buf, INT len, INT flags, const struct sockaddr *to, INT tolen);
typedef INT(WINAPI *LPFN_SETSOCKOPT)(SOCKET s, INT level, INT optname, const CHAR *optval, INT optlen);
typedef INT(WINAPI *LPFN_SHUTDOWN)(SOCKET s, INT how);
typedef SOCKET(WINAPI *LPFN_SOCKET)(INT af, INT type, INT protocol);
typedef struct hostent *(WINAPI *LPFN_GETHOSTBYADDR)(const CHAR *addr, INT len, INT type);
typedef struct hostent *(WINAPI *LPFN_GETHOSTBYNAME)(const CHAR *name);
typedef INT(WINAPI *LPFN_GETHOSTNAME)(CHAR *name, INT namelen);
typedef struct servent *(WINAPI *LPFN_GETSERVBYPORT)(INT port, const CHAR *proto);
typedef struct servent *(WINAPI *LPFN_GETSERVBYNAME)(const CHAR *name, const CHAR *proto);
typedef struct protoent *(WINAPI *LPFN_GETPROTOBYNUMBER)(INT number);
typedef struct protoent *(WINAPI *LPFN_GETPROTOBYNAME)(const CHAR *name);
typedef INT(WINAPI *LPFN_WSASTARTUP)(WORD wVersionRequested, LPWSADATA lpWSAData);
typedef INT(WINAPI *LPFN_WSACLEANUP)(void);
typedef void(WINAPI *LPFN_WSASETLASTERROR)(INT iError);
typedef INT(WINAPI *LPFN_WSAGETLASTERROR)(void);
typedef BOOL(WINAPI *LPFN_WSAISBLOCKING)(void);
typedef INT(WINAPI *LPFN_WSAUNHOOKBLOCKINGHOOK)(void);
typedef FARPROC(WINAPI *LPFN_WSASETBLOCKINGHOOK)(FARPROC lpBlockFunc);
typedef INT(WINAPI *LPFN_WSACANCELBLOCKINGCALL)(void);
typedef HANDLE(WINAPI *LPFN_WSAASYNCGETSERVBYNAME)(HWND hWnd, UINT wMsg, const CHAR *name, const CHAR *proto, CHAR *buf,
                                                   INT buflen);
typedef HANDLE(WINAPI *LPFN_WSAASYNCGETSERVBYPORT)(HWND hWnd, UINT wMsg, INT port, const CHAR *proto, CHAR *buf,
                                                   INT buflen);
typedef HANDLE(WINAPI *LPFN_WSAASYNCGETPROTOBYNAME)(HWND hWnd, UINT wMsg, const CHAR *name, CHAR *buf, INT buflen);
typedef HANDLE(WINAPI *LPFN_WSAASYNCGETPROTOBYNUMBER)(HWND hWnd, UINT wMsg, INT number, CHAR *buf, INT buflen);
typedef HANDLE(WINAPI *LPFN_WSAASYNCGETHOSTBYNAME)(HWND hWnd, UINT wMsg, const CHAR *name, CHAR *buf, INT buflen);
typedef HANDLE(WINAPI *LPFN_WSAASYNCGETHOSTBYADDR)(HWND hWnd, UINT wMsg, const CHAR *addr, INT len, INT type, CHAR *buf,
                                                   INT buflen);
typedef INT(WINAPI *LPFN_WSACANCELASYNCREQUEST)(HANDLE hAsyncTaskHandle);
typedef INT(WINAPI *LPFN_WSAASYNCSELECT)(SOCKET s, HWND hWnd, UINT wMsg, LONG lEvent);

/* shutdown's "no more sends" (the system header has it with Winsock 2). */
#ifndef SD_SEND
#define SD_SEND 1
#endif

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

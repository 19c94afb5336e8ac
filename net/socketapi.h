/* socketapi.h - the socket library bound at run time: the process-wide table
 * of its 46 entry points, the start and stop counting, the blocking hook,
 * and one wrapper per entry point (namespace sock), which returns a fixed
 * value when the entry is missing and mirrors the call to its traced twin.
 * Interface:
 *   StartSocketLibrary(wVersion, lpData)  0, or a socket error code.
 *   StopSocketLibrary()                   WSACleanup's result, or -1.
 *   BlockingHook()                        TRUE when it dispatched a message.
 *   sock::<name>(...)                     the wrapped entry point.
 *   sock::inet_addr, sock::inet_ntoa      local parser and formatter. */
#ifndef FV_NET_SOCKETAPI_H
#define FV_NET_SOCKETAPI_H

#include <winsock.h>

/* The entry points, in the order they are resolved. */
struct SOCKETAPI {
    LPFN_ACCEPT accept;
    LPFN_BIND bind;
    LPFN_CLOSESOCKET closesocket;
    LPFN_CONNECT connect;
    LPFN_IOCTLSOCKET ioctlsocket;
    LPFN_GETPEERNAME getpeername;
    LPFN_GETSOCKNAME getsockname;
    LPFN_GETSOCKOPT getsockopt;
    LPFN_HTONL htonl;
    LPFN_HTONS htons;
    LPFN_INET_ADDR inet_addr;
    LPFN_INET_NTOA inet_ntoa;
    LPFN_LISTEN listen;
    LPFN_NTOHL ntohl;
    LPFN_NTOHS ntohs;
    LPFN_RECV recv;
    LPFN_RECVFROM recvfrom;
    LPFN_SELECT select;
    LPFN_SEND send;
    LPFN_SENDTO sendto;
    LPFN_SETSOCKOPT setsockopt;
    LPFN_SHUTDOWN shutdown;
    LPFN_SOCKET socket;
    LPFN_GETHOSTBYADDR gethostbyaddr;
    LPFN_GETHOSTBYNAME gethostbyname;
    LPFN_GETHOSTNAME gethostname;
    LPFN_GETSERVBYPORT getservbyport;
    LPFN_GETSERVBYNAME getservbyname;
    LPFN_GETPROTOBYNUMBER getprotobynumber;
    LPFN_GETPROTOBYNAME getprotobyname;
    LPFN_WSASTARTUP WSAStartup;
    LPFN_WSACLEANUP WSACleanup;
    LPFN_WSASETLASTERROR WSASetLastError;
    LPFN_WSAGETLASTERROR WSAGetLastError;
    LPFN_WSAISBLOCKING WSAIsBlocking;
    LPFN_WSAUNHOOKBLOCKINGHOOK WSAUnhookBlockingHook;
    LPFN_WSASETBLOCKINGHOOK WSASetBlockingHook;
    LPFN_WSACANCELBLOCKINGCALL WSACancelBlockingCall;
    LPFN_WSAASYNCGETSERVBYNAME WSAAsyncGetServByName;
    LPFN_WSAASYNCGETSERVBYPORT WSAAsyncGetServByPort;
    LPFN_WSAASYNCGETPROTOBYNAME WSAAsyncGetProtoByName;
    LPFN_WSAASYNCGETPROTOBYNUMBER WSAAsyncGetProtoByNumber;
    LPFN_WSAASYNCGETHOSTBYNAME WSAAsyncGetHostByName;
    LPFN_WSAASYNCGETHOSTBYADDR WSAAsyncGetHostByAddr;
    LPFN_WSACANCELASYNCREQUEST WSACancelAsyncRequest;
    LPFN_WSAASYNCSELECT WSAAsyncSelect;
};

#define SOCKETAPI_ENTRY_COUNT 46
static_assert(sizeof(SOCKETAPI) == SOCKETAPI_ENTRY_COUNT * sizeof(void *), "one pointer per entry point");

extern HMODULE hSocketModule;
extern SOCKETAPI SocketApi;
extern LONG volatile nSocketStarts;

INT StartSocketLibrary(WORD wVersionRequested, LPWSADATA lpData);
/* Turns the sending of small writes at once (TCP_NODELAY) on or off; the
 * result of the option call. */
INT SetSendAtOnce(SOCKET hSocket, BOOL bAtOnce);
INT StopSocketLibrary(void);
BOOL WINAPI BlockingHook(void);

/* Wrappers of the entry points; the library makes every socket call
 * through these. */
namespace sock {
SOCKET accept(SOCKET s, struct sockaddr *addr, INT *addrlen);
INT bind(SOCKET s, const struct sockaddr *name, INT namelen);
INT closesocket(SOCKET s);
INT connect(SOCKET s, const struct sockaddr *name, INT namelen);
INT ioctlsocket(SOCKET s, LONG cmd, ULONG *argp);
INT getpeername(SOCKET s, struct sockaddr *name, INT *namelen);
INT getsockname(SOCKET s, struct sockaddr *name, INT *namelen);
INT getsockopt(SOCKET s, INT level, INT optname, CHAR *optval, INT *optlen);
ULONG htonl(ULONG hostlong);
USHORT htons(USHORT hostshort);
ULONG inet_addr(const CHAR *cp);
CHAR *inet_ntoa(struct in_addr in);
INT listen(SOCKET s, INT backlog);
ULONG ntohl(ULONG netlong);
USHORT ntohs(USHORT netshort);
INT recv(SOCKET s, CHAR *buf, INT len, INT flags);
INT recvfrom(SOCKET s, CHAR *buf, INT len, INT flags, struct sockaddr *from, INT *fromlen);
INT select(INT nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, const struct timeval *timeout);
INT send(SOCKET s, const CHAR *buf, INT len, INT flags);
INT sendto(SOCKET s, const CHAR *buf, INT len, INT flags, const struct sockaddr *to, INT tolen);
INT setsockopt(SOCKET s, INT level, INT optname, const CHAR *optval, INT optlen);
INT shutdown(SOCKET s, INT how);
SOCKET socket(INT af, INT type, INT protocol);
struct hostent *gethostbyaddr(const CHAR *addr, INT len, INT type);
struct hostent *gethostbyname(const CHAR *name);
INT gethostname(CHAR *name, INT namelen);
struct servent *getservbyport(INT port, const CHAR *proto);
struct servent *getservbyname(const CHAR *name, const CHAR *proto);
struct protoent *getprotobynumber(INT number);
struct protoent *getprotobyname(const CHAR *name);
void WSASetLastError(INT iError);
INT WSAGetLastError(void);
BOOL WSAIsBlocking(void);
INT WSAUnhookBlockingHook(void);
FARPROC WSASetBlockingHook(FARPROC lpBlockFunc);
INT WSACancelBlockingCall(void);
HANDLE WSAAsyncGetServByName(HWND hWnd, UINT wMsg, const CHAR *name, const CHAR *proto, CHAR *buf, INT buflen);
HANDLE WSAAsyncGetServByPort(HWND hWnd, UINT wMsg, INT port, const CHAR *proto, CHAR *buf, INT buflen);
HANDLE WSAAsyncGetProtoByName(HWND hWnd, UINT wMsg, const CHAR *name, CHAR *buf, INT buflen);
HANDLE WSAAsyncGetProtoByNumber(HWND hWnd, UINT wMsg, INT number, CHAR *buf, INT buflen);
HANDLE WSAAsyncGetHostByName(HWND hWnd, UINT wMsg, const CHAR *name, CHAR *buf, INT buflen);
HANDLE WSAAsyncGetHostByAddr(HWND hWnd, UINT wMsg, const CHAR *addr, INT len, INT type, CHAR *buf, INT buflen);
INT WSACancelAsyncRequest(HANDLE hAsyncTaskHandle);
INT WSAAsyncSelect(SOCKET s, HWND hWnd, UINT wMsg, LONG lEvent);
} // namespace sock

#endif /* FV_NET_SOCKETAPI_H */

/* traceapi.h - the trace component's entry points: the traced twin of each
 * wrapped socket call (TX_<name>) and the component's own calls. Every entry
 * is NULL until the trace component is loaded; a wrapper with a NULL twin
 * returns the real call's result. A twin receives the real result first and
 * then the call's own arguments, and returns the value the wrapper returns. */
#ifndef FV_NET_TRACEAPI_H
#define FV_NET_TRACEAPI_H

#include <winsock.h>

extern "C" {
typedef SOCKET(WINAPI *LPFN_TX_ACCEPT)(SOCKET r, SOCKET s, struct sockaddr *addr, INT *addrlen);
typedef INT(WINAPI *LPFN_TX_BIND)(INT r, SOCKET s, const struct sockaddr *name, INT namelen);
typedef INT(WINAPI *LPFN_TX_CLOSESOCKET)(INT r, SOCKET s);
typedef INT(WINAPI *LPFN_TX_CONNECT)(INT r, SOCKET s, const struct sockaddr *name, INT namelen);
typedef INT(WINAPI *LPFN_TX_IOCTLSOCKET)(INT r, SOCKET s, LONG cmd, ULONG *argp);
typedef INT(WINAPI *LPFN_TX_GETPEERNAME)(INT r, SOCKET s, struct sockaddr *name, INT *namelen);
typedef INT(WINAPI *LPFN_TX_GETSOCKNAME)(INT r, SOCKET s, struct sockaddr *name, INT *namelen);
typedef INT(WINAPI *LPFN_TX_GETSOCKOPT)(INT r, SOCKET s, INT level, INT optname, CHAR *optval, INT *optlen);
typedef INT(WINAPI *LPFN_TX_LISTEN)(INT r, SOCKET s, INT backlog);
typedef INT(WINAPI *LPFN_TX_RECV)(INT r, SOCKET s, CHAR *buf, INT len, INT flags);
typedef INT(WINAPI *LPFN_TX_RECVFROM)(INT r, SOCKET s, CHAR *buf, INT len, INT flags, struct sockaddr *from,
                                      INT *fromlen);
typedef INT(WINAPI *LPFN_TX_SELECT)(INT r, INT nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                                    const struct timeval *timeout);
typedef INT(WINAPI *LPFN_TX_SEND)(INT r, SOCKET s, const CHAR *buf, INT len, INT flags);
typedef INT(WINAPI *LPFN_TX_SENDTO)(INT r, SOCKET s, const CHAR *buf, INT len, INT flags, const struct sockaddr *to,
                                    INT tolen);
typedef INT(WINAPI *LPFN_TX_SETSOCKOPT)(INT r, SOCKET s, INT level, INT optname, const CHAR *optval, INT optlen);
typedef INT(WINAPI *LPFN_TX_SHUTDOWN)(INT r, SOCKET s, INT how);
typedef SOCKET(WINAPI *LPFN_TX_SOCKET)(SOCKET r, INT af, INT type, INT protocol);
typedef struct hostent *(WINAPI *LPFN_TX_GETHOSTBYADDR)(struct hostent *r, const CHAR *addr, INT len, INT type);
typedef struct hostent *(WINAPI *LPFN_TX_GETHOSTBYNAME)(struct hostent *r, const CHAR *name);
typedef INT(WINAPI *LPFN_TX_GETHOSTNAME)(INT r, CHAR *name, INT namelen);
typedef struct servent *(WINAPI *LPFN_TX_GETSERVBYPORT)(struct servent *r, INT port, const CHAR *proto);
typedef struct servent *(WINAPI *LPFN_TX_GETSERVBYNAME)(struct servent *r, const CHAR *name, const CHAR *proto);
typedef struct protoent *(WINAPI *LPFN_TX_GETPROTOBYNUMBER)(struct protoent *r, INT number);
typedef struct protoent *(WINAPI *LPFN_TX_GETPROTOBYNAME)(struct protoent *r, const CHAR *name);
typedef BOOL(WINAPI *LPFN_TX_WSAISBLOCKING)(BOOL r);
typedef INT(WINAPI *LPFN_TX_WSAUNHOOKBLOCKINGHOOK)(INT r);
typedef FARPROC(WINAPI *LPFN_TX_WSASETBLOCKINGHOOK)(FARPROC r, FARPROC lpBlockFunc);
typedef INT(WINAPI *LPFN_TX_WSACANCELBLOCKINGCALL)(INT r);
typedef HANDLE(WINAPI *LPFN_TX_WSAASYNCGETSERVBYNAME)(HANDLE r, HWND hWnd, UINT wMsg, const CHAR *name,
                                                      const CHAR *proto, CHAR *buf, INT buflen);
typedef HANDLE(WINAPI *LPFN_TX_WSAASYNCGETSERVBYPORT)(HANDLE r, HWND hWnd, UINT wMsg, INT port, const CHAR *proto,
                                                      CHAR *buf, INT buflen);
typedef HANDLE(WINAPI *LPFN_TX_WSAASYNCGETPROTOBYNAME)(HANDLE r, HWND hWnd, UINT wMsg, const CHAR *name, CHAR *buf,
                                                       INT buflen);
typedef HANDLE(WINAPI *LPFN_TX_WSAASYNCGETPROTOBYNUMBER)(HANDLE r, HWND hWnd, UINT wMsg, INT number, CHAR *buf,
                                                         INT buflen);
typedef HANDLE(WINAPI *LPFN_TX_WSAASYNCGETHOSTBYNAME)(HANDLE r, HWND hWnd, UINT wMsg, const CHAR *name, CHAR *buf,
                                                      INT buflen);
typedef HANDLE(WINAPI *LPFN_TX_WSAASYNCGETHOSTBYADDR)(HANDLE r, HWND hWnd, UINT wMsg, const CHAR *addr, INT len,
                                                      INT type, CHAR *buf, INT buflen);
typedef INT(WINAPI *LPFN_TX_WSACANCELASYNCREQUEST)(INT r, HANDLE hAsyncTaskHandle);
typedef INT(WINAPI *LPFN_TX_WSAASYNCSELECT)(INT r, SOCKET s, HWND hWnd, UINT wMsg, LONG lEvent);
}

/* The twins, bound by name from the trace component when it is loaded. */
struct TRACEAPI {
    LPFN_TX_ACCEPT TX_accept;
    LPFN_TX_BIND TX_bind;
    LPFN_TX_CLOSESOCKET TX_closesocket;
    LPFN_TX_CONNECT TX_connect;
    LPFN_TX_IOCTLSOCKET TX_ioctlsocket;
    LPFN_TX_GETPEERNAME TX_getpeername;
    LPFN_TX_GETSOCKNAME TX_getsockname;
    LPFN_TX_GETSOCKOPT TX_getsockopt;
    LPFN_TX_LISTEN TX_listen;
    LPFN_TX_RECV TX_recv;
    LPFN_TX_RECVFROM TX_recvfrom;
    LPFN_TX_SELECT TX_select;
    LPFN_TX_SEND TX_send;
    LPFN_TX_SENDTO TX_sendto;
    LPFN_TX_SETSOCKOPT TX_setsockopt;
    LPFN_TX_SHUTDOWN TX_shutdown;
    LPFN_TX_SOCKET TX_socket;
    LPFN_TX_GETHOSTBYADDR TX_gethostbyaddr;
    LPFN_TX_GETHOSTBYNAME TX_gethostbyname;
    LPFN_TX_GETHOSTNAME TX_gethostname;
    LPFN_TX_GETSERVBYPORT TX_getservbyport;
    LPFN_TX_GETSERVBYNAME TX_getservbyname;
    LPFN_TX_GETPROTOBYNUMBER TX_getprotobynumber;
    LPFN_TX_GETPROTOBYNAME TX_getprotobyname;
    LPFN_TX_WSAISBLOCKING TX_WSAIsBlocking;
    LPFN_TX_WSAUNHOOKBLOCKINGHOOK TX_WSAUnhookBlockingHook;
    LPFN_TX_WSASETBLOCKINGHOOK TX_WSASetBlockingHook;
    LPFN_TX_WSACANCELBLOCKINGCALL TX_WSACancelBlockingCall;
    LPFN_TX_WSAASYNCGETSERVBYNAME TX_WSAAsyncGetServByName;
    LPFN_TX_WSAASYNCGETSERVBYPORT TX_WSAAsyncGetServByPort;
    LPFN_TX_WSAASYNCGETPROTOBYNAME TX_WSAAsyncGetProtoByName;
    LPFN_TX_WSAASYNCGETPROTOBYNUMBER TX_WSAAsyncGetProtoByNumber;
    LPFN_TX_WSAASYNCGETHOSTBYNAME TX_WSAAsyncGetHostByName;
    LPFN_TX_WSAASYNCGETHOSTBYADDR TX_WSAAsyncGetHostByAddr;
    LPFN_TX_WSACANCELASYNCREQUEST TX_WSACancelAsyncRequest;
    LPFN_TX_WSAASYNCSELECT TX_WSAAsyncSelect;
};

extern TRACEAPI TraceApi;

/* Turns off one trace enable (what SmtpDisableTrace does): 0 and nothing
 * called when no enable is outstanding. */
INT DisableTraceOnce(void);

#endif /* FV_NET_TRACEAPI_H */

/* winsock.h - Windows Sockets 1.1 records, constants and entry-point types,
 * declared for POSIX. The socket module (libwsock32.so) exports its functions
 * only through its export table, reached with GetProcAddress; so this header
 * declares the function *types* (LPFN_...), never functions named connect,
 * send or select, which would collide with the C library's.
 * fd_set, the FD_* macros and struct timeval are the C library's own (the
 * C++ standard headers already bring them in); the module's select takes them. */
#ifndef FV_PLATFORM_WINSOCK_H
#define FV_PLATFORM_WINSOCK_H

#include <sys/select.h>
#include <sys/time.h>

#include "windows.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SOCKET and INVALID_SOCKET are declared by this header or by fvmail32.h,
 * whichever comes first. */
#ifndef FV_SOCKET_DECLARED
#define FV_SOCKET_DECLARED
typedef UINT_PTR SOCKET;
#define INVALID_SOCKET ((SOCKET)(~(SOCKET)0))
#endif
typedef BYTE u_char;
typedef USHORT u_short;
typedef UINT u_int;
/* u_long is deliberately not declared: the C library's is 64-bit. */

#define SOCKET_ERROR (-1)

/* ---- Records (fixed-width fields; sizes checked below) ---- */
struct in_addr {
    union {
        struct {
            BYTE s_b1, s_b2, s_b3, s_b4;
        } S_un_b;
        struct {
            WORD s_w1, s_w2;
        } S_un_w;
        DWORD S_addr;
    } S_un;
};
#define s_addr S_un.S_addr

struct sockaddr {
    USHORT sa_family;
    CHAR sa_data[14];
};

struct sockaddr_in {
    SHORT sin_family;
    USHORT sin_port;
    struct in_addr sin_addr;
    CHAR sin_zero[8];
};

struct hostent {
    CHAR *h_name;
    CHAR **h_aliases;
    SHORT h_addrtype;
    SHORT h_length;
    CHAR **h_addr_list;
};
#define h_addr h_addr_list[0]

struct servent {
    CHAR *s_name;
    CHAR **s_aliases;
    SHORT s_port;
    CHAR *s_proto;
};

struct protoent {
    CHAR *p_name;
    CHAR **p_aliases;
    SHORT p_proto;
};

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    CHAR szDescription[WSADESCRIPTION_LEN + 1];
    CHAR szSystemStatus[WSASYS_STATUS_LEN + 1];
    USHORT iMaxSockets;
    USHORT iMaxUdpDg;
    CHAR *lpVendorInfo;
} WSADATA, *LPWSADATA;

/* IPv6, with Winsock's layout: the 16 address bytes in network order, the
 * flow label and the scope (interface) number. */
struct in6_addr {
    union {
        BYTE Byte[16];
        WORD Word[8];
    } u;
};
#define s6_addr u.Byte

struct sockaddr_in6 {
    SHORT sin6_family;
    USHORT sin6_port;
    DWORD sin6_flowinfo;
    struct in6_addr sin6_addr;
    DWORD sin6_scope_id;
};

/* getaddrinfo's result list, in Winsock's field order (the canonical name
 * comes before the address, unlike the C library's). */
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

typedef struct sockaddr SOCKADDR, *PSOCKADDR, *LPSOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN, *PSOCKADDR_IN, *LPSOCKADDR_IN;
typedef struct sockaddr_in6 SOCKADDR_IN6, *PSOCKADDR_IN6, *LPSOCKADDR_IN6;
typedef struct addrinfo ADDRINFOA, *PADDRINFOA;
typedef struct in_addr IN_ADDR, *PIN_ADDR, *LPIN_ADDR;
typedef struct hostent HOSTENT, *PHOSTENT, *LPHOSTENT;
typedef struct servent SERVENT, *LPSERVENT;
typedef struct protoent PROTOENT, *LPPROTOENT;
typedef struct timeval TIMEVAL, *LPTIMEVAL;

#ifdef __cplusplus
static_assert(sizeof(struct in_addr) == 4, "in_addr is 4 bytes");
static_assert(sizeof(struct sockaddr) == 16, "sockaddr is 16 bytes");
static_assert(sizeof(struct sockaddr_in) == 16, "sockaddr_in is 16 bytes");
static_assert(sizeof(struct in6_addr) == 16, "in6_addr is 16 bytes");
static_assert(sizeof(struct sockaddr_in6) == 28, "sockaddr_in6 is 28 bytes");
static_assert(sizeof(struct addrinfo) == 16 + 4 * sizeof(void *), "addrinfo is four numbers and four words");
#else
_Static_assert(sizeof(struct in_addr) == 4, "in_addr is 4 bytes");
_Static_assert(sizeof(struct sockaddr) == 16, "sockaddr is 16 bytes");
_Static_assert(sizeof(struct sockaddr_in) == 16, "sockaddr_in is 16 bytes");
_Static_assert(sizeof(struct in6_addr) == 16, "in6_addr is 16 bytes");
_Static_assert(sizeof(struct sockaddr_in6) == 28, "sockaddr_in6 is 28 bytes");
#endif

/* ---- Constants (Windows values; the module translates to POSIX) ---- */
#define AF_UNSPEC 0
#define AF_INET 2
#define PF_INET AF_INET
#define AF_INET6 23
#define PF_INET6 AF_INET6
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_IP 0
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

#define IPPORT_SMTP 25

#define INADDR_ANY ((DWORD)0x00000000)
#define INADDR_LOOPBACK ((DWORD)0x7f000001)
#define INADDR_BROADCAST ((DWORD)0xffffffff)
#define INADDR_NONE ((DWORD)0xffffffff)

#define SOL_SOCKET 0xffff
#define SO_DEBUG 0x0001
#define SO_ACCEPTCONN 0x0002
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_DONTROUTE 0x0010
#define SO_BROADCAST 0x0020
#define SO_LINGER 0x0080
#define SO_OOBINLINE 0x0100
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_SNDTIMEO 0x1005
#define SO_RCVTIMEO 0x1006
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define TCP_NODELAY 0x0001

#define IOCPARM_MASK 0x7f
#define IOC_VOID 0x20000000u
#define IOC_OUT 0x40000000u
#define IOC_IN 0x80000000u
#define FIONBIO ((LONG)0x8004667Eu)
#define FIONREAD ((LONG)0x4004667Fu)
#define SIOCATMARK ((LONG)0x40047307u)

#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define MSG_DONTROUTE 0x4

#define MAXGETHOSTSTRUCT 1024

/* getaddrinfo's flags and errors (the errors are Winsock codes). */
#define AI_PASSIVE 0x01
#define AI_CANONNAME 0x02
#define AI_NUMERICHOST 0x04
#define AI_NUMERICSERV 0x08
#define EAI_AGAIN WSATRY_AGAIN
#define EAI_BADFLAGS WSAEINVAL
#define EAI_FAIL WSANO_RECOVERY
#define EAI_FAMILY WSAEAFNOSUPPORT
#define EAI_MEMORY 8 /* WSA_NOT_ENOUGH_MEMORY */
#define EAI_NONAME WSAHOST_NOT_FOUND
#define EAI_NODATA WSANO_DATA
#define EAI_SERVICE WSATYPE_NOT_FOUND
#define EAI_SOCKTYPE WSAESOCKTNOSUPPORT

#define FD_READ 0x01
#define FD_WRITE 0x02
#define FD_OOB 0x04
#define FD_ACCEPT 0x08
#define FD_CONNECT 0x10
#define FD_CLOSE 0x20

#define WSAMAKEASYNCREPLY(buflen, error) ((LONG)MAKELONG(buflen, error))
#define WSAMAKESELECTREPLY(event, error) ((LONG)MAKELONG(event, error))
#define WSAGETASYNCBUFLEN(lParam) LOWORD(lParam)
#define WSAGETASYNCERROR(lParam) HIWORD(lParam)
#define WSAGETSELECTEVENT(lParam) LOWORD(lParam)
#define WSAGETSELECTERROR(lParam) HIWORD(lParam)

/* ---- Error numbers ---- */
#define WSABASEERR 10000
#define WSAEINTR (WSABASEERR + 4)
#define WSAEBADF (WSABASEERR + 9)
#define WSAEACCES (WSABASEERR + 13)
#define WSAEFAULT (WSABASEERR + 14)
#define WSAEINVAL (WSABASEERR + 22)
#define WSAEMFILE (WSABASEERR + 24)
#define WSAEWOULDBLOCK (WSABASEERR + 35)
#define WSAEINPROGRESS (WSABASEERR + 36)
#define WSAEALREADY (WSABASEERR + 37)
#define WSAENOTSOCK (WSABASEERR + 38)
#define WSAEDESTADDRREQ (WSABASEERR + 39)
#define WSAEMSGSIZE (WSABASEERR + 40)
#define WSAEPROTOTYPE (WSABASEERR + 41)
#define WSAENOPROTOOPT (WSABASEERR + 42)
#define WSAEPROTONOSUPPORT (WSABASEERR + 43)
#define WSAESOCKTNOSUPPORT (WSABASEERR + 44)
#define WSAEOPNOTSUPP (WSABASEERR + 45)
#define WSAEPFNOSUPPORT (WSABASEERR + 46)
#define WSAEAFNOSUPPORT (WSABASEERR + 47)
#define WSAEADDRINUSE (WSABASEERR + 48)
#define WSAEADDRNOTAVAIL (WSABASEERR + 49)
#define WSAENETDOWN (WSABASEERR + 50)
#define WSAENETUNREACH (WSABASEERR + 51)
#define WSAENETRESET (WSABASEERR + 52)
#define WSAECONNABORTED (WSABASEERR + 53)
#define WSAECONNRESET (WSABASEERR + 54)
#define WSAENOBUFS (WSABASEERR + 55)
#define WSAEISCONN (WSABASEERR + 56)
#define WSAENOTCONN (WSABASEERR + 57)
#define WSAESHUTDOWN (WSABASEERR + 58)
#define WSAETOOMANYREFS (WSABASEERR + 59)
#define WSAETIMEDOUT (WSABASEERR + 60)
#define WSAECONNREFUSED (WSABASEERR + 61)
#define WSAELOOP (WSABASEERR + 62)
#define WSAENAMETOOLONG (WSABASEERR + 63)
#define WSAEHOSTDOWN (WSABASEERR + 64)
#define WSAEHOSTUNREACH (WSABASEERR + 65)
#define WSAENOTEMPTY (WSABASEERR + 66)
#define WSAEPROCLIM (WSABASEERR + 67)
#define WSAEUSERS (WSABASEERR + 68)
#define WSAEDQUOT (WSABASEERR + 69)
#define WSAESTALE (WSABASEERR + 70)
#define WSAEREMOTE (WSABASEERR + 71)
#define WSASYSNOTREADY (WSABASEERR + 91)
#define WSAVERNOTSUPPORTED (WSABASEERR + 92)
#define WSANOTINITIALISED (WSABASEERR + 93)
#define WSAEDISCON (WSABASEERR + 101)
#define WSATYPE_NOT_FOUND (WSABASEERR + 109)
#define WSAHOST_NOT_FOUND (WSABASEERR + 1001)
#define WSATRY_AGAIN (WSABASEERR + 1002)
#define WSANO_RECOVERY (WSABASEERR + 1003)
#define WSANO_DATA (WSABASEERR + 1004)
#define WSANO_ADDRESS WSANO_DATA

/* ---- Entry-point types: the 48 functions of the socket module ---- */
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
/* ---- and the two of the protocol-independent name service ---- */
typedef INT(WINAPI *LPFN_GETADDRINFO)(const CHAR *node, const CHAR *service, const struct addrinfo *hints,
                                      struct addrinfo **res);
typedef void(WINAPI *LPFN_FREEADDRINFO)(struct addrinfo *ai);

#ifdef __cplusplus
}
#endif

#endif /* FV_PLATFORM_WINSOCK_H */

/* exports.cpp - the socket module's export table: the 46 Winsock names and
 * their functions, the only symbol the module exports. GetProcAddress reads
 * it; the functions themselves are hidden, so that their names never meet
 * the C library's connect, send or select. */
#include <type_traits>

#include "module.h"

/* Each function has exactly the type its caller casts the address to. */
#define FVWS_CHECK(name, type)                                                                                         \
    static_assert(std::is_same_v<decltype(&fvws_##name), type>, #name " has the type " #type);

FVWS_CHECK(accept, LPFN_ACCEPT)
FVWS_CHECK(bind, LPFN_BIND)
FVWS_CHECK(closesocket, LPFN_CLOSESOCKET)
FVWS_CHECK(connect, LPFN_CONNECT)
FVWS_CHECK(ioctlsocket, LPFN_IOCTLSOCKET)
FVWS_CHECK(getpeername, LPFN_GETPEERNAME)
FVWS_CHECK(getsockname, LPFN_GETSOCKNAME)
FVWS_CHECK(getsockopt, LPFN_GETSOCKOPT)
FVWS_CHECK(htonl, LPFN_HTONL)
FVWS_CHECK(htons, LPFN_HTONS)
FVWS_CHECK(inet_addr, LPFN_INET_ADDR)
FVWS_CHECK(inet_ntoa, LPFN_INET_NTOA)
FVWS_CHECK(listen, LPFN_LISTEN)
FVWS_CHECK(ntohl, LPFN_NTOHL)
FVWS_CHECK(ntohs, LPFN_NTOHS)
FVWS_CHECK(recv, LPFN_RECV)
FVWS_CHECK(recvfrom, LPFN_RECVFROM)
FVWS_CHECK(select, LPFN_SELECT)
FVWS_CHECK(send, LPFN_SEND)
FVWS_CHECK(sendto, LPFN_SENDTO)
FVWS_CHECK(setsockopt, LPFN_SETSOCKOPT)
FVWS_CHECK(shutdown, LPFN_SHUTDOWN)
FVWS_CHECK(socket, LPFN_SOCKET)
FVWS_CHECK(gethostbyaddr, LPFN_GETHOSTBYADDR)
FVWS_CHECK(gethostbyname, LPFN_GETHOSTBYNAME)
FVWS_CHECK(gethostname, LPFN_GETHOSTNAME)
FVWS_CHECK(getservbyport, LPFN_GETSERVBYPORT)
FVWS_CHECK(getservbyname, LPFN_GETSERVBYNAME)
FVWS_CHECK(getprotobynumber, LPFN_GETPROTOBYNUMBER)
FVWS_CHECK(getprotobyname, LPFN_GETPROTOBYNAME)
FVWS_CHECK(WSAStartup, LPFN_WSASTARTUP)
FVWS_CHECK(WSACleanup, LPFN_WSACLEANUP)
FVWS_CHECK(WSASetLastError, LPFN_WSASETLASTERROR)
FVWS_CHECK(WSAGetLastError, LPFN_WSAGETLASTERROR)
FVWS_CHECK(WSAIsBlocking, LPFN_WSAISBLOCKING)
FVWS_CHECK(WSAUnhookBlockingHook, LPFN_WSAUNHOOKBLOCKINGHOOK)
FVWS_CHECK(WSASetBlockingHook, LPFN_WSASETBLOCKINGHOOK)
FVWS_CHECK(WSACancelBlockingCall, LPFN_WSACANCELBLOCKINGCALL)
FVWS_CHECK(WSAAsyncGetServByName, LPFN_WSAASYNCGETSERVBYNAME)
FVWS_CHECK(WSAAsyncGetServByPort, LPFN_WSAASYNCGETSERVBYPORT)
FVWS_CHECK(WSAAsyncGetProtoByName, LPFN_WSAASYNCGETPROTOBYNAME)
FVWS_CHECK(WSAAsyncGetProtoByNumber, LPFN_WSAASYNCGETPROTOBYNUMBER)
FVWS_CHECK(WSAAsyncGetHostByName, LPFN_WSAASYNCGETHOSTBYNAME)
FVWS_CHECK(WSAAsyncGetHostByAddr, LPFN_WSAASYNCGETHOSTBYADDR)
FVWS_CHECK(WSACancelAsyncRequest, LPFN_WSACANCELASYNCREQUEST)
FVWS_CHECK(WSAAsyncSelect, LPFN_WSAASYNCSELECT)
#undef FVWS_CHECK

#define FVWS_EXPORT(name)                                                                                              \
    {                                                                                                                  \
#name, reinterpret_cast < void *>(&fvws_##name)                                                                \
    }

extern "C" __attribute__((visibility("default"))) const FV_EXPORT FvExportTable[] = {
    FVWS_EXPORT(accept),
    FVWS_EXPORT(bind),
    FVWS_EXPORT(closesocket),
    FVWS_EXPORT(connect),
    FVWS_EXPORT(ioctlsocket),
    FVWS_EXPORT(getpeername),
    FVWS_EXPORT(getsockname),
    FVWS_EXPORT(getsockopt),
    FVWS_EXPORT(htonl),
    FVWS_EXPORT(htons),
    FVWS_EXPORT(inet_addr),
    FVWS_EXPORT(inet_ntoa),
    FVWS_EXPORT(listen),
    FVWS_EXPORT(ntohl),
    FVWS_EXPORT(ntohs),
    FVWS_EXPORT(recv),
    FVWS_EXPORT(recvfrom),
    FVWS_EXPORT(select),
    FVWS_EXPORT(send),
    FVWS_EXPORT(sendto),
    FVWS_EXPORT(setsockopt),
    FVWS_EXPORT(shutdown),
    FVWS_EXPORT(socket),
    FVWS_EXPORT(gethostbyaddr),
    FVWS_EXPORT(gethostbyname),
    FVWS_EXPORT(gethostname),
    FVWS_EXPORT(getservbyport),
    FVWS_EXPORT(getservbyname),
    FVWS_EXPORT(getprotobynumber),
    FVWS_EXPORT(getprotobyname),
    FVWS_EXPORT(WSAStartup),
    FVWS_EXPORT(WSACleanup),
    FVWS_EXPORT(WSASetLastError),
    FVWS_EXPORT(WSAGetLastError),
    FVWS_EXPORT(WSAIsBlocking),
    FVWS_EXPORT(WSAUnhookBlockingHook),
    FVWS_EXPORT(WSASetBlockingHook),
    FVWS_EXPORT(WSACancelBlockingCall),
    FVWS_EXPORT(WSAAsyncGetServByName),
    FVWS_EXPORT(WSAAsyncGetServByPort),
    FVWS_EXPORT(WSAAsyncGetProtoByName),
    FVWS_EXPORT(WSAAsyncGetProtoByNumber),
    FVWS_EXPORT(WSAAsyncGetHostByName),
    FVWS_EXPORT(WSAAsyncGetHostByAddr),
    FVWS_EXPORT(WSACancelAsyncRequest),
    FVWS_EXPORT(WSAAsyncSelect),
    {nullptr, nullptr},
};

#undef FVWS_EXPORT

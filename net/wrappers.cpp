/* wrappers.cpp - one wrapper per socket entry point: a missing entry gives
 * its fixed value and calls nothing; otherwise the real call is made and,
 * when the trace component has bound its twin, the twin gets the result and
 * the same arguments and decides what is returned. The close sequence
 * shuts down the sending direction of a connected socket first. */
#include "net/socketapi.h"
#include "net/traceapi.h"

namespace {

template <typename Entry, typename Twin, typename Result, typename... Args>
inline Result Traced(Entry lpfnEntry, Twin lpfnTwin, Result missing, Args... args)
{
    if (lpfnEntry == nullptr)
        return missing;
    Result result = lpfnEntry(args...);
    if (lpfnTwin != nullptr)
        return lpfnTwin(result, args...);
    return result;
}

} // namespace

namespace sock {

SOCKET accept(SOCKET s, struct sockaddr *addr, INT *addrlen)
{
    return Traced(SocketApi.accept, TraceApi.TX_accept, INVALID_SOCKET, s, addr, addrlen);
}

INT bind(SOCKET s, const struct sockaddr *name, INT namelen)
{
    return Traced(SocketApi.bind, TraceApi.TX_bind, SOCKET_ERROR, s, name, namelen);
}

INT closesocket(SOCKET s)
{
    if (SocketApi.closesocket == nullptr)
        return SOCKET_ERROR;
    /* A connected (not listening) socket is shut down for sending first, so
     * the server learns that no more data follows. Direct calls: these two
     * are part of the close, not traffic of their own. */
    if (SocketApi.getsockopt != nullptr) {
        INT nListening = 0;
        INT cbValue = sizeof(nListening);
        if (SocketApi.getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<CHAR *>(&nListening), &cbValue) == 0 &&
            nListening == 0 && SocketApi.shutdown != nullptr)
            SocketApi.shutdown(s, SD_SEND);
    }
    return Traced(SocketApi.closesocket, TraceApi.TX_closesocket, SOCKET_ERROR, s);
}

INT connect(SOCKET s, const struct sockaddr *name, INT namelen)
{
    return Traced(SocketApi.connect, TraceApi.TX_connect, SOCKET_ERROR, s, name, namelen);
}

INT ioctlsocket(SOCKET s, LONG cmd, ULONG *argp)
{
    return Traced(SocketApi.ioctlsocket, TraceApi.TX_ioctlsocket, SOCKET_ERROR, s, cmd, argp);
}

INT getpeername(SOCKET s, struct sockaddr *name, INT *namelen)
{
    return Traced(SocketApi.getpeername, TraceApi.TX_getpeername, SOCKET_ERROR, s, name, namelen);
}

INT getsockname(SOCKET s, struct sockaddr *name, INT *namelen)
{
    return Traced(SocketApi.getsockname, TraceApi.TX_getsockname, SOCKET_ERROR, s, name, namelen);
}

INT getsockopt(SOCKET s, INT level, INT optname, CHAR *optval, INT *optlen)
{
    return Traced(SocketApi.getsockopt, TraceApi.TX_getsockopt, SOCKET_ERROR, s, level, optname, optval, optlen);
}

INT listen(SOCKET s, INT backlog)
{
    return Traced(SocketApi.listen, TraceApi.TX_listen, SOCKET_ERROR, s, backlog);
}

INT recv(SOCKET s, CHAR *buf, INT len, INT flags)
{
    return Traced(SocketApi.recv, TraceApi.TX_recv, SOCKET_ERROR, s, buf, len, flags);
}

INT recvfrom(SOCKET s, CHAR *buf, INT len, INT flags, struct sockaddr *from, INT *fromlen)
{
    return Traced(SocketApi.recvfrom, TraceApi.TX_recvfrom, SOCKET_ERROR, s, buf, len, flags, from, fromlen);
}

INT select(INT nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, const struct timeval *timeout)
{
    return Traced(SocketApi.select, TraceApi.TX_select, SOCKET_ERROR, nfds, readfds, writefds, exceptfds, timeout);
}

INT send(SOCKET s, const CHAR *buf, INT len, INT flags)
{
    return Traced(SocketApi.send, TraceApi.TX_send, SOCKET_ERROR, s, buf, len, flags);
}

INT sendto(SOCKET s, const CHAR *buf, INT len, INT flags, const struct sockaddr *to, INT tolen)
{
    return Traced(SocketApi.sendto, TraceApi.TX_sendto, SOCKET_ERROR, s, buf, len, flags, to, tolen);
}

INT setsockopt(SOCKET s, INT level, INT optname, const CHAR *optval, INT optlen)
{
    return Traced(SocketApi.setsockopt, TraceApi.TX_setsockopt, SOCKET_ERROR, s, level, optname, optval, optlen);
}

INT shutdown(SOCKET s, INT how)
{
    return Traced(SocketApi.shutdown, TraceApi.TX_shutdown, SOCKET_ERROR, s, how);
}

SOCKET socket(INT af, INT type, INT protocol)
{
    return Traced(SocketApi.socket, TraceApi.TX_socket, INVALID_SOCKET, af, type, protocol);
}

struct hostent *gethostbyaddr(const CHAR *addr, INT len, INT type)
{
    return Traced(SocketApi.gethostbyaddr, TraceApi.TX_gethostbyaddr, static_cast<struct hostent *>(nullptr), addr, len,
                  type);
}

struct hostent *gethostbyname(const CHAR *name)
{
    return Traced(SocketApi.gethostbyname, TraceApi.TX_gethostbyname, static_cast<struct hostent *>(nullptr), name);
}

INT gethostname(CHAR *name, INT namelen)
{
    return Traced(SocketApi.gethostname, TraceApi.TX_gethostname, SOCKET_ERROR, name, namelen);
}

struct servent *getservbyport(INT port, const CHAR *proto)
{
    return Traced(SocketApi.getservbyport, TraceApi.TX_getservbyport, static_cast<struct servent *>(nullptr), port,
                  proto);
}

struct servent *getservbyname(const CHAR *name, const CHAR *proto)
{
    return Traced(SocketApi.getservbyname, TraceApi.TX_getservbyname, static_cast<struct servent *>(nullptr), name,
                  proto);
}

struct protoent *getprotobynumber(INT number)
{
    return Traced(SocketApi.getprotobynumber, TraceApi.TX_getprotobynumber, static_cast<struct protoent *>(nullptr),
                  number);
}

struct protoent *getprotobyname(const CHAR *name)
{
    return Traced(SocketApi.getprotobyname, TraceApi.TX_getprotobyname, static_cast<struct protoent *>(nullptr), name);
}

void WSASetLastError(INT iError)
{
    if (SocketApi.WSASetLastError != nullptr)
        SocketApi.WSASetLastError(iError);
}

INT WSAGetLastError(void)
{
    if (SocketApi.WSAGetLastError == nullptr)
        return WSANOTINITIALISED;
    return SocketApi.WSAGetLastError();
}

BOOL WSAIsBlocking(void)
{
    return Traced(SocketApi.WSAIsBlocking, TraceApi.TX_WSAIsBlocking, FALSE);
}

INT WSAUnhookBlockingHook(void)
{
    return Traced(SocketApi.WSAUnhookBlockingHook, TraceApi.TX_WSAUnhookBlockingHook, SOCKET_ERROR);
}

FARPROC WSASetBlockingHook(FARPROC lpBlockFunc)
{
    return Traced(SocketApi.WSASetBlockingHook, TraceApi.TX_WSASetBlockingHook, static_cast<FARPROC>(nullptr),
                  lpBlockFunc);
}

INT WSACancelBlockingCall(void)
{
    return Traced(SocketApi.WSACancelBlockingCall, TraceApi.TX_WSACancelBlockingCall, SOCKET_ERROR);
}

HANDLE WSAAsyncGetServByName(HWND hWnd, UINT wMsg, const CHAR *name, const CHAR *proto, CHAR *buf, INT buflen)
{
    return Traced(SocketApi.WSAAsyncGetServByName, TraceApi.TX_WSAAsyncGetServByName, static_cast<HANDLE>(nullptr),
                  hWnd, wMsg, name, proto, buf, buflen);
}

HANDLE WSAAsyncGetServByPort(HWND hWnd, UINT wMsg, INT port, const CHAR *proto, CHAR *buf, INT buflen)
{
    return Traced(SocketApi.WSAAsyncGetServByPort, TraceApi.TX_WSAAsyncGetServByPort, static_cast<HANDLE>(nullptr),
                  hWnd, wMsg, port, proto, buf, buflen);
}

HANDLE WSAAsyncGetProtoByName(HWND hWnd, UINT wMsg, const CHAR *name, CHAR *buf, INT buflen)
{
    return Traced(SocketApi.WSAAsyncGetProtoByName, TraceApi.TX_WSAAsyncGetProtoByName, static_cast<HANDLE>(nullptr),
                  hWnd, wMsg, name, buf, buflen);
}

HANDLE WSAAsyncGetProtoByNumber(HWND hWnd, UINT wMsg, INT number, CHAR *buf, INT buflen)
{
    return Traced(SocketApi.WSAAsyncGetProtoByNumber, TraceApi.TX_WSAAsyncGetProtoByNumber,
                  static_cast<HANDLE>(nullptr), hWnd, wMsg, number, buf, buflen);
}

HANDLE WSAAsyncGetHostByName(HWND hWnd, UINT wMsg, const CHAR *name, CHAR *buf, INT buflen)
{
    return Traced(SocketApi.WSAAsyncGetHostByName, TraceApi.TX_WSAAsyncGetHostByName, static_cast<HANDLE>(nullptr),
                  hWnd, wMsg, name, buf, buflen);
}

HANDLE WSAAsyncGetHostByAddr(HWND hWnd, UINT wMsg, const CHAR *addr, INT len, INT type, CHAR *buf, INT buflen)
{
    return Traced(SocketApi.WSAAsyncGetHostByAddr, TraceApi.TX_WSAAsyncGetHostByAddr, static_cast<HANDLE>(nullptr),
                  hWnd, wMsg, addr, len, type, buf, buflen);
}

INT WSACancelAsyncRequest(HANDLE hAsyncTaskHandle)
{
    return Traced(SocketApi.WSACancelAsyncRequest, TraceApi.TX_WSACancelAsyncRequest, SOCKET_ERROR, hAsyncTaskHandle);
}

INT WSAAsyncSelect(SOCKET s, HWND hWnd, UINT wMsg, LONG lEvent)
{
    return Traced(SocketApi.WSAAsyncSelect, TraceApi.TX_WSAAsyncSelect, SOCKET_ERROR, s, hWnd, wMsg, lEvent);
}

} // namespace sock

INT SetSendAtOnce(SOCKET hSocket, BOOL bAtOnce)
{
    INT nValue = bAtOnce ? 1 : 0;
    return sock::setsockopt(hSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const CHAR *>(&nValue), sizeof(nValue));
}

/* async.cpp - the message-driven calls: WSAAsyncSelect, the WSAAsyncGet...
 * database requests and WSACancelAsyncRequest. Asynchronous notification
 * is not built yet: every request is refused with a Winsock error, so that
 * a caller falls back or reports it rather than waiting for a message that
 * never comes. */
#include "module.h"

using namespace fvws;

namespace {

/* A database request that cannot be scheduled: Winsock's answer is a NULL
 * handle with WSAEWOULDBLOCK. */
HANDLE RefuseRequest()
{
    if (!CheckStarted())
        return nullptr;
    SetError(WSAEWOULDBLOCK);
    return nullptr;
}

} // namespace

INT WINAPI fvws_WSAAsyncSelect(SOCKET s, HWND hWnd, UINT wMsg, LONG lEvent)
{
    if (!CheckStarted())
        return SOCKET_ERROR;
    SocketRef socket(s);
    if (!socket.Valid())
        return Fail(WSAENOTSOCK);
    /* Notifications are not produced yet. When they are, this registers
     * (hWnd, wMsg, lEvent) with the socket, makes it non-blocking, and has
     * the window's thread watch it from inside its message wait. */
    (void)hWnd;
    (void)wMsg;
    (void)lEvent;
    return Fail(WSAEINVAL);
}

HANDLE WINAPI fvws_WSAAsyncGetServByName(HWND hWnd, UINT wMsg, const CHAR *name, const CHAR *proto, CHAR *buf,
                                         INT buflen)
{
    (void)hWnd, (void)wMsg, (void)name, (void)proto, (void)buf, (void)buflen;
    return RefuseRequest();
}

HANDLE WINAPI fvws_WSAAsyncGetServByPort(HWND hWnd, UINT wMsg, INT port, const CHAR *proto, CHAR *buf, INT buflen)
{
    (void)hWnd, (void)wMsg, (void)port, (void)proto, (void)buf, (void)buflen;
    return RefuseRequest();
}

HANDLE WINAPI fvws_WSAAsyncGetProtoByName(HWND hWnd, UINT wMsg, const CHAR *name, CHAR *buf, INT buflen)
{
    (void)hWnd, (void)wMsg, (void)name, (void)buf, (void)buflen;
    return RefuseRequest();
}

HANDLE WINAPI fvws_WSAAsyncGetProtoByNumber(HWND hWnd, UINT wMsg, INT number, CHAR *buf, INT buflen)
{
    (void)hWnd, (void)wMsg, (void)number, (void)buf, (void)buflen;
    return RefuseRequest();
}

HANDLE WINAPI fvws_WSAAsyncGetHostByName(HWND hWnd, UINT wMsg, const CHAR *name, CHAR *buf, INT buflen)
{
    (void)hWnd, (void)wMsg, (void)name, (void)buf, (void)buflen;
    return RefuseRequest();
}

HANDLE WINAPI fvws_WSAAsyncGetHostByAddr(HWND hWnd, UINT wMsg, const CHAR *addr, INT len, INT type, CHAR *buf,
                                         INT buflen)
{
    (void)hWnd, (void)wMsg, (void)addr, (void)len, (void)type, (void)buf, (void)buflen;
    return RefuseRequest();
}

INT WINAPI fvws_WSACancelAsyncRequest(HANDLE hAsyncTaskHandle)
{
    if (!CheckStarted())
        return SOCKET_ERROR;
    /* No request is ever outstanding, so no handle names one. */
    (void)hAsyncTaskHandle;
    return Fail(WSAEINVAL);
}

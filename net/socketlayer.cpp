/* socketlayer.cpp - the socket layer at the bottom of every chain: single
 * sends and receives on the client's socket, the one wait of the library,
 * the socket's options and its close (see socketlayer.h and chain.h). */
#include "net/socketlayer.h"

#include "net/chain.h"
#include "net/socketapi.h"
#include "net/threadwait.h"
#include "net/trace.h"

#include <climits>

namespace {

/* The most one wait of the site may last: the client's time-out (where 0
 * means 60 s, or no limit with WAIT_ZERO_NO_LIMIT), at most dwMaxWait. */
const struct timeval *SiteTimeout(LPSMTPCLIENT lpClient, const WAITSITE &site, struct timeval *lpTimeout)
{
    if (lpClient->nTimeout <= 0 && (site.fFlags & WAIT_ZERO_NO_LIMIT)) {
        if (site.dwMaxWait == INFINITE)
            return nullptr;
        lpTimeout->tv_sec = static_cast<decltype(lpTimeout->tv_sec)>(site.dwMaxWait / 1000);
        lpTimeout->tv_usec = static_cast<decltype(lpTimeout->tv_usec)>(site.dwMaxWait % 1000 * 1000);
        return lpTimeout;
    }
    DWORD dwWait = static_cast<DWORD>(EffectiveTimeout(lpClient->nTimeout)) * 1000;
    if (site.dwMaxWait < dwWait)
        dwWait = site.dwMaxWait;
    lpTimeout->tv_sec = static_cast<decltype(lpTimeout->tv_sec)>(dwWait / 1000);
    lpTimeout->tv_usec = static_cast<decltype(lpTimeout->tv_usec)>(dwWait % 1000 * 1000);
    return lpTimeout;
}

/* Why a select that did not find the pending connect made failed: the
 * socket's own error where it has one. */
INT ConnectError(SOCKET hSocket, INT nReady)
{
    INT nSocketError = nReady == 0 ? WSAETIMEDOUT : sock::WSAGetLastError();
    INT nError = 0;
    INT cbError = sizeof(nError);
    if (nReady > 0 && SocketApi.getsockopt != nullptr &&
        SocketApi.getsockopt(hSocket, SOL_SOCKET, SO_ERROR, reinterpret_cast<CHAR *>(&nError), &cbError) == 0 &&
        nError != 0)
        nSocketError = nError;
    return nSocketError;
}

TRANSFER SocketSend(LAYER *lpLayer, const CHAR *lpData, INT cbData, UINT fSend)
{
    SOCKET hSocket = lpLayer->lpClient->hSocket;
    INT nSent = (fSend & SEND_CREDENTIALS) ? SendCredentials(hSocket, lpData, cbData, 0)
                                           : sock::send(hSocket, lpData, cbData, 0);
    if (nSent > 0 || (nSent == 0 && cbData == 0))
        return Moved(nSent);
    INT nSocketError = nSent == SOCKET_ERROR ? sock::WSAGetLastError() : 0;
    if (nSocketError == WSAEWOULDBLOCK)
        return Moved(0);
    return Ended(XFER::Failed, ERROR_SMTP_WRITE, nSocketError);
}

TRANSFER ReceiveNow(SOCKET hSocket, CHAR *lpBuffer, INT cbBuffer)
{
    INT nReceived = sock::recv(hSocket, lpBuffer, cbBuffer, 0);
    if (nReceived > 0)
        return Moved(nReceived);
    if (nReceived == 0)
        return Ended(XFER::Closed);
    return Ended(XFER::Failed, ERROR_SMTP_READ, sock::WSAGetLastError());
}

/* In the clear, a wait that ran out is a time-out and any other failed
 * wait a failed read. With bTryFirst the receive is tried before any wait,
 * and the wait is made only when nothing has arrived yet: a wait that
 * finds data ready returns at once without running the blocking hook, so
 * this differs from waiting first only by the system calls it saves. */
TRANSFER SocketReceive(LAYER *lpLayer, CHAR *lpBuffer, INT cbBuffer, const RECEIVEMODE &mode)
{
    LPSMTPCLIENT lpClient = lpLayer->lpClient;
    if (!mode.bWait)
        return ReceiveNow(lpClient->hSocket, lpBuffer, cbBuffer);
    if (mode.bTryFirst) {
        INT nReceived = sock::recv(lpClient->hSocket, lpBuffer, cbBuffer, 0);
        if (nReceived > 0)
            return Moved(nReceived);
        if (nReceived == 0)
            return Ended(XFER::Closed);
        INT nSocketError = sock::WSAGetLastError();
        if (nSocketError != WSAEWOULDBLOCK)
            return Ended(XFER::Failed, ERROR_SMTP_READ, nSocketError);
    }
    if (mode.site.dwMaxWait == 0)
        return Ended(XFER::TimedOut, ERROR_SMTP_TIMEOUT);
    TRANSFER ready = WaitOnSocket(lpClient, mode.site);
    switch (ready.status) {
    case XFER::Bytes:
        return ReceiveNow(lpClient->hSocket, lpBuffer, cbBuffer);
    case XFER::TimedOut:
        return Ended(XFER::TimedOut, ERROR_SMTP_TIMEOUT);
    case XFER::Released:
        return ready;
    default:
        return Ended(XFER::Failed, ERROR_SMTP_READ, ready.nSocketError);
    }
}

TRANSFER SocketWait(LAYER *lpLayer, const WAITSITE &site)
{
    return WaitOnSocket(lpLayer->lpClient, site);
}

size_t SocketPieceSize(LAYER *)
{
    return static_cast<size_t>(INT_MAX);
}

} // namespace

const LAYEROPS SocketLayerOps = {SocketSend,      SocketReceive, SocketWait, nullptr, nullptr,
                                 SocketPieceSize, nullptr,       FALSE,      FALSE};

TRANSFER WaitOnSocket(LPSMTPCLIENT lpClient, const WAITSITE &site)
{
    FV_ASSERT_OWNER(lpClient);
    const SOCKET hSocket = lpClient->hSocket;
    /* A connection given up meanwhile has no socket to wait for. */
    if (hSocket == INVALID_SOCKET)
        return Ended(XFER::Failed, 0, WSAENOTSOCK);
    if (site.fFlags & WAIT_SETS_BLOCKING)
        lpClient->bBlocking = TRUE;
    if (site.fFlags & WAIT_CLEARS_CANCEL)
        lpClient->bCanceled = FALSE;

    fd_set set, exceptSet;
    FD_ZERO(&set);
    FD_ZERO(&exceptSet);
    FD_SET(hSocket, &set);
    const bool bConnect = (site.fFlags & WAIT_CONNECT) != 0;
    const bool bWrite = bConnect || (site.fFlags & WAIT_WRITE);
    if (bConnect)
        FD_SET(hSocket, &exceptSet); /* a refused connection shows here */
    struct timeval timeout;
    const struct timeval *lpTimeout = SiteTimeout(lpClient, site, &timeout);
    INT nReady;
    INT nSocketError = 0;
    {
        LibraryWaitScope scope;
        nReady = sock::select(64, bWrite ? nullptr : &set, bWrite ? &set : nullptr, bConnect ? &exceptSet : nullptr,
                              lpTimeout);
    }
    if (nReady == SOCKET_ERROR)
        nSocketError = sock::WSAGetLastError();
    /* The blocking hook may have run application code that released the
     * client; its record is still held, but nothing more is done for it. */
    if (IsReleased(lpClient))
        return Ended(XFER::Released);
    if (site.fFlags & WAIT_SETS_BLOCKING)
        lpClient->bBlocking = FALSE;
    /* A request that ends the wait is used up by it. */
    if ((site.fFlags & WAIT_TESTS_CANCEL) && lpClient->bCanceled) {
        lpClient->bCanceled = FALSE;
        return Ended(XFER::Canceled, ERROR_SMTP_CANCELED);
    }
    if (bConnect) {
        if (nReady == 1 && FD_ISSET(hSocket, &set) && !FD_ISSET(hSocket, &exceptSet))
            return Moved(0);
        return Ended(nReady == 0 ? XFER::TimedOut : XFER::Failed, ERROR_SMTP_CONNECT, ConnectError(hSocket, nReady));
    }
    if (nReady == 0)
        return Ended(XFER::TimedOut, ERROR_SMTP_TIMEOUT);
    if (nReady != 1)
        return Ended(XFER::Failed, 0, nSocketError);
    return Moved(0);
}

bool TakeCancelRequest(LPSMTPCLIENT lpClient)
{
    if (!lpClient->bCanceled)
        return false;
    lpClient->bCanceled = FALSE;
    return true;
}

void CloseClientSocket(LPSMTPCLIENT lpClient, bool bShutdown)
{
    if (lpClient->hSocket == INVALID_SOCKET)
        return;
    if (bShutdown)
        sock::shutdown(lpClient->hSocket, SD_SEND);
    sock::closesocket(lpClient->hSocket);
    lpClient->hSocket = INVALID_SOCKET;
}

void MakeSocketNonBlocking(SOCKET hSocket)
{
    ULONG nNonBlocking = 1;
    sock::ioctlsocket(hSocket, FIONBIO, &nNonBlocking);
}

void SocketLayerNonBlocking(LPSMTPCLIENT lpClient)
{
    MakeSocketNonBlocking(lpClient->hSocket);
}

INT WaitOnConnectAttempts(fd_set *lpWriteSet, fd_set *lpExceptSet, const struct timeval *lpTimeout)
{
    LibraryWaitScope scope;
    return sock::select(64, nullptr, lpWriteSet, lpExceptSet, lpTimeout);
}

void CloseAttemptSocket(SOCKET hSocket)
{
    sock::closesocket(hSocket);
}

BOOL SocketLayerWaitConnected(LPSMTPCLIENT lpClient, INT *lpnSocketError)
{
    TRANSFER ready = WaitOnSocket(lpClient, {WAIT_CONNECT, INFINITE});
    *lpnSocketError = ready.nSocketError;
    return Succeeded(ready);
}

void ChainSendAtOnce(LPSMTPCLIENT lpClient, BOOL bAtOnce)
{
    if (lpClient->hSocket != INVALID_SOCKET)
        SetSendAtOnce(lpClient->hSocket, bAtOnce);
}

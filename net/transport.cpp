/* transport.cpp - the one transport of a client: plain socket calls, or the
 * secure channel's record I/O once the connection is encrypted, and the one
 * wait before a transfer. */
#include "net/transport.h"

#include "core/lasterror.h"
#include "net/race.h"
#include "net/socks5.h"
#include "net/socketapi.h"
#include "net/threadwait.h"
#include "net/trace.h"

#include <climits>

namespace {

const SECURELAYER *lpSecureLayer = nullptr;

bool UsesSecureLayer(LPSMTPCLIENT lpClient)
{
    return lpClient->bSecure && lpSecureLayer != nullptr;
}

} // namespace

bool RegisterSecureLayer(const SECURELAYER *lpLayer)
{
    lpSecureLayer = lpLayer;
    return true;
}

INT TransportWait(LPSMTPCLIENT lpClient, BOOL bWrite, BOOL bNoLimitForZero, DWORD dwMaxWait)
{
    FV_ASSERT_OWNER(lpClient);
    /* A connection given up meanwhile has no socket to wait for. */
    if (lpClient->hSocket == INVALID_SOCKET) {
        sock::WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    lpClient->bBlocking = TRUE;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(lpClient->hSocket, &set);

    struct timeval timeout;
    const struct timeval *lpTimeout = &timeout;
    if (lpClient->nTimeout <= 0 && bNoLimitForZero) {
        lpTimeout = nullptr;
    } else {
        DWORD dwWait = static_cast<DWORD>(EffectiveTimeout(lpClient->nTimeout)) * 1000;
        if (dwMaxWait < dwWait)
            dwWait = dwMaxWait;
        timeout.tv_sec = static_cast<decltype(timeout.tv_sec)>(dwWait / 1000);
        timeout.tv_usec = static_cast<decltype(timeout.tv_usec)>(dwWait % 1000 * 1000);
    }
    INT nResult = WaitSelect(64, bWrite ? nullptr : &set, bWrite ? &set : nullptr, nullptr, lpTimeout);
    lpClient->bBlocking = FALSE;
    return nResult;
}

INT TransportReceive(LPSMTPCLIENT lpClient, CHAR *lpBuffer, INT cbBuffer, bool bTryFirst, DWORD dwMaxWait,
                     bool *lpbTimedOut)
{
    *lpbTimedOut = false;
    if (UsesSecureLayer(lpClient)) {
        /* The record layer waits in both modes, like the plain reads. Its
         * failure is a failed read for the reply reader (its own time-out
         * and cancel events are raised), except a time-out of a wait that a
         * limit of the reply shortened (dwMaxWait), which stays a time-out. */
        INT nReceived = lpSecureLayer->lpfnRecv(lpClient, lpBuffer, cbBuffer, dwMaxWait);
        if (IsReleased(lpClient))
            return -1;
        *lpbTimedOut = nReceived < 0 && SmtpGetLastError() == ERROR_SMTP_TIMEOUT;
        if (nReceived < 0 && !(dwMaxWait != INFINITE && *lpbTimedOut))
            SmtpSetLastError(ERROR_SMTP_READ);
        return nReceived;
    }
    /* With bTryFirst the receive is tried before any wait, and the wait is
     * made only when nothing has arrived yet: a wait that finds data ready
     * returns at once without running the blocking hook, so this differs
     * from waiting first only by the system calls it saves. */
    if (bTryFirst) {
        INT nReceived = sock::recv(lpClient->hSocket, lpBuffer, cbBuffer, 0);
        if (nReceived >= 0)
            return nReceived;
        if (sock::WSAGetLastError() != WSAEWOULDBLOCK) {
            SmtpSetLastError(ERROR_SMTP_READ);
            return -1;
        }
    }
    if (dwMaxWait == 0) {
        *lpbTimedOut = true;
        SmtpSetLastError(ERROR_SMTP_TIMEOUT);
        return -1;
    }
    INT nReady = TransportWait(lpClient, FALSE, FALSE, dwMaxWait);
    if (IsReleased(lpClient))
        return -1;
    if (nReady == 0) {
        *lpbTimedOut = true;
        SmtpSetLastError(ERROR_SMTP_TIMEOUT);
        return -1;
    }
    if (nReady != 1) {
        SmtpSetLastError(ERROR_SMTP_READ);
        return -1;
    }
    INT nReceived = sock::recv(lpClient->hSocket, lpBuffer, cbBuffer, 0);
    if (nReceived < 0)
        SmtpSetLastError(ERROR_SMTP_READ);
    return nReceived;
}

BOOL TransportSendLine(LPSMTPCLIENT lpClient, const CHAR *lpLine, INT cbLine)
{
    if (UsesSecureLayer(lpClient))
        return lpSecureLayer->lpfnSend(lpClient, lpLine, cbLine) != SMTP_ERROR && !IsReleased(lpClient);
    /* A line that carries the user's credentials reaches the trace by its
     * length only. */
    INT nSent = lpClient->bCredentialData ? SendCredentials(lpClient->hSocket, lpLine, cbLine, 0)
                                          : sock::send(lpClient->hSocket, lpLine, cbLine, 0);
    if (nSent != cbLine) {
        SmtpSetLastError(ERROR_SMTP_WRITE);
        return FALSE;
    }
    return TRUE;
}

INT TransportSendSome(LPSMTPCLIENT lpClient, const CHAR *lpData, INT cbData, INT *lpnSocketError)
{
    *lpnSocketError = 0;
    if (UsesSecureLayer(lpClient))
        return lpSecureLayer->lpfnSend(lpClient, lpData, cbData);
    INT nResult = sock::send(lpClient->hSocket, lpData, cbData, 0);
    if (nResult == SOCKET_ERROR)
        *lpnSocketError = sock::WSAGetLastError();
    return nResult;
}

size_t TransportPieceSize(LPSMTPCLIENT lpClient)
{
    if (UsesSecureLayer(lpClient))
        return lpSecureLayer->lpfnPieceSize(lpClient);
    return static_cast<size_t>(INT_MAX);
}

CHAR *TransportStagingArea(LPSMTPCLIENT lpClient, size_t *lpcbArea)
{
    if (UsesSecureLayer(lpClient) && lpSecureLayer->lpfnStagingArea != nullptr) {
        CHAR *lpArea = lpSecureLayer->lpfnStagingArea(lpClient, lpcbArea);
        if (lpArea != nullptr)
            return lpArea;
    }
    *lpcbArea = SMTP_BUFFER_SIZE;
    return lpClient->szBuffer;
}

void TransportSendAtOnce(LPSMTPCLIENT lpClient, BOOL bAtOnce)
{
    if (lpClient->hSocket != INVALID_SOCKET)
        SetSendAtOnce(lpClient->hSocket, bAtOnce);
}

void TransportAbandon(LPSMTPCLIENT lpClient)
{
    lpClient->bDataMode = FALSE;
    if (lpClient->hSocket != INVALID_SOCKET) {
        sock::shutdown(lpClient->hSocket, SD_SEND);
        sock::closesocket(lpClient->hSocket);
        lpClient->hSocket = INVALID_SOCKET;
    }
}

void TransportShutdown(LPSMTPCLIENT lpClient)
{
    if (UsesSecureLayer(lpClient))
        lpSecureLayer->lpfnShutdown(lpClient);
}

void TransportClose(LPSMTPCLIENT lpClient)
{
    EndConnectRace(lpClient);
    EndProxyRequest(lpClient);
    if (lpClient->hSocket != INVALID_SOCKET) {
        sock::closesocket(lpClient->hSocket);
        lpClient->hSocket = INVALID_SOCKET;
    }
    if ((lpClient->dwOptions & SMTP_OPTION_SECURE) && lpSecureLayer != nullptr)
        lpSecureLayer->lpfnClose(lpClient);
}

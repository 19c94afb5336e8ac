/* chain.cpp - a client's chain of stream layers (see chain.h): the layers
 * above the socket, what the callers of net/ reach through the top one,
 * and the one conversion of a transfer's result into the last error. */
#include "net/chain.h"

#include "core/lasterror.h"
#include "net/race.h"
#include "net/socks5.h"
#include "net/socketlayer.h"

#include <new>

/* The layers above the socket, the lowest first; made when the first of
 * them is prepared and freed with the client. */
struct _STREAMCHAIN {
    static constexpr INT kMaxUpper = 3;
    LAYER socket;
    LAYER upper[kMaxUpper];
    INT nUpper;
};

namespace {

/* The top layer: the socket layer itself (in lpBottom, for a chain that has
 * nothing above it) or the last layer pushed. */
LAYER *Top(LPSMTPCLIENT lpClient, LAYER *lpBottom)
{
    STREAMCHAIN *lpChain = lpClient->lpChain;
    if (lpChain != nullptr)
        return lpChain->nUpper > 0 ? &lpChain->upper[lpChain->nUpper - 1] : &lpChain->socket;
    *lpBottom = {&SocketLayerOps, nullptr, lpClient};
    return lpBottom;
}

} // namespace

void SetTransferError(const TRANSFER &result)
{
    if (result.status == XFER::Released)
        SmtpSetLastError(ERROR_SMTP_HANDLE);
    else if (result.nError != 0)
        SmtpSetLastError(result.nError);
}

TRANSFER ChainReceive(LPSMTPCLIENT lpClient, CHAR *lpBuffer, INT cbBuffer, bool bTryFirst, DWORD dwMaxWait)
{
    LAYER bottom;
    RECEIVEMODE mode = {true, bTryFirst, {WAIT_SETS_BLOCKING, dwMaxWait}};
    return LayerReceive(Top(lpClient, &bottom), lpBuffer, cbBuffer, mode);
}

TRANSFER ChainSendLine(LPSMTPCLIENT lpClient, const CHAR *lpLine, INT cbLine)
{
    LAYER bottom;
    LAYER *lpTop = Top(lpClient, &bottom);
    const UINT fSend = lpClient->bCredentialData ? SEND_CREDENTIALS : 0;
    /* The socket does not block: a line that finds the send buffer full, or
     * room for part of it only, waits for room within the client's time-out,
     * as the message text does. A line that stops part way leaves the
     * conversation out of step, so the connection is given up. */
    INT cbDone = 0;
    while (cbDone < cbLine) {
        TRANSFER sent = LayerSend(lpTop, lpLine + cbDone, cbLine - cbDone, fSend);
        if (Succeeded(sent) && sent.nBytes > 0) {
            cbDone += sent.nBytes;
            continue;
        }
        TRANSFER failed = sent;
        if (Succeeded(sent)) {
            TRANSFER ready = LayerWait(lpTop, {WAIT_WRITE | WAIT_SETS_BLOCKING, INFINITE});
            if (Succeeded(ready))
                continue;
            failed = ready.status == XFER::Released ? ready
                     : ready.status == XFER::TimedOut
                         ? Ended(XFER::TimedOut, ERROR_SMTP_TIMEOUT)
                         : Ended(XFER::Failed, ready.nSocketError == WSAEINTR ? ERROR_SMTP_CANCELED : ERROR_SMTP_WRITE,
                                 ready.nSocketError);
        }
        if (cbDone > 0 && failed.status != XFER::Released)
            ChainAbandon(lpClient);
        return failed;
    }
    return Moved(cbLine);
}

TRANSFER ChainSend(LPSMTPCLIENT lpClient, const CHAR *lpData, INT cbData, UINT fSend)
{
    LAYER bottom;
    return LayerSend(Top(lpClient, &bottom), lpData, cbData, fSend);
}

TRANSFER ChainWait(LPSMTPCLIENT lpClient, const WAITSITE &site)
{
    LAYER bottom;
    return LayerWait(Top(lpClient, &bottom), site);
}

bool ChainSendsWhole(LPSMTPCLIENT lpClient)
{
    LAYER bottom;
    for (LAYER *lpLayer = Top(lpClient, &bottom); lpLayer != nullptr; lpLayer = lpLayer->lpBelow)
        if (lpLayer->lpOps->bSendsWhole)
            return true;
    return false;
}

bool ChainIsEncrypted(LPSMTPCLIENT lpClient)
{
    return lpClient->bSecure != FALSE;
}

size_t ChainPieceSize(LPSMTPCLIENT lpClient)
{
    LAYER bottom;
    LAYER *lpTop = Top(lpClient, &bottom);
    return lpTop->lpOps->lpfnPieceSize(lpTop);
}

CHAR *ChainStagingArea(LPSMTPCLIENT lpClient, size_t *lpcbArea)
{
    LAYER bottom;
    LAYER *lpTop = Top(lpClient, &bottom);
    if (lpTop->lpOps->lpfnStagingArea != nullptr) {
        CHAR *lpArea = lpTop->lpOps->lpfnStagingArea(lpTop, lpcbArea);
        if (lpArea != nullptr)
            return lpArea;
    }
    *lpcbArea = SMTP_BUFFER_SIZE;
    return lpClient->szBuffer;
}

void ChainAbandon(LPSMTPCLIENT lpClient)
{
    CloseClientSocket(lpClient, true);
}

void ChainShutdown(LPSMTPCLIENT lpClient)
{
    LAYER bottom;
    for (LAYER *lpLayer = Top(lpClient, &bottom); lpLayer != nullptr; lpLayer = lpLayer->lpBelow)
        if (lpLayer->lpOps->lpfnShutdown != nullptr)
            lpLayer->lpOps->lpfnShutdown(lpLayer);
}

void ChainClose(LPSMTPCLIENT lpClient)
{
    EndConnectRace(lpClient);
    EndProxyRequest(lpClient);
    CloseClientSocket(lpClient, false);
    STREAMCHAIN *lpChain = lpClient->lpChain;
    if (lpChain == nullptr)
        return;
    lpClient->lpChain = nullptr;
    for (INT i = lpChain->nUpper; i-- > 0;)
        if (lpChain->upper[i].lpOps->lpfnClose != nullptr)
            lpChain->upper[i].lpOps->lpfnClose(&lpChain->upper[i]);
    delete lpChain;
}

LAYER *ChainPrepare(LPSMTPCLIENT lpClient, const LAYEROPS *lpOps)
{
    STREAMCHAIN *lpChain = lpClient->lpChain;
    if (lpChain == nullptr) {
        lpChain = new (std::nothrow) STREAMCHAIN{};
        if (lpChain == nullptr)
            return nullptr;
        lpChain->socket = {&SocketLayerOps, nullptr, lpClient};
        lpClient->lpChain = lpChain;
    }
    if (lpChain->nUpper == STREAMCHAIN::kMaxUpper)
        return nullptr;
    LAYER *lpBelow = lpChain->nUpper > 0 ? &lpChain->upper[lpChain->nUpper - 1] : &lpChain->socket;
    LAYER *lpLayer = &lpChain->upper[lpChain->nUpper];
    *lpLayer = {lpOps, lpBelow, lpClient};
    return lpLayer;
}

void ChainPush(LPSMTPCLIENT lpClient, LAYER *lpLayer)
{
    STREAMCHAIN *lpChain = lpClient->lpChain;
    FV_ASSERT(lpChain != nullptr && lpLayer == &lpChain->upper[lpChain->nUpper]);
    ++lpChain->nUpper;
    if (lpLayer->lpOps->bEncrypts)
        lpClient->bSecure = TRUE;
}

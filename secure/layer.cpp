/* layer.cpp - the TLS layer of a client's chain: the record layer's
 * operations as the chain calls them, and the secure channel's transfers
 * and waits on the layer below it (the channel calls no socket function).
 * A failure of the reply stream over TLS is a failed read: a wait that ran
 * out is ERROR_SMTP_READ here (its time-out event is raised), unless a
 * limit of the reply shortened the wait, which stays a time-out. */
#include "secure/records.h"
#include "secure/secure.h"

#include "events/events.h"
#include "net/chain.h"

namespace {

LAYER *Below(LPSMTPCLIENT lpClient)
{
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    return lpChannel != nullptr ? lpChannel->lpBelow : nullptr;
}

TRANSFER TlsSend(LAYER *lpLayer, const CHAR *lpData, INT cbData, UINT fSend)
{
    return SendRecords(lpLayer->lpClient, lpData, cbData, fSend);
}

TRANSFER TlsReceive(LAYER *lpLayer, CHAR *lpBuffer, INT cbBuffer, const RECEIVEMODE &mode)
{
    DWORD dwMaxWait = mode.bWait ? mode.site.dwMaxWait : INFINITE;
    TRANSFER received = ReceiveRecords(lpLayer->lpClient, lpBuffer, cbBuffer, dwMaxWait);
    switch (received.status) {
    case XFER::TimedOut:
        received.nError = dwMaxWait != INFINITE ? ERROR_SMTP_TIMEOUT : ERROR_SMTP_READ;
        return received;
    case XFER::Canceled:
    case XFER::Failed:
        received.nError = ERROR_SMTP_READ;
        return received;
    default:
        return received;
    }
}

/* A wait for writing while the layer below is known to take data (its
 * last wait for writing succeeded and nothing went through it since, the
 * records sent meanwhile being held back) is answered at once, as a wait
 * on a socket with room returns at once: the cancel request is taken as
 * such a wait takes it, and no system call is made. */
TRANSFER TlsWait(LAYER *lpLayer, const WAITSITE &site)
{
    LPSMTPCLIENT lpClient = lpLayer->lpClient;
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    const bool bWrite = (site.fFlags & (WAIT_WRITE | WAIT_CONNECT)) == WAIT_WRITE;
    if (bWrite && lpChannel != nullptr && lpChannel->bWriteReady && lpClient->hSocket != INVALID_SOCKET &&
        !IsReleased(lpClient)) {
        /* (A request cleared before the wait cannot come back without one.) */
        if (site.fFlags & WAIT_CLEARS_CANCEL)
            (void)TakeCancelRequest(lpClient);
        else if ((site.fFlags & WAIT_TESTS_CANCEL) && TakeCancelRequest(lpClient))
            return Ended(XFER::Canceled, ERROR_SMTP_CANCELED);
        return Moved(0);
    }
    TRANSFER ready = LayerWait(lpLayer->lpBelow, site);
    if (bWrite && lpChannel != nullptr && Succeeded(ready))
        lpChannel->bWriteReady = TRUE;
    return ready;
}

/* The close-notify follows whatever records were still held. */
void TlsShutdown(LAYER *lpLayer)
{
    if (FlushRecords(lpLayer->lpClient).status == XFER::Released)
        return;
    ShutdownSecureChannel(lpLayer->lpClient);
}

size_t TlsPieceSize(LAYER *lpLayer)
{
    return SecurePieceSize(lpLayer->lpClient);
}

CHAR *TlsStagingArea(LAYER *lpLayer, size_t *lpcbArea)
{
    return SecureStagingArea(lpLayer->lpClient, lpcbArea);
}

/* After an event: application code may have released the client. */
TRANSFER AfterEvent(LPSMTPCLIENT lpClient, const TRANSFER &result)
{
    return IsReleased(lpClient) ? Ended(XFER::Released) : result;
}

} // namespace

/* The channel's own state goes with the client (CloseSecureChannel, through
 * core's services), whether or not the layer was ever pushed. */
const LAYEROPS TlsLayerOps = {TlsSend,      TlsReceive,     TlsWait, TlsShutdown, nullptr,
                              TlsPieceSize, TlsStagingArea, TRUE,    TRUE};

TRANSFER RecordWait(LPSMTPCLIENT lpClient, BOOL bWrite, DWORD dwMaxWait)
{
    LAYER *lpBelow = Below(lpClient);
    if (lpBelow == nullptr)
        return Ended(XFER::Failed, ERROR_SMTP_SECURE_INITIALIZE);
    UINT fFlags = WAIT_SETS_BLOCKING | WAIT_CLEARS_CANCEL | WAIT_TESTS_CANCEL | WAIT_ZERO_NO_LIMIT;
    TRANSFER ready = LayerWait(lpBelow, {bWrite ? fFlags | WAIT_WRITE : fFlags, dwMaxWait});
    switch (ready.status) {
    case XFER::Canceled:
        RaiseEvent(lpClient, SMTP_EVENT_CANCEL, ERROR_SMTP_CANCELED);
        return AfterEvent(lpClient, Ended(XFER::Canceled, ERROR_SMTP_CANCELED));
    case XFER::TimedOut:
        RaiseEvent(lpClient, SMTP_EVENT_TIMEOUT, 0);
        return AfterEvent(lpClient, Ended(XFER::TimedOut, ERROR_SMTP_TIMEOUT));
    case XFER::Failed:
        if (ready.nSocketError == WSAEINPROGRESS)
            return Ended(XFER::Failed, ERROR_SMTP_BLOCKED, ready.nSocketError);
        return Ended(XFER::Failed, bWrite ? ERROR_SMTP_WRITE : ERROR_SMTP_READ, ready.nSocketError);
    default:
        return ready;
    }
}

TRANSFER HandshakeWait(LPSMTPCLIENT lpClient)
{
    LAYER *lpBelow = Below(lpClient);
    if (lpBelow == nullptr)
        return Ended(XFER::Failed, ERROR_SMTP_SECURE_INITIALIZE);
    TRANSFER ready = LayerWait(lpBelow, {WAIT_ZERO_NO_LIMIT, INFINITE});
    switch (ready.status) {
    case XFER::TimedOut:
        RaiseEvent(lpClient, SMTP_EVENT_TIMEOUT, 0);
        return AfterEvent(lpClient, Ended(XFER::TimedOut, ERROR_SMTP_TIMEOUT));
    case XFER::Bytes:
    case XFER::Released:
        return ready;
    default:
        return Ended(XFER::Failed, ERROR_SMTP_READ, ready.nSocketError);
    }
}

TRANSFER SendWhole(LPSMTPCLIENT lpClient, const BYTE *lpData, DWORD cbData)
{
    LAYER *lpBelow = Below(lpClient);
    if (lpBelow == nullptr)
        return Ended(XFER::Failed, ERROR_SMTP_WRITE);
    const DWORD cbTotal = cbData;
    if (SECURECHANNEL *lpChannel = ChannelOf(lpClient); lpChannel != nullptr)
        lpChannel->bWriteReady = FALSE;
    while (cbData > 0) {
        INT cbPiece = cbData > 0x10000000u ? 0x10000000 : static_cast<INT>(cbData);
        TRANSFER sent = LayerSend(lpBelow, reinterpret_cast<const CHAR *>(lpData), cbPiece);
        if (!Succeeded(sent))
            return sent;
        if (sent.nBytes > 0) {
            lpData += sent.nBytes;
            cbData -= static_cast<DWORD>(sent.nBytes);
            continue;
        }
        /* A full socket (the blocking connect leaves it non-blocking, and
         * asynchronous mode makes it so) is waited for. */
        TRANSFER ready = LayerWait(lpBelow, {WAIT_WRITE | WAIT_ZERO_NO_LIMIT, INFINITE});
        if (!Succeeded(ready))
            return ready;
    }
    return Moved(static_cast<INT>(cbTotal));
}

TRANSFER ReceiveBelow(LPSMTPCLIENT lpClient, BYTE *lpBuffer, DWORD cbBuffer)
{
    LAYER *lpBelow = Below(lpClient);
    if (lpBelow == nullptr)
        return Ended(XFER::Failed, ERROR_SMTP_READ);
    return LayerReceive(lpBelow, reinterpret_cast<CHAR *>(lpBuffer), static_cast<INT>(cbBuffer),
                        RECEIVEMODE{false, false, {0, INFINITE}});
}

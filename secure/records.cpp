/* records.cpp - the encrypted record layer of a secure connection:
 * SecureRecv reads records, decrypts them and hands out plain bytes in any
 * amount, keeping the plain bytes of a partly used record and the records
 * not yet decrypted for the next call; SecureSend turns plain bytes into
 * records (as many as their length needs) and sends each whole; both
 * through the layer below (layer.cpp).
 *   ReceiveRecords(lp, buf, cb, dwMaxWait)  Bytes (1..cb); Closed once the
 *       connection or the secure channel has ended and no plain byte is
 *       left; or how a wait or the channel failed, with the record I/O's
 *       error. Each wait is bounded by the client's time-out (0: none) and
 *       by dwMaxWait ms.
 *   SendRecords(lp, buf, cb, fSend)     Bytes (cb), or how it failed. The
 *       records go out in sends of up to kHeldRecords of them: those of a
 *       buffer longer than one record, and with SEND_MORE those of this
 *       call are held back for the next one's send (not while the trace is
 *       loaded: then every call's records leave by themselves). In
 *       blocking mode the socket is waited for before each send, but not
 *       before the first when the caller has just waited (SEND_AFTER_WAIT).
 *   FlushRecords(lp)                    the held records sent (a reply is
 *       read, or the channel shut down, only after them).
 *   SecureRecv, SecureSend              the same as a count (0: the end),
 *       or -1 with the last error set.
 *   SecurePieceSize(lp)                 the most plain bytes of one record.
 *   SecureStagingArea(lp, &cb)          the channel's room for one record's
 *       plain bytes (cb of them), or NULL when it cannot be made: the data
 *       of the next record on its way out (behind those held), so that a
 *       send of the text gathered there encrypts it in place, without a
 *       copy. It moves along as records are held back. */
#include "secure/records.h"
#include "secure/secure.h"

#include "core/lasterror.h"
#include "net/trace.h"

#include <cstring>
#include <new>

namespace {

/* The plain bytes one record of the protocols in use can carry, with room
 * for the protection that TLS 1.2 allows on top. */
constexpr INT kMaxRecordPlain = 16384 + 2048;

/* The most records held back for one send: with records of 16 KiB, a send
 * of 64 KiB, which a socket's send buffer takes whole when it has room. */
constexpr DWORD kHeldRecords = 4;

TRANSFER Fail(INT nError)
{
    return Ended(XFER::Failed, nError);
}

SECURECHANNEL *ReadyChannel(LPSMTPCLIENT lpClient)
{
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    if (!SecurityApi.bSecurityBound || lpChannel == nullptr || lpChannel->lpRecvBuffer == nullptr)
        return nullptr;
    return lpChannel;
}

DWORD MaxRecordPlain(const SecPkgContext_StreamSizes &sizes)
{
    return sizes.cbMaximumMessage != 0 ? sizes.cbMaximumMessage : 16384;
}

/* The records on their way out, with room for kHeldRecords whole ones of
 * the stream sizes in use; made at first use and kept (the held records
 * with it). *lplpPlain (when given) is moved along when it pointed into
 * the old one. */
bool MakeSendRecord(SECURECHANNEL *lpChannel, const BYTE **lplpPlain)
{
    const SecPkgContext_StreamSizes &sizes = lpChannel->StreamSizes;
    DWORD cbRecord = kHeldRecords * (sizes.cbHeader + MaxRecordPlain(sizes) + sizes.cbTrailer);
    if (lpChannel->cbSendRecord >= cbRecord)
        return true;
    BYTE *lpOld = lpChannel->lpSendRecord;
    BYTE *lpNew = new (std::nothrow) BYTE[cbRecord];
    if (lpNew == nullptr)
        return false;
    if (lpOld != nullptr) {
        std::memcpy(lpNew, lpOld, lpChannel->cbSendRecord);
        if (lplpPlain != nullptr && *lplpPlain >= lpOld && *lplpPlain < lpOld + lpChannel->cbSendRecord)
            *lplpPlain = lpNew + (*lplpPlain - lpOld);
    }
    delete[] lpOld;
    lpChannel->lpSendRecord = lpNew;
    lpChannel->cbSendRecord = cbRecord;
    return true;
}

/* The record that EncryptMessage wrote at lpRecord, laid out as one run
 * of bytes from there: its header, data and trailer buffers each right
 * behind the one before (where they already are, nothing moves). Returns
 * its length. */
DWORD LayOutRecord(BYTE *lpRecord, const SecBuffer *lpBuffers)
{
    BYTE *lpTo = lpRecord + lpBuffers[0].cbBuffer;
    for (INT i = 1; i < 3; ++i) {
        if (lpBuffers[i].pvBuffer != lpTo)
            std::memmove(lpTo, lpBuffers[i].pvBuffer, lpBuffers[i].cbBuffer);
        lpTo += lpBuffers[i].cbBuffer;
    }
    return static_cast<DWORD>(lpTo - lpRecord);
}

/* Sends the held records in one send, waiting for the socket first in
 * blocking mode unless the caller has just waited (bAfterWait): Bytes, or
 * how it failed. */
TRANSFER SendHeldRecords(LPSMTPCLIENT lpClient, SECURECHANNEL *lpChannel, bool bAfterWait)
{
    /* A connection given up meanwhile takes nothing more. */
    if (lpClient->hSocket == INVALID_SOCKET) {
        lpChannel->cbHeldRecords = 0;
        lpChannel->nHeldRecords = 0;
        return Fail(ERROR_SMTP_WRITE);
    }
    if (lpClient->hAsyncWnd == nullptr && !bAfterWait) {
        TRANSFER ready = RecordWait(lpClient, TRUE, INFINITE);
        if (!Succeeded(ready))
            return ready;
    }
    DWORD cbHeld = lpChannel->cbHeldRecords;
    lpChannel->cbHeldRecords = 0;
    lpChannel->nHeldRecords = 0;
    /* A wait for room that ran out part way is the send's time-out. */
    TRANSFER sent = SendWhole(lpClient, lpChannel->lpSendRecord, cbHeld);
    if (!Succeeded(sent))
        return sent.status == XFER::Released || sent.status == XFER::TimedOut ? sent : Fail(ERROR_SMTP_WRITE);
    return sent;
}

/* Room for the plain bytes of one record, for the trace. */
bool MakeTraceCopy(SECURECHANNEL *lpChannel, DWORD cbPlain)
{
    if (lpChannel->cbTracedPlain >= cbPlain)
        return true;
    delete[] lpChannel->lpTracedPlain;
    lpChannel->cbTracedPlain = 0;
    lpChannel->lpTracedPlain = new (std::nothrow) BYTE[cbPlain];
    if (lpChannel->lpTracedPlain == nullptr)
        return false;
    lpChannel->cbTracedPlain = cbPlain;
    return true;
}

/* Receives behind the held record bytes: Bytes, Closed, or how the wait
 * or the receive failed. */
TRANSFER FetchRecords(LPSMTPCLIENT lpClient, SECURECHANNEL *lpChannel, DWORD dwMaxWait)
{
    TRANSFER ready = RecordWait(lpClient, FALSE, dwMaxWait);
    if (!Succeeded(ready))
        return ready;
    /* No record is longer than the buffer: a full one holds garbage. */
    if (lpChannel->cbRecvBuffer >= SECURE_BUFFER_SIZE)
        return Fail(ERROR_SMTP_READ);
    TRANSFER received = ReceiveBelow(lpClient, lpChannel->lpRecvBuffer + lpChannel->cbRecvBuffer,
                                     SECURE_BUFFER_SIZE - lpChannel->cbRecvBuffer);
    if (received.status == XFER::Failed)
        return Fail(ERROR_SMTP_READ);
    if (Succeeded(received))
        lpChannel->cbRecvBuffer += static_cast<DWORD>(received.nBytes);
    return received;
}

/* The content type of a TLS record whose header says it holds an alert. */
constexpr BYTE kAlertRecord = 21;

/* Decrypts the first held record: its plain bytes join lpPlainBuffer, the
 * bytes behind it move to the start of lpRecvBuffer. A TLS 1.2 alert record
 * that decrypts to nothing is the server's close-notify, as
 * SEC_I_CONTEXT_EXPIRED says elsewhere (Wine's provider answers SEC_E_OK
 * for it; a warning alert that is not the end, no_renegotiation, answers
 * a renegotiation that only a client starts, and this one never does). */
SECURITY_STATUS DecryptRecord(SECURECHANNEL *lpChannel)
{
    const bool bAlert = lpChannel->cbRecvBuffer > 0 && lpChannel->lpRecvBuffer[0] == kAlertRecord;
    SecBuffer buffers[4] = {{lpChannel->cbRecvBuffer, SECBUFFER_DATA, lpChannel->lpRecvBuffer},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
    SECURITY_STATUS scStatus = SecurityApi.SecurityFunctions.DecryptMessage(&lpChannel->hContext, &desc, 0, nullptr);
    lpChannel->scStatus = scStatus;
    if (scStatus != SEC_E_OK && scStatus != SEC_I_RENEGOTIATE)
        return scStatus;

    const SecBuffer *lpData = nullptr;
    const SecBuffer *lpExtra = nullptr;
    for (INT i = 1; i < 4; ++i) {
        if (buffers[i].BufferType == SECBUFFER_DATA && lpData == nullptr)
            lpData = &buffers[i];
        else if (buffers[i].BufferType == SECBUFFER_EXTRA && lpExtra == nullptr)
            lpExtra = &buffers[i];
    }
    if (lpData != nullptr && lpData->cbBuffer != 0) {
        if (lpData->cbBuffer > static_cast<ULONG>(SECURE_BUFFER_SIZE - lpChannel->cbPlainBuffer))
            return SEC_E_BUFFER_TOO_SMALL;
        std::memcpy(lpChannel->lpPlainBuffer + lpChannel->cbPlainBuffer, lpData->pvBuffer, lpData->cbBuffer);
        lpChannel->cbPlainBuffer += static_cast<INT>(lpData->cbBuffer);
    }
    if (lpExtra != nullptr && lpExtra->cbBuffer != 0 && lpExtra->cbBuffer <= lpChannel->cbRecvBuffer) {
        std::memmove(lpChannel->lpRecvBuffer, lpExtra->pvBuffer, lpExtra->cbBuffer);
        lpChannel->cbRecvBuffer = lpExtra->cbBuffer;
        lpChannel->bRecvExtra = TRUE;
    } else {
        lpChannel->cbRecvBuffer = 0;
        lpChannel->bRecvExtra = FALSE;
    }
    if (scStatus == SEC_E_OK && bAlert && (lpData == nullptr || lpData->cbBuffer == 0))
        return SEC_I_CONTEXT_EXPIRED;
    return scStatus;
}

/* Whether another record is to be decrypted before plain bytes go out:
 * always while none are held; while a renegotiation is under way also
 * with some held, as long as a record fits behind them, so that the new
 * handshake completes before the caller sends again. */
bool WantsRecord(const SECURECHANNEL *lpChannel)
{
    if (lpChannel->cbPlainBuffer == 0)
        return true;
    return lpChannel->bRenegotiating && lpChannel->cbPlainBuffer <= SECURE_BUFFER_SIZE - kMaxRecordPlain;
}

} // namespace

TRANSFER ReceiveRecords(LPSMTPCLIENT lpClient, LPVOID lpBuffer, INT cbBuffer, DWORD dwMaxWait)
{
    SECURECHANNEL *lpChannel = ReadyChannel(lpClient);
    if (lpChannel == nullptr)
        return Fail(ERROR_SMTP_SECURE_INITIALIZE);
    if (lpBuffer == nullptr || cbBuffer < 1)
        return Fail(ERROR_SMTP_PARAMETER);
    /* Records held back leave before a reply to them is awaited. */
    if (lpChannel->cbHeldRecords > 0) {
        TRANSFER sent = SendHeldRecords(lpClient, lpChannel, false);
        if (!Succeeded(sent))
            return sent;
    }

    while (!lpChannel->bServerClosed && WantsRecord(lpChannel)) {
        bool bEnded = false;
        if (!lpChannel->bRecvExtra) {
            TRANSFER received = FetchRecords(lpClient, lpChannel, dwMaxWait);
            if (received.status != XFER::Bytes && received.status != XFER::Closed)
                return received;
            if (received.status == XFER::Closed) {
                if (lpChannel->cbRecvBuffer == 0)
                    break; /* the connection has ended */
                bEnded = true;
            }
        }
        SECURITY_STATUS scStatus = DecryptRecord(lpChannel);
        if (scStatus == SEC_E_INCOMPLETE_MESSAGE) {
            /* A connection that ends inside a record did not end cleanly. */
            if (bEnded)
                return Fail(ERROR_SMTP_READ);
            lpChannel->bRecvExtra = FALSE;
            continue;
        }
        if (scStatus == SEC_I_CONTEXT_EXPIRED) {
            lpChannel->bServerClosed = TRUE;
            break;
        }
        if (scStatus != SEC_E_OK && scStatus != SEC_I_RENEGOTIATE)
            return Fail(ERROR_SMTP_READ);
        if (scStatus == SEC_I_RENEGOTIATE) {
            lpChannel->bRenegotiating = TRUE;
            /* The exchange is a set-up of its own, which reports through
             * the last error (and raised its events); a wait of it that ran
             * out is this read's time-out. */
            if (!Renegotiate(lpClient)) {
                if (IsReleased(lpClient))
                    return Ended(XFER::Released);
                INT nError = SmtpGetLastError();
                return nError == ERROR_SMTP_TIMEOUT ? Ended(XFER::TimedOut, nError) : Fail(nError);
            }
        } else {
            lpChannel->bRenegotiating = FALSE;
        }
    }

    if (lpChannel->cbPlainBuffer == 0)
        return Ended(XFER::Closed);
    INT nCopied = cbBuffer < lpChannel->cbPlainBuffer ? cbBuffer : lpChannel->cbPlainBuffer;
    std::memcpy(lpBuffer, lpChannel->lpPlainBuffer, static_cast<size_t>(nCopied));
    lpChannel->cbPlainBuffer -= nCopied;
    std::memmove(lpChannel->lpPlainBuffer, lpChannel->lpPlainBuffer + nCopied,
                 static_cast<size_t>(lpChannel->cbPlainBuffer));
    TraceSecureBuffer(lpClient, FALSE, lpBuffer, nCopied);
    return Moved(nCopied);
}

TRANSFER SendRecords(LPSMTPCLIENT lpClient, LPCVOID lpBuffer, INT cbBuffer, UINT fSend)
{
    SECURECHANNEL *lpChannel = ReadyChannel(lpClient);
    if (lpChannel == nullptr)
        return Fail(ERROR_SMTP_SECURE_INITIALIZE);
    if (cbBuffer < 0 || (lpBuffer == nullptr && cbBuffer != 0))
        return Fail(ERROR_SMTP_PARAMETER);

    const SecPkgContext_StreamSizes sizes = lpChannel->StreamSizes;
    const BYTE *lpPlain = static_cast<const BYTE *>(lpBuffer);
    if (!MakeSendRecord(lpChannel, &lpPlain))
        return Fail(ERROR_SMTP_MEMORY);
    const DWORD cbMaxPlain = MaxRecordPlain(sizes);
    bool bAfterWait = (fSend & SEND_AFTER_WAIT) != 0;

    /* Text converted into the staging area is already where its record's
     * data goes: it is encrypted there, in place. Bytes from anywhere else
     * are copied in behind the held records. */
    DWORD cbLeft = static_cast<DWORD>(cbBuffer);
    const bool bInPlace = cbLeft > 0 && cbLeft <= cbMaxPlain &&
                          lpPlain == lpChannel->lpSendRecord + lpChannel->cbHeldRecords + sizes.cbHeader;

    /* The trace shows the plain bytes after the send, so that they are kept
     * aside first, but only while the trace component is loaded; then each
     * send's records also leave by themselves, as the trace shows them. */
    const bool bTraced = SecureBuffersTraced();
    LPCVOID lpTraced = lpPlain;
    if (bInPlace && bTraced) {
        if (!MakeTraceCopy(lpChannel, cbMaxPlain))
            return Fail(ERROR_SMTP_MEMORY);
        std::memcpy(lpChannel->lpTracedPlain, lpPlain, cbLeft);
        lpTraced = lpChannel->lpTracedPlain;
    }
    const bool bMayHold = (fSend & SEND_MORE) != 0 && !bTraced;

    /* A buffer longer than one record leaves as several, each whole. */
    TRANSFER result = Moved(cbBuffer);
    while (cbLeft > 0) {
        DWORD cbPiece = cbLeft < cbMaxPlain ? cbLeft : cbMaxPlain;
        BYTE *lpRecord = lpChannel->lpSendRecord + lpChannel->cbHeldRecords;
        /* (The caller's bytes may lie in the record buffer, but elsewhere
         * than its data: the staging area of other stream sizes.) */
        if (!bInPlace)
            std::memmove(lpRecord + sizes.cbHeader, lpPlain, cbPiece);
        SecBuffer buffers[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, lpRecord},
                                {cbPiece, SECBUFFER_DATA, lpRecord + sizes.cbHeader},
                                {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, lpRecord + sizes.cbHeader + cbPiece},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
        lpChannel->scStatus = SecurityApi.SecurityFunctions.EncryptMessage(&lpChannel->hContext, 0, &desc, 0);
        if (lpChannel->scStatus < 0) {
            result = Fail(ERROR_SMTP_WRITE);
            break;
        }
        lpChannel->cbHeldRecords += LayOutRecord(lpRecord, buffers);
        ++lpChannel->nHeldRecords;
        lpPlain += cbPiece;
        cbLeft -= cbPiece;
        if ((cbLeft > 0 || bMayHold) && !bTraced && lpChannel->nHeldRecords < kHeldRecords)
            continue;
        TRANSFER sent = SendHeldRecords(lpClient, lpChannel, bAfterWait);
        if (!Succeeded(sent)) {
            result = sent;
            break;
        }
        bAfterWait = false;
    }
    /* A send that failed ends the connection's use: what it held is not
     * sent after all. (A client released meanwhile has no channel left.) */
    if (!Succeeded(result)) {
        if (result.status != XFER::Released) {
            lpChannel->cbHeldRecords = 0;
            lpChannel->nHeldRecords = 0;
        }
        return result;
    }
    /* The plain bytes go to the trace (a credential line by its length). */
    TraceSecureBuffer(lpClient, TRUE, lpTraced, cbBuffer);
    return result;
}

INT SecureRecv(LPSMTPCLIENT lpClient, LPVOID lpBuffer, INT cbBuffer, DWORD dwMaxWait)
{
    TRANSFER received = ReceiveRecords(lpClient, lpBuffer, cbBuffer, dwMaxWait);
    if (received.status == XFER::Closed)
        return 0;
    if (Succeeded(received))
        return received.nBytes;
    SetTransferError(received);
    return SMTP_ERROR;
}

INT SecureSend(LPSMTPCLIENT lpClient, LPCVOID lpBuffer, INT cbBuffer)
{
    TRANSFER sent = SendRecords(lpClient, lpBuffer, cbBuffer);
    if (Succeeded(sent))
        return sent.nBytes;
    SetTransferError(sent);
    return SMTP_ERROR;
}

CHAR *SecureStagingArea(LPSMTPCLIENT lpClient, size_t *lpcbArea)
{
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    if (lpChannel == nullptr || !MakeSendRecord(lpChannel, nullptr))
        return nullptr;
    *lpcbArea = MaxRecordPlain(lpChannel->StreamSizes);
    return reinterpret_cast<CHAR *>(lpChannel->lpSendRecord + lpChannel->cbHeldRecords +
                                    lpChannel->StreamSizes.cbHeader);
}

TRANSFER FlushRecords(LPSMTPCLIENT lpClient)
{
    SECURECHANNEL *lpChannel = ReadyChannel(lpClient);
    if (lpChannel == nullptr || lpChannel->cbHeldRecords == 0)
        return Moved(0);
    return SendHeldRecords(lpClient, lpChannel, false);
}

size_t SecurePieceSize(LPSMTPCLIENT lpClient)
{
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    if (lpChannel == nullptr || lpChannel->StreamSizes.cbMaximumMessage == 0)
        return 16384;
    return lpChannel->StreamSizes.cbMaximumMessage;
}

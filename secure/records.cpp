/* records.cpp - the encrypted record layer of a secure connection:
 * SecureRecv reads records, decrypts them and hands out plain bytes in any
 * amount, keeping the plain bytes of a partly used record and the records
 * not yet decrypted for the next call; SecureSend turns plain bytes into
 * records (as many as their length needs) and sends each whole.
 *   SecureRecv(lp, buf, cb, dwMaxWait)  1..cb bytes; 0 once the connection
 *       or the secure channel has ended and no plain byte is left; -1 with
 *       the last error set. Each wait is bounded by the client's time-out
 *       (0: none) and by dwMaxWait ms.
 *   SecureSend(lp, buf, cb)             cb, or -1 with the last error set.
 *   SecurePieceSize(lp)                 the most plain bytes of one record.
 *   SecureStagingArea(lp, &cb)          the channel's room for one record's
 *       plain bytes (cb of them), or NULL when it cannot be made. */
#include "secure/records.h"
#include "secure/secure.h"

#include "events/events.h"
#include "net/socketapi.h"
#include "net/trace.h"

#include <cstring>
#include <new>

namespace {

/* The plain bytes one record of the protocols in use can carry, with room
 * for the protection that TLS 1.2 allows on top. */
constexpr INT kMaxRecordPlain = 16384 + 2048;

INT Fail(INT nError)
{
    SmtpSetLastError(nError);
    return SMTP_ERROR;
}

/* The wait before a transfer: a cancel request or the time-out ends it
 * with its event. FALSE with the last error set. */
BOOL RecordWait(LPSMTPCLIENT lpClient, BOOL bWrite, DWORD dwMaxWait)
{
    lpClient->bBlocking = TRUE;
    lpClient->bCanceled = FALSE;
    DWORD dwMillis = SecureWaitMillis(lpClient);
    if (dwMaxWait < dwMillis)
        dwMillis = dwMaxWait;
    INT nReady = WaitSocket(lpClient, bWrite, dwMillis);
    if (IsReleased(lpClient))
        return FALSE;
    lpClient->bBlocking = FALSE;
    if (lpClient->bCanceled) {
        lpClient->bCanceled = FALSE;
        RaiseEvent(lpClient, SMTP_EVENT_CANCEL, ERROR_SMTP_CANCELED);
        SmtpSetLastError(ERROR_SMTP_CANCELED);
        return FALSE;
    }
    if (nReady == 1)
        return TRUE;
    if (nReady == 0) {
        RaiseEvent(lpClient, SMTP_EVENT_TIMEOUT, 0);
        SmtpSetLastError(ERROR_SMTP_TIMEOUT);
        return FALSE;
    }
    if (sock::WSAGetLastError() == WSAEINPROGRESS)
        SmtpSetLastError(ERROR_SMTP_BLOCKED);
    else
        SmtpSetLastError(bWrite ? ERROR_SMTP_WRITE : ERROR_SMTP_READ);
    return FALSE;
}

SECURECHANNEL *ReadyChannel(LPSMTPCLIENT lpClient)
{
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    if (!SecurityApi.bSecurityBound || lpChannel == nullptr || lpChannel->lpRecvBuffer == nullptr) {
        SmtpSetLastError(ERROR_SMTP_SECURE_INITIALIZE);
        return nullptr;
    }
    return lpChannel;
}

enum class Received { Bytes, Ended, Failed };

/* Receives behind the held record bytes. */
Received ReceiveRecords(LPSMTPCLIENT lpClient, SECURECHANNEL *lpChannel, DWORD dwMaxWait)
{
    if (!RecordWait(lpClient, FALSE, dwMaxWait))
        return Received::Failed;
    /* No record is longer than the buffer: a full one holds garbage. */
    if (lpChannel->cbRecvBuffer >= SECURE_BUFFER_SIZE) {
        SmtpSetLastError(ERROR_SMTP_READ);
        return Received::Failed;
    }
    INT nReceived =
        sock::recv(lpClient->hSocket, reinterpret_cast<CHAR *>(lpChannel->lpRecvBuffer + lpChannel->cbRecvBuffer),
                   static_cast<INT>(SECURE_BUFFER_SIZE - lpChannel->cbRecvBuffer), 0);
    if (nReceived == SOCKET_ERROR) {
        SmtpSetLastError(ERROR_SMTP_READ);
        return Received::Failed;
    }
    if (nReceived == 0)
        return Received::Ended;
    lpChannel->cbRecvBuffer += static_cast<DWORD>(nReceived);
    return Received::Bytes;
}

/* Decrypts the first held record: its plain bytes join lpPlainBuffer, the
 * bytes behind it move to the start of lpRecvBuffer. */
SECURITY_STATUS DecryptRecord(SECURECHANNEL *lpChannel)
{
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

INT SecureRecv(LPSMTPCLIENT lpClient, LPVOID lpBuffer, INT cbBuffer, DWORD dwMaxWait)
{
    SECURECHANNEL *lpChannel = ReadyChannel(lpClient);
    if (lpChannel == nullptr)
        return SMTP_ERROR;
    if (lpBuffer == nullptr || cbBuffer < 1)
        return Fail(ERROR_SMTP_PARAMETER);

    while (!lpChannel->bServerClosed && WantsRecord(lpChannel)) {
        bool bEnded = false;
        if (!lpChannel->bRecvExtra) {
            Received received = ReceiveRecords(lpClient, lpChannel, dwMaxWait);
            if (received == Received::Failed)
                return SMTP_ERROR;
            if (received == Received::Ended) {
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
            if (!Renegotiate(lpClient))
                return SMTP_ERROR;
        } else {
            lpChannel->bRenegotiating = FALSE;
        }
    }

    if (lpChannel->cbPlainBuffer == 0)
        return 0;
    INT nCopied = cbBuffer < lpChannel->cbPlainBuffer ? cbBuffer : lpChannel->cbPlainBuffer;
    std::memcpy(lpBuffer, lpChannel->lpPlainBuffer, static_cast<size_t>(nCopied));
    lpChannel->cbPlainBuffer -= nCopied;
    std::memmove(lpChannel->lpPlainBuffer, lpChannel->lpPlainBuffer + nCopied,
                 static_cast<size_t>(lpChannel->cbPlainBuffer));
    TraceSecureBuffer(lpClient, FALSE, lpBuffer, nCopied);
    return nCopied;
}

INT SecureSend(LPSMTPCLIENT lpClient, LPCVOID lpBuffer, INT cbBuffer)
{
    SECURECHANNEL *lpChannel = ReadyChannel(lpClient);
    if (lpChannel == nullptr)
        return SMTP_ERROR;
    if (cbBuffer < 0 || (lpBuffer == nullptr && cbBuffer != 0))
        return Fail(ERROR_SMTP_PARAMETER);

    const SecPkgContext_StreamSizes sizes = lpChannel->StreamSizes;
    DWORD cbMaxPlain = sizes.cbMaximumMessage != 0 ? sizes.cbMaximumMessage : 16384;
    DWORD cbRecord = sizes.cbHeader + cbMaxPlain + sizes.cbTrailer;
    if (lpChannel->cbSendRecord < cbRecord) {
        delete[] lpChannel->lpSendRecord;
        lpChannel->cbSendRecord = 0;
        lpChannel->lpSendRecord = new (std::nothrow) BYTE[cbRecord];
        if (lpChannel->lpSendRecord == nullptr)
            return Fail(ERROR_SMTP_MEMORY);
        lpChannel->cbSendRecord = cbRecord;
    }
    BYTE *lpRecord = lpChannel->lpSendRecord;

    /* A buffer longer than one record leaves as several, each whole. */
    const BYTE *lpPlain = static_cast<const BYTE *>(lpBuffer);
    DWORD cbLeft = static_cast<DWORD>(cbBuffer);
    INT nResult = cbBuffer;
    while (cbLeft > 0) {
        DWORD cbPiece = cbLeft < cbMaxPlain ? cbLeft : cbMaxPlain;
        std::memcpy(lpRecord + sizes.cbHeader, lpPlain, cbPiece);
        SecBuffer buffers[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, lpRecord},
                                {cbPiece, SECBUFFER_DATA, lpRecord + sizes.cbHeader},
                                {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, lpRecord + sizes.cbHeader + cbPiece},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc = {SECBUFFER_VERSION, 4, buffers};
        lpChannel->scStatus = SecurityApi.SecurityFunctions.EncryptMessage(&lpChannel->hContext, 0, &desc, 0);
        if (lpChannel->scStatus < 0) {
            nResult = Fail(ERROR_SMTP_WRITE);
            break;
        }
        /* In blocking mode the socket is waited for before each record. */
        if (lpClient->hAsyncWnd == nullptr && !RecordWait(lpClient, TRUE, INFINITE)) {
            nResult = SMTP_ERROR;
            break;
        }
        DWORD cbSend = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
        if (!SendWhole(lpClient, lpRecord, cbSend)) {
            nResult = IsReleased(lpClient) ? SMTP_ERROR : Fail(ERROR_SMTP_WRITE);
            break;
        }
        lpPlain += cbPiece;
        cbLeft -= cbPiece;
    }
    /* The plain bytes go to the trace (a credential line by its length). */
    if (nResult == cbBuffer)
        TraceSecureBuffer(lpClient, TRUE, lpBuffer, cbBuffer);
    return nResult;
}

CHAR *SecureStagingArea(LPSMTPCLIENT lpClient, size_t *lpcbArea)
{
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    DWORD cbPiece = static_cast<DWORD>(SecurePieceSize(lpClient));
    if (lpChannel == nullptr)
        return nullptr;
    if (lpChannel->cbStaging < cbPiece) {
        delete[] lpChannel->lpStaging;
        lpChannel->cbStaging = 0;
        lpChannel->lpStaging = new (std::nothrow) CHAR[cbPiece];
        if (lpChannel->lpStaging == nullptr)
            return nullptr;
        lpChannel->cbStaging = cbPiece;
    }
    *lpcbArea = lpChannel->cbStaging;
    return lpChannel->lpStaging;
}

size_t SecurePieceSize(LPSMTPCLIENT lpClient)
{
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    if (lpChannel == nullptr || lpChannel->StreamSizes.cbMaximumMessage == 0)
        return 16384;
    return lpChannel->StreamSizes.cbMaximumMessage;
}

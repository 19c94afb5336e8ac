/* handshake.cpp - the client side of the TLS handshake as the provider's
 * token exchange: the first call names the server and gives the opening
 * token, then received bytes go in and tokens come out until the provider
 * says the context is complete. The bytes that arrived behind the last
 * handshake message stay in the receive buffer for the record layer. The
 * same exchange carries a renegotiation that the server asks for on an
 * established connection. SecureSetup is the rule for the three callers
 * (connect, the asynchronous connect's completion, STARTTLS).
 * Standards: RFC 8446 and RFC 5246 (carried out by the provider). */
#include "secure/channel.h"
#include "secure/secure.h"

#include "net/chain.h"

#include <cstring>
#include <new>

namespace {

/* Whether a host is written as an address: a dotted quad, or an IPv6 form
 * (hex digits and colons, with a dotted quad at its end perhaps). */
bool IsAddressText(LPCSTR lpszHost)
{
    INT nDots = 0, nColons = 0;
    for (LPCSTR p = lpszHost; *p != '\0'; ++p) {
        CHAR ch = *p;
        if (ch == '.')
            ++nDots;
        else if (ch == ':')
            ++nColons;
        else if (!((ch >= '0' && ch <= '9') || (nColons > 0 && ((ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F')))))
            return false;
    }
    return nColons >= 2 || (nColons == 0 && nDots == 3);
}

BOOL Fail(INT nError)
{
    SmtpSetLastError(nError);
    return FALSE;
}

/* Sends a token the provider allocated and releases it; FALSE (the context
 * deleted, ERROR_SMTP_WRITE) when it could not be sent. */
BOOL SendToken(LPSMTPCLIENT lpClient, SecBuffer &token)
{
    if (token.pvBuffer == nullptr)
        return TRUE;
    TRANSFER sent =
        token.cbBuffer == 0 ? Moved(0) : SendWhole(lpClient, static_cast<const BYTE *>(token.pvBuffer), token.cbBuffer);
    SecurityApi.SecurityFunctions.FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
    if (sent.status == XFER::Released)
        return Fail(ERROR_SMTP_HANDLE);
    if (!Succeeded(sent)) {
        DeleteContext(ChannelOf(lpClient));
        return Fail(ERROR_SMTP_WRITE);
    }
    return TRUE;
}

/* The wait for the server's next handshake bytes: only the client's
 * time-out (0: none) ends it; a cancel request does not. */
BOOL WaitForHandshake(LPSMTPCLIENT lpClient)
{
    TRANSFER ready = HandshakeWait(lpClient);
    if (Succeeded(ready))
        return TRUE;
    SetTransferError(ready);
    return FALSE;
}

/* Moves cbExtra bytes from the end of the cbHeld held ones to the start. */
DWORD KeepExtra(BYTE *lpBuffer, DWORD cbHeld, const SecBuffer &second)
{
    if (second.BufferType != SECBUFFER_EXTRA || second.cbBuffer == 0 || second.cbBuffer > cbHeld)
        return 0;
    std::memmove(lpBuffer, lpBuffer + (cbHeld - second.cbBuffer), second.cbBuffer);
    return second.cbBuffer;
}

/* Whether the cb held bytes can begin a TLS record: a content type from
 * change_cipher_spec (20) to heartbeat (24), then major version 3. Windows'
 * provider refuses other bytes at once; Wine's reads them as the header of
 * a record of some length and asks for more, so a server that answers in
 * plain text would be waited for until the time-out. */
bool StartsLikeARecord(const BYTE *lpHeld, DWORD cbHeld)
{
    if (cbHeld >= 1 && (lpHeld[0] < 20 || lpHeld[0] > 24))
        return false;
    return cbHeld < 2 || lpHeld[1] == 3;
}

enum class Exchange { Complete, Failed, Stopped };

/* The exchange itself, in the receive buffer, starting with the cbHeld bytes
 * at its start. With bReadFirst the server is waited for before the first
 * call; otherwise the held bytes (perhaps none) go to the provider first, as
 * a renegotiation needs to hand over its answer. Stopped: the last error is
 * set (a wait, a token that could not be sent, a released client). */
Exchange RunHandshakeExchange(LPSMTPCLIENT lpClient, DWORD cbHeld, bool bReadFirst)
{
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    BYTE *lpBuffer = lpChannel->lpRecvBuffer;
    bool bReadAllowed = bReadFirst;
    SECURITY_STATUS scStatus = SEC_I_CONTINUE_NEEDED;
    lpChannel->cbRecvBuffer = 0;
    lpChannel->bRecvExtra = FALSE;

    while (scStatus == SEC_I_CONTINUE_NEEDED || scStatus == SEC_E_INCOMPLETE_MESSAGE ||
           scStatus == SEC_I_INCOMPLETE_CREDENTIALS) {
        if (cbHeld == 0 || scStatus == SEC_E_INCOMPLETE_MESSAGE) {
            if (bReadAllowed) {
                if (!WaitForHandshake(lpClient))
                    return Exchange::Stopped;
                /* A handshake message that does not fit the buffer is
                 * refused like a closed connection. */
                if (cbHeld >= SECURE_BUFFER_SIZE)
                    return Exchange::Failed;
                TRANSFER received = ReceiveBelow(lpClient, lpBuffer + cbHeld, SECURE_BUFFER_SIZE - cbHeld);
                if (!Succeeded(received))
                    return Exchange::Failed;
                cbHeld += static_cast<DWORD>(received.nBytes);
            } else {
                bReadAllowed = true;
            }
        }

        if (!StartsLikeARecord(lpBuffer, cbHeld))
            return Exchange::Failed;
        SecBuffer input[2] = {{cbHeld, SECBUFFER_TOKEN, lpBuffer}, {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inputDesc = {SECBUFFER_VERSION, 2, input};
        SecBuffer output = {0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outputDesc = {SECBUFFER_VERSION, 1, &output};
        ULONG fAttributes = 0;
        scStatus = SecurityApi.SecurityFunctions.InitializeSecurityContextA(
            &lpChannel->hCredentials, &lpChannel->hContext, nullptr, SECURE_REQUEST_FLAGS, 0, SECURITY_NATIVE_DREP,
            &inputDesc, 0, nullptr, &outputDesc, &fAttributes, nullptr);
        lpChannel->scStatus = scStatus;

        /* The token goes out while the exchange goes on, when it ends, and
         * when a failure comes with an alert for the server. */
        if (scStatus == SEC_E_OK || scStatus == SEC_I_CONTINUE_NEEDED ||
            (scStatus < 0 && (fAttributes & ISC_RET_EXTENDED_ERROR))) {
            if (!SendToken(lpClient, output))
                return Exchange::Stopped;
        } else if (output.pvBuffer != nullptr) {
            SecurityApi.SecurityFunctions.FreeContextBuffer(output.pvBuffer);
        }

        if (scStatus == SEC_E_INCOMPLETE_MESSAGE)
            continue;
        if (scStatus == SEC_E_OK) {
            lpChannel->cbRecvBuffer = KeepExtra(lpBuffer, cbHeld, input[1]);
            lpChannel->bRecvExtra = lpChannel->cbRecvBuffer != 0;
            return Exchange::Complete;
        }
        if (scStatus < 0)
            return Exchange::Failed;
        if (scStatus == SEC_I_INCOMPLETE_CREDENTIALS) {
            /* The server asks for a client certificate: the same bytes are
             * presented again, with a certificate if one could be found. */
            RenewClientCredentials(lpClient);
            bReadAllowed = false;
            scStatus = SEC_I_CONTINUE_NEEDED;
            continue;
        }
        cbHeld = KeepExtra(lpBuffer, cbHeld, input[1]);
    }
    return Exchange::Failed;
}

/* The exchange and what follows it: a failed exchange deletes the context;
 * a complete one learns the record sizes. */
BOOL FinishExchange(LPSMTPCLIENT lpClient, Exchange result)
{
    if (result == Exchange::Stopped)
        return FALSE;
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    if (result == Exchange::Failed) {
        DeleteContext(lpChannel);
        return Fail(ERROR_SMTP_SECURE_CONTEXT);
    }
    lpChannel->scStatus = SecurityApi.SecurityFunctions.QueryContextAttributesA(
        &lpChannel->hContext, SECPKG_ATTR_STREAM_SIZES, &lpChannel->StreamSizes);
    if (lpChannel->scStatus != SEC_E_OK)
        return Fail(ERROR_SMTP_SECURE_CONTEXT);
    return TRUE;
}

/* The record buffers, made when a connection first becomes secure. */
BOOL AllocateRecordBuffers(SECURECHANNEL *lpChannel)
{
    if (lpChannel->lpRecvBuffer == nullptr)
        lpChannel->lpRecvBuffer = new (std::nothrow) BYTE[SECURE_BUFFER_SIZE];
    if (lpChannel->lpPlainBuffer == nullptr)
        lpChannel->lpPlainBuffer = new (std::nothrow) BYTE[SECURE_BUFFER_SIZE];
    lpChannel->cbRecvBuffer = 0;
    lpChannel->bRecvExtra = FALSE;
    lpChannel->cbPlainBuffer = 0;
    lpChannel->cbHeldRecords = 0;
    lpChannel->nHeldRecords = 0;
    lpChannel->bWriteReady = FALSE;
    lpChannel->bRenegotiating = FALSE;
    return lpChannel->lpRecvBuffer != nullptr && lpChannel->lpPlainBuffer != nullptr;
}

} // namespace

BOOL StartSecureHandshake(LPSMTPCLIENT lpClient)
{
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    if (!SecurityApi.bSecurityBound || lpChannel == nullptr)
        return Fail(ERROR_SMTP_SECURE_INITIALIZE);
    if (lpChannel->lpszServerName == nullptr || lpChannel->lpszServerName[0] == '\0')
        return Fail(ERROR_SMTP_HOSTNAME);
    if (!AllocateRecordBuffers(lpChannel))
        return Fail(ERROR_SMTP_MEMORY);
    /* A context left from an earlier attempt on this client goes first. */
    DeleteContext(lpChannel);

    SecBuffer output = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outputDesc = {SECBUFFER_VERSION, 1, &output};
    ULONG fAttributes = 0;
    /* No target name for an address: none goes out as the server name then
     * (Windows' provider sends none for an address; Wine's would send it).
     * The certificate is judged by the library for the host either way. */
    LPSTR lpszTarget = IsAddressText(lpChannel->lpszServerName) ? nullptr : lpChannel->lpszServerName;
    lpChannel->scStatus = SecurityApi.SecurityFunctions.InitializeSecurityContextA(
        &lpChannel->hCredentials, nullptr, lpszTarget, SECURE_REQUEST_FLAGS, 0, SECURITY_NATIVE_DREP, nullptr, 0,
        &lpChannel->hContext, &outputDesc, &fAttributes, nullptr);
    if (lpChannel->scStatus != SEC_I_CONTINUE_NEEDED) {
        if (output.pvBuffer != nullptr)
            SecurityApi.SecurityFunctions.FreeContextBuffer(output.pvBuffer);
        if (lpChannel->scStatus < 0) {
            SecInvalidateHandle(&lpChannel->hContext);
        } else {
            DeleteContext(lpChannel);
        }
        return Fail(ERROR_SMTP_SECURE_INITIALIZE);
    }
    if (!SendToken(lpClient, output))
        return FALSE;
    return FinishExchange(lpClient, RunHandshakeExchange(lpClient, 0, true));
}

BOOL Renegotiate(LPSMTPCLIENT lpClient)
{
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    /* The held bytes (the start of the server's handshake, perhaps none)
     * go to the provider before anything is read: its answer to the
     * server's request leaves first. */
    DWORD cbHeld = lpChannel->cbRecvBuffer;
    if (!FinishExchange(lpClient, RunHandshakeExchange(lpClient, cbHeld, false)))
        return FALSE;
    /* Application data that the server sent before its answer ends the
     * exchange early; the request shows again when that data is read. */
    lpChannel->bRenegotiating = lpChannel->bRecvExtra;
    return TRUE;
}

BOOL SecureSetup(LPSMTPCLIENT lpClient)
{
    /* The TLS layer goes on top of the chain once the set-up has
     * succeeded; until then its handshake runs on the layer below. */
    LAYER *lpLayer = ChainPrepare(lpClient, &TlsLayerOps);
    if (lpLayer == nullptr)
        return Fail(ERROR_SMTP_MEMORY);
    if (SECURECHANNEL *lpChannel = ChannelOf(lpClient); lpChannel != nullptr)
        lpChannel->lpBelow = lpLayer->lpBelow;
    if (!StartSecureHandshake(lpClient))
        return FALSE;
    if (!CheckServerCertificate(lpClient)) {
        /* An unverified certificate is accepted only where the caller chose
         * so for this client; the verdict stays for the security query. */
        if (SmtpGetLastError() != ERROR_SMTP_SECURE_CERTIFICATE ||
            !(lpClient->dwOptions & SMTP_OPTION_ACCEPT_UNVERIFIED))
            return FALSE;
    }
    if (IsReleased(lpClient))
        return Fail(ERROR_SMTP_HANDLE);
    ChainPush(lpClient, lpLayer);
    return TRUE;
}

/* handshake.cpp - InitializeSecurityContextA, ApplyControlToken and
 * DeleteSecurityContext: the client side of the TLS handshake as a token
 * exchange.
 *
 * The first call (no context) makes the context, names the server (SNI for
 * a host name, none for an address literal) and returns the ClientHello as
 * a token with SEC_I_CONTINUE_NEEDED. Each later call takes the received
 * bytes in its first input buffer:
 *   - no whole record in them: SEC_E_INCOMPLETE_MESSAGE, nothing consumed
 *     (the second input buffer says how much is missing);
 *   - otherwise the whole records go to OpenSSL, and what it writes comes
 *     back as the token; bytes it did not take (a partial record, or
 *     records behind the last handshake message) are reported in the second
 *     input buffer as SECBUFFER_EXTRA;
 *   - SEC_I_CONTINUE_NEEDED while the handshake goes on, SEC_E_OK when it
 *     is complete, a negative status when it failed, with the alert to
 *     send as the token and ISC_RET_EXTENDED_ERROR;
 *   - SEC_I_INCOMPLETE_CREDENTIALS when the server asks for a client
 *     certificate and the credentials hold none: the caller presents the
 *     same bytes again (with new credentials, or the same ones to go on
 *     without a certificate); the bytes consumed before are skipped.
 * A record header that no TLS record has, or that announces a body of
 * more than 16384 + 2048 bytes, fails with SEC_E_INVALID_TOKEN.
 * On an established context the same call carries a renegotiation (or
 * hands over a key-update answer) that DecryptMessage reported with
 * SEC_I_RENEGOTIATE; application data that the server sends before its
 * answer comes back as extra with SEC_E_OK (see below). After ApplyControlToken(SCHANNEL_SHUTDOWN) it
 * returns the close-notify record. */
#include <arpa/inet.h>
#include <cstring>
#include <new>

#include <openssl/err.h>

#include "module.h"

namespace {

bool IsAddressLiteral(const char *name)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

ULONG ReturnedFlags(ULONG fContextReq)
{
    ULONG flags = fContextReq & (ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY |
                                 ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR);
    if (fContextReq & ISC_REQ_ALLOCATE_MEMORY)
        flags |= ISC_RET_ALLOCATED_MEMORY;
    return flags;
}

PSecBuffer FindBuffer(PSecBufferDesc desc, ULONG type)
{
    if (desc == nullptr || desc->pBuffers == nullptr)
        return nullptr;
    for (ULONG i = 0; i < desc->cBuffers; i++)
        if ((desc->pBuffers[i].BufferType & ~SECBUFFER_ATTRMASK) == type)
            return &desc->pBuffers[i];
    return nullptr;
}

/* Puts the token into the caller's output token buffer: a buffer of our
 * own with ISC_REQ_ALLOCATE_MEMORY, otherwise the caller's, which must be
 * large enough. An empty token is a buffer of 0 bytes (NULL when
 * allocated). */
SECURITY_STATUS WriteToken(PSecBufferDesc pOutput, ULONG fContextReq, const std::vector<unsigned char> &token)
{
    PSecBuffer out = FindBuffer(pOutput, SECBUFFER_TOKEN);
    if (out == nullptr)
        return token.empty() ? SEC_E_OK : SEC_E_INVALID_PARAMETER;
    if (fContextReq & ISC_REQ_ALLOCATE_MEMORY) {
        out->pvBuffer = nullptr;
        out->cbBuffer = 0;
        if (token.empty())
            return SEC_E_OK;
        void *p = AllocateBuffer(token.size());
        if (p == nullptr)
            return SEC_E_INSUFFICIENT_MEMORY;
        std::memcpy(p, token.data(), token.size());
        out->pvBuffer = p;
        out->cbBuffer = static_cast<ULONG>(token.size());
        return SEC_E_OK;
    }
    if (token.size() > out->cbBuffer || (out->pvBuffer == nullptr && !token.empty()))
        return SEC_E_INSUFFICIENT_MEMORY;
    if (!token.empty())
        std::memcpy(out->pvBuffer, token.data(), token.size());
    out->cbBuffer = static_cast<ULONG>(token.size());
    return SEC_E_OK;
}

/* Reports count bytes at the end of the input as extra (or how many are
 * missing) in the second input buffer, when the caller gave one. */
void MarkSecond(PSecBufferDesc pInput, ULONG type, size_t count, unsigned char *where)
{
    if (pInput == nullptr || pInput->cBuffers < 2 || pInput->pBuffers == nullptr)
        return;
    SecBuffer &second = pInput->pBuffers[1];
    if (count == 0) {
        second.BufferType = SECBUFFER_EMPTY;
        second.cbBuffer = 0;
        return;
    }
    second.BufferType = type;
    second.cbBuffer = static_cast<ULONG>(count);
    if (type == SECBUFFER_EXTRA)
        second.pvBuffer = where;
}

SECURITY_STATUS Finish(SECURITY_STATUS status, Context *ctx, PSecBufferDesc pOutput, ULONG fContextReq,
                       ULONG *pfContextAttr)
{
    ULONG flags = ReturnedFlags(fContextReq);
    std::vector<unsigned char> token = TakeOutput(ctx);
    if (status < 0 && !token.empty())
        flags |= ISC_RET_EXTENDED_ERROR;
    SECURITY_STATUS written = WriteToken(pOutput, fContextReq, token);
    if (pfContextAttr != nullptr)
        *pfContextAttr = flags;
    return written == SEC_E_OK ? status : written;
}

SECURITY_STATUS FirstCall(Credential *cred, SEC_CHAR *pszTargetName, ULONG fContextReq, PCtxtHandle phNewContext,
                          PSecBufferDesc pOutput, ULONG *pfContextAttr)
{
    if (phNewContext == nullptr)
        return SEC_E_INVALID_PARAMETER;
    auto *ctx = new (std::nothrow) Context;
    if (ctx == nullptr)
        return SEC_E_INSUFFICIENT_MEMORY;
    ctx->ssl = SSL_new(cred->ctx);
    ctx->rbio = BIO_new(BIO_s_mem());
    ctx->wbio = BIO_new(BIO_s_mem());
    if (ctx->ssl == nullptr || ctx->rbio == nullptr || ctx->wbio == nullptr) {
        BIO_free(ctx->rbio);
        BIO_free(ctx->wbio);
        delete ctx;
        ERR_clear_error();
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    /* An empty read BIO reports "retry", not end of file. */
    BIO_set_mem_eof_return(ctx->rbio, -1);
    SSL_set_bio(ctx->ssl, ctx->rbio, ctx->wbio);
    SSL_set_app_data(ctx->ssl, ctx);
    SSL_set_connect_state(ctx->ssl);
    if (pszTargetName != nullptr && pszTargetName[0] != '\0' && !IsAddressLiteral(pszTargetName))
        SSL_set_tlsext_host_name(ctx->ssl, pszTargetName);

    int rc = SSL_do_handshake(ctx->ssl);
    if (rc != 1 && SSL_get_error(ctx->ssl, rc) != SSL_ERROR_WANT_READ) {
        SECURITY_STATUS status = MapOpenSslError(SEC_E_INTERNAL_ERROR);
        delete ctx;
        return status;
    }
    SECURITY_STATUS status = Finish(SEC_I_CONTINUE_NEEDED, ctx, pOutput, fContextReq, pfContextAttr);
    if (status < 0) {
        delete ctx;
        return status;
    }
    RegisterContext(ctx, phNewContext);
    return status;
}

SECURITY_STATUS CloseNotify(Context *ctx, ULONG fContextReq, PSecBufferDesc pOutput, ULONG *pfContextAttr)
{
    ctx->shutdownPending = false;
    if (!ctx->shutdownSent && !ctx->failed && ctx->established) {
        SSL_shutdown(ctx->ssl);
        ERR_clear_error();
    }
    ctx->shutdownSent = true;
    return Finish(SEC_E_OK, ctx, pOutput, fContextReq, pfContextAttr);
}

} // namespace

extern "C" SECURITY_STATUS WINAPI fvsec_InitializeSecurityContextA(PCredHandle phCredential, PCtxtHandle phContext,
                                                                   SEC_CHAR *pszTargetName, ULONG fContextReq, ULONG,
                                                                   ULONG, PSecBufferDesc pInput, ULONG,
                                                                   PCtxtHandle phNewContext, PSecBufferDesc pOutput,
                                                                   ULONG *pfContextAttr, PTimeStamp ptsExpiry)
{
    if (ptsExpiry != nullptr) {
        ptsExpiry->LowPart = 0xFFFFFFFFu;
        ptsExpiry->HighPart = 0x7FFFFFFF;
    }
    Credential *cred = FindCredential(phCredential);
    if (phContext == nullptr) {
        if (cred == nullptr)
            return SEC_E_INVALID_HANDLE;
        return FirstCall(cred, pszTargetName, fContextReq, phNewContext, pOutput, pfContextAttr);
    }

    Context *ctx = FindContext(phContext);
    if (ctx == nullptr)
        return SEC_E_INVALID_HANDLE;
    if (phNewContext != nullptr && phNewContext != phContext)
        *phNewContext = *phContext;
    if (ctx->shutdownPending || ctx->shutdownSent)
        return CloseNotify(ctx, fContextReq, pOutput, pfContextAttr);
    if (ctx->failed)
        return SEC_E_INTERNAL_ERROR;

    PSecBuffer in = (pInput != nullptr && pInput->cBuffers >= 1) ? &pInput->pBuffers[0] : nullptr;
    auto *bytes = in != nullptr ? static_cast<unsigned char *>(in->pvBuffer) : nullptr;
    size_t count = (in != nullptr && bytes != nullptr) ? in->cbBuffer : 0;

    /* After SEC_I_INCOMPLETE_CREDENTIALS the same bytes come again: the
     * credentials now given answer the server's request (a certificate,
     * or none), and what OpenSSL consumed before is skipped. */
    size_t skip = 0;
    if (ctx->wantCredentials) {
        ctx->wantCredentials = false;
        ctx->renewed = true;
        ctx->resume = true;
        if (cred != nullptr && cred->cert != nullptr && !UseCredentialCertificate(ctx->ssl, cred)) {
            ERR_clear_error();
            ctx->failed = true;
            return SEC_E_NO_CREDENTIALS;
        }
        skip = ctx->skip;
        ctx->skip = 0;
        if (skip > count)
            return SEC_E_INVALID_TOKEN;
    }
    if (skip != 0) {
        bytes += skip;
        count -= skip;
    }

    bool inHandshake = !ctx->established || SSL_in_init(ctx->ssl);
    Framing f = ParseRecords(bytes, count, SIZE_MAX);
    if (f.bad) {
        ctx->failed = true;
        return SEC_E_INVALID_TOKEN;
    }
    /* During a renegotiation the server may still send application data
     * before its answer: the records up to the first of them go to the
     * handshake, and from there on the bytes are handed back as extra with
     * SEC_E_OK, so that the caller decrypts them. DecryptMessage then says
     * SEC_I_RENEGOTIATE again, and the handshake goes on here. */
    size_t feed = f.whole, records = f.records;
    bool dataNext = false;
    if (ctx->established && inHandshake) {
        size_t at = 0;
        for (size_t i = 0; i < f.records; i++) {
            if (bytes[at] == kApplicationData) {
                feed = at;
                records = i;
                dataNext = true;
                break;
            }
            at += kRecordHeader + ((static_cast<size_t>(bytes[at + 3]) << 8) | bytes[at + 4]);
        }
    }
    bool pendingOutput = BIO_ctrl_pending(ctx->wbio) > 0;
    if (records == 0 && !dataNext && !ctx->resume && !pendingOutput) {
        if (!inHandshake) {
            /* Nothing to do on an established context: all input is extra. */
            MarkSecond(pInput, SECBUFFER_EXTRA, count, bytes);
            return Finish(SEC_E_OK, ctx, pOutput, fContextReq, pfContextAttr);
        }
        MarkSecond(pInput, SECBUFFER_MISSING, f.missing ? f.missing : kRecordHeader, nullptr);
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    ctx->resume = false;

    if (feed > 0 && BIO_write(ctx->rbio, bytes, static_cast<int>(feed)) != static_cast<int>(feed)) {
        ERR_clear_error();
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    int rc = 1;
    if (inHandshake)
        rc = SSL_do_handshake(ctx->ssl);
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ctx->ssl, rc);
    size_t unread = BIO_ctrl_pending(ctx->rbio);
    (void)BIO_reset(ctx->rbio);
    size_t consumed = feed - unread;
    size_t extra = count - consumed;

    SECURITY_STATUS status;
    if (err == SSL_ERROR_NONE) {
        ctx->established = true;
        status = SEC_E_OK;
    } else if (err == SSL_ERROR_WANT_READ) {
        status = dataNext && unread == 0 ? SEC_E_OK : SEC_I_CONTINUE_NEEDED;
    } else if (err == SSL_ERROR_WANT_X509_LOOKUP && ctx->wantCredentials) {
        /* Whatever OpenSSL wrote stays for the next call. */
        ctx->skip = skip + consumed;
        MarkSecond(pInput, SECBUFFER_EMPTY, 0, nullptr);
        if (pfContextAttr != nullptr)
            *pfContextAttr = ReturnedFlags(fContextReq);
        SECURITY_STATUS written = WriteToken(pOutput, fContextReq, {});
        return written == SEC_E_OK ? SEC_I_INCOMPLETE_CREDENTIALS : written;
    } else {
        ctx->failed = true;
        status = MapOpenSslError(SEC_E_ILLEGAL_MESSAGE);
        extra = 0;
    }
    ERR_clear_error();
    MarkSecond(pInput, SECBUFFER_EXTRA, extra, bytes + consumed);
    return Finish(status, ctx, pOutput, fContextReq, pfContextAttr);
}

extern "C" SECURITY_STATUS WINAPI fvsec_ApplyControlToken(PCtxtHandle phContext, PSecBufferDesc pInput)
{
    Context *ctx = FindContext(phContext);
    if (ctx == nullptr)
        return SEC_E_INVALID_HANDLE;
    PSecBuffer token = FindBuffer(pInput, SECBUFFER_TOKEN);
    if (token == nullptr || token->pvBuffer == nullptr || token->cbBuffer < sizeof(DWORD))
        return SEC_E_INVALID_TOKEN;
    DWORD control;
    std::memcpy(&control, token->pvBuffer, sizeof control);
    if (control != SCHANNEL_SHUTDOWN)
        return SEC_E_UNSUPPORTED_FUNCTION;
    ctx->shutdownPending = true;
    return SEC_E_OK;
}

extern "C" SECURITY_STATUS WINAPI fvsec_DeleteSecurityContext(PCtxtHandle phContext)
{
    Context *ctx = FindContext(phContext);
    if (ctx == nullptr || !UnregisterContext(ctx))
        return SEC_E_INVALID_HANDLE;
    delete ctx;
    return SEC_E_OK;
}

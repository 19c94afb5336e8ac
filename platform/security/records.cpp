/* records.cpp - EncryptMessage and DecryptMessage: application data in TLS
 * records on an established context, with the stream buffers of the
 * secure-channel package.
 *
 * EncryptMessage takes a stream header, a data and a stream trailer buffer
 * (sized by SECPKG_ATTR_STREAM_SIZES) and writes one record: its first
 * bytes into the header, the next ones over the data, the rest into the
 * trailer, lowering the counts to what it wrote (header, data and trailer
 * laid out one behind the other make the record contiguous from the header
 * pointer). In that layout OpenSSL writes the record once, in place, over
 * the caller's buffers (recordsink.cpp); any other goes through the memory
 * BIO and is copied out.
 *
 * DecryptMessage takes the received bytes as the first data buffer and
 * decrypts exactly one record in place:
 *   - fewer bytes than one record: SEC_E_INCOMPLETE_MESSAGE, with a
 *     SECBUFFER_MISSING buffer saying how many are needed; nothing consumed;
 *   - SEC_E_OK: the buffers become header, data (the plain bytes, inside
 *     the input; no data buffer when the record held none, such as a
 *     session ticket), trailer, and SECBUFFER_EXTRA for the bytes behind
 *     the record;
 *   - SEC_I_CONTEXT_EXPIRED on the server's close-notify;
 *   - SEC_I_RENEGOTIATE when reading made OpenSSL answer (a HelloRequest,
 *     a key update) or start a new handshake: the caller continues with
 *     InitializeSecurityContextA on this context, which hands over what is
 *     to be sent; more than kMaxRenegotiations of them in a row, without a
 *     record of application data between them, fail with
 *     SEC_E_ILLEGAL_MESSAGE;
 *   - a framing error: SEC_E_INVALID_TOKEN; a record that does not
 *     decrypt: SEC_E_DECRYPT_FAILURE (or another negative status). */
#include <cstring>

#include <openssl/err.h>

#include "module.h"

namespace {

PSecBuffer FindBuffer(PSecBufferDesc desc, ULONG type)
{
    if (desc == nullptr || desc->pBuffers == nullptr)
        return nullptr;
    for (ULONG i = 0; i < desc->cBuffers; i++)
        if ((desc->pBuffers[i].BufferType & ~SECBUFFER_ATTRMASK) == type)
            return &desc->pBuffers[i];
    return nullptr;
}

/* The empty buffers of a description, in order, the input excepted. */
std::vector<PSecBuffer> EmptyBuffers(PSecBufferDesc desc, PSecBuffer except)
{
    std::vector<PSecBuffer> empty;
    for (ULONG i = 0; i < desc->cBuffers; i++) {
        PSecBuffer b = &desc->pBuffers[i];
        if (b != except && b->BufferType == SECBUFFER_EMPTY)
            empty.push_back(b);
    }
    return empty;
}

} // namespace

extern "C" SECURITY_STATUS WINAPI fvsec_EncryptMessage(PCtxtHandle phContext, ULONG, PSecBufferDesc pMessage, ULONG)
{
    Context *ctx = FindContext(phContext);
    if (ctx == nullptr)
        return SEC_E_INVALID_HANDLE;
    if (!ctx->established || ctx->failed || ctx->shutdownSent || SSL_in_init(ctx->ssl))
        return SEC_E_CONTEXT_EXPIRED;
    PSecBuffer header = FindBuffer(pMessage, SECBUFFER_STREAM_HEADER);
    PSecBuffer data = FindBuffer(pMessage, SECBUFFER_DATA);
    PSecBuffer trailer = FindBuffer(pMessage, SECBUFFER_STREAM_TRAILER);
    if (header == nullptr || data == nullptr || trailer == nullptr || header->pvBuffer == nullptr ||
        data->pvBuffer == nullptr || (trailer->pvBuffer == nullptr && trailer->cbBuffer != 0))
        return SEC_E_INVALID_TOKEN;
    if (data->cbBuffer == 0 || data->cbBuffer > kMaxPlain)
        return SEC_E_INVALID_PARAMETER;

    /* Anything still to send (there should be nothing) would not fit the
     * caller's buffers. */
    if (BIO_ctrl_pending(ctx->wbio) != 0)
        return SEC_E_INTERNAL_ERROR;
    auto *h = static_cast<unsigned char *>(header->pvBuffer);
    auto *d = static_cast<unsigned char *>(data->pvBuffer);
    auto *t = static_cast<unsigned char *>(trailer->pvBuffer);
    size_t hlen = header->cbBuffer, dlen = data->cbBuffer;
    size_t room = hlen + dlen + trailer->cbBuffer;
    bool contiguous = d == h + hlen && (trailer->cbBuffer == 0 || t == d + dlen);
    if (contiguous && ctx->sink == nullptr)
        ctx->sink = NewRecordSink();
    size_t len = 0;
    if (contiguous && ctx->sink != nullptr) {
        /* The usual layout: the record is written once, straight behind
         * the header pointer, through the record sink. OpenSSL has taken
         * all the plain bytes into its own buffer before it writes the
         * record, so that the record may cover them. */
        (void)BIO_up_ref(ctx->wbio);
        (void)BIO_up_ref(ctx->sink);
        SSL_set0_wbio(ctx->ssl, ctx->sink);
        AimRecordSink(ctx->sink, h, room);
        int rc = SSL_write(ctx->ssl, d, static_cast<int>(dlen));
        SSL_set0_wbio(ctx->ssl, ctx->wbio);
        len = RecordSinkLength(ctx->sink);
        if (rc != static_cast<int>(dlen))
            return MapOpenSslError(SEC_E_ENCRYPT_FAILURE);
        if (len < hlen + dlen || len > room)
            return SEC_E_INTERNAL_ERROR;
    } else {
        int rc = SSL_write(ctx->ssl, d, static_cast<int>(dlen));
        if (rc != static_cast<int>(dlen)) {
            (void)TakeOutput(ctx);
            return MapOpenSslError(SEC_E_ENCRYPT_FAILURE);
        }
        len = BIO_ctrl_pending(ctx->wbio);
        if (len < hlen + dlen || len > room) {
            (void)TakeOutput(ctx);
            return SEC_E_INTERNAL_ERROR;
        }
        std::vector<unsigned char> record = TakeOutput(ctx);
        if (record.size() != len)
            return SEC_E_INTERNAL_ERROR;
        std::memcpy(h, record.data(), hlen);
        std::memcpy(d, record.data() + hlen, dlen);
        if (len > hlen + dlen)
            std::memcpy(t, record.data() + hlen + dlen, len - hlen - dlen);
    }
    size_t tlen = len - hlen - dlen;
    /* One record, exactly: the header's length covers all that follows. */
    size_t body = (static_cast<size_t>(h[3]) << 8) | h[4];
    if (body + kRecordHeader != len)
        return SEC_E_INTERNAL_ERROR;
    trailer->cbBuffer = static_cast<ULONG>(tlen);
    return SEC_E_OK;
}

extern "C" SECURITY_STATUS WINAPI fvsec_DecryptMessage(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG,
                                                       ULONG *pfQOP)
{
    if (pfQOP != nullptr)
        *pfQOP = 0;
    Context *ctx = FindContext(phContext);
    if (ctx == nullptr)
        return SEC_E_INVALID_HANDLE;
    if (!ctx->established || ctx->failed)
        return SEC_E_CONTEXT_EXPIRED;
    PSecBuffer in = FindBuffer(pMessage, SECBUFFER_DATA);
    if (in == nullptr || (in->pvBuffer == nullptr && in->cbBuffer != 0))
        return SEC_E_INVALID_TOKEN;
    auto *bytes = static_cast<unsigned char *>(in->pvBuffer);
    size_t count = in->cbBuffer;
    std::vector<PSecBuffer> empty = EmptyBuffers(pMessage, in);

    Framing f = ParseRecords(bytes, count, 1);
    if (f.bad)
        return SEC_E_INVALID_TOKEN;
    if (f.records == 0) {
        if (!empty.empty()) {
            empty[0]->BufferType = SECBUFFER_MISSING;
            empty[0]->cbBuffer = static_cast<ULONG>(f.missing ? f.missing : kRecordHeader);
        }
        return SEC_E_INCOMPLETE_MESSAGE;
    }
    size_t recordLen = f.whole;
    size_t extra = count - recordLen;
    if (extra != 0 && empty.size() < 3)
        return SEC_E_INVALID_PARAMETER; /* no room to report the bytes behind */

    if (BIO_write(ctx->rbio, bytes, static_cast<int>(recordLen)) != static_cast<int>(recordLen)) {
        ERR_clear_error();
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    bool wasInit = SSL_in_init(ctx->ssl);
    /* The record is in the read BIO now: its plain bytes may go where its
     * body began (they are always fewer). */
    unsigned char *plain = bytes + kRecordHeader;
    size_t capacity = recordLen - kRecordHeader;
    size_t plainLen = 0;
    SECURITY_STATUS status = SEC_E_OK;
    unsigned char none[1];
    for (;;) {
        /* An empty body still goes to OpenSSL, which judges it. */
        unsigned char *to = capacity != 0 ? plain + plainLen : none;
        int rc = SSL_read(ctx->ssl, to, static_cast<int>(capacity != 0 ? capacity - plainLen : 1));
        if (rc > 0 && capacity == 0) {
            status = SEC_E_INTERNAL_ERROR;
            break;
        }
        if (rc > 0) {
            plainLen += static_cast<size_t>(rc);
            if (SSL_pending(ctx->ssl) > 0 && plainLen < capacity)
                continue;
            break;
        }
        int err = SSL_get_error(ctx->ssl, rc);
        if (err == SSL_ERROR_ZERO_RETURN)
            status = SEC_I_CONTEXT_EXPIRED;
        else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
            ctx->failed = true;
            status = MapOpenSslError(SEC_E_DECRYPT_FAILURE);
        }
        break;
    }
    ERR_clear_error();
    (void)BIO_reset(ctx->rbio);
    /* Application data between two renegotiations or key updates shows a
     * peer that is talking, not stalling: the cap counts only those that
     * come one after the other. */
    if (plainLen != 0)
        ctx->renegotiations = 0;
    if (status < 0) {
        (void)TakeOutput(ctx); /* an alert nobody will send */
        return status;
    }

    /* Output produced while reading (the answer to a HelloRequest or to a
     * key update) or a new handshake: the caller takes it up with
     * InitializeSecurityContextA. */
    if (status == SEC_E_OK) {
        /* A TLS 1.3 key update that asks for one back is answered now. */
        if (SSL_get_key_update_type(ctx->ssl) != SSL_KEY_UPDATE_NONE && !SSL_in_init(ctx->ssl))
            (void)SSL_key_update(ctx->ssl, SSL_KEY_UPDATE_NOT_REQUESTED);
        if (SSL_in_init(ctx->ssl))
            (void)SSL_do_handshake(ctx->ssl);
        ERR_clear_error();
        (void)BIO_reset(ctx->rbio);
        bool output = BIO_ctrl_pending(ctx->wbio) > 0;
        bool inInit = SSL_in_init(ctx->ssl);
        if (output || inInit) {
            /* Counted once per new handshake or key-update answer, not for
             * data records that arrive while a handshake is under way. */
            bool fresh = inInit ? !wasInit : output;
            if (fresh && ++ctx->renegotiations > kMaxRenegotiations) {
                ctx->failed = true;
                (void)TakeOutput(ctx);
                return SEC_E_ILLEGAL_MESSAGE;
            }
            status = SEC_I_RENEGOTIATE;
        }
    }

    if (SSL_pending(ctx->ssl) > 0)
        return SEC_E_INTERNAL_ERROR; /* more plain bytes than the record had room for */
    in->BufferType = SECBUFFER_STREAM_HEADER;
    in->cbBuffer = static_cast<ULONG>(kRecordHeader);
    size_t slot = 0;
    if (plainLen != 0 && slot < empty.size()) {
        empty[slot]->BufferType = SECBUFFER_DATA;
        empty[slot]->pvBuffer = bytes + kRecordHeader;
        empty[slot]->cbBuffer = static_cast<ULONG>(plainLen);
        slot++;
    }
    if (slot < empty.size()) {
        empty[slot]->BufferType = SECBUFFER_STREAM_TRAILER;
        empty[slot]->pvBuffer = bytes + kRecordHeader + plainLen;
        empty[slot]->cbBuffer = static_cast<ULONG>(recordLen - kRecordHeader - plainLen);
        slot++;
    }
    if (extra != 0 && slot < empty.size()) {
        empty[slot]->BufferType = SECBUFFER_EXTRA;
        empty[slot]->pvBuffer = bytes + recordLen;
        empty[slot]->cbBuffer = static_cast<ULONG>(extra);
    }
    return status;
}

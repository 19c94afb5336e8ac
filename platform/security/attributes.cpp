/* attributes.cpp - QueryContextAttributesA: what an established context
 * tells about its connection.
 *   SECPKG_ATTR_STREAM_SIZES      the record framing: header 5 plus the
 *                                 explicit nonce or IV of the cipher,
 *                                 trailer an upper bound of what follows
 *                                 the plain bytes, at most 16384 plain
 *                                 bytes, 4 buffers.
 *   SECPKG_ATTR_CONNECTION_INFO   protocol bit, cipher, hash and exchange
 *                                 algorithms with their strengths in bits.
 *   SECPKG_ATTR_REMOTE_CERT_CONTEXT the server's certificate as a context
 *                                 of the certificate module, with the
 *                                 chain the server sent as its extra
 *                                 certificates; the caller frees it with
 *                                 CertFreeCertificateContext.
 *   SECPKG_ATTR_ISSUER_LIST_EX    the certificate authorities the server
 *                                 accepts for a client certificate, as DER
 *                                 names in one FreeContextBuffer block.
 *   SECPKG_ATTR_EXPORTER_BINDINGS the TLS 1.3 exporter channel binding
 *                                 (RFC 9266) as SecPkgContext_Bindings in
 *                                 one FreeContextBuffer block; refused on
 *                                 TLS 1.2.
 *   SECPKG_ATTR_UNIQUE_BINDINGS   the tls-unique channel binding (RFC 5929
 *                                 section 3) in the same form; refused on
 *                                 TLS 1.3, where it is not defined, and
 *                                 without the extended master secret. */
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "module.h"
#include "wincrypt.h"

namespace {

struct CipherFacts {
    ALG_ID alg = 0;
    DWORD bits = 0;
    ULONG explicitNonce = 0;
    ULONG trailer = 0;
    ULONG block = 0;
};

CipherFacts DescribeCipher(SSL *ssl)
{
    CipherFacts facts;
    const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
    if (cipher == nullptr)
        return facts;
    int alg_bits = 0;
    facts.bits = static_cast<DWORD>(SSL_CIPHER_get_bits(cipher, &alg_bits));
    int nid = SSL_CIPHER_get_cipher_nid(cipher);
    bool tls13 = SSL_version(ssl) >= TLS1_3_VERSION;
    switch (nid) {
    case NID_aes_128_gcm:
    case NID_aes_128_ccm:
    case NID_aes_128_cbc:
        facts.alg = CALG_AES_128;
        break;
    case NID_aes_256_gcm:
    case NID_aes_256_ccm:
    case NID_aes_256_cbc:
        facts.alg = CALG_AES_256;
        break;
    case NID_des_ede3_cbc:
        facts.alg = CALG_3DES;
        break;
    case NID_rc4:
        facts.alg = CALG_RC4;
        break;
    default:
        facts.alg = 0; /* no identifier (ChaCha20, ARIA, Camellia...) */
        break;
    }
    const EVP_CIPHER *evp = EVP_get_cipherbynid(nid);
    int mode = evp != nullptr ? EVP_CIPHER_get_mode(evp) : 0;
    if (SSL_CIPHER_is_aead(cipher)) {
        /* TLS 1.2 GCM and CCM carry an 8-byte explicit nonce; TLS 1.3 and
         * ChaCha20 none. The tag is 16 bytes (8 for the CCM_8 suites);
         * TLS 1.3 adds the inner content type. */
        if (!tls13 && (mode == EVP_CIPH_GCM_MODE || mode == EVP_CIPH_CCM_MODE))
            facts.explicitNonce = 8;
        facts.trailer = 16 + (tls13 ? 1 : 0);
        facts.block = 1;
    } else {
        int block = evp != nullptr ? EVP_CIPHER_get_block_size(evp) : 1;
        int mac = EVP_MAX_MD_SIZE;
        int macNid = SSL_CIPHER_get_digest_nid(cipher);
        if (const EVP_MD *m = EVP_get_digestbynid(macNid))
            mac = EVP_MD_get_size(m);
        facts.block = static_cast<ULONG>(block);
        facts.explicitNonce = block > 1 ? static_cast<ULONG>(block) : 0;
        /* The MAC, then padding of up to one block (with its length byte). */
        facts.trailer = static_cast<ULONG>(mac + (block > 1 ? block : 0));
    }
    return facts;
}

void DescribeHash(SSL *ssl, ALG_ID *alg, DWORD *bits)
{
    *alg = 0;
    *bits = 0;
    const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
    if (cipher == nullptr)
        return;
    /* The record MAC where there is one, otherwise the handshake's hash. */
    const EVP_MD *md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
    if (md == nullptr)
        md = SSL_CIPHER_get_handshake_digest(cipher);
    if (md == nullptr)
        return;
    switch (EVP_MD_get_type(md)) {
    case NID_md5:
        *alg = CALG_MD5;
        break;
    case NID_sha1:
        *alg = CALG_SHA1;
        break;
    case NID_sha256:
        *alg = CALG_SHA_256;
        break;
    case NID_sha384:
        *alg = CALG_SHA_384;
        break;
    case NID_sha512:
        *alg = CALG_SHA_512;
        break;
    default:
        break;
    }
    *bits = static_cast<DWORD>(EVP_MD_get_size(md) * 8);
}

void DescribeExchange(SSL *ssl, ALG_ID *alg, DWORD *bits)
{
    *alg = 0;
    *bits = 0;
    const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
    if (cipher == nullptr)
        return;
    EVP_PKEY *peer = nullptr;
    int kx = SSL_CIPHER_get_kx_nid(cipher);
    if (kx == NID_kx_rsa) {
        *alg = CALG_RSA_KEYX;
        X509 *cert = SSL_get0_peer_certificate(ssl);
        if (cert != nullptr && X509_get0_pubkey(cert) != nullptr)
            *bits = static_cast<DWORD>(EVP_PKEY_get_bits(X509_get0_pubkey(cert)));
        return;
    }
    if (SSL_get_peer_tmp_key(ssl, &peer) == 1 && peer != nullptr) {
        *alg = EVP_PKEY_get_base_id(peer) == EVP_PKEY_DH ? CALG_DH_EPHEM : CALG_ECDH_EPHEM;
        *bits = static_cast<DWORD>(EVP_PKEY_get_bits(peer));
        EVP_PKEY_free(peer);
    } else if (kx == NID_kx_dhe) {
        *alg = CALG_DH_EPHEM;
    } else if (kx == NID_kx_ecdhe || kx == NID_kx_any) {
        *alg = CALG_ECDH_EPHEM;
    }
    ERR_clear_error();
}

SECURITY_STATUS RemoteCertificate(Context *ctx, PCCERT_CONTEXT *out)
{
    *out = nullptr;
    X509 *leaf = SSL_get0_peer_certificate(ctx->ssl);
    if (leaf == nullptr)
        return SEC_E_NO_CREDENTIALS;
    const CryptApi *crypt = CryptEntries();
    if (crypt == nullptr)
        return SEC_E_INTERNAL_ERROR;
    /* The chain as sent, without the leaf that heads it. */
    STACK_OF(X509) *sent = SSL_get_peer_cert_chain(ctx->ssl);
    STACK_OF(X509) *extra = sk_X509_new_null();
    if (extra == nullptr)
        return SEC_E_INSUFFICIENT_MEMORY;
    for (int i = 0; sent != nullptr && i < sk_X509_num(sent); i++) {
        X509 *c = sk_X509_value(sent, i);
        if (X509_cmp(c, leaf) != 0 && sk_X509_push(extra, c) == 0) {
            sk_X509_free(extra);
            return SEC_E_INSUFFICIENT_MEMORY;
        }
    }
    *out = crypt->CreateContext(leaf, extra, nullptr); /* takes references of its own */
    sk_X509_free(extra);
    return *out != nullptr ? SEC_E_OK : SEC_E_INSUFFICIENT_MEMORY;
}

SECURITY_STATUS IssuerList(Context *ctx, SecPkgContext_IssuerListInfoEx *out)
{
    out->aIssuers = nullptr;
    out->cIssuers = 0;
    const STACK_OF(X509_NAME) *names = SSL_get0_peer_CA_list(ctx->ssl);
    int n = names != nullptr ? sk_X509_NAME_num(names) : 0;
    if (n == 0)
        return SEC_E_OK;
    std::vector<std::string> ders;
    size_t total = 0;
    for (int i = 0; i < n; i++) {
        unsigned char *der = nullptr;
        int len = i2d_X509_NAME(sk_X509_NAME_value(names, i), &der);
        if (len <= 0) {
            ERR_clear_error();
            continue;
        }
        ders.emplace_back(reinterpret_cast<char *>(der), static_cast<size_t>(len));
        OPENSSL_free(der);
        total += static_cast<size_t>(len);
    }
    if (ders.empty())
        return SEC_E_OK;
    size_t head = ders.size() * sizeof(CERT_NAME_BLOB);
    auto *block = static_cast<unsigned char *>(AllocateBuffer(head + total));
    if (block == nullptr)
        return SEC_E_INSUFFICIENT_MEMORY;
    auto *blobs = reinterpret_cast<CERT_NAME_BLOB *>(block);
    unsigned char *p = block + head;
    for (size_t i = 0; i < ders.size(); i++) {
        std::memcpy(p, ders[i].data(), ders[i].size());
        blobs[i].cbData = static_cast<DWORD>(ders[i].size());
        blobs[i].pbData = p;
        p += ders[i].size();
    }
    out->aIssuers = blobs;
    out->cIssuers = static_cast<DWORD>(ders.size());
    return SEC_E_OK;
}

/* One FreeContextBuffer block: the SEC_CHANNEL_BINDINGS record, then the
 * application data `prefix` and `cbData` bytes written by `fill` (false
 * when it cannot give them). */
template <typename Fill>
SECURITY_STATUS MakeBindings(const char *prefix, size_t cbData, Fill fill, SecPkgContext_Bindings *out)
{
    size_t cbPrefix = std::strlen(prefix);
    size_t cbBlock = sizeof(SEC_CHANNEL_BINDINGS) + cbPrefix + cbData;
    auto *block = static_cast<unsigned char *>(AllocateBuffer(cbBlock));
    if (block == nullptr)
        return SEC_E_INSUFFICIENT_MEMORY;
    std::memset(block, 0, cbBlock);
    unsigned char *data = block + sizeof(SEC_CHANNEL_BINDINGS);
    std::memcpy(data, prefix, cbPrefix);
    if (!fill(data + cbPrefix)) {
        ERR_clear_error();
        fvsec_FreeContextBuffer(block);
        return SEC_E_INTERNAL_ERROR;
    }
    auto *bindings = reinterpret_cast<SEC_CHANNEL_BINDINGS *>(block);
    bindings->cbApplicationDataLength = static_cast<ULONG>(cbPrefix + cbData);
    bindings->dwApplicationDataOffset = sizeof(SEC_CHANNEL_BINDINGS);
    out->BindingsLength = static_cast<ULONG>(cbBlock);
    out->Bindings = bindings;
    return SEC_E_OK;
}

SECURITY_STATUS ExporterBindings(Context *ctx, SecPkgContext_Bindings *out)
{
    out->BindingsLength = 0;
    out->Bindings = nullptr;
    if (!ctx->established)
        return SEC_E_INVALID_HANDLE;
    if (SSL_version(ctx->ssl) != TLS1_3_VERSION)
        return SEC_E_UNSUPPORTED_FUNCTION;
    static const char kLabel[] = "EXPORTER-Channel-Binding";
    return MakeBindings(
        "tls-exporter:", 32,
        [ctx](unsigned char *data) {
            return SSL_export_keying_material(ctx->ssl, data, 32, kLabel, sizeof(kLabel) - 1, nullptr, 0, 1) == 1;
        },
        out);
}

/* RFC 5929 section 3.1: the first Finished message of the latest
 * handshake, the client's own in a full handshake and the server's in a
 * resumed one. Not defined for TLS 1.3 (RFC 8446 section C.5), so refused
 * there; refused too where the handshake had no extended master secret,
 * since a man in the middle could then give two connections the same
 * Finished message (RFC 7627 section 1). */
SECURITY_STATUS UniqueBindings(Context *ctx, SecPkgContext_Bindings *out)
{
    out->BindingsLength = 0;
    out->Bindings = nullptr;
    if (!ctx->established)
        return SEC_E_INVALID_HANDLE;
    if (SSL_version(ctx->ssl) != TLS1_2_VERSION || SSL_get_extms_support(ctx->ssl) != 1)
        return SEC_E_UNSUPPORTED_FUNCTION;
    unsigned char finished[EVP_MAX_MD_SIZE];
    bool resumed = SSL_session_reused(ctx->ssl) == 1;
    size_t cbFinished = resumed ? SSL_get_peer_finished(ctx->ssl, finished, sizeof finished)
                                : SSL_get_finished(ctx->ssl, finished, sizeof finished);
    if (cbFinished == 0 || cbFinished > sizeof finished)
        return SEC_E_INTERNAL_ERROR;
    return MakeBindings(
        "tls-unique:", cbFinished,
        [&](unsigned char *data) {
            std::memcpy(data, finished, cbFinished);
            return true;
        },
        out);
}

} // namespace

extern "C" SECURITY_STATUS WINAPI fvsec_QueryContextAttributesA(PCtxtHandle phContext, ULONG ulAttribute, void *pBuffer)
{
    Context *ctx = FindContext(phContext);
    if (ctx == nullptr)
        return SEC_E_INVALID_HANDLE;
    if (pBuffer == nullptr)
        return SEC_E_INVALID_PARAMETER;
    switch (ulAttribute) {
    case SECPKG_ATTR_STREAM_SIZES: {
        if (!ctx->established)
            return SEC_E_INVALID_HANDLE;
        CipherFacts facts = DescribeCipher(ctx->ssl);
        auto *sizes = static_cast<SecPkgContext_StreamSizes *>(pBuffer);
        sizes->cbHeader = static_cast<ULONG>(kRecordHeader) + facts.explicitNonce;
        sizes->cbTrailer = facts.trailer;
        sizes->cbMaximumMessage = static_cast<ULONG>(kMaxPlain);
        sizes->cBuffers = 4;
        sizes->cbBlockSize = facts.block;
        return SEC_E_OK;
    }
    case SECPKG_ATTR_CONNECTION_INFO: {
        if (!ctx->established)
            return SEC_E_INVALID_HANDLE;
        auto *info = static_cast<SecPkgContext_ConnectionInfo *>(pBuffer);
        std::memset(info, 0, sizeof *info);
        switch (SSL_version(ctx->ssl)) {
        case TLS1_2_VERSION:
            info->dwProtocol = SP_PROT_TLS1_2_CLIENT;
            break;
        case TLS1_3_VERSION:
            info->dwProtocol = SP_PROT_TLS1_3_CLIENT;
            break;
        default:
            break;
        }
        CipherFacts facts = DescribeCipher(ctx->ssl);
        info->aiCipher = facts.alg;
        info->dwCipherStrength = facts.bits;
        DescribeHash(ctx->ssl, &info->aiHash, &info->dwHashStrength);
        DescribeExchange(ctx->ssl, &info->aiExch, &info->dwExchStrength);
        return SEC_E_OK;
    }
    case SECPKG_ATTR_REMOTE_CERT_CONTEXT:
        return RemoteCertificate(ctx, static_cast<PCCERT_CONTEXT *>(pBuffer));
    case SECPKG_ATTR_ISSUER_LIST_EX:
        return IssuerList(ctx, static_cast<SecPkgContext_IssuerListInfoEx *>(pBuffer));
    case SECPKG_ATTR_EXPORTER_BINDINGS:
        return ExporterBindings(ctx, static_cast<SecPkgContext_Bindings *>(pBuffer));
    case SECPKG_ATTR_UNIQUE_BINDINGS:
        return UniqueBindings(ctx, static_cast<SecPkgContext_Bindings *>(pBuffer));
    default:
        return SEC_E_UNSUPPORTED_FUNCTION;
    }
}

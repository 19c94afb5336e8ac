/* credentials.cpp - AcquireCredentialsHandleA and FreeCredentialsHandle:
 * outbound credentials of the secure-channel package from an SCHANNEL_CRED.
 *
 * The enabled protocols decide the versions OpenSSL may negotiate: only
 * TLS 1.2 (SP_PROT_TLS1_2_CLIENT) and TLS 1.3 (SP_PROT_TLS1_3_CLIENT) are
 * ever offered; a description that enables neither is refused with
 * SEC_E_ALGORITHM_MISMATCH. Whatever the system's OpenSSL configuration
 * says, the handshake keeps security level 2 or above and groups of 128
 * bits or more. The provider never judges the server's
 * certificate (the caller does, through the certificate module), but keeps
 * the chain the server sent. A client certificate (paCred[0]) is read out
 * of the certificate module's context with its key; a certificate whose key
 * is missing or does not match is refused with SEC_E_NO_CREDENTIALS, so
 * that the caller can try the next one. */
#include <cstring>
#include <new>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "module.h"

namespace {

/* Suspends the handshake when the server asks for a client certificate and
 * the caller has not yet been told (SEC_I_INCOMPLETE_CREDENTIALS). */
int CertificateRequested(SSL *ssl, void *)
{
    auto *ctx = static_cast<Context *>(SSL_get_app_data(ssl));
    if (ctx == nullptr || SSL_get_certificate(ssl) != nullptr || ctx->renewed)
        return 1;
    ctx->wantCredentials = true;
    return -1;
}

SECURITY_STATUS ReadClientCertificate(const SCHANNEL_CRED *desc, Credential *cred)
{
    if (desc->cCreds == 0)
        return SEC_E_OK;
    if (desc->paCred == nullptr || desc->paCred[0] == nullptr)
        return SEC_E_INVALID_PARAMETER;
    const CryptApi *crypt = CryptEntries();
    if (crypt == nullptr)
        return SEC_E_INTERNAL_ERROR;
    PCCERT_CONTEXT pCert = desc->paCred[0];
    auto *x509 = static_cast<X509 *>(crypt->ContextX509(pCert));
    auto *key = static_cast<EVP_PKEY *>(crypt->ContextKey(pCert));
    auto *extra = static_cast<STACK_OF(X509) *>(crypt->ContextExtra(pCert));
    if (x509 == nullptr || key == nullptr || X509_check_private_key(x509, key) != 1) {
        ERR_clear_error();
        return SEC_E_NO_CREDENTIALS;
    }
    X509_up_ref(x509);
    EVP_PKEY_up_ref(key);
    cred->cert = x509;
    cred->key = key;
    if (extra != nullptr) {
        cred->chain = X509_chain_up_ref(extra);
        if (cred->chain == nullptr)
            return SEC_E_INSUFFICIENT_MEMORY;
    }
    if (SSL_CTX_use_cert_and_key(cred->ctx, cred->cert, cred->key, cred->chain, 1) != 1) {
        ERR_clear_error();
        return SEC_E_NO_CREDENTIALS;
    }
    return SEC_E_OK;
}

constexpr int kMinSecurityLevel = 2;
constexpr const char *kGroups = "X25519:P-256:X448:P-384:P-521:ffdhe2048:ffdhe3072:ffdhe4096:ffdhe6144:ffdhe8192";

} // namespace

extern "C" SECURITY_STATUS WINAPI fvsec_AcquireCredentialsHandleA(SEC_CHAR *, SEC_CHAR *pszPackage,
                                                                  ULONG fCredentialUse, void *, void *pAuthData,
                                                                  SEC_GET_KEY_FN, void *, PCredHandle phCredential,
                                                                  PTimeStamp ptsExpiry)
{
    if (pszPackage == nullptr || std::strcmp(pszPackage, UNISP_NAME_A) != 0)
        return SEC_E_SECPKG_NOT_FOUND;
    if ((fCredentialUse & SECPKG_CRED_OUTBOUND) == 0 || (fCredentialUse & SECPKG_CRED_INBOUND) != 0)
        return SEC_E_UNSUPPORTED_FUNCTION;
    if (phCredential == nullptr || pAuthData == nullptr)
        return SEC_E_INVALID_PARAMETER;
    const auto *desc = static_cast<const SCHANNEL_CRED *>(pAuthData);
    if (desc->dwVersion != SCHANNEL_CRED_VERSION)
        return SEC_E_INVALID_PARAMETER;

    bool tls12 = (desc->grbitEnabledProtocols & SP_PROT_TLS1_2_CLIENT) != 0;
    bool tls13 = (desc->grbitEnabledProtocols & SP_PROT_TLS1_3_CLIENT) != 0;
    if (!tls12 && !tls13)
        return SEC_E_ALGORITHM_MISMATCH;

    EnsureOpenSsl();
    auto *cred = new (std::nothrow) Credential;
    if (cred == nullptr)
        return SEC_E_INSUFFICIENT_MEMORY;
    cred->ctx = SSL_CTX_new(TLS_client_method());
    if (cred->ctx == nullptr) {
        delete cred;
        ERR_clear_error();
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    SSL_CTX_set_min_proto_version(cred->ctx, tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(cred->ctx, tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    /* A floor that the system's OpenSSL configuration cannot lower: security
     * level 2 or above (no RSA, DSA or DH key under 2048 bits and no MD5 or
     * SHA-1 signature in the handshake), and key exchange groups of 128 bits
     * or more (no curve under 256 bits), as the certificate policy asks of
     * the chain. */
    if (SSL_CTX_get_security_level(cred->ctx) < kMinSecurityLevel)
        SSL_CTX_set_security_level(cred->ctx, kMinSecurityLevel);
    if (SSL_CTX_set1_groups_list(cred->ctx, kGroups) != 1) {
        delete cred;
        ERR_clear_error();
        return SEC_E_INTERNAL_ERROR;
    }
    /* The caller judges the chain; the handshake only keeps it. */
    SSL_CTX_set_verify(cred->ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_cert_cb(cred->ctx, CertificateRequested, nullptr);
    /* Tickets are not kept (no session cache). A read that meets a record
     * without data returns at once, so that one call handles one record. */
    SSL_CTX_set_session_cache_mode(cred->ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_clear_mode(cred->ctx, SSL_MODE_AUTO_RETRY);

    SECURITY_STATUS status = ReadClientCertificate(desc, cred);
    if (status != SEC_E_OK) {
        delete cred;
        return status;
    }
    RegisterCredential(cred, phCredential);
    if (ptsExpiry != nullptr) {
        ptsExpiry->LowPart = 0xFFFFFFFFu;
        ptsExpiry->HighPart = 0x7FFFFFFF;
    }
    return SEC_E_OK;
}

extern "C" SECURITY_STATUS WINAPI fvsec_FreeCredentialsHandle(PCredHandle phCredential)
{
    Credential *cred = FindCredential(phCredential);
    if (cred == nullptr || !UnregisterCredential(cred))
        return SEC_E_INVALID_HANDLE;
    /* Contexts made with it hold their own reference on the SSL_CTX. */
    delete cred;
    return SEC_E_OK;
}

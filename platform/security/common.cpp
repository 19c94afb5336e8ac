/* common.cpp - what the provider's entry points share: OpenSSL start-up,
 * the handle registry, the certificate module's private entry points,
 * provider-allocated buffers (FreeContextBuffer), record framing and the
 * translation of OpenSSL's errors into SSPI statuses. */
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include <openssl/err.h>

#include "fvplatform.h"
#include "module.h"

namespace {

/* Tags in dwUpper, so that a credentials handle is never taken for a
 * context and the reverse. */
constexpr ULONG_PTR kCredentialTag = 0x43524544; /* "CRED" */
constexpr ULONG_PTR kContextTag = 0x43545854;    /* "CTXT" */

std::mutex registryLock;
std::unordered_set<const void *> &Live()
{
    static auto *live = new std::unordered_set<const void *>; /* never destroyed: usable at exit */
    return *live;
}

void Register(const void *object, SecHandle *handle, ULONG_PTR tag)
{
    std::lock_guard<std::mutex> guard(registryLock);
    Live().insert(object);
    handle->dwLower = reinterpret_cast<ULONG_PTR>(object);
    handle->dwUpper = tag;
}

void *Find(const SecHandle *handle, ULONG_PTR tag)
{
    if (handle == nullptr || handle->dwUpper != tag)
        return nullptr;
    void *object = reinterpret_cast<void *>(handle->dwLower);
    std::lock_guard<std::mutex> guard(registryLock);
    return Live().count(object) ? object : nullptr;
}

bool Unregister(const void *object)
{
    std::lock_guard<std::mutex> guard(registryLock);
    return Live().erase(object) == 1;
}

/* The one cast from a GetProcAddress result to a typed entry point. */
template <typename Fn>
Fn ProcAs(HMODULE module, const char *name)
{
    static_assert(sizeof(Fn) == sizeof(FARPROC), "entry points are plain function pointers");
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

} // namespace

void EnsureOpenSsl()
{
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr);
    });
}

Credential::~Credential()
{
    SSL_CTX_free(ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
    sk_X509_pop_free(chain, X509_free);
}

Context::~Context()
{
    SSL_free(ssl); /* frees both BIOs */
    BIO_free(sink);
}

void RegisterCredential(Credential *cred, PCredHandle phCredential)
{
    Register(cred, phCredential, kCredentialTag);
}

Credential *FindCredential(const CredHandle *phCredential)
{
    return static_cast<Credential *>(Find(phCredential, kCredentialTag));
}

bool UnregisterCredential(Credential *cred)
{
    return Unregister(cred);
}

void RegisterContext(Context *ctx, PCtxtHandle phContext)
{
    Register(ctx, phContext, kContextTag);
}

Context *FindContext(const CtxtHandle *phContext)
{
    return static_cast<Context *>(Find(phContext, kContextTag));
}

bool UnregisterContext(Context *ctx)
{
    return Unregister(ctx);
}

const CryptApi *CryptEntries()
{
    static CryptApi api{};
    static bool ok = false;
    static std::once_flag once;
    std::call_once(once, [] {
        /* Loaded once and kept: the certificate module is never unloaded
         * while contexts it made may still be alive. */
        HMODULE module = LoadLibraryA("crypt32.dll");
        if (module == nullptr)
            return;
        api.CreateContext = ProcAs<FV_CERT_CREATE_CONTEXT>(module, FV_CERT_CREATE_CONTEXT_NAME);
        api.ContextX509 = ProcAs<FV_CERT_CONTEXT_PART>(module, FV_CERT_CONTEXT_X509_NAME);
        api.ContextExtra = ProcAs<FV_CERT_CONTEXT_PART>(module, FV_CERT_CONTEXT_EXTRA_NAME);
        api.ContextKey = ProcAs<FV_CERT_CONTEXT_PART>(module, FV_CERT_CONTEXT_KEY_NAME);
        ok = api.CreateContext && api.ContextX509 && api.ContextExtra && api.ContextKey;
    });
    return ok ? &api : nullptr;
}

void *AllocateBuffer(size_t cb)
{
    return std::malloc(cb == 0 ? 1 : cb);
}

extern "C" SECURITY_STATUS WINAPI fvsec_FreeContextBuffer(void *pvContextBuffer)
{
    std::free(pvContextBuffer);
    return SEC_E_OK;
}

std::vector<unsigned char> TakeOutput(Context *ctx)
{
    std::vector<unsigned char> out;
    size_t pending = BIO_ctrl_pending(ctx->wbio);
    if (pending == 0)
        return out;
    out.resize(pending);
    int got = BIO_read(ctx->wbio, out.data(), static_cast<int>(pending));
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

Framing ParseRecords(const unsigned char *p, size_t n, size_t maxRecords)
{
    Framing f;
    while (f.records < maxRecords) {
        size_t left = n - f.whole;
        if (left == 0)
            break;
        const unsigned char *h = p + f.whole;
        /* Content types 20 to 24 (change cipher spec, alert, handshake,
         * application data, heartbeat) and major version 3. */
        if (h[0] < 20 || h[0] > 24 || (left >= 2 && h[1] != 3)) {
            f.bad = true;
            break;
        }
        if (left < kRecordHeader) {
            f.missing = kRecordHeader - left;
            break;
        }
        size_t body = (static_cast<size_t>(h[3]) << 8) | h[4];
        if (body > kMaxRecordBody) {
            f.bad = true;
            break;
        }
        if (left < kRecordHeader + body) {
            f.missing = kRecordHeader + body - left;
            break;
        }
        f.whole += kRecordHeader + body;
        f.records++;
    }
    return f;
}

SECURITY_STATUS MapOpenSslError(SECURITY_STATUS fallback)
{
    SECURITY_STATUS status = fallback;
    unsigned long e = ERR_peek_error();
    if (e != 0 && ERR_GET_LIB(e) == ERR_LIB_SSL) {
        switch (ERR_GET_REASON(e)) {
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
        case SSL_R_VERSION_TOO_LOW:
        case SSL_R_VERSION_TOO_HIGH:
            status = SEC_E_UNSUPPORTED_FUNCTION;
            break;
        case SSL_R_NO_SHARED_CIPHER:
        case SSL_R_NO_CIPHERS_AVAILABLE:
        case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY:
            status = SEC_E_ALGORITHM_MISMATCH;
            break;
        case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
        case SSL_R_DECRYPTION_FAILED:
        case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
            status = SEC_E_DECRYPT_FAILURE;
            break;
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_ENCRYPTED_LENGTH_TOO_LONG:
        case SSL_R_DATA_LENGTH_TOO_LONG:
        case SSL_R_RECORD_LENGTH_MISMATCH:
            status = SEC_E_INVALID_TOKEN;
            break;
        default:
            break;
        }
    }
    ERR_clear_error();
    return status;
}

bool UseCredentialCertificate(SSL *ssl, const Credential *cred)
{
    if (cred == nullptr || cred->cert == nullptr)
        return false;
    return SSL_use_cert_and_key(ssl, cred->cert, cred->key, cred->chain, 1) == 1;
}

/* module.h - the inside of the security provider module: credentials and
 * security contexts over OpenSSL with memory BIOs, and what the entry
 * points share.
 *
 *   Credential      a CredHandle: an SSL_CTX for the enabled protocols and,
 *                   when a client certificate was given, its certificate,
 *                   key and chain (references of our own).
 *   Context         a CtxtHandle: one SSL with a read and a write memory
 *                   BIO, and the state the token exchange carries between
 *                   calls.
 *
 *   EnsureOpenSsl()              initialises OpenSSL once, without its exit
 *                                handler.
 *   RegisterCredential/Context   puts an object behind a handle.
 *   FindCredential/Context       the live object behind a handle, or NULL.
 *   UnregisterCredential/Context takes it out again (the caller frees it).
 *   CryptEntries()               the certificate module's private entry
 *                                points (fvcrypt.h), loaded once; NULL
 *                                when the module or an entry is missing.
 *   AllocateBuffer(n)            memory that FreeContextBuffer releases.
 *   TakeOutput(ctx)              everything OpenSSL wrote, emptied from the
 *                                write BIO.
 *   NewRecordSink()              a write-only BIO that writes into the
 *                                buffer AimRecordSink(sink, p, room) gives
 *                                it; RecordSinkLength(sink) is how much
 *                                was written to it since (more than room:
 *                                what did not fit was dropped).
 *   ParseRecords(p, n)           how many bytes of whole records p holds,
 *                                or a framing error.
 *   MapOpenSslError(fallback)    the SEC_E_ status for the error queue,
 *                                which it empties.
 *
 * Record framing: a TLS record is a 5-byte header (type, version, 16-bit
 * length) and its body; the module hands OpenSSL whole records only, so
 * that "nothing consumed" and "extra bytes" mean exactly what the caller
 * sees. */
#ifndef FV_SECURITY_MODULE_H
#define FV_SECURITY_MODULE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <openssl/ssl.h>

#include "security.h"
#include "schannel.h"
#include "fvcrypt.h"

/* Framing limits: a record body may carry 2^14 plain bytes plus the
 * protection overhead that TLS 1.2 allows (2048). */
constexpr size_t kRecordHeader = 5;
constexpr unsigned char kApplicationData = 23;
constexpr size_t kMaxPlain = 16384;
constexpr size_t kMaxRecordBody = 16384 + 2048;

/* Renegotiations and key updates that a peer may ask for one after the
 * other, with no application data between them; a peer that asks for more
 * is refused, so that it cannot keep a client busy without end. A record of
 * application data starts the count again. */
constexpr unsigned kMaxRenegotiations = 64;

struct Credential {
    SSL_CTX *ctx = nullptr;
    X509 *cert = nullptr; /* NULL: no client certificate */
    EVP_PKEY *key = nullptr;
    STACK_OF(X509) *chain = nullptr;
    ~Credential();
};

struct Context {
    SSL *ssl = nullptr;
    BIO *rbio = nullptr;          /* owned by ssl */
    BIO *wbio = nullptr;          /* owned by ssl */
    BIO *sink = nullptr;          /* ours: EncryptMessage's record sink, made at first use */
    bool established = false;     /* the first handshake completed */
    bool failed = false;          /* a fatal error ended the connection */
    bool wantCredentials = false; /* suspended: the server asks for a certificate */
    bool renewed = false;         /* the caller answered that request */
    bool resume = false;          /* the next call continues a suspended handshake */
    size_t skip = 0;              /* bytes of the repeated input already consumed */
    bool shutdownPending = false; /* the next InitializeSecurityContextA sends close-notify */
    bool shutdownSent = false;
    unsigned renegotiations = 0; /* in a row, since the last application data */
    ~Context();
};

void EnsureOpenSsl();

void RegisterCredential(Credential *cred, PCredHandle phCredential);
Credential *FindCredential(const CredHandle *phCredential);
bool UnregisterCredential(Credential *cred);
void RegisterContext(Context *ctx, PCtxtHandle phContext);
Context *FindContext(const CtxtHandle *phContext);
bool UnregisterContext(Context *ctx);

struct CryptApi {
    FV_CERT_CREATE_CONTEXT CreateContext;
    FV_CERT_CONTEXT_PART ContextX509;
    FV_CERT_CONTEXT_PART ContextExtra;
    FV_CERT_CONTEXT_PART ContextKey;
};
const CryptApi *CryptEntries();

void *AllocateBuffer(size_t cb);
std::vector<unsigned char> TakeOutput(Context *ctx);
BIO *NewRecordSink();
void AimRecordSink(BIO *sink, unsigned char *target, size_t room);
size_t RecordSinkLength(BIO *sink);

/* The result of framing: whole = bytes of whole records from the start;
 * missing = bytes still needed to complete the next record (0: none
 * begun); bad = a header that no TLS record has. */
struct Framing {
    size_t whole = 0;
    size_t records = 0;
    size_t missing = 0;
    bool bad = false;
};
Framing ParseRecords(const unsigned char *p, size_t n, size_t maxRecords);

SECURITY_STATUS MapOpenSslError(SECURITY_STATUS fallback);

/* The credential's certificate on ssl, or none. */
bool UseCredentialCertificate(SSL *ssl, const Credential *cred);

/* Entry points (hidden; reached through the export table and the
 * function table). */
extern "C" {
PSecurityFunctionTableA WINAPI fvsec_InitSecurityInterfaceA(void);
SECURITY_STATUS WINAPI fvsec_AcquireCredentialsHandleA(SEC_CHAR *pszPrincipal, SEC_CHAR *pszPackage,
                                                       ULONG fCredentialUse, void *pvLogonId, void *pAuthData,
                                                       SEC_GET_KEY_FN pGetKeyFn, void *pvGetKeyArgument,
                                                       PCredHandle phCredential, PTimeStamp ptsExpiry);
SECURITY_STATUS WINAPI fvsec_FreeCredentialsHandle(PCredHandle phCredential);
SECURITY_STATUS WINAPI fvsec_InitializeSecurityContextA(PCredHandle phCredential, PCtxtHandle phContext,
                                                        SEC_CHAR *pszTargetName, ULONG fContextReq, ULONG Reserved1,
                                                        ULONG TargetDataRep, PSecBufferDesc pInput, ULONG Reserved2,
                                                        PCtxtHandle phNewContext, PSecBufferDesc pOutput,
                                                        ULONG *pfContextAttr, PTimeStamp ptsExpiry);
SECURITY_STATUS WINAPI fvsec_DeleteSecurityContext(PCtxtHandle phContext);
SECURITY_STATUS WINAPI fvsec_ApplyControlToken(PCtxtHandle phContext, PSecBufferDesc pInput);
SECURITY_STATUS WINAPI fvsec_QueryContextAttributesA(PCtxtHandle phContext, ULONG ulAttribute, void *pBuffer);
SECURITY_STATUS WINAPI fvsec_FreeContextBuffer(void *pvContextBuffer);
SECURITY_STATUS WINAPI fvsec_EncryptMessage(PCtxtHandle phContext, ULONG fQOP, PSecBufferDesc pMessage,
                                            ULONG MessageSeqNo);
SECURITY_STATUS WINAPI fvsec_DecryptMessage(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG MessageSeqNo,
                                            ULONG *pfQOP);
}

#endif /* FV_SECURITY_MODULE_H */

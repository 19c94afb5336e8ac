/* module.h - the inside of the certificate module: certificate contexts,
 * stores and chain contexts over OpenSSL, and the helpers the entry points
 * share.
 *
 *   CertContext        a PCCERT_CONTEXT (its public CERT_CONTEXT first),
 *                      reference counted, holding an X509, the certificates
 *                      that came with it and, for a personal store
 *                      certificate, a hidden reference to its key.
 *   CertStore          an HCERTSTORE: a fixed list of certificates (with keys
 *                      where known), reference counted; each context taken
 *                      from it holds a reference.
 *   ChainContext       a PCCERT_CHAIN_CONTEXT: one simple chain whose elements
 *                      hold contexts, leaf first.
 *
 *   EnsureOpenSsl()             initialises OpenSSL once, without its exit
 *                               handler.
 *   OpenSslCall                 the guard of an entry point: initialised
 *                               OpenSSL, and its error queue left as found.
 *   NewContext(x509, extra, key, store, index)
 *                               a context with reference count 1; NULL when
 *                               out of memory.
 *   AddRefContext(ctx), ReleaseContext(ctx)
 *   BuildChain(leaf, untrusted, time, usage)
 *                               verifies against the trust store and
 *                               collects every error as trust bits.
 *   CertHasUsage(cert, oid)     its extended key usage allows oid.
 *   FormatName(name, dwStrType) the X.500 text of a name.
 *   CopyOut(text, psz, csz)     the Windows text size rule.
 *   Utf16ToUtf8(text)           a UTF-16 text as UTF-8.
 *
 * The trust store. By default it is the system's: OpenSSL's default
 * certificate file and folder, which SSL_CERT_FILE and SSL_CERT_DIR may
 * name instead. Where the environment variable FVMAIL_CA_FILE names a file
 * (it is read at each chain, like the others), the certificates of that PEM
 * file are the only trust anchors: neither the system's file nor any folder
 * (SSL_CERT_FILE, SSL_CERT_DIR or the defaults) is read, and a file that
 * cannot be read trusts nothing. A program that pins its own authorities
 * sets it before it connects. */
#ifndef FV_CRYPT32_MODULE_H
#define FV_CRYPT32_MODULE_H

#include <atomic>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "fvcrypt.h"
#include "wincrypt.h"

struct CertStore;

/* The environment variable that makes one PEM file the whole trust store. */
constexpr const char *kTrustFileVariable = "FVMAIL_CA_FILE";

struct CertContext {
    CERT_CONTEXT pub; /* first: a PCCERT_CONTEXT points here */
    std::atomic<LONG> refs{1};
    X509 *x509 = nullptr;
    STACK_OF(X509) *extra = nullptr; /* NULL: none */
    EVP_PKEY *key = nullptr;         /* NULL: none */
    CertStore *store = nullptr;      /* the store it came from (one reference) */
    size_t index = 0;                /* its place in that store */

    /* Storage behind pub and info. */
    CERT_INFO info{};
    std::vector<BYTE> der, serial, issuer, subject, sigParams, keyParams, keyBits;
    std::string sigOid, keyOid;
    std::vector<std::string> extOids;
    std::vector<std::vector<BYTE>> extValues;
    std::vector<CERT_EXTENSION> extensions;
};

struct CertStoreEntry {
    X509 *x509 = nullptr;
    STACK_OF(X509) *extra = nullptr; /* further certificates of the same file */
    EVP_PKEY *key = nullptr;
};

struct CertStore {
    std::atomic<LONG> refs{1};
    std::vector<CertStoreEntry> entries;
    ~CertStore();
};

/* The result of building and verifying one chain. */
struct BuiltChain {
    std::vector<X509 *> certs;        /* leaf first, one reference each */
    std::vector<DWORD> errors, infos; /* trust bits per element */
    DWORD chainErrors = 0, chainInfos = 0;
    void Release();
};

struct ChainContext {
    CERT_CHAIN_CONTEXT pub; /* first: a PCCERT_CHAIN_CONTEXT points here */
    std::atomic<LONG> refs{1};
    CERT_SIMPLE_CHAIN simple{};
    PCERT_SIMPLE_CHAIN simpleList[1]{};
    std::vector<CERT_CHAIN_ELEMENT> elements;
    std::vector<PCERT_CHAIN_ELEMENT> elementList;
    std::vector<CertContext *> contexts; /* one reference each */
};

void EnsureOpenSsl();

/* Held by every entry point that calls OpenSSL: initialises it, and removes
 * whatever errors the call leaves on the thread's OpenSSL error queue, so
 * that a TLS connection on the same thread never sees them. */
class OpenSslCall {
public:
    OpenSslCall()
    {
        EnsureOpenSsl();
        ERR_set_mark();
    }
    ~OpenSslCall() { ERR_pop_to_mark(); }
    OpenSslCall(const OpenSslCall &) = delete;
    OpenSslCall &operator=(const OpenSslCall &) = delete;
};

/* Frees a list of certificates and its references (NULL: nothing). */
inline void FreeCerts(STACK_OF(X509) * certs)
{
    sk_X509_pop_free(certs, X509_free);
}

inline CertContext *AsContext(PCCERT_CONTEXT p)
{
    return reinterpret_cast<CertContext *>(const_cast<CERT_CONTEXT *>(p));
}
inline ChainContext *AsChain(PCCERT_CHAIN_CONTEXT p)
{
    return reinterpret_cast<ChainContext *>(const_cast<CERT_CHAIN_CONTEXT *>(p));
}

CertContext *NewContext(X509 *x509, STACK_OF(X509) * extra, EVP_PKEY *key, CertStore *store, size_t index);
CertStore *NewStore();
void AddRefStore(CertStore *store);
void ReleaseStore(CertStore *store);
void AddRefContext(CertContext *ctx);
void ReleaseContext(CertContext *ctx);

/* Builds a chain for leaf with the certificates of untrusted as possible
 * intermediates, at time when (nullopt: now). */
std::optional<BuiltChain> BuildChain(X509 *leaf, STACK_OF(X509) * untrusted, std::optional<time_t> when);

/* The certificate's extended key usage allows oid (no extension: any). */
bool CertHasUsage(X509 *cert, const char *oid);

/* A chain context for chain; the leaf element holds leafContext (a new
 * reference), the others fresh contexts. Takes over chain's references. */
ChainContext *NewChainContext(BuiltChain &chain, CertContext *leafContext);

std::string FormatName(const X509_NAME *name, DWORD dwStrType);
DWORD CopyOut(const std::string &text, LPSTR psz, DWORD csz);
std::optional<std::string> Utf16ToUtf8(const WCHAR *text);

/* FILETIME (100 ns since 1601, UTC) from and to time_t. */
FILETIME FileTimeFromTime(time_t t);
time_t TimeFromFileTime(const FILETIME &ft);

/* The private entry points shared with the security provider (fvcrypt.h). */
extern "C" {
PCCERT_CONTEXT WINAPI FvCertCreateContext(void *lpX509, void *lpExtra, void *lpKey);
void *WINAPI FvCertContextX509(PCCERT_CONTEXT pContext);
void *WINAPI FvCertContextExtra(PCCERT_CONTEXT pContext);
void *WINAPI FvCertContextKey(PCCERT_CONTEXT pContext);
}

#endif /* FV_CRYPT32_MODULE_H */

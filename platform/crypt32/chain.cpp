/* chain.cpp - certificate chains over OpenSSL's verifier.
 *
 * The trust anchors are the system trust store (OpenSSL's default paths,
 * which honour SSL_CERT_FILE and SSL_CERT_DIR), or, where FVMAIL_CA_FILE
 * names a file, the certificates of that file alone (module.h), loaded once
 * for each set of those locations and reloaded when the certificate file
 * changes (its time, size or inode). A chain is
 * built and verified in one pass that collects every error instead of
 * stopping at the first, so that the policy can choose by its own
 * precedence; any certificate of the trust store may end a chain.
 *
 * Weak cryptography is an error of the element that carries it
 * (CERT_TRUST_IS_NOT_SIGNATURE_VALID with CERT_TRUST_HAS_WEAK_SIGNATURE):
 * an RSA or DSA key under 2048 bits or an EC key under 256 bits in any
 * certificate of the chain, and a signature made with MD2, MD4, MD5 or
 * SHA-1 on any certificate but the last one (the trust anchor, whose own
 * signature vouches for nothing).
 *
 *   BuildChain(leaf, untrusted, when)   the certificates and their trust bits.
 *   NewChainContext(chain, leafContext) the public chain context.
 *   CertGetCertificateChain(engine, ctx, time, store, para, flags, 0, &chain)
 *       a chain for ctx with the context's own certificates and those of
 *       store as intermediates; TRUE with the chain, FALSE on bad arguments or
 *       out of memory. No revocation checking.
 *   CertFreeCertificateChain(chain)     releases it. */
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>

#include <openssl/x509v3.h>

#include "module.h"

namespace {

/* The trust store and the locations it was loaded from. */
struct TrustCache {
    std::mutex lock;
    X509_STORE *store = nullptr;
    bool exclusive = false; /* the file alone, from FVMAIL_CA_FILE */
    std::string file, dir;
    struct timespec mtime = {};
    off_t size = -1;
    ino_t inode = 0;
};

TrustCache &Cache()
{
    /* Never destroyed: the store stays valid through process exit. */
    static TrustCache *cache = new TrustCache();
    return *cache;
}

std::string EnvOr(const char *name, const char *fallback)
{
    const char *value = getenv(name);
    return value != nullptr ? std::string(value) : std::string(fallback != nullptr ? fallback : "");
}

/* A new reference to the trust store for the current locations. */
X509_STORE *TrustStore()
{
    const char *only = getenv(kTrustFileVariable);
    bool exclusive = only != nullptr && only[0] != '\0';
    std::string file =
        exclusive ? std::string(only) : EnvOr(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    std::string dir = exclusive ? std::string() : EnvOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
    struct stat st = {};
    if (stat(file.c_str(), &st) != 0) {
        st = {};
        st.st_size = -1;
    }
    TrustCache &cache = Cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    if (cache.store == nullptr || cache.exclusive != exclusive || cache.file != file || cache.dir != dir ||
        cache.mtime.tv_sec != st.st_mtim.tv_sec || cache.mtime.tv_nsec != st.st_mtim.tv_nsec ||
        cache.size != st.st_size || cache.inode != st.st_ino) {
        X509_STORE *store = X509_STORE_new();
        if (store == nullptr) {
            return nullptr;
        }
        if (exclusive) {
            /* Nothing but the file: no folder, no default location. A
             * file that cannot be read leaves the store empty, so that
             * nothing is trusted rather than everything the system trusts. */
            (void)X509_STORE_load_file(store, file.c_str());
        } else {
            X509_STORE_set_default_paths(store);
        }
        /* OpenSSL computes a certificate's cached extension data on first
         * use without a lock; doing it here, under the cache's lock, keeps
         * concurrent checks against the shared store from racing on it. */
        STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(store);
        for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
            X509 *cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
            if (cert != nullptr)
                X509_check_purpose(cert, -1, 0);
        }
        X509_STORE_free(cache.store);
        cache.store = store;
        cache.exclusive = exclusive;
        cache.file = file;
        cache.dir = dir;
        cache.mtime = st.st_mtim;
        cache.size = st.st_size;
        cache.inode = st.st_ino;
    }
    X509_STORE_up_ref(cache.store);
    return cache.store;
}

DWORD TrustBits(int error)
{
    switch (error) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_CERT_REJECTED:
        return CERT_TRUST_IS_EXPLICIT_DISTRUST;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_NON_CA:
        return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_INVALID_PURPOSE:
        return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
        return CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
        return CERT_TRUST_INVALID_NAME_CONSTRAINTS;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
    case X509_V_ERR_NO_EXPLICIT_POLICY:
        return CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
    default:
        /* Bad or weak signatures, unreadable keys and the rest. */
        return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    }
}

/* The certificate's key is too small to be trusted today. */
bool HasWeakKey(X509 *cert)
{
    EVP_PKEY *key = X509_get0_pubkey(cert);
    if (key == nullptr)
        return false; /* unreadable: the verifier reports it */
    int bits = EVP_PKEY_get_bits(key);
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_DSA:
        return bits < 2048;
    case EVP_PKEY_EC:
        return bits < 256;
    default:
        return false;
    }
}

/* The certificate's signature is made with a broken digest. */
bool HasWeakSignature(X509 *cert)
{
    int mdnid = NID_undef;
    if (X509_get_signature_info(cert, &mdnid, nullptr, nullptr, nullptr) != 1)
        return false; /* unknown algorithm: the verifier reports it */
    switch (mdnid) {
    case NID_md2:
    case NID_md4:
    case NID_md5:
    case NID_md5_sha1:
    case NID_sha1:
        return true;
    default:
        return false;
    }
}

/* Errors by depth, collected while the verifier goes on. */
struct Collected {
    std::vector<DWORD> bits;
};

int CollectError(int ok, X509_STORE_CTX *ctx)
{
    if (!ok) {
        Collected *collected = static_cast<Collected *>(X509_STORE_CTX_get_app_data(ctx));
        int depth = X509_STORE_CTX_get_error_depth(ctx);
        size_t at = depth < 0 ? 0 : static_cast<size_t>(depth);
        if (collected->bits.size() <= at) {
            collected->bits.resize(at + 1, 0);
        }
        collected->bits[at] |= TrustBits(X509_STORE_CTX_get_error(ctx));
    }
    return 1;
}

void AddStoreCerts(STACK_OF(X509) * to, const CertStore *store)
{
    if (store == nullptr) {
        return;
    }
    for (const CertStoreEntry &entry : store->entries) {
        X509_add_cert(to, entry.x509, X509_ADD_FLAG_UP_REF | X509_ADD_FLAG_NO_DUP);
        for (int i = 0; entry.extra != nullptr && i < sk_X509_num(entry.extra); ++i) {
            X509_add_cert(to, sk_X509_value(entry.extra, i), X509_ADD_FLAG_UP_REF | X509_ADD_FLAG_NO_DUP);
        }
    }
}

void DestroyChain(ChainContext *chain)
{
    for (CertContext *ctx : chain->contexts) {
        ReleaseContext(ctx);
    }
    delete chain;
}

/* The leaf's extended key usage allows the requested usages. */
bool HasRequestedUsage(X509 *leaf, const CERT_USAGE_MATCH &match)
{
    const CERT_ENHKEY_USAGE &usage = match.Usage;
    if (usage.cUsageIdentifier == 0 || usage.rgpszUsageIdentifier == nullptr) {
        return true;
    }
    DWORD found = 0;
    for (DWORD i = 0; i < usage.cUsageIdentifier; ++i) {
        if (CertHasUsage(leaf, usage.rgpszUsageIdentifier[i])) {
            ++found;
        }
    }
    return match.dwType == USAGE_MATCH_TYPE_OR ? found > 0 : found == usage.cUsageIdentifier;
}

} // namespace

void BuiltChain::Release()
{
    for (X509 *cert : certs) {
        X509_free(cert);
    }
    certs.clear();
}

bool CertHasUsage(X509 *cert, const char *oid)
{
    if (oid == nullptr) {
        return true;
    }
    int crit = 0;
    EXTENDED_KEY_USAGE *eku =
        static_cast<EXTENDED_KEY_USAGE *>(X509_get_ext_d2i(cert, NID_ext_key_usage, &crit, nullptr));
    if (eku == nullptr) {
        /* No extension (or an unreadable one, which the verifier reports):
         * valid for every usage. */
        return crit == -1;
    }
    ASN1_OBJECT *want = OBJ_txt2obj(oid, 1);
    bool ok = false;
    for (int i = 0; want != nullptr && !ok && i < sk_ASN1_OBJECT_num(eku); ++i) {
        const ASN1_OBJECT *have = sk_ASN1_OBJECT_value(eku, i);
        ok = OBJ_cmp(have, want) == 0 || OBJ_obj2nid(have) == NID_anyExtendedKeyUsage;
    }
    ASN1_OBJECT_free(want);
    EXTENDED_KEY_USAGE_free(eku);
    return ok;
}

std::optional<BuiltChain> BuildChain(X509 *leaf, STACK_OF(X509) * untrusted, std::optional<time_t> when)
{
    X509_STORE *trust = TrustStore();
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    if (trust == nullptr || ctx == nullptr || X509_STORE_CTX_init(ctx, trust, leaf, untrusted) != 1) {
        X509_STORE_CTX_free(ctx);
        X509_STORE_free(trust);
        return std::nullopt;
    }
    Collected collected;
    X509_STORE_CTX_set_app_data(ctx, &collected);
    X509_STORE_CTX_set_verify_cb(ctx, CollectError);
    X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    if (when) {
        X509_VERIFY_PARAM_set_time(param, *when);
    }
    /* The result is in the collected errors: the callback accepts every
     * error so that all of them are seen. */
    (void)X509_verify_cert(ctx);

    BuiltChain chain;
    STACK_OF(X509) *certs = X509_STORE_CTX_get1_chain(ctx);
    if (certs == nullptr || sk_X509_num(certs) == 0) {
        /* Nothing built (an error before the first step): the leaf alone. */
        X509_up_ref(leaf);
        chain.certs.push_back(leaf);
    } else {
        for (int i = 0; i < sk_X509_num(certs); ++i) {
            X509 *cert = sk_X509_value(certs, i);
            X509_up_ref(cert);
            chain.certs.push_back(cert);
        }
    }
    FreeCerts(certs);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(trust);

    size_t n = chain.certs.size();
    chain.errors.assign(n, 0);
    chain.infos.assign(n, 0);
    for (size_t i = 0; i < collected.bits.size(); ++i) {
        chain.errors[i < n ? i : n - 1] |= collected.bits[i];
    }
    for (size_t i = 0; i < n; ++i) {
        if (HasWeakKey(chain.certs[i]) || (i + 1 < n && HasWeakSignature(chain.certs[i]))) {
            chain.errors[i] |= CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_HAS_WEAK_SIGNATURE;
        }
        if (X509_self_signed(chain.certs[i], 0) == 1) {
            chain.infos[i] |= CERT_TRUST_IS_SELF_SIGNED;
        }
        if (i + 1 < n) {
            chain.infos[i] |= CERT_TRUST_HAS_NAME_MATCH_ISSUER | CERT_TRUST_HAS_PREFERRED_ISSUER;
        }
        chain.chainErrors |= chain.errors[i];
    }
    chain.chainInfos = chain.infos[n - 1] & CERT_TRUST_IS_SELF_SIGNED;
    return chain;
}

ChainContext *NewChainContext(BuiltChain &built, CertContext *leafContext)
{
    ChainContext *chain = new (std::nothrow) ChainContext();
    if (chain == nullptr) {
        built.Release();
        return nullptr;
    }
    size_t n = built.certs.size();
    bool ok = true;
    for (size_t i = 0; i < n; ++i) {
        CertContext *ctx = nullptr;
        if (i == 0) {
            AddRefContext(leafContext);
            ctx = leafContext;
        } else {
            ctx = NewContext(built.certs[i], nullptr, nullptr, nullptr, 0);
        }
        if (ctx == nullptr) {
            ok = false;
            break;
        }
        chain->contexts.push_back(ctx);
    }
    built.Release();
    if (!ok) {
        DestroyChain(chain);
        return nullptr;
    }
    chain->elements.resize(n);
    for (size_t i = 0; i < n; ++i) {
        CERT_CHAIN_ELEMENT &element = chain->elements[i];
        element = CERT_CHAIN_ELEMENT{};
        element.cbSize = sizeof(CERT_CHAIN_ELEMENT);
        element.pCertContext = &chain->contexts[i]->pub;
        element.TrustStatus.dwErrorStatus = built.errors[i];
        element.TrustStatus.dwInfoStatus = built.infos[i];
        chain->elementList.push_back(&element);
    }
    chain->simple.cbSize = sizeof(CERT_SIMPLE_CHAIN);
    chain->simple.TrustStatus.dwErrorStatus = built.chainErrors;
    chain->simple.TrustStatus.dwInfoStatus = built.chainInfos;
    chain->simple.cElement = static_cast<DWORD>(n);
    chain->simple.rgpElement = chain->elementList.data();
    chain->simpleList[0] = &chain->simple;
    chain->pub = CERT_CHAIN_CONTEXT{};
    chain->pub.cbSize = sizeof(CERT_CHAIN_CONTEXT);
    chain->pub.TrustStatus = chain->simple.TrustStatus;
    chain->pub.cChain = 1;
    chain->pub.rgpChain = chain->simpleList;
    return chain;
}

extern "C" {

BOOL WINAPI CertGetCertificateChain(HCERTCHAINENGINE, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                                    HCERTSTORE hAdditionalStore, PCERT_CHAIN_PARA pChainPara, DWORD, LPVOID,
                                    PCCERT_CHAIN_CONTEXT *ppChainContext)
{
    OpenSslCall openssl;
    if (ppChainContext == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *ppChainContext = nullptr;
    if (pCertContext == nullptr || pChainPara == nullptr || pChainPara->cbSize < sizeof(CERT_CHAIN_PARA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CertContext *leaf = AsContext(pCertContext);
    STACK_OF(X509) *untrusted = sk_X509_new_null();
    if (untrusted == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    for (int i = 0; leaf->extra != nullptr && i < sk_X509_num(leaf->extra); ++i) {
        X509_add_cert(untrusted, sk_X509_value(leaf->extra, i), X509_ADD_FLAG_UP_REF | X509_ADD_FLAG_NO_DUP);
    }
    AddStoreCerts(untrusted, static_cast<CertStore *>(hAdditionalStore));
    std::optional<time_t> when;
    if (pTime != nullptr) {
        when = TimeFromFileTime(*pTime);
    }
    std::optional<BuiltChain> built = BuildChain(leaf->x509, untrusted, when);
    FreeCerts(untrusted);
    if (!built) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (!HasRequestedUsage(leaf->x509, pChainPara->RequestedUsage)) {
        built->errors[0] |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
        built->chainErrors |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    }
    ChainContext *chain = NewChainContext(*built, leaf);
    if (chain == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    *ppChainContext = &chain->pub;
    return TRUE;
}

void WINAPI CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext)
{
    if (pChainContext == nullptr) {
        return;
    }
    ChainContext *chain = AsChain(pChainContext);
    if (chain->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        DestroyChain(chain);
    }
}

} // extern "C"

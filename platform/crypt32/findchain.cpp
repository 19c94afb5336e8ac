/* findchain.cpp - CertFindChainInStore with CERT_CHAIN_FIND_BY_ISSUER: the
 * search for a client certificate.
 *
 *   CertFindChainInStore(store, enc, flags, CERT_CHAIN_FIND_BY_ISSUER, para,
 *                        prev)
 *       the chain of the next certificate of the store (in store order,
 *       after the leaf of prev, which it releases) that
 *         - has a private key (unless CERT_CHAIN_FIND_BY_ISSUER_NO_KEY_FLAG),
 *         - is valid for para->pszUsageIdentifier (a certificate without an
 *           extended key usage is valid for every usage),
 *         - is accepted by para->pfnFindCallback where one is given, and
 *         - has a chain in which some certificate was issued by one of the
 *           para->cIssuer DER names (no names: any chain).
 *       The chain is built as CertGetCertificateChain builds it, with the
 *       certificate's own further certificates and the rest of the store as
 *       intermediates; it need not end at a trusted root. NULL with
 *       CRYPT_E_NOT_FOUND when the store is exhausted. */
#include "module.h"

namespace {

struct IssuerNames {
    std::vector<X509_NAME *> names;
    ~IssuerNames()
    {
        for (X509_NAME *name : names) {
            X509_NAME_free(name);
        }
    }
};

bool ChainHasIssuer(const BuiltChain &chain, const IssuerNames &issuers)
{
    for (X509 *cert : chain.certs) {
        const X509_NAME *issuer = X509_get_issuer_name(cert);
        for (X509_NAME *wanted : issuers.names) {
            if (X509_NAME_cmp(issuer, wanted) == 0) {
                return true;
            }
        }
    }
    return false;
}

/* The certificates of the store (and those that came with them) as
 * intermediates. */
STACK_OF(X509) * StoreCertificates(const CertStore *store)
{
    STACK_OF(X509) *all = sk_X509_new_null();
    if (all == nullptr) {
        return nullptr;
    }
    for (const CertStoreEntry &entry : store->entries) {
        X509_add_cert(all, entry.x509, X509_ADD_FLAG_UP_REF | X509_ADD_FLAG_NO_DUP);
        for (int i = 0; entry.extra != nullptr && i < sk_X509_num(entry.extra); ++i) {
            X509_add_cert(all, sk_X509_value(entry.extra, i), X509_ADD_FLAG_UP_REF | X509_ADD_FLAG_NO_DUP);
        }
    }
    return all;
}

} // namespace

extern "C" PCCERT_CHAIN_CONTEXT WINAPI CertFindChainInStore(HCERTSTORE hCertStore, DWORD, DWORD dwFindFlags,
                                                            DWORD dwFindType, const void *pvFindPara,
                                                            PCCERT_CHAIN_CONTEXT pPrevChainContext)
{
    OpenSslCall openssl;
    CertStore *store = static_cast<CertStore *>(hCertStore);
    size_t next = 0;
    bool sameStore = true;
    if (pPrevChainContext != nullptr) {
        const CertContext *leaf = AsChain(pPrevChainContext)->contexts.front();
        sameStore = leaf->store == store;
        next = leaf->index + 1;
        CertFreeCertificateChain(pPrevChainContext);
    }
    const CERT_CHAIN_FIND_BY_ISSUER_PARA *para = static_cast<const CERT_CHAIN_FIND_BY_ISSUER_PARA *>(pvFindPara);
    if (store == nullptr || !sameStore || dwFindType != CERT_CHAIN_FIND_BY_ISSUER || para == nullptr ||
        para->cbSize < sizeof(CERT_CHAIN_FIND_BY_ISSUER_PARA) || (para->cIssuer > 0 && para->rgIssuer == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    IssuerNames issuers;
    for (DWORD i = 0; i < para->cIssuer; ++i) {
        const unsigned char *p = para->rgIssuer[i].pbData;
        X509_NAME *name =
            p != nullptr ? d2i_X509_NAME(nullptr, &p, static_cast<long>(para->rgIssuer[i].cbData)) : nullptr;
        if (name != nullptr) {
            issuers.names.push_back(name);
        }
    }
    if (para->cIssuer > 0 && issuers.names.empty()) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return nullptr;
    }
    STACK_OF(X509) *untrusted = StoreCertificates(store);
    if (untrusted == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    ChainContext *found = nullptr;
    for (size_t i = next; found == nullptr && i < store->entries.size(); ++i) {
        const CertStoreEntry &entry = store->entries[i];
        if ((entry.key == nullptr && !(dwFindFlags & CERT_CHAIN_FIND_BY_ISSUER_NO_KEY_FLAG)) ||
            !CertHasUsage(entry.x509, para->pszUsageIdentifier)) {
            continue;
        }
        CertContext *ctx = NewContext(entry.x509, entry.extra, entry.key, store, i);
        if (ctx == nullptr) {
            break;
        }
        if (para->pfnFindCallback == nullptr || para->pfnFindCallback(&ctx->pub, para->pvFindArg)) {
            std::optional<BuiltChain> built = BuildChain(entry.x509, untrusted, std::nullopt);
            if (built && (issuers.names.empty() || ChainHasIssuer(*built, issuers))) {
                found = NewChainContext(*built, ctx);
            } else if (built) {
                built->Release();
            }
        }
        ReleaseContext(ctx);
    }
    FreeCerts(untrusted);
    if (found == nullptr) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return nullptr;
    }
    return &found->pub;
}

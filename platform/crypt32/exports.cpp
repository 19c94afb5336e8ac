/* exports.cpp - the certificate module's export table: the Windows
 * certificate names and the entry points shared with the security provider
 * (fvcrypt.h), the only symbol the module exports. GetProcAddress reads it. */
#include <type_traits>

#include "fvplatform.h"
#include "module.h"

/* Each function has exactly the type its caller casts the address to. */
#define FVCR_CHECK(name, type) static_assert(std::is_same_v<decltype(&name), type>, #name " has the type " #type);

FVCR_CHECK(CertOpenSystemStoreA, PFN_CERT_OPEN_SYSTEM_STORE_A)
FVCR_CHECK(CertCloseStore, PFN_CERT_CLOSE_STORE)
FVCR_CHECK(CertFreeCertificateContext, PFN_CERT_FREE_CERTIFICATE_CONTEXT)
FVCR_CHECK(CertDuplicateCertificateContext, PFN_CERT_DUPLICATE_CERTIFICATE_CONTEXT)
FVCR_CHECK(CertFindCertificateInStore, PFN_CERT_FIND_CERTIFICATE_IN_STORE)
FVCR_CHECK(CertFindChainInStore, PFN_CERT_FIND_CHAIN_IN_STORE)
FVCR_CHECK(CertVerifyCertificateChainPolicy, PFN_CERT_VERIFY_CERTIFICATE_CHAIN_POLICY)
FVCR_CHECK(CertFreeCertificateChain, PFN_CERT_FREE_CERTIFICATE_CHAIN)
FVCR_CHECK(CertGetCertificateChain, PFN_CERT_GET_CERTIFICATE_CHAIN)
FVCR_CHECK(CertGetNameStringA, PFN_CERT_GET_NAME_STRING_A)
FVCR_CHECK(CertNameToStrA, PFN_CERT_NAME_TO_STR_A)
FVCR_CHECK(CertGetCertificateContextProperty, PFN_CERT_GET_CERTIFICATE_CONTEXT_PROPERTY)
FVCR_CHECK(FvCertCreateContext, FV_CERT_CREATE_CONTEXT)
FVCR_CHECK(FvCertContextX509, FV_CERT_CONTEXT_PART)
FVCR_CHECK(FvCertContextExtra, FV_CERT_CONTEXT_PART)
FVCR_CHECK(FvCertContextKey, FV_CERT_CONTEXT_PART)
#undef FVCR_CHECK

#define FVCR_EXPORT(name)                                                                                              \
    {                                                                                                                  \
#name, reinterpret_cast < void *>(&name)                                                                       \
    }

extern "C" __attribute__((visibility("default"))) const FV_EXPORT FvExportTable[] = {
    FVCR_EXPORT(CertOpenSystemStoreA),
    FVCR_EXPORT(CertCloseStore),
    FVCR_EXPORT(CertFreeCertificateContext),
    FVCR_EXPORT(CertDuplicateCertificateContext),
    FVCR_EXPORT(CertFindCertificateInStore),
    FVCR_EXPORT(CertFindChainInStore),
    FVCR_EXPORT(CertVerifyCertificateChainPolicy),
    FVCR_EXPORT(CertFreeCertificateChain),
    FVCR_EXPORT(CertGetCertificateChain),
    FVCR_EXPORT(CertGetNameStringA),
    FVCR_EXPORT(CertNameToStrA),
    FVCR_EXPORT(CertGetCertificateContextProperty),
    {FV_CERT_CREATE_CONTEXT_NAME, reinterpret_cast<void *>(&FvCertCreateContext)},
    {FV_CERT_CONTEXT_X509_NAME, reinterpret_cast<void *>(&FvCertContextX509)},
    {FV_CERT_CONTEXT_EXTRA_NAME, reinterpret_cast<void *>(&FvCertContextExtra)},
    {FV_CERT_CONTEXT_KEY_NAME, reinterpret_cast<void *>(&FvCertContextKey)},
    {nullptr, nullptr},
};

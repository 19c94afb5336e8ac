/* fvcrypt.h - private to the platform's security modules: how the security
 * provider module ("security.dll") and the certificate module ("crypt32.dll")
 * share certificate contexts. The library never includes this header.
 *
 * A certificate context (PCCERT_CONTEXT) is made and freed by the certificate
 * module only. Behind its public fields it holds an OpenSSL certificate, the
 * certificates that came with it (the chain a server sent, used when a chain
 * is built for it) and, for a certificate of the personal store, a hidden
 * reference to its private key. The provider reaches these through the
 * entry points below, which the certificate module exports by name beside
 * the Windows ones (its export table); the provider finds them with
 * LoadLibraryA("crypt32.dll") and GetProcAddress. The OpenSSL objects are
 * passed as untyped pointers so that this header needs no OpenSSL header:
 *
 *   FvCertCreateContext(lpX509, lpExtra, lpKey)
 *       a new context (reference count 1) for lpX509 (X509 *), with the extra
 *       certificates lpExtra (STACK_OF(X509) *, or NULL) and the private key
 *       lpKey (EVP_PKEY *, or NULL). The context takes references of its own
 *       on all of them; the caller keeps its own. NULL when out of memory.
 *       Freed with CertFreeCertificateContext.
 *   FvCertContextX509(pContext)   the context's X509 * (borrowed).
 *   FvCertContextExtra(pContext)  its STACK_OF(X509) * (borrowed; NULL: none).
 *   FvCertContextKey(pContext)    its EVP_PKEY * (borrowed; NULL: none). */
#ifndef FV_PLATFORM_FVCRYPT_H
#define FV_PLATFORM_FVCRYPT_H

#include "schannel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef PCCERT_CONTEXT(WINAPI *FV_CERT_CREATE_CONTEXT)(void *lpX509, void *lpExtra, void *lpKey);
typedef void *(WINAPI *FV_CERT_CONTEXT_PART)(PCCERT_CONTEXT pContext);

#define FV_CERT_CREATE_CONTEXT_NAME "FvCertCreateContext"
#define FV_CERT_CONTEXT_X509_NAME "FvCertContextX509"
#define FV_CERT_CONTEXT_EXTRA_NAME "FvCertContextExtra"
#define FV_CERT_CONTEXT_KEY_NAME "FvCertContextKey"

#ifdef __cplusplus
}
#endif

#endif /* FV_PLATFORM_FVCRYPT_H */

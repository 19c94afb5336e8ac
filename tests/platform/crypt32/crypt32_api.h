/* crypt32_api.h - the certificate module as its callers see it: loaded with
 * LoadLibraryA("crypt32.dll"), its entry points resolved by name with
 * GetProcAddress; and small OpenSSL helpers the tests share (reading PEM
 * files, DER names). */
#ifndef FV_TESTS_CRYPT32_API_H
#define FV_TESTS_CRYPT32_API_H

#include <string>
#include <vector>

#include <openssl/x509.h>

#include <fvcrypt.h>
#include <wincrypt.h>

struct Crypt32Api {
    HMODULE hModule;
    PFN_CERT_OPEN_SYSTEM_STORE_A CertOpenSystemStoreA;
    PFN_CERT_CLOSE_STORE CertCloseStore;
    PFN_CERT_FREE_CERTIFICATE_CONTEXT CertFreeCertificateContext;
    PFN_CERT_DUPLICATE_CERTIFICATE_CONTEXT CertDuplicateCertificateContext;
    PFN_CERT_FIND_CERTIFICATE_IN_STORE CertFindCertificateInStore;
    PFN_CERT_FIND_CHAIN_IN_STORE CertFindChainInStore;
    PFN_CERT_VERIFY_CERTIFICATE_CHAIN_POLICY CertVerifyCertificateChainPolicy;
    PFN_CERT_FREE_CERTIFICATE_CHAIN CertFreeCertificateChain;
    PFN_CERT_GET_CERTIFICATE_CHAIN CertGetCertificateChain;
    PFN_CERT_GET_NAME_STRING_A CertGetNameStringA;
    PFN_CERT_NAME_TO_STR_A CertNameToStrA;
    FV_CERT_CREATE_CONTEXT FvCertCreateContext;
    FV_CERT_CONTEXT_PART FvCertContextX509;
    FV_CERT_CONTEXT_PART FvCertContextExtra;
    FV_CERT_CONTEXT_PART FvCertContextKey;
};

/* The module, loaded once per process (never unloaded); every entry point
 * resolved (a test fails when one is missing). */
const Crypt32Api &Crypt32();

/* All certificates of a PEM file (the caller frees them); empty on failure. */
std::vector<X509 *> ReadCerts(const std::string &path);
void FreeAll(std::vector<X509 *> &certs);

/* A name's DER bytes. */
std::vector<BYTE> NameDer(const X509_NAME *name);

/* The leaf certificate of a chain context. */
PCCERT_CONTEXT ChainLeaf(PCCERT_CHAIN_CONTEXT chain);

#endif /* FV_TESTS_CRYPT32_API_H */

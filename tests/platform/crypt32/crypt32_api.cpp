/* crypt32_api.cpp - loads the certificate module by name and resolves its
 * entry points; OpenSSL helpers for the tests. */
#include "crypt32_api.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

namespace {

template <class Function>
Function Resolve(HMODULE hModule, const char *name)
{
    FARPROC proc = GetProcAddress(hModule, name);
    EXPECT_NE(proc, nullptr) << name << " is exported";
    return reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(proc));
}

Crypt32Api Load()
{
    Crypt32Api api{};
    api.hModule = LoadLibraryA("crypt32.dll");
    if (api.hModule == nullptr) {
        ADD_FAILURE() << "crypt32.dll does not load";
        return api;
    }
#define FVT_RESOLVE(name) api.name = Resolve<decltype(api.name)>(api.hModule, #name)
    FVT_RESOLVE(CertOpenSystemStoreA);
    FVT_RESOLVE(CertCloseStore);
    FVT_RESOLVE(CertFreeCertificateContext);
    FVT_RESOLVE(CertDuplicateCertificateContext);
    FVT_RESOLVE(CertFindCertificateInStore);
    FVT_RESOLVE(CertFindChainInStore);
    FVT_RESOLVE(CertVerifyCertificateChainPolicy);
    FVT_RESOLVE(CertFreeCertificateChain);
    FVT_RESOLVE(CertGetCertificateChain);
    FVT_RESOLVE(CertGetNameStringA);
    FVT_RESOLVE(CertNameToStrA);
#undef FVT_RESOLVE
    api.FvCertCreateContext = Resolve<FV_CERT_CREATE_CONTEXT>(api.hModule, FV_CERT_CREATE_CONTEXT_NAME);
    api.FvCertContextX509 = Resolve<FV_CERT_CONTEXT_PART>(api.hModule, FV_CERT_CONTEXT_X509_NAME);
    api.FvCertContextExtra = Resolve<FV_CERT_CONTEXT_PART>(api.hModule, FV_CERT_CONTEXT_EXTRA_NAME);
    api.FvCertContextKey = Resolve<FV_CERT_CONTEXT_PART>(api.hModule, FV_CERT_CONTEXT_KEY_NAME);
    return api;
}

} // namespace

const Crypt32Api &Crypt32()
{
    static const Crypt32Api api = Load();
    return api;
}

std::vector<X509 *> ReadCerts(const std::string &path)
{
    std::vector<X509 *> certs;
    BIO *bio = BIO_new_file(path.c_str(), "r");
    while (bio != nullptr) {
        X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (cert == nullptr) {
            break;
        }
        certs.push_back(cert);
    }
    BIO_free(bio);
    return certs;
}

void FreeAll(std::vector<X509 *> &certs)
{
    for (X509 *cert : certs) {
        X509_free(cert);
    }
    certs.clear();
}

std::vector<BYTE> NameDer(const X509_NAME *name)
{
    unsigned char *buf = nullptr;
    int len = i2d_X509_NAME(name, &buf);
    std::vector<BYTE> der;
    if (len > 0) {
        der.assign(buf, buf + len);
    }
    OPENSSL_free(buf);
    return der;
}

PCCERT_CONTEXT ChainLeaf(PCCERT_CHAIN_CONTEXT chain)
{
    return chain->rgpChain[0]->rgpElement[0]->pCertContext;
}

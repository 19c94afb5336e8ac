// cert_root_delete.cpp - a reproduction outside the library: a certificate
// deleted from the local machine's root store.
//   fvwin_repro_cert_root_delete CA.pem
// Adds the CA to the store (through one handle, closed), deletes it with
// CertDeleteCertificateFromStore (through a second one, closed), and counts
// the certificates of its subject through a third handle; then builds a
// chain for the CA with the default chain engine and prints its trust
// errors. Windows writes the deletion through to the registry: the count is
// 0 and the chain ends at an untrusted root (CERT_TRUST_IS_UNTRUSTED_ROOT,
// 0x00000020). Wine 8 deletes it from the handle's copy alone: the third
// handle still finds it (count 1, exit status 1). Removing the
// certificate's registry key (named by its SHA-1 hash) takes it out
// (tests/windows/addca.cpp does so).
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

HCERTSTORE OpenRoot()
{
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT");
}

int CountOf(const CERT_NAME_BLOB &subject)
{
    HCERTSTORE root = OpenRoot();
    int count = 0;
    PCCERT_CONTEXT found = nullptr;
    while ((found = CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME, &subject, found)) !=
           nullptr)
        ++count;
    CertCloseStore(root, 0);
    return count;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fvwin_repro_cert_root_delete CA.pem\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string pem = text.str();
    DWORD cb = 0;
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &cb, nullptr, nullptr))
        return 2;
    std::string der(cb, '\0');
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE *>(&der[0]), &cb,
                              nullptr, nullptr))
        return 2;
    PCCERT_CONTEXT ca = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()), cb);
    if (ca == nullptr)
        return 2;

    HCERTSTORE root = OpenRoot();
    if (root == nullptr || !CertAddCertificateContextToStore(root, ca, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        return 2;
    CertCloseStore(root, 0);
    std::printf("after the add: %d certificate(s) of the subject\n", CountOf(ca->pCertInfo->Subject));

    root = OpenRoot();
    PCCERT_CONTEXT found = CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, ca, nullptr);
    BOOL deleted = found != nullptr && CertDeleteCertificateFromStore(found);
    CertCloseStore(root, 0);
    int left = CountOf(ca->pCertInfo->Subject);
    std::printf("CertDeleteCertificateFromStore: %s; after it: %d certificate(s) of the subject\n",
                deleted ? "TRUE" : "FALSE", left);

    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (CertGetCertificateChain(nullptr, ca, nullptr, nullptr, &chainPara, 0, nullptr, &chain)) {
        std::printf("chain trust errors 0x%08lx\n", static_cast<unsigned long>(chain->TrustStatus.dwErrorStatus));
        CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(ca);
    return deleted && left == 0 ? 0 : 1;
}

/* addca.cpp - adds the certificate of a PEM file (a test CA) to the local
 * machine's root store, so that certificate chains built through crypt32
 * trust it; certificates of earlier runs with the same subject (test CAs are
 * made afresh for each run) are removed first, so that the store holds one
 * root of that name. Wine keeps a certificate deleted from that store
 * through CertDeleteCertificateFromStore in the registry
 * (tests/windows/repro/cert_root_delete.cpp), so the old certificates'
 * registry keys (named by their SHA-1 hash) are removed directly. Usage: fvwin_addca FILE. Exit status 0 when it was
 * added. */
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

/* Removes the registry key of a certificate of the local machine's root
 * store; true when it is gone. */
bool DeleteRootKey(PCCERT_CONTEXT lpCert)
{
    BYTE hash[20];
    DWORD cbHash = sizeof(hash);
    if (!CertGetCertificateContextProperty(lpCert, CERT_HASH_PROP_ID, hash, &cbHash) || cbHash != sizeof(hash))
        return false;
    std::string key = "Software\\Microsoft\\SystemCertificates\\ROOT\\Certificates\\";
    static const char kHex[] = "0123456789ABCDEF";
    for (BYTE b : hash) {
        key += kHex[b >> 4];
        key += kHex[b & 15];
    }
    LONG lResult = RegDeleteKeyA(HKEY_LOCAL_MACHINE, key.c_str());
    return lResult == ERROR_SUCCESS || lResult == ERROR_FILE_NOT_FOUND;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fvwin_addca FILE\n");
        return 2;
    }
    FILE *lpFile = std::fopen(argv[1], "rb");
    if (lpFile == nullptr) {
        std::fprintf(stderr, "fvwin_addca: cannot open %s\n", argv[1]);
        return 1;
    }
    std::string pem;
    char buffer[4096];
    size_t cb;
    while ((cb = std::fread(buffer, 1, sizeof(buffer), lpFile)) > 0)
        pem.append(buffer, cb);
    std::fclose(lpFile);

    DWORD cbDer = 0;
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &cbDer, nullptr, nullptr)) {
        std::fprintf(stderr, "fvwin_addca: %s holds no PEM certificate\n", argv[1]);
        return 1;
    }
    std::vector<BYTE> der(cbDer);
    CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &cbDer, nullptr, nullptr);

    HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT");
    if (hStore == nullptr) {
        std::fprintf(stderr, "fvwin_addca: cannot open the root store (%lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    PCCERT_CONTEXT lpNew = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), cbDer);
    if (lpNew == nullptr) {
        std::fprintf(stderr, "fvwin_addca: %s holds no certificate\n", argv[1]);
        CertCloseStore(hStore, 0);
        return 1;
    }
    PCCERT_CONTEXT lpOld = nullptr;
    while ((lpOld = CertFindCertificateInStore(hStore, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME,
                                               &lpNew->pCertInfo->Subject, lpOld)) != nullptr) {
        if (!DeleteRootKey(lpOld)) {
            std::fprintf(stderr, "fvwin_addca: an earlier certificate of that name could not be removed\n");
            CertFreeCertificateContext(lpOld);
            CertFreeCertificateContext(lpNew);
            CertCloseStore(hStore, 0);
            return 1;
        }
    }
    CertFreeCertificateContext(lpNew);
    /* The store read again, without the removed certificates. */
    CertCloseStore(hStore, 0);
    hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT");
    if (hStore == nullptr) {
        std::fprintf(stderr, "fvwin_addca: cannot open the root store again (%lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    BOOL bAdded = CertAddEncodedCertificateToStore(hStore, X509_ASN_ENCODING, der.data(), cbDer,
                                                   CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(hStore, 0);
    if (!bAdded) {
        std::fprintf(stderr, "fvwin_addca: the certificate was not added (%lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    return 0;
}

// pfx_ec_key.cpp - a reproduction outside the library: a PKCS #12 file
// with a certificate and its private key, imported for the personal store.
//   openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
//       -keyout EC.key -out EC.crt -subj /CN=client -days 2
//   openssl pkcs12 -export -in EC.crt -inkey EC.key -out EC.pfx -passout pass:
//   fvwin_repro_pfx_ec_key EC.pfx
// PFXImportCertStore with an empty password; the program prints the store
// handle and whether the certificate carries its key's provider
// (CERT_KEY_PROV_INFO_PROP_ID), which a client certificate of the secure
// channel needs. Windows imports the EC key (a store, the property set,
// exit status 0). Wine 8 imports an RSA key made the same way
// (-newkey rsa:2048), but no EC key: no store (exit status 1). The test
// client certificates are EC P-256 ones, so the personal store under Wine
// cannot hold them.
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fvwin_repro_pfx_ec_key FILE.pfx\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string der = text.str();
    if (der.empty())
        return 2;
    CRYPT_DATA_BLOB blob = {static_cast<DWORD>(der.size()), reinterpret_cast<BYTE *>(&der[0])};
    HCERTSTORE store = PFXImportCertStore(&blob, L"", CRYPT_USER_KEYSET);
    std::printf("PFXImportCertStore: %s (0x%08lx)\n", store != nullptr ? "a store" : "none",
                static_cast<unsigned long>(GetLastError()));
    if (store == nullptr)
        return 1;
    PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr);
    DWORD cb = 0;
    bool key = cert != nullptr && CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb);
    std::printf("certificate: %s, key provider: %s\n", cert != nullptr ? "yes" : "no", key ? "yes" : "no");
    if (cert != nullptr)
        CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
    return key ? 0 : 1;
}

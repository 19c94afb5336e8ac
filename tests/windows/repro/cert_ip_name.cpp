// cert_ip_name.cpp - a reproduction outside the library: the SSL chain
// policy asked about the host "127.0.0.1" for a server certificate whose
// subject alternative names hold that address only as an iPAddress entry.
//   fvwin_repro_cert_ip_name LEAF.pem [CA.pem...]
// The leaf's issuer must be in the machine's root store (the CA files are
// offered as extra certificates for the chain). It prints the policy's
// dwError for the host "127.0.0.1". Windows' CertVerifyCertificateChainPolicy
// with CERT_CHAIN_POLICY_SSL compares an address host with the iPAddress
// entries and answers 0; Wine's compares only DNS names and the common name
// and answers CERT_E_CN_NO_MATCH (0x800b010f). The Windows test programs
// connect by the name "localhost" for that reason.
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

PCCERT_CONTEXT Load(const char *path, HCERTSTORE store)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string pem = text.str();
    DWORD cb = 0;
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &cb, nullptr, nullptr))
        return nullptr;
    std::string der(cb, '\0');
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE *>(&der[0]), &cb,
                              nullptr, nullptr))
        return nullptr;
    PCCERT_CONTEXT added = nullptr;
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE *>(der.data()), cb,
                                          CERT_STORE_ADD_ALWAYS, &added))
        return nullptr;
    return added;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: fvwin_repro_cert_ip_name LEAF.pem [CA.pem...]\n");
        return 2;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT leaf = store != nullptr ? Load(argv[1], store) : nullptr;
    for (int i = 2; leaf != nullptr && i < argc; ++i)
        if (Load(argv[i], store) == nullptr)
            return 2;
    if (leaf == nullptr)
        return 2;
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, leaf, nullptr, store, &chainPara, 0, nullptr, &chain))
        return 2;
    wchar_t host[] = L"127.0.0.1";
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = host;
    CERT_CHAIN_POLICY_PARA para{};
    para.cbSize = sizeof para;
    para.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    BOOL ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status);
    std::printf("chain trust errors 0x%08lx; SSL policy for 127.0.0.1: %s, dwError 0x%08lx\n",
                static_cast<unsigned long>(chain->TrustStatus.dwErrorStatus), ok ? "verified" : "failed",
                static_cast<unsigned long>(status.dwError));
    CertFreeCertificateChain(chain);
    return ok && status.dwError == 0 ? 0 : 1;
}

// cert_untrusted_root.cpp - a reproduction outside the library: the SSL
// chain policy asked about a server certificate whose chain does not end at
// a root that the machine's root store holds.
//   fvwin_repro_cert_untrusted_root LEAF.pem [CA.pem...]
// The leaf names "localhost" (DNS); its issuers are not in the root store.
// The CA files, when given (the chain up to its root), are offered as extra
// certificates for the chain; without them the issuer is not found. It
// prints the chain's trust errors and the policy's dwError three ways: with
// the host "localhost", with that host and
// SECURITY_FLAG_IGNORE_CERT_CN_INVALID, and with no host.
// Windows' CertVerifyCertificateChainPolicy with CERT_CHAIN_POLICY_SSL
// refuses both chains (CERT_E_UNTRUSTEDROOT, 0x800b0109, for the untrusted
// root; a chaining or untrusted-root error for the missing issuer), each of
// the three ways: the name check is separate from the trust check. Wine's
// refuses the chain that ends at the untrusted root (0x800b0109), but
// passes the chain whose issuer it cannot find (dwError 0, though the
// chain reports CERT_TRUST_IS_PARTIAL_CHAIN, 0x00010000), with or without
// the name. The library passes the host and no flag, and refuses a chain
// that the policy passed with that bit set (secure/certificate.cpp).
#include <windows.h>

#include <wincrypt.h>
#include <wininet.h> // SECURITY_FLAG_IGNORE_CERT_CN_INVALID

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
        std::fprintf(stderr, "usage: fvwin_repro_cert_untrusted_root LEAF.pem [CA.pem...]\n");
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
    std::printf("chain trust errors 0x%08lx\n", static_cast<unsigned long>(chain->TrustStatus.dwErrorStatus));
    wchar_t host[] = L"localhost";
    struct Way {
        const char *what;
        wchar_t *host;
        DWORD checks;
    } ways[] = {{"host localhost", host, 0},
                {"host localhost, name ignored", host, SECURITY_FLAG_IGNORE_CERT_CN_INVALID},
                {"no host", nullptr, 0}};
    int result = 0;
    for (const Way &way : ways) {
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.fdwChecks = way.checks;
        ssl.pwszServerName = way.host;
        CERT_CHAIN_POLICY_PARA para{};
        para.cbSize = sizeof para;
        para.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        BOOL ok = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status);
        std::printf("SSL policy, %s: %s, dwError 0x%08lx\n", way.what, ok ? "verified" : "failed",
                    static_cast<unsigned long>(status.dwError));
        if (!ok || status.dwError != static_cast<DWORD>(CERT_E_UNTRUSTEDROOT))
            result = 1;
    }
    CertFreeCertificateChain(chain);
    return result;
}

/* policy.cpp - CertVerifyCertificateChainPolicy for the SSL policy (and the
 * base policy, which is the SSL policy without usage and name).
 *
 * Every problem of the chain is collected first, then one code is chosen,
 * in this precedence:
 *   1. the chain does not end at a trusted certificate (untrusted root, a
 *      partial chain such as a server that sent only its leaf, a
 *      self-signed certificate, an explicitly distrusted one):
 *      CERT_E_UNTRUSTEDROOT;
 *   2. a certificate outside its validity period: CERT_E_EXPIRED;
 *   3. the leaf does not name the server: CERT_E_CN_NO_MATCH. An address
 *      (IPv4 or IPv6 text) is compared with the IP address names; anything
 *      else is a host name, checked by OpenSSL's host-name rules (DNS names,
 *      the common name only where there are none, wildcards in the left-most
 *      label);
 *   4. weak cryptography in the chain (CERT_TRUST_HAS_WEAK_SIGNATURE: an
 *      RSA or DSA key under 2048 bits, an EC key under 256 bits, an MD5 or
 *      SHA-1 signature below the trust anchor; chain.cpp):
 *      TRUST_E_CERT_SIGNATURE, as the Windows policy reports a signature it
 *      does not accept;
 *   5. anything else (signature, constraints, usage): CERT_E_CHAINING.
 * The SSL parameters' fdwChecks may ignore the first three and wrong usage.
 *
 *   CertVerifyCertificateChainPolicy(policy, chain, para, status)
 *       TRUE with status->dwError 0 or the code, lChainIndex and
 *       lElementIndex the chain and element concerned (-1 for none);
 *       FALSE for an unknown policy or bad arguments. */
#include <arpa/inet.h>
#include <cstddef>

#include <openssl/x509v3.h>

#include "module.h"

namespace {

constexpr DWORD kUntrusted =
    CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_EXPLICIT_DISTRUST;
constexpr DWORD kTime = CERT_TRUST_IS_NOT_TIME_VALID;
/* Not errors of this policy: no revocation checking is done, and nesting of
 * validity periods is not required. */
constexpr DWORD kIgnored =
    CERT_TRUST_IS_NOT_TIME_NESTED | CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;

bool IsAddress(const std::string &name)
{
    unsigned char buf[16];
    return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

bool NamesServer(X509 *leaf, const std::string &name)
{
    if (IsAddress(name)) {
        return X509_check_ip_asc(leaf, name.c_str(), 0) == 1;
    }
    return X509_check_host(leaf, name.data(), name.size(), 0, nullptr) == 1;
}

/* The first element (leaf first) that carries one of bits. */
LONG ElementWith(const CERT_SIMPLE_CHAIN &chain, DWORD bits)
{
    for (DWORD i = 0; i < chain.cElement; ++i) {
        if (chain.rgpElement[i]->TrustStatus.dwErrorStatus & bits) {
            return static_cast<LONG>(i);
        }
    }
    return 0;
}

} // namespace

extern "C" BOOL WINAPI CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                                        PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                                        PCERT_CHAIN_POLICY_STATUS pPolicyStatus)
{
    OpenSslCall openssl;
    bool ssl = pszPolicyOID == CERT_CHAIN_POLICY_SSL;
    if (!ssl && pszPolicyOID != CERT_CHAIN_POLICY_BASE) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return FALSE;
    }
    if (pChainContext == nullptr || pPolicyStatus == nullptr || pChainContext->cChain == 0 ||
        pChainContext->rgpChain[0]->cElement == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SSL_EXTRA_CERT_CHAIN_POLICY_PARA *extra = nullptr;
    if (ssl && pPolicyPara != nullptr && pPolicyPara->pvExtraPolicyPara != nullptr) {
        extra = static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA *>(pPolicyPara->pvExtraPolicyPara);
        if (extra->cbSize < offsetof(SSL_EXTRA_CERT_CHAIN_POLICY_PARA, pwszServerName) + sizeof(WCHAR *)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    DWORD checks = extra != nullptr ? extra->fdwChecks : 0;
    DWORD authType = extra != nullptr ? extra->dwAuthType : AUTHTYPE_SERVER;
    const CERT_SIMPLE_CHAIN &simple = *pChainContext->rgpChain[0];
    X509 *leaf = AsContext(simple.rgpElement[0]->pCertContext)->x509;
    DWORD errors = pChainContext->TrustStatus.dwErrorStatus & ~kIgnored;

    bool untrusted = (errors & kUntrusted) && !(checks & SECURITY_FLAG_IGNORE_UNKNOWN_CA);
    bool expired = (errors & kTime) && !(checks & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID);
    bool noMatch = false;
    if (extra != nullptr && extra->pwszServerName != nullptr && extra->pwszServerName[0] != 0 &&
        !(checks & SECURITY_FLAG_IGNORE_CERT_CN_INVALID)) {
        std::optional<std::string> name = Utf16ToUtf8(extra->pwszServerName);
        noMatch = !name || !NamesServer(leaf, *name);
    }
    bool weak = (errors & CERT_TRUST_HAS_WEAK_SIGNATURE) != 0;
    DWORD otherBits = errors & ~(kUntrusted | kTime);
    if (checks & SECURITY_FLAG_IGNORE_WRONG_USAGE) {
        otherBits &= ~CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    }
    bool wrongUsage = false;
    if (ssl && !(checks & SECURITY_FLAG_IGNORE_WRONG_USAGE)) {
        int purpose = authType == AUTHTYPE_CLIENT ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER;
        wrongUsage = X509_check_purpose(leaf, purpose, 0) != 1;
    }

    pPolicyStatus->dwError = 0;
    pPolicyStatus->lChainIndex = -1;
    pPolicyStatus->lElementIndex = -1;
    if (untrusted) {
        pPolicyStatus->dwError = static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
        pPolicyStatus->lElementIndex = ElementWith(simple, kUntrusted);
    } else if (expired) {
        pPolicyStatus->dwError = static_cast<DWORD>(CERT_E_EXPIRED);
        pPolicyStatus->lElementIndex = ElementWith(simple, kTime);
    } else if (noMatch) {
        pPolicyStatus->dwError = static_cast<DWORD>(CERT_E_CN_NO_MATCH);
        pPolicyStatus->lElementIndex = 0;
    } else if (weak) {
        pPolicyStatus->dwError = static_cast<DWORD>(TRUST_E_CERT_SIGNATURE);
        pPolicyStatus->lElementIndex = ElementWith(simple, CERT_TRUST_HAS_WEAK_SIGNATURE);
    } else if (otherBits != 0 || wrongUsage) {
        pPolicyStatus->dwError = static_cast<DWORD>(CERT_E_CHAINING);
        pPolicyStatus->lElementIndex = otherBits != 0 ? ElementWith(simple, otherBits) : 0;
    }
    if (pPolicyStatus->dwError != 0) {
        pPolicyStatus->lChainIndex = 0;
    }
    return TRUE;
}

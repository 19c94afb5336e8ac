/* certificate.cpp - the judgement of the server's certificate: a chain built
 * from the certificate and the ones the server sent, against the system's
 * trusted roots, and checked with the SSL server policy for the host name
 * (or address) the application connected to, whole as it was given, then
 * for a trusted root and strong keys and signatures by the library itself.
 * The verdict stays in dwCertError for the security query.
 * Standards: RFC 5280 (paths), RFC 6125 (names), by the certificate module. */
#include "secure/secure.h"

#include "core/failure.h"
#include "secure/reason.h"

#include <cstring>
#include <new>

namespace {

/* The verdict of a check that could not be made at all; the security query
 * reports it as an invalid certificate. */
constexpr DWORD kNoVerdict = static_cast<DWORD>(TRUST_E_FAIL);

BOOL Fail(SECURECHANNEL *lpChannel, INT nError)
{
    lpChannel->dwCertError = kNoVerdict;
    SmtpSetLastError(nError);
    return FALSE;
}

/* The host name in UTF-16; NULL with the error set. */
LPWSTR WideHostName(LPCSTR lpszHostName, INT *lpnError)
{
    INT cchWide = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, lpszHostName, -1, nullptr, 0);
    if (cchWide <= 0) {
        *lpnError = ERROR_SMTP_HOSTNAME;
        return nullptr;
    }
    auto *lpszWide = new (std::nothrow) WCHAR[static_cast<size_t>(cchWide)];
    if (lpszWide == nullptr) {
        *lpnError = ERROR_SMTP_MEMORY;
        return nullptr;
    }
    if (MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, lpszHostName, -1, lpszWide, cchWide) <= 0) {
        delete[] lpszWide;
        *lpnError = ERROR_SMTP_HOSTNAME;
        return nullptr;
    }
    return lpszWide;
}

/* What the library itself asks of a chain that the SSL policy passed, so
 * that the verdict does not rest on the policy's settings alone: the chain
 * ends at a trusted root (the chain's own trust bits say that an issuer
 * was not found or the root is not trusted), and no key or signature in it
 * is weak. 0, or the code the policy gives for the fault, with the fault's
 * trust bits added to *lpdwTrustErrors. */
DWORD OwnVerdict(PCCERT_CHAIN_CONTEXT pChain, DWORD *lpdwTrustErrors)
{
    if ((pChain->TrustStatus.dwErrorStatus & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT)) != 0)
        return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
    if (WeakChainElement(pChain) >= 0) {
        *lpdwTrustErrors |= kTrustHasWeakSignature | CERT_TRUST_IS_NOT_SIGNATURE_VALID;
        return static_cast<DWORD>(TRUST_E_CERT_SIGNATURE);
    }
    return 0;
}

/* Builds and verifies the chain; 0 for a valid certificate, the policy's
 * error otherwise, or nError set when the check failed outright. */
DWORD VerifyChain(PCCERT_CONTEXT pCert, LPWSTR lpszHost, LPCSTR lpszHostName, INT *lpnError)
{
    CERT_CHAIN_PARA chainPara;
    std::memset(&chainPara, 0, sizeof(chainPara));
    chainPara.cbSize = sizeof(chainPara);
    PCCERT_CHAIN_CONTEXT pChain = nullptr;
    if (!SecurityApi.pfnCertGetCertificateChain(nullptr, pCert, nullptr, pCert->hCertStore, &chainPara, 0, nullptr,
                                                &pChain)) {
        if (pChain != nullptr)
            SecurityApi.pfnCertFreeCertificateChain(pChain);
        *lpnError = ERROR_SMTP_SECURE_CERTIFICATE;
        return kNoVerdict;
    }

    SSL_EXTRA_CERT_CHAIN_POLICY_PARA sslPara;
    std::memset(&sslPara, 0, sizeof(sslPara));
    sslPara.cbSize = sizeof(sslPara);
    sslPara.dwAuthType = AUTHTYPE_SERVER;
    sslPara.fdwChecks = 0;
    sslPara.pwszServerName = lpszHost;
    CERT_CHAIN_POLICY_PARA policyPara;
    std::memset(&policyPara, 0, sizeof(policyPara));
    policyPara.cbSize = sizeof(policyPara);
    policyPara.pvExtraPolicyPara = &sslPara;
    CERT_CHAIN_POLICY_STATUS status;
    std::memset(&status, 0, sizeof(status));
    status.cbSize = sizeof(status);

    BOOL bVerified =
        SecurityApi.pfnCertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, pChain, &policyPara, &status);
    DWORD dwTrustErrors = pChain->TrustStatus.dwErrorStatus;
    if (bVerified && status.dwError == 0)
        status.dwError = OwnVerdict(pChain, &dwTrustErrors);
    if (bVerified && status.dwError != 0) {
        /* The chain's last element says whether the certificate stands alone,
         * signed by itself. */
        const CERT_SIMPLE_CHAIN *lpSimple = pChain->cChain > 0 ? pChain->rgpChain[0] : nullptr;
        BOOL bSelfSigned = lpSimple != nullptr && lpSimple->cElement == 1 &&
                           (lpSimple->rgpElement[0]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0;
        RecordCertificateReason(pCert, status.dwError, dwTrustErrors, bSelfSigned, lpszHostName);
    }
    SecurityApi.pfnCertFreeCertificateChain(pChain);
    if (!bVerified) {
        *lpnError = ERROR_SMTP_SECURE_CERTIFICATE;
        return kNoVerdict;
    }
    return status.dwError;
}

} // namespace

BOOL CheckServerCertificate(LPSMTPCLIENT lpClient)
{
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    ClearFailureReason();
    if (!SecurityApi.bSecurityBound || lpChannel == nullptr) {
        SmtpSetLastError(ERROR_SMTP_SECURE_INITIALIZE);
        return FALSE;
    }
    PCCERT_CONTEXT pCert = nullptr;
    lpChannel->scStatus = SecurityApi.SecurityFunctions.QueryContextAttributesA(
        &lpChannel->hContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &pCert);
    if (lpChannel->scStatus != SEC_E_OK || pCert == nullptr) {
        if (pCert != nullptr)
            SecurityApi.pfnCertFreeCertificateContext(pCert);
        return Fail(lpChannel, ERROR_SMTP_SECURE_CERTIFICATE);
    }
    /* The whole name the caller gave, not the record's cut copy. */
    LPCSTR lpszServerName = lpChannel->lpszServerName;
    if (lpszServerName == nullptr || lpszServerName[0] == '\0') {
        SecurityApi.pfnCertFreeCertificateContext(pCert);
        return Fail(lpChannel, ERROR_SMTP_HOSTNAME);
    }
    INT nError = 0;
    LPWSTR lpszHost = WideHostName(lpszServerName, &nError);
    if (lpszHost == nullptr) {
        SecurityApi.pfnCertFreeCertificateContext(pCert);
        return Fail(lpChannel, nError);
    }

    DWORD dwVerdict = VerifyChain(pCert, lpszHost, lpClient->szHostName, &nError);
    delete[] lpszHost;
    SecurityApi.pfnCertFreeCertificateContext(pCert);
    if (nError != 0)
        return Fail(lpChannel, nError);
    lpChannel->dwCertError = dwVerdict;
    if (dwVerdict != 0) {
        SmtpSetLastError(ERROR_SMTP_SECURE_CERTIFICATE);
        return FALSE;
    }
    lpChannel->scStatus = SEC_E_OK;
    return TRUE;
}

/* reason.cpp - what was wrong with a refused server certificate, for
 * SmtpGetFailureReason: the reason chosen from the chain policy's code and
 * the chain's trust bits, and the certificate's subject, issuer, validity
 * and SHA-256 fingerprint, through the certificate functions alone. */
#include "secure/reason.h"

#include "core/failure.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

std::string NameOf(CERT_NAME_BLOB &name)
{
    CHAR szText[256];
    DWORD cch = SecurityApi.pfnCertNameToStrA(kEncoding, &name, CERT_X500_NAME_STR, szText, sizeof(szText));
    return cch > 0 ? std::string(szText) : std::string();
}

/* One name of the certificate (CertGetNameStringA's type and flags). */
std::string SimpleName(PCCERT_CONTEXT pCert, DWORD dwType, DWORD dwFlags)
{
    CHAR szText[256];
    DWORD cch = SecurityApi.pfnCertGetNameStringA(pCert, dwType, dwFlags, nullptr, szText, sizeof(szText));
    return cch > 1 ? std::string(szText) : std::string();
}

/* 100-nanosecond units since 1601-01-01 UTC, now. */
ULONGLONG NowAsFileTime()
{
    auto nSince1970 =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    return static_cast<ULONGLONG>(nSince1970.count()) * 10 + 116444736000000000ULL;
}

ULONGLONG Ticks(const FILETIME &ft)
{
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

std::string DateText(const SYSTEMTIME &st)
{
    CHAR szText[40];
    std::snprintf(szText, sizeof(szText), "%04u-%02u-%02u %02u:%02u:%02u UTC", st.wYear, st.wMonth, st.wDay, st.wHour,
                  st.wMinute, st.wSecond);
    return szText;
}

void Fingerprint(PCCERT_CONTEXT pCert, SMTPREASONA &reason)
{
    CertificateDigestText(pCert, CRYPTO_SHA256, reason.szFingerprint, sizeof(reason.szFingerprint));
}

} // namespace

void RecordCertificateReason(PCCERT_CONTEXT pCert, DWORD dwPolicyError, DWORD dwTrustErrors, BOOL bSelfSigned,
                             LPCSTR lpszHostName)
{
    ClearFailureReason();
    SMTPREASONA &reason = FailureReason();
    reason.dwStatus = dwPolicyError;
    reason.dwTrustErrors = dwTrustErrors;
    PCERT_INFO lpInfo = pCert->pCertInfo;
    if (lpInfo != nullptr) {
        CopyReasonText(reason.szSubject, sizeof(reason.szSubject), NameOf(lpInfo->Subject).c_str());
        CopyReasonText(reason.szIssuer, sizeof(reason.szIssuer), NameOf(lpInfo->Issuer).c_str());
        UtcFromFileTime(lpInfo->NotBefore, &reason.stCertIssued);
        UtcFromFileTime(lpInfo->NotAfter, &reason.stCertExpires);
    }
    Fingerprint(pCert, reason);

    std::string issuer = SimpleName(pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG);
    std::string text;
    auto status = static_cast<HRESULT>(dwPolicyError);
    if ((dwTrustErrors & kTrustHasWeakSignature) != 0) {
        reason.dwReason = SMTP_REASON_CERT_WEAK;
        text = "its key or signature is too weak";
    } else if (status == CERT_E_REVOKED || (dwTrustErrors & CERT_TRUST_IS_REVOKED) != 0) {
        reason.dwReason = SMTP_REASON_CERT_REVOKED;
        text = "revoked by its issuer";
    } else if (status == CERT_E_EXPIRED) {
        bool bEarly = lpInfo != nullptr && NowAsFileTime() < Ticks(lpInfo->NotBefore);
        reason.dwReason = bEarly ? SMTP_REASON_CERT_NOT_YET_VALID : SMTP_REASON_CERT_EXPIRED;
        text = bEarly ? "not valid before " + DateText(reason.stCertIssued)
                      : "expired on " + DateText(reason.stCertExpires);
    } else if (status == CERT_E_CN_NO_MATCH) {
        reason.dwReason = SMTP_REASON_CERT_NAME_MISMATCH;
        std::string name = SimpleName(pCert, CERT_NAME_DNS_TYPE, 0);
        text = "issued for " + (name.empty() ? std::string("no host name") : name) + ", not for " + lpszHostName;
    } else if (status == CERT_E_UNTRUSTEDROOT || status == CERT_E_UNTRUSTEDCA || status == CERT_E_CHAINING ||
               status == CERT_E_UNTRUSTEDTESTROOT || status == TRUST_E_EXPLICIT_DISTRUST) {
        if (bSelfSigned) {
            reason.dwReason = SMTP_REASON_CERT_SELF_SIGNED;
            text = "self-signed, and not trusted";
        } else {
            reason.dwReason = (dwTrustErrors & CERT_TRUST_IS_PARTIAL_CHAIN) != 0 ? SMTP_REASON_CERT_UNKNOWN_ISSUER
                                                                                 : SMTP_REASON_CERT_UNTRUSTED_ROOT;
            text = "issued by \"" + issuer + "\", which is not trusted";
        }
    } else {
        reason.dwReason = SMTP_REASON_CERT_INVALID;
        CHAR szCode[16];
        std::snprintf(szCode, sizeof(szCode), "0x%08lX", static_cast<unsigned long>(dwPolicyError));
        text = std::string("its chain is not valid (") + szCode + ")";
    }
    CopyReasonText(reason.szText, sizeof(reason.szText), text.c_str());
}

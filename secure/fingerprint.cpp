/* fingerprint.cpp - SmtpGetCertificateFingerprintA/W: the SHA-256 or SHA-1
 * digest of the certificate the server of an encrypted connection
 * presented, as upper-case hex pairs joined by colons, from the certificate
 * module's hash properties; and that text for a failure reason. */
#include "secure/reason.h"

#include "core/textconv.h"

#include <cstring>

namespace {

/* The certificate property and digest size of a SECURITY_HASH_... value;
 * false for a hash that has no fingerprint here. */
bool DigestOf(DWORD dwHash, DWORD *lpdwPropId, DWORD *lpcbDigest)
{
    if (dwHash == SECURITY_HASH_SHA_256) {
        *lpdwPropId = CERT_SHA256_HASH_PROP_ID;
        *lpcbDigest = 32;
        return true;
    }
    if (dwHash == SECURITY_HASH_SHA) {
        *lpdwPropId = CERT_SHA1_HASH_PROP_ID;
        *lpcbDigest = 20;
        return true;
    }
    return false;
}

INT FailWith(INT nError)
{
    SmtpSetLastError(nError);
    return SMTP_ERROR;
}

/* The fingerprint of hClient's server certificate into szText (room for the
 * longest, SHA-256's); 0 with an empty text on a plain connection. */
INT Fingerprint(LPSMTPCLIENT lpClient, DWORD dwPropId, DWORD cbDigest, CHAR (&szText)[96])
{
    szText[0] = '\0';
    if (!SecurityApi.bSecurityTried)
        return 0;
    if (!SecurityApi.bSecurityBound)
        return FailWith(ERROR_SMTP_SECURE_INITIALIZE);
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    if (!lpClient->bSecure || lpChannel == nullptr)
        return 0;
    PCCERT_CONTEXT pCert = nullptr;
    SECURITY_STATUS scStatus = SecurityApi.SecurityFunctions.QueryContextAttributesA(
        &lpChannel->hContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &pCert);
    if (scStatus != SEC_E_OK || pCert == nullptr)
        return FailWith(ERROR_SMTP_SECURE_CONTEXT);
    bool bDone = CertificateDigestText(pCert, dwPropId, cbDigest, szText, sizeof(szText));
    SecurityApi.pfnCertFreeCertificateContext(pCert);
    if (!bDone)
        return FailWith(ERROR_SMTP_SECURE_CONTEXT);
    return static_cast<INT>(std::strlen(szText));
}

/* The checks both forms make before the certificate is read. */
bool ValidArguments(DWORD dwHash, const void *lpBuffer, INT nMaxLength, DWORD *lpdwPropId, DWORD *lpcbDigest)
{
    /* Each pair of hex digits and the colon or terminator behind it. */
    if (lpBuffer == nullptr || !DigestOf(dwHash, lpdwPropId, lpcbDigest) ||
        nMaxLength < static_cast<INT>(*lpcbDigest * 3)) {
        SmtpSetLastError(ERROR_SMTP_PARAMETER);
        return false;
    }
    return true;
}

} // namespace

bool CertificateDigestText(PCCERT_CONTEXT pCert, DWORD dwPropId, DWORD cbDigest, CHAR *lpszText, size_t cchText)
{
    BYTE digest[32];
    DWORD cbGot = sizeof(digest);
    if (cbDigest > sizeof(digest) || cchText < cbDigest * 3 ||
        SecurityApi.pfnCertGetCertificateContextProperty == nullptr ||
        !SecurityApi.pfnCertGetCertificateContextProperty(pCert, dwPropId, digest, &cbGot) || cbGot != cbDigest)
        return false;
    static const char kHex[] = "0123456789ABCDEF";
    size_t nOut = 0;
    for (DWORD i = 0; i < cbDigest; ++i) {
        if (i != 0)
            lpszText[nOut++] = ':';
        lpszText[nOut++] = kHex[digest[i] >> 4];
        lpszText[nOut++] = kHex[digest[i] & 15];
    }
    lpszText[nOut] = '\0';
    return true;
}

INT WINAPI SmtpGetCertificateFingerprintA(INT hClient, DWORD dwHash, LPSTR lpszFingerprint, INT nMaxLength)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return SMTP_ERROR;
    DWORD dwPropId = 0, cbDigest = 0;
    if (!ValidArguments(dwHash, lpszFingerprint, nMaxLength, &dwPropId, &cbDigest))
        return SMTP_ERROR;
    CHAR szText[96];
    INT cchText = Fingerprint(lpClient.get(), dwPropId, cbDigest, szText);
    if (cchText == SMTP_ERROR)
        return SMTP_ERROR;
    std::memcpy(lpszFingerprint, szText, static_cast<size_t>(cchText) + 1);
    return cchText;
}

INT WINAPI SmtpGetCertificateFingerprintW(INT hClient, DWORD dwHash, LPWSTR lpszFingerprint, INT nMaxLength)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return SMTP_ERROR;
    DWORD dwPropId = 0, cbDigest = 0;
    if (!ValidArguments(dwHash, lpszFingerprint, nMaxLength, &dwPropId, &cbDigest))
        return SMTP_ERROR;
    CHAR szText[96];
    INT cchText = Fingerprint(lpClient.get(), dwPropId, cbDigest, szText);
    if (cchText == SMTP_ERROR)
        return SMTP_ERROR;
    return AnsiToWide(szText, lpszFingerprint, nMaxLength);
}

/* fingerprint.cpp - SmtpGetCertificateFingerprintA/W: the SHA-256 or SHA-1
 * digest of the certificate the server of an encrypted connection
 * presented, as upper-case hex pairs joined by colons, computed over the
 * certificate's encoding with the cryptography module (the certificate
 * module need not keep a SHA-256 property); and that text for a failure
 * reason. */
#include "secure/reason.h"

#include "core/textconv.h"
#include "secure/crypto.h"

#include <cstring>

namespace {

/* The digest of a SECURITY_HASH_... value; false for a hash that has no
 * fingerprint here. */
bool DigestOf(DWORD dwHash, CRYPTOHASH *lpeHash)
{
    if (dwHash == SECURITY_HASH_SHA_256) {
        *lpeHash = CRYPTO_SHA256;
        return true;
    }
    if (dwHash == SECURITY_HASH_SHA) {
        *lpeHash = CRYPTO_SHA1;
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
INT Fingerprint(LPSMTPCLIENT lpClient, CRYPTOHASH eHash, CHAR (&szText)[96])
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
    bool bDone = CertificateDigestText(pCert, eHash, szText, sizeof(szText));
    SecurityApi.pfnCertFreeCertificateContext(pCert);
    if (!bDone)
        return FailWith(ERROR_SMTP_SECURE_CONTEXT);
    return static_cast<INT>(std::strlen(szText));
}

/* The checks both forms make before the certificate is read. */
bool ValidArguments(DWORD dwHash, const void *lpBuffer, INT nMaxLength, CRYPTOHASH *lpeHash)
{
    /* Each pair of hex digits and the colon or terminator behind it. */
    if (lpBuffer == nullptr || !DigestOf(dwHash, lpeHash) ||
        nMaxLength < static_cast<INT>(CryptoDigestSize(*lpeHash) * 3)) {
        SmtpSetLastError(ERROR_SMTP_PARAMETER);
        return false;
    }
    return true;
}

} // namespace

bool CertificateDigestText(PCCERT_CONTEXT pCert, CRYPTOHASH eHash, CHAR *lpszText, size_t cchText)
{
    BYTE digest[CRYPTO_MAX_DIGEST];
    DWORD cbDigest = CryptoDigestSize(eHash);
    if (pCert == nullptr || pCert->pbCertEncoded == nullptr || pCert->cbCertEncoded == 0 || cchText < cbDigest * 3 ||
        !CryptoHash(eHash, pCert->pbCertEncoded, pCert->cbCertEncoded, digest))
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
    CRYPTOHASH eHash = CRYPTO_SHA256;
    if (!ValidArguments(dwHash, lpszFingerprint, nMaxLength, &eHash))
        return SMTP_ERROR;
    CHAR szText[96];
    INT cchText = Fingerprint(lpClient.get(), eHash, szText);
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
    CRYPTOHASH eHash = CRYPTO_SHA256;
    if (!ValidArguments(dwHash, lpszFingerprint, nMaxLength, &eHash))
        return SMTP_ERROR;
    CHAR szText[96];
    INT cchText = Fingerprint(lpClient.get(), eHash, szText);
    if (cchText == SMTP_ERROR)
        return SMTP_ERROR;
    return AnsiToWide(szText, lpszFingerprint, nMaxLength);
}

/* reason.h - the reason of a refused server certificate, kept as the
 * thread's failure reason (core/failure.h).
 *   RecordCertificateReason(cert, policyError, trustErrors, selfSigned, host)
 *       the reason for the chain policy's code and the chain's trust bits,
 *       with the certificate's names, validity and fingerprint.
 *   UtcFromFileTime(ft, &st)   a file time as a SYSTEMTIME (information.cpp).
 *   CertificateDigestText(cert, hash, text, cch)   the digest of the
 *       certificate's encoding as hex pairs joined by colons; false when
 *       the cryptography module cannot make it (fingerprint.cpp). */
#ifndef FV_SECURE_REASON_H
#define FV_SECURE_REASON_H

#include "secure/crypto.h"
#include "secure/secure.h"

void RecordCertificateReason(PCCERT_CONTEXT pCert, DWORD dwPolicyError, DWORD dwTrustErrors, BOOL bSelfSigned,
                             LPCSTR lpszHostName);
void UtcFromFileTime(const FILETIME &ft, SYSTEMTIME *lpTime);
bool CertificateDigestText(PCCERT_CONTEXT pCert, CRYPTOHASH eHash, CHAR *lpszText, size_t cchText);

#endif /* FV_SECURE_REASON_H */

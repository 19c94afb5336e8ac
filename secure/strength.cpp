/* strength.cpp - the library's own check of the keys and signatures of a
 * server's certificate chain, read from the certificates' fields, so that
 * the verdict does not rest on the chain engine's weak-cryptography
 * settings: an RSA or DSA key under 2048 bits, an EC key under 256 bits,
 * and a signature made with MD2, MD4, MD5 or SHA-1 on any certificate but
 * the chain's last (the trust anchor, whose own signature vouches for
 * nothing) are weak. A key of another algorithm, or one whose size cannot
 * be read, is left to the chain engine.
 * Standards: RFC 3279 (key and signature encodings), RFC 5480 (EC points),
 * X.690 (DER). */
#include "secure/secure.h"

#include <cstring>

namespace {

constexpr DWORD kMinimumRsaBits = 2048;
constexpr DWORD kMinimumEcBits = 256;

const char *const kWeakSignatures[] = {
    "1.2.840.113549.1.1.2", /* md2WithRSAEncryption */
    "1.2.840.113549.1.1.3", /* md4WithRSAEncryption */
    "1.2.840.113549.1.1.4", /* md5WithRSAEncryption */
    "1.2.840.113549.1.1.5", /* sha1WithRSAEncryption */
    "1.2.840.10040.4.3",    /* dsa-with-sha1 */
    "1.2.840.10045.4.1",    /* ecdsa-with-SHA1 */
    "1.3.14.3.2.3",         /* md5WithRSA (OIW) */
    "1.3.14.3.2.13",        /* dsaWithSHA (OIW) */
    "1.3.14.3.2.27",        /* dsaWithSHA1 (OIW) */
    "1.3.14.3.2.29",        /* sha1WithRSASignature (OIW) */
};

/* One DER element at *lpcb bytes of *lppData: its tag and content; the
 * cursor moves behind it. False for a truncated or indefinite element. */
bool ReadElement(const BYTE **lppData, DWORD *lpcbData, BYTE *lpTag, const BYTE **lppContent, DWORD *lpcbContent)
{
    const BYTE *p = *lppData;
    DWORD cb = *lpcbData;
    if (cb < 2)
        return false;
    *lpTag = p[0];
    DWORD cbLength = p[1];
    DWORD cbHeader = 2;
    if (cbLength >= 0x80) {
        DWORD nOctets = cbLength & 0x7F;
        if (nOctets == 0 || nOctets > 3 || cb < 2 + nOctets)
            return false;
        cbLength = 0;
        for (DWORD i = 0; i < nOctets; ++i)
            cbLength = (cbLength << 8) | p[2 + i];
        cbHeader += nOctets;
    }
    if (cbLength > cb - cbHeader)
        return false;
    *lppContent = p + cbHeader;
    *lpcbContent = cbLength;
    *lppData = p + cbHeader + cbLength;
    *lpcbData = cb - cbHeader - cbLength;
    return true;
}

/* The bits of a DER INTEGER's content (positive: leading zeros skipped). */
DWORD IntegerBits(const BYTE *lpContent, DWORD cbContent)
{
    while (cbContent > 0 && lpContent[0] == 0) {
        ++lpContent;
        --cbContent;
    }
    if (cbContent == 0)
        return 0;
    DWORD nBits = (cbContent - 1) * 8;
    for (BYTE b = lpContent[0]; b != 0; b = static_cast<BYTE>(b >> 1))
        ++nBits;
    return nBits;
}

/* The bits of the first INTEGER of a DER SEQUENCE (an RSA key's modulus,
 * a DSA parameter set's p); 0 when it cannot be read. */
DWORD FirstIntegerBits(const BYTE *lpData, DWORD cbData)
{
    BYTE tag = 0;
    const BYTE *lpContent = nullptr;
    DWORD cbContent = 0;
    if (lpData == nullptr || !ReadElement(&lpData, &cbData, &tag, &lpContent, &cbContent) || tag != 0x30)
        return 0;
    if (!ReadElement(&lpContent, &cbContent, &tag, &lpData, &cbData) || tag != 0x02)
        return 0;
    return IntegerBits(lpData, cbData);
}

bool IsOid(LPCSTR lpszOid, const char *lpszWanted)
{
    return lpszOid != nullptr && std::strcmp(lpszOid, lpszWanted) == 0;
}

bool HasWeakKey(const CERT_PUBLIC_KEY_INFO &key)
{
    LPCSTR lpszOid = key.Algorithm.pszObjId;
    DWORD nBits = 0;
    DWORD nMinimum = kMinimumRsaBits;
    if (IsOid(lpszOid, "1.2.840.113549.1.1.1") || IsOid(lpszOid, "1.2.840.113549.1.1.10")) {
        /* RSAPublicKey ::= SEQUENCE { modulus INTEGER, ... } */
        nBits = FirstIntegerBits(key.PublicKey.pbData, key.PublicKey.cbData);
    } else if (IsOid(lpszOid, "1.2.840.10040.4.1")) {
        /* Dss-Parms ::= SEQUENCE { p INTEGER, q INTEGER, g INTEGER } */
        nBits = FirstIntegerBits(key.Algorithm.Parameters.pbData, key.Algorithm.Parameters.cbData);
    } else if (IsOid(lpszOid, "1.2.840.10045.2.1")) {
        /* An EC point: 04 X Y uncompressed, 02 or 03 X compressed. */
        const BYTE *lpPoint = key.PublicKey.pbData;
        DWORD cbPoint = key.PublicKey.cbData;
        nMinimum = kMinimumEcBits;
        if (lpPoint != nullptr && cbPoint > 1 && lpPoint[0] == 0x04)
            nBits = (cbPoint - 1) / 2 * 8;
        else if (lpPoint != nullptr && cbPoint > 1 && (lpPoint[0] == 0x02 || lpPoint[0] == 0x03))
            nBits = (cbPoint - 1) * 8;
    }
    return nBits != 0 && nBits < nMinimum;
}

bool HasWeakSignature(LPCSTR lpszOid)
{
    for (const char *lpszWeak : kWeakSignatures) {
        if (IsOid(lpszOid, lpszWeak))
            return true;
    }
    return false;
}

} // namespace

LONG WeakChainElement(PCCERT_CHAIN_CONTEXT pChain)
{
    if (pChain == nullptr || pChain->cChain == 0 || pChain->rgpChain[0] == nullptr)
        return -1;
    const CERT_SIMPLE_CHAIN *lpSimple = pChain->rgpChain[0];
    for (DWORD i = 0; i < lpSimple->cElement; ++i) {
        PCCERT_CONTEXT pCert = lpSimple->rgpElement[i]->pCertContext;
        const CERT_INFO *lpInfo = pCert != nullptr ? pCert->pCertInfo : nullptr;
        if (lpInfo == nullptr)
            continue;
        if (HasWeakKey(lpInfo->SubjectPublicKeyInfo) ||
            (i + 1 < lpSimple->cElement && HasWeakSignature(lpInfo->SignatureAlgorithm.pszObjId)))
            return static_cast<LONG>(i);
    }
    return -1;
}

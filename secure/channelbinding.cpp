/* channelbinding.cpp - the channel bindings of the client's TLS channel,
 * read from the security provider: the server certificate's hash
 * (tls-server-end-point, RFC 5929 section 4.1) and the TLS 1.3 exporter
 * (tls-exporter, RFC 9266). */
#include "secure/channelbinding.h"

#include "secure/crypto.h"
#include "secure/secure.h"

#include <cstring>

#ifndef SECPKG_ATTR_EXPORTER_BINDINGS
/* The platform provider's exporter attribute; the system's provider refuses
 * it as unknown, and the binding is then unavailable. */
#define SECPKG_ATTR_EXPORTER_BINDINGS 0x46560001
#endif

namespace {

/* The hash of RFC 5929 section 4.1 for a signature algorithm: the
 * signature's own hash, with MD5 and SHA-1 raised to SHA-256. Signatures
 * whose identifier names no hash (RSASSA-PSS carries it in its parameters,
 * EdDSA has none) take SHA-256, as deployed servers compute it. */
CRYPTOHASH EndPointHash(LPCSTR lpszOid)
{
    struct OIDHASH {
        LPCSTR lpszOid;
        CRYPTOHASH eHash;
    };
    static constexpr OIDHASH kTable[] = {
        {"1.2.840.113549.1.1.12", CRYPTO_SHA384}, /* sha384WithRSAEncryption */
        {"1.2.840.113549.1.1.13", CRYPTO_SHA512}, /* sha512WithRSAEncryption */
        {"1.2.840.10045.4.3.3", CRYPTO_SHA384},   /* ecdsa-with-SHA384 */
        {"1.2.840.10045.4.3.4", CRYPTO_SHA512},   /* ecdsa-with-SHA512 */
    };
    if (lpszOid != nullptr)
        for (const OIDHASH &entry : kTable)
            if (std::strcmp(lpszOid, entry.lpszOid) == 0)
                return entry.eHash;
    return CRYPTO_SHA256;
}

BOOL ServerEndPoint(SECURECHANNEL *lpChannel, BYTE *lpBuffer, DWORD *lpcbBuffer)
{
    PCCERT_CONTEXT pCert = nullptr;
    SECURITY_STATUS scStatus = SecurityApi.SecurityFunctions.QueryContextAttributesA(
        &lpChannel->hContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &pCert);
    if (scStatus != SEC_E_OK || pCert == nullptr) {
        if (pCert != nullptr)
            SecurityApi.pfnCertFreeCertificateContext(pCert);
        return FALSE;
    }
    CRYPTOHASH eHash =
        EndPointHash(pCert->pCertInfo != nullptr ? pCert->pCertInfo->SignatureAlgorithm.pszObjId : nullptr);
    BOOL bDone = CryptoHash(eHash, pCert->pbCertEncoded, pCert->cbCertEncoded, lpBuffer);
    SecurityApi.pfnCertFreeCertificateContext(pCert);
    if (bDone)
        *lpcbBuffer = CryptoDigestSize(eHash);
    return bDone;
}

BOOL Exporter(SECURECHANNEL *lpChannel, BYTE *lpBuffer, DWORD *lpcbBuffer)
{
    static const char kPrefix[] = "tls-exporter:";
    constexpr DWORD kPrefixLength = sizeof(kPrefix) - 1;
    SecPkgContext_Bindings bindings{};
    SECURITY_STATUS scStatus = SecurityApi.SecurityFunctions.QueryContextAttributesA(
        &lpChannel->hContext, SECPKG_ATTR_EXPORTER_BINDINGS, &bindings);
    if (scStatus != SEC_E_OK || bindings.Bindings == nullptr) {
        if (bindings.Bindings != nullptr)
            SecurityApi.SecurityFunctions.FreeContextBuffer(bindings.Bindings);
        return FALSE;
    }
    const SEC_CHANNEL_BINDINGS *lpBindings = bindings.Bindings;
    ULONG cbData = lpBindings->cbApplicationDataLength;
    ULONG dwOffset = lpBindings->dwApplicationDataOffset;
    BOOL bDone = FALSE;
    if (dwOffset <= bindings.BindingsLength && cbData <= bindings.BindingsLength - dwOffset && cbData > kPrefixLength &&
        cbData - kPrefixLength <= CHANNEL_BINDING_MAX) {
        const BYTE *lpData = reinterpret_cast<const BYTE *>(lpBindings) + dwOffset;
        if (std::memcmp(lpData, kPrefix, kPrefixLength) == 0) {
            *lpcbBuffer = cbData - kPrefixLength;
            std::memcpy(lpBuffer, lpData + kPrefixLength, *lpcbBuffer);
            bDone = TRUE;
        }
    }
    SecurityApi.SecurityFunctions.FreeContextBuffer(bindings.Bindings);
    return bDone;
}

} // namespace

BOOL SecureChannelBinding(LPSMTPCLIENT lpClient, DWORD dwType, BYTE *lpBuffer, DWORD *lpcbBuffer)
{
    *lpcbBuffer = 0;
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    if (!lpClient->bSecure || lpChannel == nullptr || !SecurityApi.bSecurityBound ||
        !SecIsValidHandle(&lpChannel->hContext))
        return FALSE;
    switch (dwType) {
    case CHANNEL_BINDING_TLS_SERVER_END_POINT:
        return ServerEndPoint(lpChannel, lpBuffer, lpcbBuffer);
    case CHANNEL_BINDING_TLS_EXPORTER:
        return Exporter(lpChannel, lpBuffer, lpcbBuffer);
    default:
        return FALSE;
    }
}

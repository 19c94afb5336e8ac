/* channelbinding.cpp - the channel bindings of the client's TLS channel,
 * read from the security provider: the server certificate's hash
 * (tls-server-end-point, RFC 5929 section 4.1), the first Finished message
 * of TLS 1.2 (tls-unique, RFC 5929 section 3) and the TLS 1.3 exporter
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

/* A binding that the provider hands out as SecPkgContext_Bindings whose
 * application data is `lpszPrefix` and the binding's bytes. */
BOOL ProviderBinding(SECURECHANNEL *lpChannel, ULONG ulAttribute, LPCSTR lpszPrefix, BYTE *lpBuffer, DWORD *lpcbBuffer)
{
    const DWORD cbPrefix = static_cast<DWORD>(std::strlen(lpszPrefix));
    SecPkgContext_Bindings bindings{};
    SECURITY_STATUS scStatus =
        SecurityApi.SecurityFunctions.QueryContextAttributesA(&lpChannel->hContext, ulAttribute, &bindings);
    if (scStatus != SEC_E_OK || bindings.Bindings == nullptr) {
        if (bindings.Bindings != nullptr)
            SecurityApi.SecurityFunctions.FreeContextBuffer(bindings.Bindings);
        return FALSE;
    }
    const SEC_CHANNEL_BINDINGS *lpBindings = bindings.Bindings;
    ULONG cbData = lpBindings->cbApplicationDataLength;
    ULONG dwOffset = lpBindings->dwApplicationDataOffset;
    BOOL bDone = FALSE;
    if (dwOffset <= bindings.BindingsLength && cbData <= bindings.BindingsLength - dwOffset && cbData > cbPrefix &&
        cbData - cbPrefix <= CHANNEL_BINDING_MAX) {
        const BYTE *lpData = reinterpret_cast<const BYTE *>(lpBindings) + dwOffset;
        if (std::memcmp(lpData, lpszPrefix, cbPrefix) == 0) {
            *lpcbBuffer = cbData - cbPrefix;
            std::memcpy(lpBuffer, lpData + cbPrefix, *lpcbBuffer);
            bDone = TRUE;
        }
    }
    SecurityApi.SecurityFunctions.FreeContextBuffer(bindings.Bindings);
    return bDone;
}

/* tls-unique only where the connection is TLS 1.2: TLS 1.3 does not define
 * it, whatever a provider would answer. */
BOOL Unique(SECURECHANNEL *lpChannel, BYTE *lpBuffer, DWORD *lpcbBuffer)
{
    SecPkgContext_ConnectionInfo connection{};
    if (SecurityApi.SecurityFunctions.QueryContextAttributesA(&lpChannel->hContext, SECPKG_ATTR_CONNECTION_INFO,
                                                              &connection) != SEC_E_OK ||
        (connection.dwProtocol & SP_PROT_TLS1_2_CLIENT) == 0)
        return FALSE;
    return ProviderBinding(lpChannel, SECPKG_ATTR_UNIQUE_BINDINGS, "tls-unique:", lpBuffer, lpcbBuffer);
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
        return ProviderBinding(lpChannel, SECPKG_ATTR_EXPORTER_BINDINGS, "tls-exporter:", lpBuffer, lpcbBuffer);
    case CHANNEL_BINDING_TLS_UNIQUE:
        return Unique(lpChannel, lpBuffer, lpcbBuffer);
    default:
        return FALSE;
    }
}

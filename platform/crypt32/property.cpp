/* property.cpp - CertGetCertificateContextProperty for the hash properties
 * of a certificate: its SHA-1 (CERT_HASH_PROP_ID, CERT_SHA1_HASH_PROP_ID),
 * MD5 and SHA-256 digests of the DER encoding, as Windows computes them.
 *   CertGetCertificateContextProperty(ctx, id, pv, &cb)
 *       TRUE with the digest in pv and its size in cb; with pv NULL the size
 *       alone. FALSE with ERROR_MORE_DATA (cb set to the size) when cb is
 *       too small, CRYPT_E_NOT_FOUND for another property, or
 *       ERROR_INVALID_PARAMETER. */
#include <cstring>

#include <openssl/evp.h>

#include "module.h"

extern "C" BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void *pvData,
                                                         DWORD *pcbData)
{
    OpenSslCall openssl;
    if (pCertContext == nullptr || pcbData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const EVP_MD *md = nullptr;
    switch (dwPropId) {
    case CERT_HASH_PROP_ID: /* the same as CERT_SHA1_HASH_PROP_ID */
        md = EVP_sha1();
        break;
    case CERT_MD5_HASH_PROP_ID:
        md = EVP_md5();
        break;
    case CERT_SHA256_HASH_PROP_ID:
        md = EVP_sha256();
        break;
    default:
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return FALSE;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int cbDigest = 0;
    if (md == nullptr || X509_digest(AsContext(pCertContext)->x509, md, digest, &cbDigest) != 1) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return FALSE;
    }
    if (pvData == nullptr) {
        *pcbData = cbDigest;
        return TRUE;
    }
    if (*pcbData < cbDigest) {
        *pcbData = cbDigest;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(pvData, digest, cbDigest);
    *pcbData = cbDigest;
    return TRUE;
}

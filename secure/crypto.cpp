/* crypto.cpp - the cryptography module bound by name ("bcrypt.dll"), once
 * per process, and the few operations the logins need from it: digests,
 * HMAC, PBKDF2 and random bytes. Algorithm providers are opened per call
 * and closed again, so that nothing of a key stays in a provider object. */
#include "secure/crypto.h"

#include "core/library.h"
#include "core/procaddr.h"

#include <bcrypt.h>

namespace {

struct CRYPTOAPI {
    HMODULE hModule;
    decltype(&::BCryptOpenAlgorithmProvider) pfnOpenAlgorithmProvider;
    decltype(&::BCryptCloseAlgorithmProvider) pfnCloseAlgorithmProvider;
    decltype(&::BCryptCreateHash) pfnCreateHash;
    decltype(&::BCryptHashData) pfnHashData;
    decltype(&::BCryptFinishHash) pfnFinishHash;
    decltype(&::BCryptDestroyHash) pfnDestroyHash;
    decltype(&::BCryptDeriveKeyPBKDF2) pfnDeriveKeyPBKDF2;
    decltype(&::BCryptGenRandom) pfnGenRandom;
    BOOL bTried;
    BOOL bBound;
};

CRYPTOAPI CryptoApi;

BOOL Bind()
{
    CryptoApi.bTried = TRUE;
    UINT uPrevious = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    HMODULE hModule = LoadLibraryA("bcrypt.dll");
    SetErrorMode(uPrevious);
    if (hModule == nullptr)
        return FALSE;
    CRYPTOAPI api{};
    api.hModule = hModule;
    api.pfnOpenAlgorithmProvider =
        GetProcAddressAs<decltype(api.pfnOpenAlgorithmProvider)>(hModule, "BCryptOpenAlgorithmProvider");
    api.pfnCloseAlgorithmProvider =
        GetProcAddressAs<decltype(api.pfnCloseAlgorithmProvider)>(hModule, "BCryptCloseAlgorithmProvider");
    api.pfnCreateHash = GetProcAddressAs<decltype(api.pfnCreateHash)>(hModule, "BCryptCreateHash");
    api.pfnHashData = GetProcAddressAs<decltype(api.pfnHashData)>(hModule, "BCryptHashData");
    api.pfnFinishHash = GetProcAddressAs<decltype(api.pfnFinishHash)>(hModule, "BCryptFinishHash");
    api.pfnDestroyHash = GetProcAddressAs<decltype(api.pfnDestroyHash)>(hModule, "BCryptDestroyHash");
    api.pfnDeriveKeyPBKDF2 = GetProcAddressAs<decltype(api.pfnDeriveKeyPBKDF2)>(hModule, "BCryptDeriveKeyPBKDF2");
    api.pfnGenRandom = GetProcAddressAs<decltype(api.pfnGenRandom)>(hModule, "BCryptGenRandom");
    if (api.pfnOpenAlgorithmProvider == nullptr || api.pfnCloseAlgorithmProvider == nullptr ||
        api.pfnCreateHash == nullptr || api.pfnHashData == nullptr || api.pfnFinishHash == nullptr ||
        api.pfnDestroyHash == nullptr || api.pfnDeriveKeyPBKDF2 == nullptr || api.pfnGenRandom == nullptr) {
        FreeLibrary(hModule);
        return FALSE;
    }
    api.bTried = TRUE;
    api.bBound = TRUE;
    CryptoApi = api;
    return TRUE;
}

LPCWSTR AlgorithmId(CRYPTOHASH eHash)
{
    switch (eHash) {
    case CRYPTO_MD5:
        return BCRYPT_MD5_ALGORITHM;
    case CRYPTO_SHA1:
        return BCRYPT_SHA1_ALGORITHM;
    case CRYPTO_SHA384:
        return BCRYPT_SHA384_ALGORITHM;
    case CRYPTO_SHA512:
        return BCRYPT_SHA512_ALGORITHM;
    case CRYPTO_SHA256:
    default:
        return BCRYPT_SHA256_ALGORITHM;
    }
}

/* An algorithm provider, closed when it goes. */
class Provider {
public:
    Provider(CRYPTOHASH eHash, ULONG dwFlags)
    {
        if (!CryptoAvailable() ||
            !BCRYPT_SUCCESS(CryptoApi.pfnOpenAlgorithmProvider(&hAlgorithm, AlgorithmId(eHash), nullptr, dwFlags)))
            hAlgorithm = nullptr;
    }
    Provider(const Provider &) = delete;
    Provider &operator=(const Provider &) = delete;
    ~Provider()
    {
        if (hAlgorithm != nullptr)
            CryptoApi.pfnCloseAlgorithmProvider(hAlgorithm, 0);
    }
    BCRYPT_ALG_HANDLE get() const { return hAlgorithm; }

private:
    BCRYPT_ALG_HANDLE hAlgorithm = nullptr;
};

/* One digest or HMAC over a provider: the key (if any), the data, the
 * result. The module's functions take non-const pointers they only read. */
BOOL Digest(CRYPTOHASH eHash, bool bKeyed, const BYTE *lpKey, DWORD cbKey, const BYTE *lpData, DWORD cbData,
            BYTE *lpDigest)
{
    Provider provider(eHash, bKeyed ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
    if (provider.get() == nullptr)
        return FALSE;
    BCRYPT_HASH_HANDLE hHash = nullptr;
    if (!BCRYPT_SUCCESS(CryptoApi.pfnCreateHash(provider.get(), &hHash, nullptr, 0, const_cast<PUCHAR>(lpKey),
                                                bKeyed ? cbKey : 0, 0)))
        return FALSE;
    BOOL bDone = BCRYPT_SUCCESS(CryptoApi.pfnHashData(hHash, const_cast<PUCHAR>(lpData), cbData, 0)) &&
                 BCRYPT_SUCCESS(CryptoApi.pfnFinishHash(hHash, lpDigest, CryptoDigestSize(eHash), 0));
    CryptoApi.pfnDestroyHash(hHash);
    return bDone;
}

} // namespace

BOOL CryptoAvailable(void)
{
    LibraryLockGuard lock;
    if (CryptoApi.bTried)
        return CryptoApi.bBound;
    return Bind();
}

DWORD CryptoDigestSize(CRYPTOHASH eHash)
{
    switch (eHash) {
    case CRYPTO_MD5:
        return 16;
    case CRYPTO_SHA1:
        return 20;
    case CRYPTO_SHA384:
        return 48;
    case CRYPTO_SHA512:
        return 64;
    case CRYPTO_SHA256:
    default:
        return 32;
    }
}

BOOL CryptoHash(CRYPTOHASH eHash, const BYTE *lpData, DWORD cbData, BYTE *lpDigest)
{
    return Digest(eHash, false, nullptr, 0, lpData, cbData, lpDigest);
}

BOOL CryptoHmac(CRYPTOHASH eHash, const BYTE *lpKey, DWORD cbKey, const BYTE *lpData, DWORD cbData, BYTE *lpDigest)
{
    return Digest(eHash, true, lpKey, cbKey, lpData, cbData, lpDigest);
}

BOOL CryptoPbkdf2(CRYPTOHASH eHash, const BYTE *lpPassword, DWORD cbPassword, const BYTE *lpSalt, DWORD cbSalt,
                  DWORD dwIterations, BYTE *lpKey, DWORD cbKey)
{
    Provider provider(eHash, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (provider.get() == nullptr)
        return FALSE;
    return BCRYPT_SUCCESS(CryptoApi.pfnDeriveKeyPBKDF2(provider.get(), const_cast<PUCHAR>(lpPassword), cbPassword,
                                                       const_cast<PUCHAR>(lpSalt), cbSalt, dwIterations, lpKey, cbKey,
                                                       0));
}

BOOL CryptoRandom(BYTE *lpBuffer, DWORD cbBuffer)
{
    if (!CryptoAvailable())
        return FALSE;
    return BCRYPT_SUCCESS(CryptoApi.pfnGenRandom(nullptr, lpBuffer, cbBuffer, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

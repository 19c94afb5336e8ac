/* algorithms.cpp - BCryptOpenAlgorithmProvider, BCryptCloseAlgorithmProvider
 * and BCryptGetProperty over fetched OpenSSL digests, the handle registry,
 * and BCryptGenRandom over OpenSSL's random generator. */
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "module.h"

namespace {

std::mutex registryLock;
/* Every live object, and whether it is an algorithm (true) or a hash. */
std::unordered_map<void *, bool> &Registry()
{
    static auto *registry = new std::unordered_map<void *, bool>;
    return *registry;
}

bool SameText(LPCWSTR lpszA, const char16_t *lpszB)
{
    for (; *lpszA != 0 && *lpszB != 0; ++lpszA, ++lpszB) {
        char16_t a = *lpszA >= u'a' && *lpszA <= u'z' ? char16_t(*lpszA - 32) : char16_t(*lpszA);
        char16_t b = *lpszB >= u'a' && *lpszB <= u'z' ? char16_t(*lpszB - 32) : *lpszB;
        if (a != b)
            return false;
    }
    return *lpszA == 0 && *lpszB == 0;
}

struct DigestName {
    const char16_t *szId;
    const char *szOpenSsl;
};

constexpr DigestName kDigests[] = {
    {BCRYPT_MD5_ALGORITHM, "MD5"},       {BCRYPT_SHA1_ALGORITHM, "SHA1"},     {BCRYPT_SHA256_ALGORITHM, "SHA256"},
    {BCRYPT_SHA384_ALGORITHM, "SHA384"}, {BCRYPT_SHA512_ALGORITHM, "SHA512"},
};

} // namespace

Algorithm::~Algorithm()
{
    EVP_MAC_free(mac);
    EVP_MD_free(md);
}

HashObject::~HashObject()
{
    EVP_MD_CTX_free(mdctx);
    EVP_MAC_CTX_free(macctx);
}

void EnsureOpenSsl()
{
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CONFIG, nullptr); });
}

void RegisterObject(void *lpObject, bool bAlgorithm)
{
    std::lock_guard<std::mutex> guard(registryLock);
    Registry()[lpObject] = bAlgorithm;
}

bool UnregisterObject(void *lpObject)
{
    std::lock_guard<std::mutex> guard(registryLock);
    return Registry().erase(lpObject) == 1;
}

Algorithm *FindAlgorithm(BCRYPT_ALG_HANDLE hAlgorithm)
{
    std::lock_guard<std::mutex> guard(registryLock);
    auto it = Registry().find(hAlgorithm);
    return it != Registry().end() && it->second ? static_cast<Algorithm *>(hAlgorithm) : nullptr;
}

HashObject *FindHash(BCRYPT_HASH_HANDLE hHash)
{
    std::lock_guard<std::mutex> guard(registryLock);
    auto it = Registry().find(hHash);
    return it != Registry().end() && !it->second ? static_cast<HashObject *>(hHash) : nullptr;
}

extern "C" NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE *phAlgorithm, LPCWSTR pszAlgId,
                                                       LPCWSTR pszImplementation, ULONG dwFlags)
{
    if (phAlgorithm == nullptr || pszAlgId == nullptr)
        return STATUS_INVALID_PARAMETER;
    *phAlgorithm = nullptr;
    /* Only the default implementation exists here. */
    if (pszImplementation != nullptr && pszImplementation[0] != 0)
        return STATUS_NOT_FOUND;
    if ((dwFlags & ~ULONG(BCRYPT_ALG_HANDLE_HMAC_FLAG)) != 0)
        return STATUS_INVALID_PARAMETER;
    EnsureOpenSsl();

    auto *alg = new (std::nothrow) Algorithm;
    if (alg == nullptr)
        return STATUS_NO_MEMORY;
    if (SameText(pszAlgId, BCRYPT_RNG_ALGORITHM)) {
        if (dwFlags != 0) {
            delete alg;
            return STATUS_INVALID_PARAMETER;
        }
    } else {
        for (const DigestName &digest : kDigests)
            if (SameText(pszAlgId, digest.szId))
                alg->md = EVP_MD_fetch(nullptr, digest.szOpenSsl, nullptr);
        if (alg->md == nullptr) {
            delete alg;
            return STATUS_NOT_FOUND;
        }
        alg->cbDigest = static_cast<ULONG>(EVP_MD_get_size(alg->md));
        alg->hmac = (dwFlags & BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0;
        if (alg->hmac && (alg->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr)) == nullptr) {
            delete alg;
            return STATUS_NOT_SUPPORTED;
        }
    }
    RegisterObject(alg, true);
    *phAlgorithm = alg;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags)
{
    Algorithm *alg = FindAlgorithm(hAlgorithm);
    if (alg == nullptr)
        return STATUS_INVALID_HANDLE;
    if (dwFlags != 0)
        return STATUS_INVALID_PARAMETER;
    UnregisterObject(alg);
    delete alg;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WINAPI BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput,
                                             ULONG cbOutput, ULONG *pcbResult, ULONG dwFlags)
{
    if (pszProperty == nullptr || pcbResult == nullptr || dwFlags != 0)
        return STATUS_INVALID_PARAMETER;
    Algorithm *alg = FindAlgorithm(hObject);
    if (alg == nullptr) {
        HashObject *hash = FindHash(hObject);
        alg = hash != nullptr ? hash->alg : nullptr;
    }
    if (alg == nullptr)
        return STATUS_INVALID_HANDLE;
    DWORD dwValue;
    if (SameText(pszProperty, BCRYPT_HASH_LENGTH) && alg->md != nullptr)
        dwValue = alg->cbDigest;
    else if (SameText(pszProperty, BCRYPT_OBJECT_LENGTH) && alg->md != nullptr)
        dwValue = 0; /* the module keeps hash state itself; no caller buffer is needed */
    else
        return STATUS_NOT_SUPPORTED;
    *pcbResult = sizeof(dwValue);
    if (pbOutput == nullptr)
        return STATUS_SUCCESS;
    if (cbOutput < sizeof(dwValue))
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(pbOutput, &dwValue, sizeof(dwValue));
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags)
{
    if ((dwFlags & ~ULONG(BCRYPT_USE_SYSTEM_PREFERRED_RNG)) != 0)
        return STATUS_INVALID_PARAMETER;
    if (dwFlags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) {
        if (hAlgorithm != nullptr)
            return STATUS_INVALID_PARAMETER;
    } else {
        Algorithm *alg = FindAlgorithm(hAlgorithm);
        if (alg == nullptr)
            return STATUS_INVALID_HANDLE;
        if (alg->md != nullptr)
            return STATUS_INVALID_PARAMETER;
    }
    if (cbBuffer == 0)
        return STATUS_SUCCESS;
    if (pbBuffer == nullptr || cbBuffer > 0x7FFFFFFF)
        return STATUS_INVALID_PARAMETER;
    EnsureOpenSsl();
    return RAND_bytes(pbBuffer, static_cast<int>(cbBuffer)) == 1 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

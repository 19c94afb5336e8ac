/* hash.cpp - BCryptCreateHash, BCryptHashData, BCryptFinishHash and
 * BCryptDestroyHash (a digest, or an HMAC where the algorithm was opened
 * with BCRYPT_ALG_HANDLE_HMAC_FLAG), and BCryptDeriveKeyPBKDF2 (RFC 8018)
 * with such an HMAC as its pseudo-random function. */
#include <climits>
#include <new>

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "module.h"

namespace {

void DigestParams(Algorithm *alg, OSSL_PARAM (&params)[2])
{
    params[0] =
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(EVP_MD_get0_name(alg->md)), 0);
    params[1] = OSSL_PARAM_construct_end();
}

} // namespace

extern "C" NTSTATUS WINAPI BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE *phHash,
                                            PUCHAR pbHashObject, ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret,
                                            ULONG dwFlags)
{
    (void)pbHashObject; /* the object lives in the module; a caller's buffer is not needed */
    (void)cbHashObject;
    if (phHash == nullptr || dwFlags != 0 || (pbSecret == nullptr && cbSecret != 0))
        return STATUS_INVALID_PARAMETER;
    *phHash = nullptr;
    Algorithm *alg = FindAlgorithm(hAlgorithm);
    if (alg == nullptr)
        return STATUS_INVALID_HANDLE;
    if (alg->md == nullptr || (!alg->hmac && cbSecret != 0))
        return STATUS_INVALID_PARAMETER;

    auto *hash = new (std::nothrow) HashObject;
    if (hash == nullptr)
        return STATUS_NO_MEMORY;
    hash->alg = alg;
    bool ok;
    if (alg->hmac) {
        static const unsigned char kNoKey = 0;
        OSSL_PARAM params[2];
        DigestParams(alg, params);
        hash->macctx = EVP_MAC_CTX_new(alg->mac);
        ok = hash->macctx != nullptr &&
             EVP_MAC_init(hash->macctx, cbSecret != 0 ? pbSecret : &kNoKey, cbSecret, params) == 1;
    } else {
        hash->mdctx = EVP_MD_CTX_new();
        ok = hash->mdctx != nullptr && EVP_DigestInit_ex(hash->mdctx, alg->md, nullptr) == 1;
    }
    if (!ok) {
        delete hash;
        return STATUS_NO_MEMORY;
    }
    RegisterObject(hash, false);
    *phHash = hash;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WINAPI BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags)
{
    HashObject *hash = FindHash(hHash);
    if (hash == nullptr)
        return STATUS_INVALID_HANDLE;
    if (dwFlags != 0 || (pbInput == nullptr && cbInput != 0) || hash->finished)
        return STATUS_INVALID_PARAMETER;
    if (cbInput == 0)
        return STATUS_SUCCESS;
    int ok = hash->macctx != nullptr ? EVP_MAC_update(hash->macctx, pbInput, cbInput)
                                     : EVP_DigestUpdate(hash->mdctx, pbInput, cbInput);
    return ok == 1 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

extern "C" NTSTATUS WINAPI BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags)
{
    HashObject *hash = FindHash(hHash);
    if (hash == nullptr)
        return STATUS_INVALID_HANDLE;
    /* The output is exactly the digest's length, as the system's module
     * requires. */
    if (dwFlags != 0 || pbOutput == nullptr || cbOutput != hash->alg->cbDigest || hash->finished)
        return STATUS_INVALID_PARAMETER;
    hash->finished = true;
    int ok;
    if (hash->macctx != nullptr) {
        size_t cbWritten = 0;
        ok = EVP_MAC_final(hash->macctx, pbOutput, &cbWritten, cbOutput);
    } else {
        unsigned int cbWritten = 0;
        ok = EVP_DigestFinal_ex(hash->mdctx, pbOutput, &cbWritten);
    }
    return ok == 1 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

extern "C" NTSTATUS WINAPI BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash)
{
    HashObject *hash = FindHash(hHash);
    if (hash == nullptr || !UnregisterObject(hash))
        return STATUS_INVALID_HANDLE;
    delete hash;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS WINAPI BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE hPrf, PUCHAR pbPassword, ULONG cbPassword,
                                                 PUCHAR pbSalt, ULONG cbSalt, ULONGLONG cIterations,
                                                 PUCHAR pbDerivedKey, ULONG cbDerivedKey, ULONG dwFlags)
{
    Algorithm *alg = FindAlgorithm(hPrf);
    if (alg == nullptr)
        return STATUS_INVALID_HANDLE;
    if (!alg->hmac || dwFlags != 0 || cIterations == 0 || pbDerivedKey == nullptr || cbDerivedKey == 0 ||
        (pbPassword == nullptr && cbPassword != 0) || (pbSalt == nullptr && cbSalt != 0) || cbPassword > INT_MAX ||
        cbSalt > INT_MAX || cbDerivedKey > INT_MAX)
        return STATUS_INVALID_PARAMETER;
    /* OpenSSL counts iterations in an int. */
    if (cIterations > static_cast<ULONGLONG>(INT_MAX))
        return STATUS_NOT_SUPPORTED;
    static const unsigned char kEmpty = 0;
    int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(cbPassword != 0 ? pbPassword : &kEmpty),
                               static_cast<int>(cbPassword), cbSalt != 0 ? pbSalt : &kEmpty, static_cast<int>(cbSalt),
                               static_cast<int>(cIterations), alg->md, static_cast<int>(cbDerivedKey), pbDerivedKey);
    return ok == 1 ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

/* module.h - the inside of the cryptography module: algorithm providers and
 * hash objects behind their handles, over OpenSSL's EVP interface.
 *
 *   Algorithm       a BCRYPT_ALG_HANDLE: a digest (or the random source),
 *                   and, when opened with BCRYPT_ALG_HANDLE_HMAC_FLAG, the
 *                   HMAC over it.
 *   HashObject      a BCRYPT_HASH_HANDLE: one digest or HMAC computation.
 *
 *   EnsureOpenSsl()             initialises OpenSSL once, without its exit
 *                               handler.
 *   FindAlgorithm(h)/FindHash(h) the live object behind a handle, or NULL
 *                               (handles are registered, so that a stale or
 *                               foreign one is refused, not followed).
 *   Register/Unregister...      puts an object behind a handle, or takes it
 *                               out again (the caller frees it). */
#ifndef FV_BCRYPT_MODULE_H
#define FV_BCRYPT_MODULE_H

#include <openssl/evp.h>

#include "bcrypt.h"

struct Algorithm {
    EVP_MD *md = nullptr; /* NULL for the random source */
    EVP_MAC *mac = nullptr;
    bool hmac = false;
    ULONG cbDigest = 0;
    ~Algorithm();
};

struct HashObject {
    Algorithm *alg = nullptr;
    EVP_MD_CTX *mdctx = nullptr;
    EVP_MAC_CTX *macctx = nullptr;
    bool finished = false;
    ~HashObject();
};

void EnsureOpenSsl();
Algorithm *FindAlgorithm(BCRYPT_ALG_HANDLE hAlgorithm);
HashObject *FindHash(BCRYPT_HASH_HANDLE hHash);
void RegisterObject(void *lpObject, bool bAlgorithm);
bool UnregisterObject(void *lpObject);

#endif /* FV_BCRYPT_MODULE_H */

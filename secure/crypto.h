/* crypto.h - hashes, HMAC, PBKDF2 and random bytes from the system's
 * cryptography module ("bcrypt.dll": the system's on Windows, the
 * platform's libbcrypt.so elsewhere), bound by name once per process.
 * Interface (each returns TRUE on success, FALSE when the module is missing
 * or the call failed; none sets the last error, the caller chooses its own):
 *   CryptoAvailable()                 binds the module (under LibraryLock)
 *       on first use; a failed binding is final for the process, and makes
 *       only what needs these functions unavailable.
 *   CryptoDigestSize(h)               the digest's length in bytes.
 *   CryptoHash(h, p, cb, out)         the digest of p.
 *   CryptoHmac(h, key, cbKey, p, cb, out)  HMAC (RFC 2104) of p.
 *   CryptoPbkdf2(h, pw, cbPw, salt, cbSalt, n, out, cbOut)  PBKDF2 with
 *       HMAC over h (RFC 8018).
 *   CryptoRandom(p, cb)               cb bytes of the system's random source.
 *   CryptoWipe(p, cb)                 clears a buffer in a way the compiler
 *       keeps (for keys and anything else derived from a secret). */
#ifndef FV_SECURE_CRYPTO_H
#define FV_SECURE_CRYPTO_H

#include <windows.h>

#include <cstddef>

enum CRYPTOHASH { CRYPTO_MD5, CRYPTO_SHA1, CRYPTO_SHA256, CRYPTO_SHA384, CRYPTO_SHA512 };

/* The longest digest of the table (SHA-512). */
constexpr DWORD CRYPTO_MAX_DIGEST = 64;

BOOL CryptoAvailable(void);
DWORD CryptoDigestSize(CRYPTOHASH eHash);
BOOL CryptoHash(CRYPTOHASH eHash, const BYTE *lpData, DWORD cbData, BYTE *lpDigest);
BOOL CryptoHmac(CRYPTOHASH eHash, const BYTE *lpKey, DWORD cbKey, const BYTE *lpData, DWORD cbData, BYTE *lpDigest);
BOOL CryptoPbkdf2(CRYPTOHASH eHash, const BYTE *lpPassword, DWORD cbPassword, const BYTE *lpSalt, DWORD cbSalt,
                  DWORD dwIterations, BYTE *lpKey, DWORD cbKey);
BOOL CryptoRandom(BYTE *lpBuffer, DWORD cbBuffer);

inline void CryptoWipe(void *lpData, size_t cbData)
{
    volatile BYTE *lpByte = static_cast<volatile BYTE *>(lpData);
    while (cbData-- > 0)
        *lpByte++ = 0;
}

#endif /* FV_SECURE_CRYPTO_H */

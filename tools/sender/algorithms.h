// algorithms.h - the names of the SECURITY_ values of the library's
// SECURITYINFO record, for fvsend's reports of a secure connection.
//   protocolName(p)      "TLS 1.3", "TLS 1.2", ...
//   cipherName(c)        "AES-256", "AES-128", "3DES", ... ("unknown" for
//                        SECURITY_CIPHER_UNKNOWN, which ChaCha20-Poly1305
//                        gives; "none" for SECURITY_CIPHER_NONE)
//   hashName(h)          "SHA-384", "SHA-256", "SHA-1", "MD5", ...
//   keyExchangeName(k)   "ECDHE", "ECDH", "DH", "RSA", "KEA", ...
#ifndef FVSEND_ALGORITHMS_H
#define FVSEND_ALGORITHMS_H

#include <fvmail32.h>

namespace fvsend {

const char *protocolName(DWORD dwProtocol);
const char *cipherName(DWORD dwCipher);
const char *hashName(DWORD dwHash);
const char *keyExchangeName(DWORD dwKeyExchange);

} // namespace fvsend

#endif

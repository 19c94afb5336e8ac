// algorithms.cpp - the SECURITY_ protocol, cipher, hash and key-exchange
// values named as a person reads them.
#include "algorithms.h"

namespace fvsend {

const char *protocolName(DWORD dwProtocol)
{
    switch (dwProtocol) {
    case SECURITY_PROTOCOL_TLS13:
        return "TLS 1.3";
    case SECURITY_PROTOCOL_TLS12:
        return "TLS 1.2";
    case SECURITY_PROTOCOL_TLS11:
        return "TLS 1.1";
    case SECURITY_PROTOCOL_TLS1:
        return "TLS 1.0";
    case SECURITY_PROTOCOL_SSL3:
        return "SSL 3.0";
    case SECURITY_PROTOCOL_SSL2:
        return "SSL 2.0";
    case SECURITY_PROTOCOL_PCT1:
        return "PCT 1.0";
    case SECURITY_PROTOCOL_NONE:
        return "none";
    default:
        return "an unknown protocol";
    }
}

const char *cipherName(DWORD dwCipher)
{
    switch (dwCipher) {
    case SECURITY_CIPHER_AES_128:
        return "AES-128";
    case SECURITY_CIPHER_AES_192:
        return "AES-192";
    case SECURITY_CIPHER_AES_256:
        return "AES-256";
    case SECURITY_CIPHER_RC2:
        return "RC2";
    case SECURITY_CIPHER_RC4:
        return "RC4";
    case SECURITY_CIPHER_DES:
        return "DES";
    case SECURITY_CIPHER_DES3:
        return "3DES";
    case SECURITY_CIPHER_SKIPJACK:
        return "Skipjack";
    case SECURITY_CIPHER_NONE:
        return "none";
    default:
        return "unknown";
    }
}

const char *hashName(DWORD dwHash)
{
    switch (dwHash) {
    case SECURITY_HASH_SHA_512:
        return "SHA-512";
    case SECURITY_HASH_SHA_384:
        return "SHA-384";
    case SECURITY_HASH_SHA_256:
        return "SHA-256";
    case SECURITY_HASH_SHA:
        return "SHA-1";
    case SECURITY_HASH_MD5:
        return "MD5";
    case SECURITY_HASH_NONE:
        return "none";
    default:
        return "unknown";
    }
}

const char *keyExchangeName(DWORD dwKeyExchange)
{
    switch (dwKeyExchange) {
    case SECURITY_KEYEX_ECDHE:
        return "ECDHE";
    case SECURITY_KEYEX_ECDH:
        return "ECDH";
    case SECURITY_KEYEX_DH:
        return "DH";
    case SECURITY_KEYEX_RSA:
        return "RSA";
    case SECURITY_KEYEX_KEA:
        return "KEA";
    case SECURITY_KEYEX_NONE:
        return "none";
    default:
        return "unknown";
    }
}

} // namespace fvsend

// tlsinfo.cpp - the names of the SECURITY_ values that fvsend shows.
#include "tlsinfo.h"

namespace fvsend {

namespace {

// Turns numeric SECURITY_ values into words for the user. Three lookups feed describeConnection,
// which joins their results with the bit strengths, while certificateVerdict stands alone. Values
// without a case get a general word, and the returned pointers are string literals, so nobody
// frees them.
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
    default:
        return "an unknown protocol";
    }
}

const char *cipherName(DWORD dwCipher)
{
    switch (dwCipher) {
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
    // The strength is printed beside the name, so an unlisted cipher still shows its bits, as in
    // "cipher other (256 bits)".
    default:
        return "other";
    }
}

const char *hashName(DWORD dwHash)
{
    switch (dwHash) {
    case SECURITY_HASH_MD5:
        return "MD5";
    case SECURITY_HASH_SHA:
        return "SHA-1";
    default:
        return "other";
    }
}

} // namespace

std::string describeConnection(const SECURITYINFOA &info)
{
    // The first operand is made a std::string because two char pointers cannot be added. TLS 1.2
    // with 3DES at 168 bits and SHA at 160 gives "TLS 1.2, cipher 3DES (168 bits), hash SHA-1 (160
    // bits)".
    return std::string(protocolName(info.dwProtocol)) + ", cipher " + cipherName(info.dwCipher) + " (" +
           std::to_string(info.dwCipherStrength) + " bits), hash " + hashName(info.dwHash) + " (" +
           std::to_string(info.dwHashStrength) + " bits)";
}

// Compares the whole value, not single bits, so each status yields one verdict.
const char *certificateVerdict(DWORD dwCertStatus)
{
    switch (dwCertStatus) {
    case SECURITY_CERTIFICATE_VALID:
        return "valid";
    case SECURITY_CERTIFICATE_NOMATCH:
        return "not issued for this server's name";
    case SECURITY_CERTIFICATE_EXPIRED:
        return "expired or not yet valid";
    case SECURITY_CERTIFICATE_REVOKED:
        return "revoked";
    case SECURITY_CERTIFICATE_UNTRUSTED:
        return "not issued by a trusted authority";
    default:
        return "invalid";
    }
}

} // namespace fvsend

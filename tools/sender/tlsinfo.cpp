// tlsinfo.cpp - the one-line description of a secure connection and the
// words for a certificate verdict that fvsend shows.
#include "tlsinfo.h"

#include "algorithms.h"

namespace fvsend {

std::string describeConnection(const SECURITYINFOA &info)
{
    return std::string(protocolName(info.dwProtocol)) + ", cipher " + cipherName(info.dwCipher) + " (" +
           std::to_string(info.dwCipherStrength) + " bits), hash " + hashName(info.dwHash) + " (" +
           std::to_string(info.dwHashStrength) + " bits), key exchange " + keyExchangeName(info.dwKeyExchange);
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

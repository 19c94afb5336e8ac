/* sasl_crammd5.cpp - the step of CRAM-MD5 (RFC 2195): the server's
 * challenge answered with the user name, a space and the HMAC-MD5 of the
 * challenge keyed with the password, in lower-case hexadecimal. */
#include "smtp/sasl.h"

#include "secure/crypto.h"

SASLSTEP SaslCramMd5Step(SASLEXCHANGE &x, const BYTE *lpChallenge, size_t cbChallenge, SaslMessage &response)
{
    x.nError = ERROR_SMTP_AUTHFAILED;
    if (x.nStep != 1 || !x.bChallengeValid || cbChallenge == 0)
        return SASL_ABANDON;
    BYTE abDigest[16];
    if (!CryptoHmac(CRYPTO_MD5, reinterpret_cast<const BYTE *>(x.lpszSecret),
                    static_cast<DWORD>(std::strlen(x.lpszSecret)), lpChallenge, static_cast<DWORD>(cbChallenge),
                    abDigest))
        return SASL_ABANDON;
    static const char kHex[] = "0123456789abcdef";
    CHAR szHex[2 * sizeof(abDigest)];
    for (size_t i = 0; i < sizeof(abDigest); ++i) {
        szHex[2 * i] = kHex[abDigest[i] >> 4];
        szHex[2 * i + 1] = kHex[abDigest[i] & 15];
    }
    response.Append(x.lpszUser);
    response.Append(" ");
    response.Append(szHex, sizeof(szHex));
    SaslWipe(abDigest, sizeof(abDigest));
    SaslWipe(szHex, sizeof(szHex));
    x.bExpectOutcome = true;
    return SASL_RESPOND;
}

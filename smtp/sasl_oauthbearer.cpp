/* sasl_oauthbearer.cpp - the step of OAUTHBEARER (RFC 7628): a GS2 header
 * with the user as authorization identity, the host, and the bearer token
 * as the initial response; a refusal comes as a JSON error challenge,
 * which is checked for its status and answered with the dummy response
 * ^A, after which the server gives its final reply. */
#include "smtp/sasl.h"

namespace {

/* RFC 7628 section 3.1 (saslname of RFC 5802): "," and "=" escaped. */
void AppendSaslName(SaslMessage &message, LPCSTR lpszName)
{
    for (LPCSTR lpsz = lpszName; *lpsz != '\0'; ++lpsz) {
        if (*lpsz == ',')
            message.Append("=2C");
        else if (*lpsz == '=')
            message.Append("=3D");
        else
            message.Append(lpsz, 1);
    }
}

/* True when the error challenge is a JSON object that names a "status"
 * (RFC 7628 section 3.2.2). */
bool IsErrorReport(const BYTE *lpChallenge, size_t cbChallenge)
{
    size_t i = 0;
    while (i < cbChallenge && (lpChallenge[i] == ' ' || lpChallenge[i] == '\t'))
        ++i;
    if (i == cbChallenge || lpChallenge[i] != '{')
        return false;
    static const char kStatus[] = "\"status\"";
    constexpr size_t cbStatus = sizeof(kStatus) - 1;
    for (; i + cbStatus <= cbChallenge; ++i)
        if (std::memcmp(lpChallenge + i, kStatus, cbStatus) == 0)
            return true;
    return false;
}

} // namespace

SASLSTEP SaslOauthBearerStep(SASLEXCHANGE &x, const BYTE *lpChallenge, size_t cbChallenge, SaslMessage &response)
{
    x.nError = ERROR_SMTP_AUTHFAILED;
    switch (x.nStep) {
    case 0:
        response.Append("n,a=");
        AppendSaslName(response, x.lpszUser);
        response.Append(",\x01");
        if (x.lpClient->szHostName[0] != '\0') {
            response.Append("host=");
            response.Append(x.lpClient->szHostName);
            response.Append("\x01");
        }
        response.Append("auth=Bearer ");
        response.Append(x.lpszSecret);
        response.Append("\x01\x01");
        x.bExpectOutcome = true;
        return SASL_RESPOND;
    case 1:
        /* The login has failed: an error report is acknowledged with the
         * dummy response, after which the server ends the exchange; any
         * other challenge breaks the protocol and is cancelled. */
        if (!x.bChallengeValid || !IsErrorReport(lpChallenge, cbChallenge))
            return SASL_ABANDON;
        response.Append("\x01");
        x.bCredential = false;
        return SASL_RESPOND;
    default:
        return SASL_ABANDON;
    }
}

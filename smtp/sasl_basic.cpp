/* sasl_basic.cpp - the steps of the mechanisms that send the password or
 * token itself: LOGIN (the user name and the password, each to its
 * prompt), PLAIN (RFC 4616: authorization identity, user, password as the
 * initial response) and XOAUTH2 (a bearer token; an error challenge is
 * acknowledged with an empty line, as the large mail providers define it). */
#include "smtp/sasl.h"

SASLSTEP SaslLoginStep(SASLEXCHANGE &x, const BYTE *, size_t, SaslMessage &response)
{
    switch (x.nStep) {
    case 1:
        /* A reply other than the next prompt is unexpected. */
        response.Append(x.lpszUser);
        x.nError = ERROR_SMTP_UNEXPECTED;
        return SASL_RESPOND;
    case 2:
        response.Append(x.lpszSecret);
        x.nError = ERROR_SMTP_AUTHFAILED;
        x.bExpectOutcome = true;
        return SASL_RESPOND;
    default:
        x.nError = ERROR_SMTP_AUTHFAILED;
        return SASL_ABANDON;
    }
}

SASLSTEP SaslPlainStep(SASLEXCHANGE &x, const BYTE *, size_t, SaslMessage &response)
{
    x.nError = ERROR_SMTP_AUTHFAILED;
    if (x.nStep > 0)
        return SASL_ABANDON;
    response.Append("", 1);
    response.Append(x.lpszUser);
    response.Append("", 1);
    response.Append(x.lpszSecret);
    x.bExpectOutcome = true;
    return SASL_RESPOND;
}

SASLSTEP SaslXoauth2Step(SASLEXCHANGE &x, const BYTE *, size_t, SaslMessage &response)
{
    x.nError = ERROR_SMTP_AUTHFAILED;
    switch (x.nStep) {
    case 0:
        /* "user=" USER ^A "auth=Bearer " TOKEN ^A ^A */
        response.Append("user=");
        response.Append(x.lpszUser);
        response.Append("\x01"
                        "auth=Bearer ");
        response.Append(x.lpszSecret);
        response.Append("\x01\x01");
        x.bExpectOutcome = true;
        return SASL_RESPOND;
    case 1:
        /* The error report: acknowledged with an empty line, after which
         * the server gives its final reply. */
        x.bCredential = false;
        return SASL_RESPOND;
    default:
        return SASL_ABANDON;
    }
}

SASLSTEP SaslExternalStep(SASLEXCHANGE &x, const BYTE *, size_t, SaslMessage &response)
{
    /* RFC 4422 appendix A: the authorization identity alone (empty: the
     * one the client certificate stands for), sent as the initial
     * response. */
    x.nError = ERROR_SMTP_AUTHFAILED;
    if (x.nStep > 0)
        return SASL_ABANDON;
    if (x.lpszUser != nullptr)
        response.Append(x.lpszUser);
    x.bCredential = false;
    x.bExpectOutcome = true;
    return SASL_RESPOND;
}

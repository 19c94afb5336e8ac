/* auth.h - the login exchanges and the base64 encoder they use.
 * Interface:
 *   CancelExchange(lp)  answers a prompt of the server with "*", which
 *       cancels the exchange (RFC 4954 section 4), and reads the reply; a
 *       server that prompts again cannot be brought back in step, and the
 *       connection is closed.
 *   FailPromptedLogin(lp, nResult)  the end of a login whose last reply
 *       nResult was no success: a prompt (3xx) is cancelled first; then
 *       SMTP_ERROR with ERROR_SMTP_AUTHFAILED.
 *   LoginRefusal(lp)  the error that stops any login before its mechanism
 *       is chosen (TLS required but not up, a message in progress, no
 *       extended greeting), or 0.
 *   SmtpAuthenticateUserEx (exported)  the mechanisms of the login engine
 *       (sasl.h), with the checks of auth_sasl.cpp.
 *   EncodeBase64(src, cb, out, cchOut)  characters written (terminator not
 *       counted), or 0 with the last error set: ERROR_SMTP_PARAMETER for bad
 *       arguments, ERROR_SMTP_MEMORY when cchOut is below cb + cb/2 + 1 or
 *       the encoded length + 1; an empty source gives "" and ERROR_SMTP_NONE. */
#ifndef FV_SMTP_AUTH_H
#define FV_SMTP_AUTH_H

#include "include/fvmail32.h"

#include "core/client.h"

INT EncodeBase64(const BYTE *lpSource, INT cbSource, LPSTR lpszOutput, INT cchOutput);
INT LoginRefusal(LPSMTPCLIENT lpClient);
void CancelExchange(LPSMTPCLIENT lpClient);
INT FailPromptedLogin(LPSMTPCLIENT lpClient, INT nResult);

#endif /* FV_SMTP_AUTH_H */

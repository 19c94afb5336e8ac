/* auth.h - the base64 encoder of the login exchange.
 * Interface:
 *   EncodeBase64(src, cb, out, cchOut)  characters written (terminator not
 *       counted), or 0 with the last error set: ERROR_SMTP_PARAMETER for bad
 *       arguments, ERROR_SMTP_MEMORY when cchOut is below cb + cb/2 + 1 or
 *       the encoded length + 1; an empty source gives "" and ERROR_SMTP_NONE. */
#ifndef FV_SMTP_AUTH_H
#define FV_SMTP_AUTH_H

#include "include/fvmail32.h"

INT EncodeBase64(const BYTE *lpSource, INT cbSource, LPSTR lpszOutput, INT cchOutput);

#endif /* FV_SMTP_AUTH_H */

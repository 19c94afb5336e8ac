/* enhanced.h - the enhanced status code (RFC 3463) at the start of a
 * reply's text, for servers that offer ENHANCEDSTATUSCODES (RFC 2034).
 * Interface:
 *   EnhancedStatus(client, nResultCode, lpszText, szStatus)  stores in
 *       szStatus the "class.subject.detail" code that begins lpszText (its
 *       class the first digit of nResultCode, 2, 4 or 5; subject and detail
 *       of one to three digits; then a space or the end) and returns its
 *       length; 0 with szStatus empty when the server did not offer the
 *       extension or the text begins otherwise.
 *   SmtpGetEnhancedStatusA/W (exported, declared in the public header). */
#ifndef FV_SMTP_ENHANCED_H
#define FV_SMTP_ENHANCED_H

#include "core/client.h"

#include <cstddef>

#define SMTP_MAX_STATUS 16

size_t EnhancedStatus(const SMTPCLIENT &client, INT nResultCode, LPCSTR lpszText, CHAR (&szStatus)[SMTP_MAX_STATUS]);

#endif /* FV_SMTP_ENHANCED_H */

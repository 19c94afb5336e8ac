/* failure.h - the calling thread's reason for its last failed connect or
 * certificate check, kept beside the last error and read with
 * SmtpGetFailureReasonA/W.
 *   ClearFailureReason()                 no reason (each connect begins so).
 *   SetConnectFailure(dwSocketError)     a connect failed with that Windows
 *                                        Sockets error; its text is the
 *                                        reason's.
 *   SetGreetingFailure(lpBytes, cb)      the greeting was no SMTP reply;
 *                                        its first line, made printable
 *                                        and cut short, is the reason's.
 *   FailureReason()                      the record, to be filled by the
 *                                        certificate check. */
#ifndef FV_CORE_FAILURE_H
#define FV_CORE_FAILURE_H

#include "include/fvmail32.h"

void ClearFailureReason();
void SetConnectFailure(DWORD dwSocketError);
void SetGreetingFailure(const CHAR *lpBytes, size_t cbBytes);
SMTPREASONA &FailureReason();

/* Copies lpszText into a field of cchField characters, cut to fit. */
void CopyReasonText(CHAR *lpszField, size_t cchField, LPCSTR lpszText);

#endif /* FV_CORE_FAILURE_H */

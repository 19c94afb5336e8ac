/* refusals.h - the entries of the last recipient list that were not
 * accepted, kept for SmtpGetRefusedRecipient.
 * Interface:
 *   ClearRefusals(lp)   forgets them (a new list, a new transaction).
 *   RecordRefusal(lp, nEntry, lpszAddress, nResult, nError)  keeps entry
 *       nEntry of the list (in list order, whatever order they come in):
 *       lpszAddress as reduced or the entry's text, nResult what its RCPT
 *       gave (SMTP_ERROR, or a code that is not an acceptance) and nError
 *       its error. Where a reply was read (nResult is a code, or nError is
 *       the error of a reply code), the client's last reply is the entry's:
 *       its code, text and enhanced status are kept. Up to
 *       SMTP_MAX_REFUSALS entries; memory that cannot be had loses the
 *       entry, never the call.
 *   SmtpGetRefusedRecipientA/W (exported, declared in the public header). */
#ifndef FV_SMTP_REFUSALS_H
#define FV_SMTP_REFUSALS_H

#include "core/client.h"

#define SMTP_MAX_REFUSALS 1000

void ClearRefusals(LPSMTPCLIENT lpClient);
void RecordRefusal(LPSMTPCLIENT lpClient, INT nEntry, LPCSTR lpszAddress, INT nResult, INT nError);

#endif /* FV_SMTP_REFUSALS_H */

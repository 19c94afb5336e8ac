/* envelope.h - the envelope's command lines as BeginMessage and
 * AddRecipients build them, for a caller that sends them in one batch.
 * Interface:
 *   SMTP_MAX_PARAMETER     room for the longest MAIL or RCPT parameter.
 *   ReturnAddress(lpszText, szAddress)  the return address reduced as
 *       BeginMessage reduces it: its length, or -1 with the last error set
 *       (that of ParseAddress, or ERROR_SMTP_PARAMETER beyond 120
 *       characters).
 *   FormatMailParameter(client, lpszAddress, dwMessageSize, szParam)
 *       the MAIL parameter for a reduced address (SIZE=, RET=).
 *   FormatRcptParameter(client, lpszEntry, szParam)  the RCPT parameter
 *       for one entry of a recipient list (NOTIFY=, ORCPT=): true, or false
 *       with ParseAddress's error set when the entry is passed over.
 *   RecipientSplitter      the entries of a recipient list: split at commas
 *       outside quoted strings, an entry too long for its buffer marked. */
#ifndef FV_SMTP_ENVELOPE_H
#define FV_SMTP_ENVELOPE_H

#include "core/client.h"
#include "smtp/address.h"

/* A recipient of 126 characters, once as it is and once as xtext (at most
 * three characters a byte), and every keyword. */
#define SMTP_MAX_PARAMETER (4 * SMTP_MAX_ADDRESS + 64)

INT ReturnAddress(LPCSTR lpszText, CHAR (&szAddress)[SMTP_MAX_ADDRESS]);
void FormatMailParameter(const SMTPCLIENT &client, LPCSTR lpszAddress, DWORD dwMessageSize,
                         CHAR (&szParam)[SMTP_MAX_PARAMETER]);
bool FormatRcptParameter(const SMTPCLIENT &client, LPCSTR lpszEntry, CHAR (&szParam)[SMTP_MAX_PARAMETER]);

class RecipientSplitter {
public:
    explicit RecipientSplitter(LPCSTR lpszList) : lpszNext(lpszList) {}

    /* The next entry, in szEntry: true, with *lpbTooLong set when the
     * entry did not fit; false after the last entry. */
    bool Next(CHAR (&szEntry)[SMTP_MAX_ADDRESS], bool *lpbTooLong);

private:
    LPCSTR lpszNext;
    CHAR chBefore = '\0';
    bool bDone = false;
};

#endif /* FV_SMTP_ENVELOPE_H */

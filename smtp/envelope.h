/* envelope.h - the envelope's command lines as BeginMessage and
 * AddRecipients build them, for a caller that sends them in one batch.
 * Interface:
 *   SMTP_MAX_PARAMETER     room for the longest MAIL or RCPT parameter.
 *   ReturnAddress(lpszText, szAddress)  the return address reduced as
 *       BeginMessage reduces it: its length, or -1 with the last error set
 *       (that of ParseAddress, or ERROR_SMTP_PARAMETER beyond 120
 *       characters).
 *   MailExtensions(lp, lpszSender, lpszRecipients, b8Bit, &dwMail)
 *       which of SMTPUTF8, BODY=8BITMIME and REQUIRETLS the MAIL of a
 *       transaction carries (MAIL_... bits), decided before anything is
 *       sent: true, or false with the last error set: ERROR_SMTP_ADDRESS
 *       for a reduced sender, or an entry of lpszRecipients (NULL: none
 *       known yet), that needs SMTPUTF8 where the server does not offer it
 *       (such an entry is recorded as refused), or a sender that is not
 *       UTF-8; ERROR_SMTP_SECURE_CONTEXT for SMTP_DELIVER_REQUIRETLS where
 *       the connection is not encrypted or the server does not offer it.
 *       b8Bit: the text is known to hold 8-bit bytes.
 *   FormatMailParameter(client, lpszAddress, dwMessageSize, dwMail, szParam)
 *       the MAIL parameter for a reduced address (SIZE=, RET=, then the
 *       extensions of dwMail).
 *   FormatRcptParameter(client, lpszEntry, szParam, szAddress)  the RCPT
 *       parameter for one entry of a recipient list (NOTIFY=, ORCPT=; the
 *       utf-8 type for a UTF-8 address): true, or false with the error set
 *       when the entry is passed over (ParseAddress's, or ERROR_SMTP_ADDRESS
 *       for an address that is not UTF-8 or that needs SMTPUTF8 where the
 *       client's MAIL did not carry it). szAddress gets the reduced
 *       address, or the entry's text when it has none.
 *   RecipientSplitter      the entries of a recipient list: split at commas
 *       outside quoted strings, an entry too long for its buffer marked. */
#ifndef FV_SMTP_ENVELOPE_H
#define FV_SMTP_ENVELOPE_H

#include "core/client.h"
#include "smtp/address.h"

/* A recipient of 127 characters, once as it is and once encoded for ORCPT
 * (at most six characters a byte: "\x{2B}"), and every keyword. */
#define SMTP_MAX_PARAMETER (8 * SMTP_MAX_ADDRESS + 64)

/* What MAIL carries beyond SIZE= and RET=. */
#define MAIL_8BITMIME 0x1u
#define MAIL_SMTPUTF8 0x2u
#define MAIL_REQUIRETLS 0x4u

INT ReturnAddress(LPCSTR lpszText, CHAR (&szAddress)[SMTP_MAX_ADDRESS]);
bool MailExtensions(LPSMTPCLIENT lpClient, LPCSTR lpszSender, LPCSTR lpszRecipients, bool b8Bit, DWORD *lpdwMail);
void FormatMailParameter(const SMTPCLIENT &client, LPCSTR lpszAddress, DWORD dwMessageSize, DWORD dwMail,
                         CHAR (&szParam)[SMTP_MAX_PARAMETER]);
bool FormatRcptParameter(const SMTPCLIENT &client, LPCSTR lpszEntry, CHAR (&szParam)[SMTP_MAX_PARAMETER],
                         CHAR (&szAddress)[SMTP_MAX_ADDRESS]);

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

/* envelope.cpp - the envelope of a message: RSET and MAIL with the return
 * address (SIZE= and RET= where the server offers them; BODY=8BITMIME,
 * SMTPUTF8 and REQUIRETLS where the transaction needs them), RCPT for each
 * entry of a comma-separated recipient list (NOTIFY= and ORCPT=), RSET on its
 * own, and the delivery options that decide those parameters.
 * Standards: RFC 5321 section 4.1.1 (MAIL, RCPT, RSET), RFC 1870 (SIZE),
 * RFC 3461 (delivery status notifications), RFC 6152 (8BITMIME), RFC 6531
 * (SMTPUTF8), RFC 6533 section 3 (utf-8 addresses in ORCPT), RFC 8689
 * (REQUIRETLS). */
#include "smtp/envelope.h"

#include "core/client.h"
#include "core/lasterror.h"
#include "core/textconv.h"
#include "smtp/engine.h"
#include "smtp/refusals.h"
#include "smtp/utf8.h"

#include <cstdio>
#include <cstring>

namespace {

/* The longest return address MAIL accepts. */
constexpr INT MAX_RETURN_ADDRESS = 120;

/* The delivery options that ask for notifications, and the others. */
constexpr DWORD kDsnOptions = SMTP_NOTIFY_NEVER | SMTP_NOTIFY_SUCCESS | SMTP_NOTIFY_FAILURE | SMTP_NOTIFY_DELAY |
                              SMTP_RETURN_HEADERS | SMTP_RETURN_MESSAGE;
constexpr DWORD kOtherOptions = SMTP_DELIVER_REQUIRETLS | SMTP_DELIVER_8BITMIME | SMTP_DELIVER_SMTPUTF8;

/* A command parameter assembled from pieces, with room for the longest
 * parameter this file builds (SMTP_MAX_PARAMETER). */
class Parameter {
public:
    void Append(LPCSTR lpszText)
    {
        size_t cbText = std::strlen(lpszText);
        if (cbText > sizeof(szText) - 1 - cbLength)
            cbText = sizeof(szText) - 1 - cbLength; /* cannot happen with the sizes used here */
        std::memcpy(szText + cbLength, lpszText, cbText);
        cbLength += cbText;
        szText[cbLength] = '\0';
    }

    /* Appends lpszText as xtext (RFC 3461 section 4): "+", "=" and every
     * byte outside "!" to "~" as "+" and two hexadecimal digits, so that an
     * address such as user+tag@example.org stays one valid ORCPT value.
     * Any other address comes out as it is. */
    void AppendXtext(LPCSTR lpszText)
    {
        static const char kHex[] = "0123456789ABCDEF";
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(lpszText); *p != '\0'; ++p) {
            if (*p >= '!' && *p <= '~' && *p != '+' && *p != '=') {
                const CHAR szOne[2] = {static_cast<CHAR>(*p), '\0'};
                Append(szOne);
            } else {
                const CHAR szCode[4] = {'+', kHex[*p >> 4], kHex[*p & 15], '\0'};
                Append(szCode);
            }
        }
    }

    void AppendUnsigned(DWORD dwValue)
    {
        CHAR szNumber[16];
        std::snprintf(szNumber, sizeof(szNumber), "%lu", static_cast<unsigned long>(dwValue));
        Append(szNumber);
    }

    LPCSTR get() const { return szText; }

private:
    CHAR szText[SMTP_MAX_PARAMETER] = {};
    size_t cbLength = 0;
};

bool IsPositive(INT nResult)
{
    return nResult >= 200 && nResult <= 299;
}

bool Offers(const SMTPCLIENT &client, DWORD dwExtension)
{
    return client.bExtended && (client.dwExtendedOptions & dwExtension) != 0;
}

bool OffersDsn(const SMTPCLIENT &client)
{
    return Offers(client, SMTP_OPTION_DSN);
}

/* Appends " NOTIFY=" and its list for a recipient, or nothing when no
 * notification is chosen: "NEVER" alone, or the chosen events in a fixed
 * order followed by the original recipient. */
void AppendNotify(Parameter &param, DWORD dwDeliveryOptions, LPCSTR lpszAddress)
{
    if (dwDeliveryOptions == SMTP_NOTIFY_NEVER) {
        param.Append(" NOTIFY=NEVER");
        return;
    }
    static constexpr struct {
        DWORD dwOption;
        const char *szWord;
    } kWords[] = {
        {SMTP_NOTIFY_SUCCESS, "SUCCESS"},
        {SMTP_NOTIFY_FAILURE, "FAILURE"},
        {SMTP_NOTIFY_DELAY, "DELAY"},
    };
    bool bAny = false;
    for (const auto &word : kWords) {
        if ((dwDeliveryOptions & word.dwOption) == 0)
            continue;
        param.Append(bAny ? "," : " NOTIFY=");
        param.Append(word.szWord);
        bAny = true;
    }
    if (!bAny)
        return;
    if (ClassifyAddress(lpszAddress) == ADDRESS_UTF8) {
        /* RFC 6533: the utf-8 type, in its unitext form, which a server
         * that offers SMTPUTF8 takes. */
        CHAR szText[SMTP_MAX_PARAMETER - SMTP_MAX_ADDRESS - 64];
        Utf8AddressText(lpszAddress, szText, sizeof(szText));
        param.Append(" ORCPT=utf-8;");
        param.Append(szText);
    } else {
        param.Append(" ORCPT=rfc822;");
        param.AppendXtext(lpszAddress);
    }
}

/* Sends RCPT for one entry of a recipient list. Returns false only when the
 * client went away; an entry that is invalid or refused is passed over (its
 * error stays the last error). */
bool AddOneRecipient(LPSMTPCLIENT lpClient, LPCSTR lpszEntry, INT nEntry, INT &nAccepted, INT &nLastCode)
{
    CHAR szParam[SMTP_MAX_PARAMETER];
    CHAR szAddress[SMTP_MAX_ADDRESS];
    if (!FormatRcptParameter(*lpClient, lpszEntry, szParam, szAddress)) {
        RecordRefusal(lpClient, nEntry, szAddress, SMTP_ERROR, SmtpGetLastError());
        return true;
    }

    INT nResult = SendCommand(lpClient, "RCPT", szParam);
    if (FailIfReleased(lpClient))
        return false;
    if (IsPositive(nResult)) {
        nLastCode = nResult;
        ++nAccepted;
        ++lpClient->nRecipients;
    } else {
        RecordRefusal(lpClient, nEntry, szAddress, nResult, SmtpGetLastError());
    }
    return true;
}

/* Sets the last error; false. */
bool Refuse(INT nError)
{
    SmtpSetLastError(nError);
    return false;
}

/* Whether a reduced address can go in this transaction: false with
 * ERROR_SMTP_ADDRESS for one that is not UTF-8, or that needs SMTPUTF8
 * where bUtf8 (SMTPUTF8 is or will be on MAIL) is false. */
bool AddressFits(LPCSTR lpszAddress, bool bUtf8)
{
    AddressKind kind = ClassifyAddress(lpszAddress);
    if (kind == ADDRESS_MALFORMED || (kind == ADDRESS_UTF8 && !bUtf8))
        return Refuse(ERROR_SMTP_ADDRESS);
    return true;
}

} // namespace

INT ReturnAddress(LPCSTR lpszText, CHAR (&szAddress)[SMTP_MAX_ADDRESS])
{
    INT nLength = ParseAddress(lpszText, szAddress, SMTP_MAX_ADDRESS);
    if (nLength < 0)
        return SMTP_ERROR;
    if (nLength > MAX_RETURN_ADDRESS)
        return FailWith(ERROR_SMTP_PARAMETER);
    return nLength;
}

bool MailExtensions(LPSMTPCLIENT lpClient, LPCSTR lpszSender, LPCSTR lpszRecipients, bool b8Bit, DWORD *lpdwMail)
{
    const SMTPCLIENT &client = *lpClient;
    const bool bOffersUtf8 = Offers(client, SMTP_OPTION_SMTPUTF8);
    DWORD dwMail = 0;

    /* SMTPUTF8 where an address needs it (RFC 6531 section 3.2: never a
     * non-ASCII address to a server that does not offer it), or where the
     * caller asks for it. */
    AddressKind sender = ClassifyAddress(lpszSender);
    if (sender == ADDRESS_MALFORMED || (sender == ADDRESS_UTF8 && !bOffersUtf8))
        return Refuse(ERROR_SMTP_ADDRESS);
    bool bNeedsUtf8 = sender == ADDRESS_UTF8;
    if (lpszRecipients != nullptr) {
        RecipientSplitter splitter(lpszRecipients);
        CHAR szEntry[SMTP_MAX_ADDRESS];
        CHAR szAddress[SMTP_MAX_ADDRESS];
        bool bTooLong = false;
        INT nLastError = SmtpGetLastError();
        for (INT nEntry = 0; splitter.Next(szEntry, &bTooLong); ++nEntry) {
            /* Entries without an address, or not UTF-8, are passed over
             * later as any invalid entry is. */
            if (bTooLong || ParseAddress(szEntry, szAddress, sizeof(szAddress)) < 0 ||
                ClassifyAddress(szAddress) != ADDRESS_UTF8)
                continue;
            if (!bOffersUtf8) {
                RecordRefusal(lpClient, nEntry, szAddress, SMTP_ERROR, ERROR_SMTP_ADDRESS);
                return Refuse(ERROR_SMTP_ADDRESS);
            }
            bNeedsUtf8 = true;
        }
        SmtpSetLastError(nLastError);
    }
    if (bOffersUtf8 && (bNeedsUtf8 || (client.dwDeliveryOptions & SMTP_DELIVER_SMTPUTF8)))
        dwMail |= MAIL_SMTPUTF8;

    if (Offers(client, SMTP_OPTION_8BITMIME) && (b8Bit || (client.dwDeliveryOptions & SMTP_DELIVER_8BITMIME)))
        dwMail |= MAIL_8BITMIME;

    /* REQUIRETLS means nothing in the clear, so it is only ever sent over
     * TLS to a server that offers it there (RFC 8689 section 4). */
    if (client.dwDeliveryOptions & SMTP_DELIVER_REQUIRETLS) {
        if (!client.bSecure || !Offers(client, SMTP_OPTION_REQUIRETLS))
            return Refuse(ERROR_SMTP_SECURE_CONTEXT);
        dwMail |= MAIL_REQUIRETLS;
    }
    *lpdwMail = dwMail;
    return true;
}

void FormatMailParameter(const SMTPCLIENT &client, LPCSTR lpszAddress, DWORD dwMessageSize, DWORD dwMail,
                         CHAR (&szParam)[SMTP_MAX_PARAMETER])
{
    Parameter param;
    param.Append("FROM:<");
    param.Append(lpszAddress);
    param.Append(">");
    if (client.bExtended && (client.dwExtendedOptions & SMTP_OPTION_SIZE) && dwMessageSize != 0) {
        param.Append(" SIZE=");
        param.AppendUnsigned(dwMessageSize);
    }
    if (OffersDsn(client)) {
        if (client.dwDeliveryOptions & SMTP_RETURN_MESSAGE)
            param.Append(" RET=FULL");
        else if (client.dwDeliveryOptions & SMTP_RETURN_HEADERS)
            param.Append(" RET=HDRS");
    }
    /* In the order other clients use (smtplib's, for one). */
    if (dwMail & MAIL_SMTPUTF8)
        param.Append(" SMTPUTF8");
    if (dwMail & MAIL_8BITMIME)
        param.Append(" BODY=8BITMIME");
    if (dwMail & MAIL_REQUIRETLS)
        param.Append(" REQUIRETLS");
    std::memcpy(szParam, param.get(), std::strlen(param.get()) + 1);
}

bool FormatRcptParameter(const SMTPCLIENT &client, LPCSTR lpszEntry, CHAR (&szParam)[SMTP_MAX_PARAMETER],
                         CHAR (&szAddress)[SMTP_MAX_ADDRESS])
{
    if (ParseAddress(lpszEntry, szAddress, sizeof(szAddress)) < 0) {
        INT nError = SmtpGetLastError();
        std::strncpy(szAddress, lpszEntry, sizeof(szAddress) - 1);
        szAddress[sizeof(szAddress) - 1] = '\0';
        SmtpSetLastError(nError);
        return false;
    }
    if (!AddressFits(szAddress, client.bMailUtf8 != FALSE))
        return false;

    Parameter param;
    param.Append("TO:<");
    param.Append(szAddress);
    param.Append(">");
    if (OffersDsn(client))
        AppendNotify(param, client.dwDeliveryOptions, szAddress);
    std::memcpy(szParam, param.get(), std::strlen(param.get()) + 1);
    return true;
}

INT BeginMessage(LPSMTPCLIENT lpClient, LPCSTR lpszAddress, DWORD dwMessageSize, LPCSTR lpszRecipients, bool b8Bit)
{
    /* Refused before the transaction's counters are reset. */
    if (ReplyNotItsOwn(lpClient))
        return FailWith(ERROR_SMTP_BLOCKED);
    lpClient->nRecipients = 0;
    lpClient->dwSourceSize = 0;
    lpClient->dwBytesCopied = 0;
    ClearRefusals(lpClient);

    CHAR szAddress[SMTP_MAX_ADDRESS];
    if (ReturnAddress(lpszAddress, szAddress) < 0)
        return SMTP_ERROR;
    /* Not even the RSET goes out for a sender that may not be named. */
    if (RefusedInTheClear(lpClient, "MAIL"))
        return FailWith(ERROR_SMTP_SECURE_CONTEXT);
    /* Nor for a transaction that could not be sent as it must be. */
    DWORD dwMail = 0;
    if (!MailExtensions(lpClient, szAddress, lpszRecipients, b8Bit, &dwMail))
        return SMTP_ERROR;
    lpClient->bMailUtf8 = (dwMail & MAIL_SMTPUTF8) ? TRUE : FALSE;

    /* Every message starts from a clean transaction; the answer does not
     * matter. */
    SendCommand(lpClient, "RSET", nullptr);
    if (FailIfReleased(lpClient))
        return SMTP_ERROR;

    CHAR szParam[SMTP_MAX_PARAMETER];
    FormatMailParameter(*lpClient, szAddress, dwMessageSize, dwMail, szParam);
    INT nResult = SendCommand(lpClient, "MAIL", szParam);
    if (IsPositive(nResult)) {
        if (FailIfReleased(lpClient))
            return SMTP_ERROR;
        lpClient->bSenderAccepted = TRUE;
    }
    return nResult;
}

INT WINAPI SmtpBeginMessageExA(INT hClient, LPCSTR lpszAddress, DWORD dwMessageSize)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return SMTP_ERROR;
    return BeginMessage(lpClient.get(), lpszAddress, dwMessageSize);
}

INT WINAPI SmtpBeginMessageExW(INT hClient, LPCWSTR lpszAddress, DWORD dwMessageSize)
{
    /* Addresses go on the wire as UTF-8 (RFC 6531), whatever the ANSI
     * code page is. */
    AnsiArgument address(lpszAddress, CP_UTF8);
    if (!address.ok())
        return FailWith(ERROR_SMTP_MEMORY);
    return SmtpBeginMessageExA(hClient, address.get(), dwMessageSize);
}

INT WINAPI SmtpBeginMessageA(INT hClient, LPCSTR lpszAddress)
{
    return SmtpBeginMessageExA(hClient, lpszAddress, 0);
}

INT WINAPI SmtpBeginMessageW(INT hClient, LPCWSTR lpszAddress)
{
    return SmtpBeginMessageExW(hClient, lpszAddress, 0);
}

/* The list is split at commas outside quoted strings. A quoted string is
 * closed only by the character that opened it, and an apostrophe inside a
 * word (O'Brien) neither opens nor closes one, so a name never swallows the
 * entries after it. An entry too long for the entry buffer is passed over
 * with ERROR_SMTP_PARAMETER. */
bool RecipientSplitter::Next(CHAR (&szEntry)[SMTP_MAX_ADDRESS], bool *lpbTooLong)
{
    if (bDone)
        return false;
    size_t cbEntry = 0;
    bool bTooLong = false;
    CHAR chQuote = '\0';
    for (;; ++lpszNext) {
        CHAR ch = *lpszNext;
        if (ch == '\0' || (ch == ',' && chQuote == '\0')) {
            szEntry[cbEntry] = '\0';
            *lpbTooLong = bTooLong;
            if (ch == '\0') {
                bDone = true;
            } else {
                chBefore = ch;
                ++lpszNext;
            }
            return true;
        }

        if (ch == '"' || ch == '\'') {
            if (chQuote == '\0') {
                if (ch == '"' || ApostropheOpensQuote(chBefore))
                    chQuote = ch;
            } else if (ch == chQuote) {
                if (ch == '"' || !ApostropheInsideWord(chBefore, lpszNext[1]))
                    chQuote = '\0';
            }
        }
        chBefore = ch;

        if (cbEntry < sizeof(szEntry) - 1)
            szEntry[cbEntry++] = ch;
        else
            bTooLong = true;
    }
}

INT AddRecipients(LPSMTPCLIENT lpClient, LPCSTR lpszAddress)
{
    ClearRefusals(lpClient);
    if (lpszAddress == nullptr || lpszAddress[0] == '\0')
        return FailWith(ERROR_SMTP_PARAMETER);
    /* Refused as a whole: each entry's refusal would be passed over. */
    if (ReplyNotItsOwn(lpClient))
        return FailWith(ERROR_SMTP_BLOCKED);
    if (RefusedInTheClear(lpClient, "RCPT"))
        return FailWith(ERROR_SMTP_SECURE_CONTEXT);
    if (!lpClient->bSenderAccepted)
        return FailWith(ERROR_SMTP_ADDRESS);

    INT nAccepted = 0;
    INT nLastCode = SMTP_ERROR;
    CHAR szEntry[SMTP_MAX_ADDRESS];
    bool bTooLong = false;
    RecipientSplitter splitter(lpszAddress);
    for (INT nEntry = 0; splitter.Next(szEntry, &bTooLong); ++nEntry) {
        if (bTooLong) {
            RecordRefusal(lpClient, nEntry, szEntry, SMTP_ERROR, ERROR_SMTP_PARAMETER);
            SmtpSetLastError(ERROR_SMTP_PARAMETER);
        } else if (!AddOneRecipient(lpClient, szEntry, nEntry, nAccepted, nLastCode)) {
            return SMTP_ERROR;
        }
    }

    if (nAccepted == 0)
        return FailWith(ERROR_SMTP_RECIPIENT);
    return nLastCode;
}

INT WINAPI SmtpAddRecipientA(INT hClient, LPCSTR lpszAddress)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return SMTP_ERROR;
    return AddRecipients(lpClient.get(), lpszAddress);
}

INT WINAPI SmtpAddRecipientW(INT hClient, LPCWSTR lpszAddress)
{
    AnsiArgument address(lpszAddress, CP_UTF8);
    if (!address.ok())
        return FailWith(ERROR_SMTP_MEMORY);
    return SmtpAddRecipientA(hClient, address.get());
}

INT WINAPI SmtpReset(INT hClient)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return SMTP_ERROR;
    return SendCommand(lpClient.get(), "RSET", nullptr);
}

BOOL WINAPI SmtpGetDeliveryOptions(INT hClient, LPDWORD lpfuOptions)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return FALSE;
    if (!lpClient->bExtended) {
        SmtpSetLastError(ERROR_SMTP_NOSUPPORT);
        return FALSE;
    }
    if (lpfuOptions != nullptr)
        *lpfuOptions = lpClient->dwDeliveryOptions;
    return TRUE;
}

BOOL WINAPI SmtpSetDeliveryOptions(INT hClient, DWORD fuOptions)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return FALSE;
    /* The notification bits need DSN. A value without them is taken from
     * any EHLO server where it sets or clears the other options; 0 on a
     * client that never had one stays refused there, as before. */
    bool bOthers = ((fuOptions | lpClient->dwDeliveryOptions) & kOtherOptions) != 0;
    if (!lpClient->bExtended || (!OffersDsn(*lpClient.get()) && ((fuOptions & kDsnOptions) != 0 || !bOthers))) {
        SmtpSetLastError(ERROR_SMTP_NOSUPPORT);
        return FALSE;
    }
    if ((fuOptions & SMTP_NOTIFY_NEVER) && fuOptions != SMTP_NOTIFY_NEVER) {
        SmtpSetLastError(ERROR_SMTP_PARAMETER);
        return FALSE;
    }
    lpClient->dwDeliveryOptions = fuOptions;
    return TRUE;
}

/* address.cpp - the address reader (display name and angle brackets,
 * comments, quoted strings, bracketed literals reduced to a bare address)
 * and the two questions about an address: VRFY and EXPN.
 * Standards: RFC 5321 sections 3.5 and 4.1.1.6 (VRFY, EXPN), RFC 5322
 * section 3.4 (the address forms of a header), RFC 6531 section 3.7.4
 * (VRFY and EXPN of a non-ASCII address). */
#include "smtp/address.h"
#include "smtp/engine.h"
#include "smtp/utf8.h"

#include "core/client.h"
#include "core/lasterror.h"
#include "core/textconv.h"

#include <cstring>

namespace {

bool IsSpace(CHAR ch)
{
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
}

bool IsQuote(CHAR ch)
{
    return ch == '"' || ch == '\'';
}

/* A character that belongs to a word: not the end of the text, not
 * whitespace and not one of the characters that separate the parts of an
 * address. */
bool IsWordChar(CHAR ch)
{
    return ch != '\0' && !IsSpace(ch) && std::strchr("<>()[]\"',;:@", ch) == nullptr;
}

} // namespace

BOOL ApostropheOpensQuote(CHAR chBefore)
{
    return IsWordChar(chBefore) ? FALSE : TRUE;
}

BOOL ApostropheInsideWord(CHAR chBefore, CHAR chAfter)
{
    return IsWordChar(chBefore) && IsWordChar(chAfter) ? TRUE : FALSE;
}

/* The collected text is the current word: whitespace ends it, and the next
 * character drops it again unless it carries the address flag. "<" restarts
 * it as an address, "[" as a literal; the first word that carries the flag
 * ends the reading. */
INT ParseAddress(LPCSTR lpszText, LPSTR lpszAddress, INT cchAddress)
{
    if (lpszText == nullptr || lpszAddress == nullptr || cchAddress < 1)
        return FailWith(ERROR_SMTP_PARAMETER);

    INT nLength = 0;
    bool bAddress = false;
    bool bWordEnded = false;
    bool bComment = false;
    bool bLiteral = false;
    CHAR chQuote = '\0';
    CHAR chBefore = '\0'; /* the character of the text before the current one */
    LPCSTR lpszNext = lpszText;

    while (nLength < cchAddress - 1) {
        if (bWordEnded) {
            if (bAddress && std::memchr(lpszAddress, ' ', static_cast<size_t>(nLength)) == nullptr)
                break;
            nLength = 0;
            bAddress = false;
            bWordEnded = false;
        }

        CHAR ch = *lpszNext;
        if (ch == '\0')
            break;
        ++lpszNext;
        CHAR chPrevious = chBefore;
        chBefore = ch;

        /* Quotes count only until the address flag is set; an apostrophe
         * opens a quoted string only at the start of a word and never opens
         * or closes one inside a word (O'Brien). A closed quoted string
         * ends its word, unless an "@" follows at once: then it is the
         * quoted local part of the address ("joe"@example.com) and stays. */
        if (!bAddress && IsQuote(ch)) {
            if (chQuote == '\0') {
                if (ch == '"' || ApostropheOpensQuote(chPrevious))
                    chQuote = ch;
            } else if (ch == chQuote) {
                if (ch == '"' || !ApostropheInsideWord(chPrevious, *lpszNext)) {
                    chQuote = '\0';
                    bWordEnded = *lpszNext != '@';
                }
            }
        }

        if (chQuote == '\0') {
            switch (ch) {
            case '<':
                bAddress = true;
                nLength = 0;
                continue;
            case '>':
                bWordEnded = true;
                continue;
            case '[':
                bAddress = true;
                bLiteral = true;
                lpszAddress[0] = '[';
                nLength = 1;
                continue;
            case ']':
                lpszAddress[nLength++] = ']';
                bWordEnded = true;
                bLiteral = false;
                continue;
            case '(':
                bComment = true;
                continue;
            case ')':
                bComment = false;
                continue;
            default:
                break;
            }
        }

        if (bComment)
            continue;
        if (IsSpace(ch)) {
            if (bLiteral)
                continue;
            if (chQuote == '\0') {
                bWordEnded = true;
                continue;
            }
            ch = ' ';
        }
        if (ch == '@' || ch == '!')
            bAddress = true;
        lpszAddress[nLength++] = ch;
    }

    lpszAddress[nLength] = '\0';
    if (nLength >= cchAddress - 1)
        return FailWith(ERROR_SMTP_PARAMETER);

    if (nLength == 0 || std::strchr(lpszAddress, ' ') != nullptr)
        return FailWith(ERROR_SMTP_ADDRESS);
    LPCSTR lpszAt = std::strchr(lpszAddress, '@');
    if (lpszAt != nullptr && (lpszAt[1] == '.' || std::strchr(lpszAt + 1, '@') != nullptr))
        return FailWith(ERROR_SMTP_ADDRESS);
    return nLength;
}

namespace {

/* VRFY or EXPN: the reply code, with the first bracketed address of a 2xx
 * answer copied into lpszBuffer. */
INT AskAboutAddress(INT hClient, LPCSTR lpszCommand, LPCSTR lpszAddress, LPSTR lpszBuffer, INT cbBuffer)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return SMTP_ERROR;
    if (lpszBuffer == nullptr || cbBuffer < 1)
        return FailWith(ERROR_SMTP_PARAMETER);

    /* Room for the address and " SMTPUTF8". */
    CHAR szAddress[SMTP_MAX_ADDRESS + 16];
    if (ParseAddress(lpszAddress, szAddress, SMTP_MAX_ADDRESS) < 0)
        return SMTP_ERROR;
    /* A non-ASCII address goes only as UTF-8 with SMTPUTF8, which the server
     * must offer; bytes that are not UTF-8 go nowhere (commands are ASCII). */
    AddressKind kind = ClassifyAddress(szAddress);
    if (kind == ADDRESS_MALFORMED)
        return FailWith(ERROR_SMTP_ADDRESS);
    if (kind == ADDRESS_UTF8) {
        if (!lpClient->bExtended || (lpClient->dwExtendedOptions & SMTP_OPTION_SMTPUTF8) == 0)
            return FailWith(ERROR_SMTP_ADDRESS);
        std::strcat(szAddress, " SMTPUTF8");
    }

    INT nResult = SendCommand(lpClient.get(), lpszCommand, szAddress);
    if (nResult == SMTP_ERROR)
        return SMTP_ERROR;
    /* The command event may have released the client. */
    if (FailIfReleased(lpClient.get()))
        return SMTP_ERROR;

    INT nCopied = 0;
    LPCSTR lpszOpen = std::strchr(lpClient->szResultString, '<');
    if (lpClient->nResultCode >= 200 && lpClient->nResultCode <= 299 && lpszOpen != nullptr) {
        for (LPCSTR lpsz = lpszOpen + 1; *lpsz != '\0' && *lpsz != '>' && nCopied < cbBuffer - 1; ++lpsz)
            lpszBuffer[nCopied++] = *lpsz;
    }
    lpszBuffer[nCopied] = '\0';
    return nResult;
}

/* The W form: its arguments are checked first, the address goes as UTF-8
 * (as the envelope's addresses do), and the answer is converted back only
 * when the A form succeeded: from UTF-8 where SMTPUTF8 was sent, which lets
 * the server answer in UTF-8, otherwise from the ANSI code page. */
INT AskAboutAddressW(INT hClient, LPCSTR lpszCommand, LPCWSTR lpszAddress, LPWSTR lpszBuffer, INT cbBuffer)
{
    if (lpszAddress == nullptr || lpszBuffer == nullptr || cbBuffer < 1)
        return FailWith(ERROR_SMTP_PARAMETER);
    AnsiArgument address(lpszAddress, CP_UTF8);
    if (!address.ok())
        return FailWith(ERROR_SMTP_MEMORY);
    UINT uReplyPage = ClassifyAddress(address.get()) == ADDRESS_ASCII ? CP_ACP : CP_UTF8;
    /* The copied text comes from the reply text, so a buffer of that size
     * holds whatever the A form can copy. */
    CHAR szText[SMTP_BUFFER_SIZE];
    szText[0] = '\0';
    INT cbText = cbBuffer < SMTP_BUFFER_SIZE ? cbBuffer : SMTP_BUFFER_SIZE;
    INT nResult = AskAboutAddress(hClient, lpszCommand, address.get(), szText, cbText);
    if (nResult != SMTP_ERROR)
        AnsiToWide(szText, lpszBuffer, cbBuffer, uReplyPage);
    return nResult;
}

} // namespace

INT WINAPI SmtpVerifyAddressA(INT hClient, LPCSTR lpszAddress, LPSTR lpszBuffer, INT cbBuffer)
{
    return AskAboutAddress(hClient, "VRFY", lpszAddress, lpszBuffer, cbBuffer);
}

INT WINAPI SmtpVerifyAddressW(INT hClient, LPCWSTR lpszAddress, LPWSTR lpszBuffer, INT cbBuffer)
{
    return AskAboutAddressW(hClient, "VRFY", lpszAddress, lpszBuffer, cbBuffer);
}

INT WINAPI SmtpExpandAddressA(INT hClient, LPCSTR lpszAddress, LPSTR lpszBuffer, INT cbBuffer)
{
    return AskAboutAddress(hClient, "EXPN", lpszAddress, lpszBuffer, cbBuffer);
}

INT WINAPI SmtpExpandAddressW(INT hClient, LPCWSTR lpszAddress, LPWSTR lpszBuffer, INT cbBuffer)
{
    return AskAboutAddressW(hClient, "EXPN", lpszAddress, lpszBuffer, cbBuffer);
}

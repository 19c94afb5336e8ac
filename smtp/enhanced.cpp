/* enhanced.cpp - reading the enhanced status code that begins a reply's
 * text (RFC 3463), where the server said with ENHANCEDSTATUSCODES that its
 * replies carry one (RFC 2034), and SmtpGetEnhancedStatus.
 * Standards: RFC 2034, RFC 3463 section 2. */
#include "smtp/enhanced.h"

#include "core/lasterror.h"
#include "core/textconv.h"

#include <cstring>

namespace {

bool IsDigit(CHAR ch)
{
    return ch >= '0' && ch <= '9';
}

/* Passes one to three digits at *lplpsz; false when there are none or more. */
bool SkipNumber(LPCSTR *lplpsz)
{
    size_t n = 0;
    while (IsDigit((*lplpsz)[n]))
        ++n;
    if (n == 0 || n > 3)
        return false;
    *lplpsz += n;
    return true;
}

} // namespace

size_t EnhancedStatus(const SMTPCLIENT &client, INT nResultCode, LPCSTR lpszText, CHAR (&szStatus)[SMTP_MAX_STATUS])
{
    szStatus[0] = '\0';
    if (!client.bExtended || !(client.dwExtendedOptions & SMTP_OPTION_ENHANCEDSTATUSCODES))
        return 0;
    if (nResultCode < 200 || nResultCode > 599 || lpszText == nullptr)
        return 0;
    const CHAR chClass = static_cast<CHAR>('0' + nResultCode / 100);
    if (chClass == '3' || lpszText[0] != chClass || lpszText[1] != '.')
        return 0;
    LPCSTR lpsz = lpszText + 2;
    if (!SkipNumber(&lpsz) || *lpsz != '.')
        return 0;
    ++lpsz;
    if (!SkipNumber(&lpsz) || (*lpsz != ' ' && *lpsz != '\0'))
        return 0;
    size_t cb = static_cast<size_t>(lpsz - lpszText); /* at most 9 */
    std::memcpy(szStatus, lpszText, cb);
    szStatus[cb] = '\0';
    return cb;
}

namespace {

INT GetEnhancedStatus(INT hClient, CHAR (&szStatus)[SMTP_MAX_STATUS])
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return SMTP_ERROR;
    return static_cast<INT>(EnhancedStatus(*lpClient.get(), lpClient->nResultCode, lpClient->szResultString, szStatus));
}

} // namespace

INT WINAPI SmtpGetEnhancedStatusA(INT hClient, LPSTR lpszStatus, INT cbStatus)
{
    if (lpszStatus == nullptr || cbStatus < 1) {
        /* The handle is still checked first, so a dead one says so. */
        ClientRef lpClient(hClient);
        if (!lpClient)
            return SMTP_ERROR;
        return FailWith(ERROR_SMTP_PARAMETER);
    }
    CHAR szStatus[SMTP_MAX_STATUS];
    INT cb = GetEnhancedStatus(hClient, szStatus);
    if (cb < 0)
        return SMTP_ERROR;
    if (cb > cbStatus - 1)
        cb = cbStatus - 1;
    std::memcpy(lpszStatus, szStatus, static_cast<size_t>(cb));
    lpszStatus[cb] = '\0';
    return cb;
}

INT WINAPI SmtpGetEnhancedStatusW(INT hClient, LPWSTR lpszStatus, INT cbStatus)
{
    if (lpszStatus == nullptr || cbStatus < 1) {
        ClientRef lpClient(hClient);
        if (!lpClient)
            return SMTP_ERROR;
        return FailWith(ERROR_SMTP_PARAMETER);
    }
    CHAR szStatus[SMTP_MAX_STATUS];
    if (GetEnhancedStatus(hClient, szStatus) < 0)
        return SMTP_ERROR;
    return AnsiToWide(szStatus, lpszStatus, cbStatus);
}

/* failure.cpp - the thread's failure reason and SmtpGetFailureReasonA/W:
 * a connect's Windows Sockets error by its text, what answered in place of
 * an SMTP greeting, and what the secure channel found wrong with the
 * server's certificate (filled there). */
#include "core/failure.h"

#include "core/client.h"
#include "core/textconv.h"

#include <cstring>

namespace {

/* One record per thread; it holds no pointer, so a thread's end frees
 * nothing. */
thread_local SMTPREASONA tlsReason;

struct SOCKETERRORTEXT {
    DWORD dwError;
    LPCSTR lpszText;
};

/* The texts of the errors a connect can end with. */
constexpr SOCKETERRORTEXT SocketErrorTexts[] = {
    {WSAECONNREFUSED, "Connection refused"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAENETDOWN, "Network is down"},
    {WSAEHOSTDOWN, "Host is down"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAECONNABORTED, "Connection aborted"},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEACCES, "Permission denied"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAEMFILE, "Too many open files"},
    {WSAEINTR, "Interrupted"},
    {WSAEAFNOSUPPORT, "Address family not supported"},
};

} // namespace

void CopyReasonText(CHAR *lpszField, size_t cchField, LPCSTR lpszText)
{
    size_t cb = std::strlen(lpszText);
    if (cb >= cchField)
        cb = cchField - 1;
    std::memcpy(lpszField, lpszText, cb);
    lpszField[cb] = '\0';
}

void ClearFailureReason()
{
    std::memset(&tlsReason, 0, sizeof(tlsReason));
}

void SetConnectFailure(DWORD dwSocketError)
{
    ClearFailureReason();
    tlsReason.dwReason = SMTP_REASON_CONNECT;
    tlsReason.dwStatus = dwSocketError;
    LPCSTR lpszText = nullptr;
    for (const SOCKETERRORTEXT &entry : SocketErrorTexts)
        if (entry.dwError == dwSocketError)
            lpszText = entry.lpszText;
    if (lpszText != nullptr) {
        CopyReasonText(tlsReason.szText, sizeof(tlsReason.szText), lpszText);
        return;
    }
    /* An error without a text of its own is named by its number. */
    CHAR szText[32] = "Windows Sockets error ";
    CHAR szDigits[12];
    INT nDigits = 0;
    do {
        szDigits[nDigits++] = static_cast<CHAR>('0' + dwSocketError % 10);
        dwSocketError /= 10;
    } while (dwSocketError != 0);
    size_t cb = std::strlen(szText);
    while (nDigits > 0)
        szText[cb++] = szDigits[--nDigits];
    szText[cb] = '\0';
    CopyReasonText(tlsReason.szText, sizeof(tlsReason.szText), szText);
}

void SetGreetingFailure(const CHAR *lpBytes, size_t cbBytes)
{
    /* At most this many bytes of the line are shown: enough to tell an SSH
     * banner or an HTTP status line, short enough for one line of output. */
    constexpr size_t kShownBytes = 60;
    static const char kHex[] = "0123456789ABCDEF";
    ClearFailureReason();
    tlsReason.dwReason = SMTP_REASON_GREETING;
    CHAR *lpszOut = tlsReason.szText;
    size_t cbLine = 0;
    while (cbLine < cbBytes && lpBytes[cbLine] != '\r' && lpBytes[cbLine] != '\n')
        ++cbLine;
    size_t nOut = 0;
    for (size_t i = 0; i < cbLine && i < kShownBytes; ++i) {
        auto ch = static_cast<unsigned char>(lpBytes[i]);
        if (ch >= 0x20 && ch < 0x7F && ch != '\\' && ch != '"') {
            lpszOut[nOut++] = static_cast<CHAR>(ch);
        } else if (ch == '\\' || ch == '"') {
            lpszOut[nOut++] = '\\';
            lpszOut[nOut++] = static_cast<CHAR>(ch);
        } else {
            /* Control and 8-bit bytes show as \xHH, so the text stays one
             * printable line whatever the server sent. */
            lpszOut[nOut++] = '\\';
            lpszOut[nOut++] = 'x';
            lpszOut[nOut++] = kHex[ch >> 4];
            lpszOut[nOut++] = kHex[ch & 15];
        }
    }
    /* A line cut short, or one whose end never came, ends in "...". */
    if (cbLine > kShownBytes || cbLine == cbBytes) {
        for (int i = 0; i < 3; ++i)
            lpszOut[nOut++] = '.';
    }
    lpszOut[nOut] = '\0';
}

SMTPREASONA &FailureReason()
{
    return tlsReason;
}

BOOL WINAPI SmtpGetFailureReasonA(LPSMTPREASONA lpReason)
{
    if (lpReason == nullptr || lpReason->dwSize < sizeof(SMTPREASONA)) {
        SmtpSetLastError(ERROR_SMTP_PARAMETER);
        return FALSE;
    }
    *lpReason = tlsReason;
    lpReason->dwSize = sizeof(SMTPREASONA);
    return TRUE;
}

namespace {

/* An 8-bit field into its UTF-16 twin through the shared conversion, cut
 * to fit at a character boundary. */
template <size_t N, size_t M>
void WidenField(WCHAR (&szTo)[N], const CHAR (&szFrom)[M])
{
    AnsiToWide(szFrom, szTo, static_cast<INT>(N));
}

} // namespace

BOOL WINAPI SmtpGetFailureReasonW(LPSMTPREASONW lpReason)
{
    if (lpReason == nullptr || lpReason->dwSize < sizeof(SMTPREASONW)) {
        SmtpSetLastError(ERROR_SMTP_PARAMETER);
        return FALSE;
    }
    const SMTPREASONA &reason = tlsReason;
    std::memset(static_cast<void *>(lpReason), 0, sizeof(SMTPREASONW));
    lpReason->dwSize = sizeof(SMTPREASONW);
    lpReason->dwReason = reason.dwReason;
    lpReason->dwStatus = reason.dwStatus;
    lpReason->dwTrustErrors = reason.dwTrustErrors;
    lpReason->stCertIssued = reason.stCertIssued;
    lpReason->stCertExpires = reason.stCertExpires;
    WidenField(lpReason->szText, reason.szText);
    WidenField(lpReason->szSubject, reason.szSubject);
    WidenField(lpReason->szIssuer, reason.szIssuer);
    WidenField(lpReason->szFingerprint, reason.szFingerprint);
    return TRUE;
}

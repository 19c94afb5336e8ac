/* hello.cpp - greeting the server with EHLO (falling back to RSET and HELO)
 * or HELO, learning its service extensions from every line of the EHLO
 * reply, and upgrading to TLS with STARTTLS when the connect asked for it
 * and the connection is not encrypted yet.
 * Standards: RFC 5321 section 4.1.1.1, RFC 1869, RFC 3207. */
#include "core/client.h"
#include "core/lasterror.h"
#include "core/textconv.h"
#include "net/socketapi.h"
#include "net/chain.h"
#include "secure/channel.h"
#include "smtp/engine.h"
#include "smtp/extensions.h"

#include <cstring>

namespace {

/* Sends EHLO; its reply's whole folded text, however long, is searched
 * for extensions while it is read. */
INT SendEhlo(LPSMTPCLIENT lpClient, LPCSTR lpszDomain, ExtensionScan &scan)
{
    lpClient->lpReplyText = &scan;
    INT nResult = SendCommand(lpClient, "EHLO", lpszDomain);
    lpClient->lpReplyText = nullptr;
    return nResult;
}

/* Adds the bits of the extensions that the EHLO reply named. A reading
 * that failed before the reply's text began leaves the text of the reply
 * before, which is searched in its stead. */
void LearnExtensions(LPSMTPCLIENT lpClient, const ExtensionScan &scan)
{
    lpClient->dwExtendedOptions |= scan.Seen() ? scan.Options() : TextExtensions(lpClient->szResultString);
}

/* The local host's official name, cut to 127 characters, or empty when it
 * cannot be had. */
void LocalDomain(CHAR (&szDomain)[128])
{
    szDomain[0] = '\0';
    CHAR szHostName[128];
    if (sock::gethostname(szHostName, sizeof(szHostName)) != 0)
        return;
    szHostName[sizeof(szHostName) - 1] = '\0';
    struct hostent *lpHost = sock::gethostbyname(szHostName);
    if (lpHost == nullptr || lpHost->h_name == nullptr)
        return;
    std::strncpy(szDomain, lpHost->h_name, sizeof(szDomain) - 1);
    szDomain[sizeof(szDomain) - 1] = '\0';
}

INT UpgradeWithStartTls(LPSMTPCLIENT lpClient, LPCSTR lpszDomain)
{
    INT nResult = SendCommand(lpClient, "STARTTLS", nullptr);
    if (nResult < 200 || nResult > 299)
        return nResult;
    if (FailIfReleased(lpClient))
        return SMTP_ERROR;
    if (!SecureSetup(lpClient)) {
        /* The server now expects TLS records: the connection is closed, so
         * that nothing (not even QUIT) follows in plain text. */
        if (!FailIfReleased(lpClient))
            AbandonConnection(lpClient);
        return SMTP_ERROR;
    }

    ExtensionScan scan;
    nResult = SendEhlo(lpClient, lpszDomain, scan);
    if (FailIfReleased(lpClient))
        return SMTP_ERROR;
    lpClient->dwExtendedOptions = 0;
    LearnExtensions(lpClient, scan);
    return nResult;
}

/* SmtpHelloEx's algorithm. */
INT HelloAsAsked(LPSMTPCLIENT lpClient, LPCSTR lpszDomain, BOOL bExtended)
{
    CHAR szLocalDomain[128];
    if (lpszDomain == nullptr || lpszDomain[0] == '\0') {
        LocalDomain(szLocalDomain);
        lpszDomain = szLocalDomain;
        if (FailIfReleased(lpClient))
            return SMTP_ERROR;
    }

    lpClient->bExtended = bExtended ? TRUE : FALSE;
    if (!bExtended)
        return SendCommand(lpClient, "HELO", lpszDomain);

    ExtensionScan scan;
    INT nResult = SendEhlo(lpClient, lpszDomain, scan);
    if (FailIfReleased(lpClient))
        return SMTP_ERROR;
    if (nResult != 250)
        lpClient->bExtended = FALSE;
    /* A reply that went past its limits closed the connection: there is
     * nothing left to fall back on, and the error stays the reply's. */
    if (nResult != 250 && lpClient->hSocket == INVALID_SOCKET)
        return SMTP_ERROR;
    if (nResult != 250) {
        SendCommand(lpClient, "RSET", nullptr);
        if (FailIfReleased(lpClient))
            return SMTP_ERROR;
        return SendCommand(lpClient, "HELO", lpszDomain);
    }
    LearnExtensions(lpClient, scan);

    /* A connection that is encrypted already is never upgraded again
     * (RFC 3207 section 4.2): STARTTLS inside TLS would end the session. */
    if ((lpClient->dwOptions & SMTP_OPTION_SECURE) && !(lpClient->dwOptions & SMTP_OPTION_SECURE_NOEXT) &&
        !ChainIsEncrypted(lpClient) && (lpClient->dwExtendedOptions & SMTP_OPTION_STARTTLS))
        return UpgradeWithStartTls(lpClient, lpszDomain);
    return 250;
}

/* A client that requires TLS and is still in the clear after the hello
 * has failed it: the server offered no STARTTLS or refused it (a failed
 * handshake keeps its own error). The client stays connected, so that the
 * application can end the session with QUIT. */
INT Hello(LPSMTPCLIENT lpClient, LPCSTR lpszDomain, BOOL bExtended)
{
    /* Refused before the fall-back could change what the client knows. */
    if (ReplyNotItsOwn(lpClient))
        return FailWith(ERROR_SMTP_BLOCKED);
    INT nResult = HelloAsAsked(lpClient, lpszDomain, bExtended);
    if (FailIfReleased(lpClient) || !(lpClient->dwOptions & SMTP_OPTION_SECURE_REQUIRED) || ChainIsEncrypted(lpClient))
        return nResult;
    if (nResult != SMTP_ERROR || lpClient->hSocket != INVALID_SOCKET)
        SmtpSetLastError(ERROR_SMTP_SECURE_CONTEXT);
    return SMTP_ERROR;
}

} // namespace

INT WINAPI SmtpHelloExA(INT hClient, LPCSTR lpszDomain, BOOL bExtended)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return SMTP_ERROR;
    return Hello(lpClient.get(), lpszDomain, bExtended);
}

INT WINAPI SmtpHelloExW(INT hClient, LPCWSTR lpszDomain, BOOL bExtended)
{
    AnsiArgument domain(lpszDomain);
    if (!domain.ok()) {
        SmtpSetLastError(ERROR_SMTP_MEMORY);
        return SMTP_ERROR;
    }
    return SmtpHelloExA(hClient, domain.get(), bExtended);
}

INT WINAPI SmtpHelloA(INT hClient, LPCSTR lpszDomain)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return SMTP_ERROR;
    return Hello(lpClient.get(), lpszDomain, TRUE);
}

INT WINAPI SmtpHelloW(INT hClient, LPCWSTR lpszDomain)
{
    return SmtpHelloExW(hClient, lpszDomain, TRUE);
}

BOOL WINAPI SmtpGetExtendedOptions(INT hClient, LPDWORD lpfuOptions)
{
    if (lpfuOptions != nullptr)
        *lpfuOptions = 0;
    ClientRef lpClient(hClient);
    if (!lpClient)
        return FALSE;
    if (!lpClient->bExtended) {
        SmtpSetLastError(ERROR_SMTP_NOSUPPORT);
        return FALSE;
    }
    if (lpfuOptions != nullptr)
        *lpfuOptions = lpClient->dwExtendedOptions;
    return TRUE;
}

/* session.cpp - the life of a conversation: a client made by connecting to
 * a server (by name or address, blocking or asynchronous, plain or secure),
 * the greeting read, and the end with QUIT and the client's release. An
 * asynchronous connect is completed here too, from the window procedure of
 * events/async, which calls the completion registered with it at FD_CONNECT.
 * Standards: RFC 5321 sections 3.1 (session initiation), 4.1.1.10 (QUIT). */
#include "core/client.h"
#include "core/failure.h"
#include "core/textconv.h"
#include "events/async.h"
#include "events/events.h"
#include "net/connect.h"
#include "net/chain.h"
#include "net/socks5.h"
#include "secure/channel.h"
#include "smtp/engine.h"

#include <cstring>

namespace {

INT FailConnect(LPSMTPCLIENT lpClient, INT nError)
{
    if (lpClient != nullptr)
        ReleaseClientRecord(lpClient);
    if (nError != 0)
        SmtpSetLastError(nError);
    return INVALID_CLIENT;
}

/* A greeting that is no SMTP reply (the reply reader found no code in its
 * first four bytes, which it left in szBuffer with what came behind them):
 * that line, with what has arrived behind those bytes (each further wait
 * brief), becomes the thread's failure
 * reason, so that the caller can tell what answered instead. A reply that
 * broke a limit has closed the connection and is not quoted. The last error
 * stays ERROR_SMTP_SERVER. */
void RecordForeignGreeting(LPSMTPCLIENT lpClient)
{
    constexpr DWORD kWaitMillis = 200;
    constexpr INT kMaxWaits = 5;
    const CHAR *lpHead = lpClient->szBuffer;
    auto IsDigit = [](CHAR ch) { return ch >= '0' && ch <= '9'; };
    if (SmtpGetLastError() != ERROR_SMTP_SERVER || lpClient->hSocket == INVALID_SOCKET ||
        (IsDigit(lpHead[0]) && IsDigit(lpHead[1]) && IsDigit(lpHead[2])))
        return;
    CHAR szLine[80];
    INT cbLine = 4 + lpClient->cbAfterHead;
    if (cbLine > static_cast<INT>(sizeof(szLine)))
        cbLine = static_cast<INT>(sizeof(szLine));
    std::memcpy(szLine, lpHead, static_cast<size_t>(cbLine));
    for (INT nWaits = 0; nWaits < kMaxWaits && cbLine < static_cast<INT>(sizeof(szLine)) &&
                         std::memchr(szLine, '\n', static_cast<size_t>(cbLine)) == nullptr;
         ++nWaits) {
        TRANSFER received =
            ChainReceive(lpClient, szLine + cbLine, static_cast<INT>(sizeof(szLine)) - cbLine, true, kWaitMillis);
        if (!Succeeded(received) || received.nBytes <= 0)
            break;
        cbLine += received.nBytes;
    }
    SetGreetingFailure(szLine, static_cast<size_t>(cbLine));
    SmtpSetLastError(ERROR_SMTP_SERVER);
}

/* An asynchronous connect that cannot go on: the connect event says why,
 * then the client goes (with QUIT where a conversation was begun, as
 * SmtpDisconnect does), and nError stays the last error. */
void FailAsyncConnect(LPSMTPCLIENT lpClient, INT nError, bool bQuit)
{
    RaiseEvent(lpClient, SMTP_EVENT_CONNECT, static_cast<DWORD>(nError));
    if (!FailIfReleased(lpClient)) {
        if (bQuit)
            Disconnect(lpClient);
        else
            ReleaseClientRecord(lpClient);
    }
    SmtpSetLastError(nError);
}

/* The connect notification of an asynchronous connect, from the window
 * procedure: the handshake when both secure options ask for it, then the
 * greeting, then the connect event. A connection that was not made, a
 * failed secure set-up and a greeting that is missing or not 2xx each end
 * in the connect event with their error and the client's release, so that
 * the application always learns how its connect ended. */
void CompleteAsyncConnect(LPSMTPCLIENT lpClient, WORD wSocketError)
{
    if (wSocketError > 10000) {
        FailAsyncConnect(lpClient, ERROR_SMTP_CONNECT, true);
        return;
    }
    /* Through a proxy, it is asked for the server before anything else;
     * no conversation has begun, so a failure ends without QUIT. */
    if (!NegotiateProxy(lpClient)) {
        if (!IsReleased(lpClient))
            FailAsyncConnect(lpClient, SmtpGetLastError(), false);
        return;
    }
    if ((lpClient->dwOptions & SMTP_OPTION_SECURE) && (lpClient->dwOptions & SMTP_OPTION_SECURE_NOEXT)) {
        if (!SecureSetup(lpClient)) {
            /* Nothing may be said in plain text inside a failed handshake:
             * the client goes without QUIT, as a blocking connect's does. */
            if (!FailIfReleased(lpClient))
                FailAsyncConnect(lpClient, SmtpGetLastError(), false);
            return;
        }
    }
    INT nCode = GetResultCode(lpClient);
    if (FailIfReleased(lpClient))
        return;
    if (nCode < 200 || nCode > 299) {
        RecordForeignGreeting(lpClient);
        if (FailIfReleased(lpClient))
            return;
        FailAsyncConnect(lpClient, ERROR_SMTP_SERVER, true);
        return;
    }
    RaiseEvent(lpClient, SMTP_EVENT_CONNECT, 0);
}

const bool bCompletionRegistered = RegisterConnectCompletion(CompleteAsyncConnect);

} // namespace

INT Disconnect(LPSMTPCLIENT lpClient)
{
    /* A message in progress is ended first: QUIT would be message text. */
    if (lpClient->bDataMode)
        EndMessage(lpClient);
    /* A connection that was given up and closed has nobody to say QUIT to;
     * the error that closed it stays the last error. */
    if (!FailIfReleased(lpClient) && lpClient->hSocket != INVALID_SOCKET)
        SendClosingQuit(lpClient);
    /* The QUIT exchange may have let application code release the client. */
    if (FailIfReleased(lpClient))
        return 0;
    ChainShutdown(lpClient);
    ReleaseClientRecord(lpClient);
    return 0;
}

INT WINAPI SmtpAsyncConnectExA(LPCSTR lpszHostName, INT nRemotePort, INT nTimeout, DWORD dwOptions, HWND hWnd,
                               UINT uMsg)
{
    ClearFailureReason();
    if (lpszHostName == nullptr || lpszHostName[0] == '\0')
        return FailConnect(nullptr, ERROR_SMTP_HOSTNAME);
    /* No DNS name is longer; a longer text is a wrong argument, not a name
     * to look up. */
    size_t cchHostName = 0;
    while (cchHostName <= SMTP_MAX_HOSTNAME_LENGTH && lpszHostName[cchHostName] != '\0')
        ++cchHostName;
    if (cchHostName > SMTP_MAX_HOSTNAME_LENGTH)
        return FailConnect(nullptr, ERROR_SMTP_PARAMETER);
    if (hWnd != nullptr && !IsWindow(hWnd))
        return FailConnect(nullptr, ERROR_SMTP_PARAMETER);
    /* A port beyond 16 bits would wrap to another port. */
    if (nRemotePort < 0 || nRemotePort > 65535)
        return FailConnect(nullptr, ERROR_SMTP_PARAMETER);
    /* The thread's proxy, if it named one (a refused one stops here). */
    const SOCKSPROXY *lpProxy = nullptr;
    if (!ThreadProxy(&lpProxy))
        return INVALID_CLIENT;
    if (nRemotePort == IPPORT_SMTPS)
        dwOptions |= SMTP_OPTION_SECURE;
    if (dwOptions & SMTP_OPTION_SECURE) {
        if (!BindSecurityProvider())
            return INVALID_CLIENT;
        if (nRemotePort == 0)
            nRemotePort = IPPORT_SMTPS;
    } else if (nRemotePort == 0) {
        nRemotePort = IPPORT_SMTP;
    }

    INT hClient = AllocateClient();
    if (hClient == INVALID_CLIENT)
        return INVALID_CLIENT;
    ClientRef client(hClient);
    LPSMTPCLIENT lpClient = client.get();

    /* Through a proxy, the connection is made to the proxy, and the
     * server's name goes to it unresolved. */
    SERVERADDRESSES addresses;
    if (lpProxy != nullptr) {
        if (!ResolveServer(lpProxy->szHost, lpProxy->nPort, &addresses) ||
            !StartProxyRequest(lpClient, *lpProxy, lpszHostName, nRemotePort))
            return FailConnect(lpClient, 0);
    } else if (!ResolveServer(lpszHostName, nRemotePort, &addresses)) {
        return FailConnect(lpClient, 0);
    }

    /* At most 127 characters and the terminator, for display; the secure
     * channel keeps the whole name for the certificate check. */
    std::strncpy(lpClient->szHostName, lpszHostName, SMTP_MAX_HOSTNAME - 2);
    lpClient->szHostName[SMTP_MAX_HOSTNAME - 2] = '\0';

    if (dwOptions & SMTP_OPTION_SECURE) {
        lpClient->dwOptions |= SMTP_OPTION_SECURE;
        if (!OpenClientCredentials(lpClient, lpszHostName))
            return FailConnect(lpClient, 0);
        if (dwOptions & SMTP_OPTION_SECURE_NOEXT)
            lpClient->dwOptions |= SMTP_OPTION_SECURE_NOEXT;
    }
    /* Accepting an unverified server certificate is a choice kept with the
     * connection, beside the two secure options. */
    if (dwOptions & SMTP_OPTION_ACCEPT_UNVERIFIED)
        lpClient->dwOptions |= SMTP_OPTION_ACCEPT_UNVERIFIED;
    lpClient->dwOptions |= dwOptions & (SMTP_OPTION_PIPELINE | SMTP_OPTION_SECURE_REQUIRED | SMTP_OPTION_BDAT);

    if (!CreateClientSocket(lpClient, addresses.aAddress[0].Family()))
        return FailConnect(lpClient, 0);
    bool bAsync = hWnd != nullptr;
    if (bAsync && !EnterAsyncMode(lpClient, hWnd, uMsg, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE))
        return FailConnect(lpClient, 0);

    SetClientTimeout(lpClient, nTimeout != 0 ? nTimeout : 60);
    /* The greeting is the reply the connect leaves outstanding. */
    lpClient->bResultPending = TRUE;
    INT nConnect = ConnectClientSocket(lpClient, addresses, bAsync);
    if (nConnect == CONNECT_FAILED)
        return FailConnect(lpClient, 0);
    if (nConnect == CONNECT_PENDING)
        return hClient;
    if (!NegotiateProxy(lpClient))
        return IsReleased(lpClient) ? INVALID_CLIENT : FailConnect(lpClient, 0);

    if ((lpClient->dwOptions & SMTP_OPTION_SECURE) && (lpClient->dwOptions & SMTP_OPTION_SECURE_NOEXT)) {
        if (!SecureSetup(lpClient))
            return FailConnect(lpClient, 0);
    }

    /* The greeting; a refusal ends the conversation as SmtpDisconnect does. */
    if (GetResultCode(lpClient) == SMTP_ERROR) {
        if (!FailIfReleased(lpClient))
            RecordForeignGreeting(lpClient);
        if (!FailIfReleased(lpClient))
            Disconnect(lpClient);
        return INVALID_CLIENT;
    }
    return hClient;
}

INT WINAPI SmtpAsyncConnectExW(LPCWSTR lpszHostName, INT nRemotePort, INT nTimeout, DWORD dwOptions, HWND hWnd,
                               UINT uMsg)
{
    AnsiArgument hostName(lpszHostName);
    if (!hostName.ok()) {
        SmtpSetLastError(ERROR_SMTP_MEMORY);
        return INVALID_CLIENT;
    }
    return SmtpAsyncConnectExA(hostName.get(), nRemotePort, nTimeout, dwOptions, hWnd, uMsg);
}

INT WINAPI SmtpConnectA(LPCSTR lpszHostName, INT nRemotePort, INT nTimeout)
{
    return SmtpAsyncConnectExA(lpszHostName, nRemotePort, nTimeout, 0, nullptr, 0);
}

INT WINAPI SmtpConnectW(LPCWSTR lpszHostName, INT nRemotePort, INT nTimeout)
{
    return SmtpAsyncConnectExW(lpszHostName, nRemotePort, nTimeout, 0, nullptr, 0);
}

INT WINAPI SmtpConnectExA(LPCSTR lpszHostName, INT nRemotePort, INT nTimeout, DWORD dwOptions)
{
    return SmtpAsyncConnectExA(lpszHostName, nRemotePort, nTimeout, dwOptions, nullptr, 0);
}

INT WINAPI SmtpConnectExW(LPCWSTR lpszHostName, INT nRemotePort, INT nTimeout, DWORD dwOptions)
{
    return SmtpAsyncConnectExW(lpszHostName, nRemotePort, nTimeout, dwOptions, nullptr, 0);
}

INT WINAPI SmtpAsyncConnectA(LPCSTR lpszHostName, INT nRemotePort, INT nTimeout, HWND hWnd, UINT uMsg)
{
    return SmtpAsyncConnectExA(lpszHostName, nRemotePort, nTimeout, 0, hWnd, uMsg);
}

INT WINAPI SmtpAsyncConnectW(LPCWSTR lpszHostName, INT nRemotePort, INT nTimeout, HWND hWnd, UINT uMsg)
{
    return SmtpAsyncConnectExW(lpszHostName, nRemotePort, nTimeout, 0, hWnd, uMsg);
}

INT WINAPI SmtpDisconnect(INT hClient)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return -1;
    return Disconnect(lpClient.get());
}

SOCKET WINAPI SmtpGetSocket(INT hClient)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return INVALID_SOCKET;
    return lpClient->hSocket;
}

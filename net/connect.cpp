/* connect.cpp - creating a client by connecting to a server (by name or
 * address, blocking or asynchronous, plain or secure), reading its
 * greeting, and ending the conversation with QUIT. */
#include "core/client.h"
#include "core/textconv.h"
#include "events/async.h"
#include "net/socketapi.h"
#include "net/wait.h"
#include "secure/channel.h"

#include <cstring>

namespace {

INT FailConnect(INT hClient, INT nError)
{
    if (hClient != INVALID_CLIENT)
        ReleaseClient(hClient);
    if (nError != 0)
        SmtpSetLastError(nError);
    return INVALID_CLIENT;
}

/* Waits until the pending connect of a blocking client completes. A refused
 * connection shows in the exception set, so it ends the wait at once. */
bool WaitForConnection(LPSMTPCLIENT lpClient)
{
    fd_set writeSet, exceptSet;
    FD_ZERO(&writeSet);
    FD_ZERO(&exceptSet);
    FD_SET(lpClient->hSocket, &writeSet);
    FD_SET(lpClient->hSocket, &exceptSet);
    struct timeval timeout;
    timeout.tv_sec = EffectiveTimeout(lpClient->nTimeout);
    timeout.tv_usec = 0;
    INT nReady = sock::select(64, nullptr, &writeSet, &exceptSet, &timeout);
    return nReady == 1 && FD_ISSET(lpClient->hSocket, &writeSet) && !FD_ISSET(lpClient->hSocket, &exceptSet);
}

} // namespace

INT WINAPI SmtpAsyncConnectExA(LPCSTR lpszHostName, INT nRemotePort, INT nTimeout, DWORD dwOptions, HWND hWnd,
                               UINT uMsg)
{
    if (lpszHostName == nullptr || lpszHostName[0] == '\0')
        return FailConnect(INVALID_CLIENT, ERROR_SMTP_HOSTNAME);
    if (hWnd != nullptr && !IsWindow(hWnd))
        return FailConnect(INVALID_CLIENT, ERROR_SMTP_PARAMETER);
    /* A port beyond 16 bits would wrap to another port. */
    if (nRemotePort < 0 || nRemotePort > 65535)
        return FailConnect(INVALID_CLIENT, ERROR_SMTP_PARAMETER);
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
    LPSMTPCLIENT lpClient = LookupClient(hClient);

    struct sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = sock::htons(static_cast<USHORT>(nRemotePort));
    ULONG nAddress = sock::inet_addr(lpszHostName);
    if (nAddress == INADDR_NONE) {
        struct hostent *lpHost = sock::gethostbyname(lpszHostName);
        if (lpHost == nullptr || lpHost->h_addr_list == nullptr || lpHost->h_addr_list[0] == nullptr)
            return FailConnect(hClient, ERROR_SMTP_HOSTNAME);
        std::memcpy(&address.sin_addr, lpHost->h_addr_list[0], 4);
    } else {
        address.sin_addr.s_addr = nAddress;
    }

    /* At most 127 characters and the terminator. */
    std::strncpy(lpClient->szHostName, lpszHostName, SMTP_MAX_HOSTNAME - 2);
    lpClient->szHostName[SMTP_MAX_HOSTNAME - 2] = '\0';

    if (dwOptions & SMTP_OPTION_SECURE) {
        lpClient->dwOptions |= SMTP_OPTION_SECURE;
        lpClient->dwSecureProtocol = SECURITY_PROTOCOL_DEFAULT;
        if (!OpenClientCredentials(hClient))
            return FailConnect(hClient, 0);
        if (dwOptions & SMTP_OPTION_SECURE_NOEXT)
            lpClient->dwOptions |= SMTP_OPTION_SECURE_NOEXT;
    }
    /* Accepting an unverified server certificate is a choice kept with the
     * connection, beside the two secure options. */
    if (dwOptions & SMTP_OPTION_ACCEPT_UNVERIFIED)
        lpClient->dwOptions |= SMTP_OPTION_ACCEPT_UNVERIFIED;

    lpClient->hSocket = sock::socket(AF_INET, SOCK_STREAM, 0);
    if (lpClient->hSocket == INVALID_SOCKET)
        return FailConnect(hClient, ERROR_SMTP_SOCKET);
    /* Every command waits for its reply, so nothing is gained by holding
     * small writes back (the end-of-data marker would wait for the server's
     * delayed acknowledgement); its result does not matter. */
    SetSendAtOnce(lpClient->hSocket, TRUE);

    bool bAsync = hWnd != nullptr;
    if (bAsync) {
        if (!AttachNotifyWindow(hClient, hWnd))
            return FailConnect(hClient, 0);
        lpClient->uAsyncMsg = uMsg;
        sock::WSAAsyncSelect(lpClient->hSocket, lpClient->hAsyncWnd, lpClient->uAsyncMsg,
                             FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE);
    } else {
        ULONG nNonBlocking = 1;
        sock::ioctlsocket(lpClient->hSocket, FIONBIO, &nNonBlocking);
    }

    lpClient->nTimeout = nTimeout != 0 ? nTimeout : 60;
    lpClient->bBlocking = TRUE;
    lpClient->bResultPending = TRUE;

    if (sock::connect(lpClient->hSocket, reinterpret_cast<const struct sockaddr *>(&address), sizeof(address)) ==
        SOCKET_ERROR) {
        if (sock::WSAGetLastError() != WSAEWOULDBLOCK)
            return FailConnect(hClient, ERROR_SMTP_CONNECT);
        if (bAsync) {
            lpClient->bBlocking = FALSE;
            return hClient;
        }
        if (!WaitForConnection(lpClient)) {
            lpClient->bBlocking = FALSE;
            return FailConnect(hClient, ERROR_SMTP_CONNECT);
        }
    }
    lpClient->bBlocking = FALSE;

    if ((lpClient->dwOptions & SMTP_OPTION_SECURE) && (lpClient->dwOptions & SMTP_OPTION_SECURE_NOEXT)) {
        if (!SecureSetup(hClient))
            return FailConnect(hClient, 0);
        lpClient = LookupClient(hClient);
        lpClient->bSecure = TRUE;
    }

    if (SmtpGetResultCode(hClient) == SMTP_ERROR) {
        SmtpDisconnect(hClient);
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
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    if (lpClient == nullptr)
        return -1;
    /* A message in progress is ended first: QUIT would be message text. */
    if (lpClient->bDataMode)
        SmtpEndMessage(hClient);
    /* A connection that was given up and closed has nobody to say QUIT to;
     * the error that closed it stays the last error. */
    if (lpClient->hSocket != INVALID_SOCKET)
        SmtpCommandA(hClient, "QUIT", nullptr);
    /* The QUIT exchange may have let application code release the client. */
    lpClient = LookupClient(hClient);
    if (lpClient == nullptr)
        return 0;
    if (lpClient->bSecure)
        ShutdownSecureChannel(hClient);
    ReleaseClient(hClient);
    return 0;
}

SOCKET WINAPI SmtpGetSocket(INT hClient)
{
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    if (lpClient == nullptr)
        return INVALID_SOCKET;
    return lpClient->hSocket;
}

/* connect.cpp - opening a client's TCP connection: the server's address
 * (a numeric address, or a name looked up), the socket, and the connect,
 * waited for in blocking mode and left to the notification window in
 * asynchronous mode. The conversation on top (greeting, QUIT) is smtp/'s.
 * Interface:
 *   ResolveServer(lpszHostName, nPort, &address)   TRUE, or FALSE with
 *       ERROR_SMTP_HOSTNAME.
 *   CreateClientSocket(lp)   the TCP socket in hSocket: TRUE, or FALSE with
 *       ERROR_SMTP_SOCKET.
 *   ConnectClientSocket(lp, address, bAsync)   CONNECT_DONE, CONNECT_PENDING
 *       (asynchronous: the connect notification completes it), or
 *       CONNECT_FAILED with ERROR_SMTP_CONNECT. */
#include "net/connect.h"

#include "core/failure.h"

#include "net/socketapi.h"
#include "net/chain.h"

#include <cstring>

BOOL ResolveServer(LPCSTR lpszHostName, INT nPort, struct sockaddr_in *lpAddress)
{
    std::memset(lpAddress, 0, sizeof(*lpAddress));
    lpAddress->sin_family = AF_INET;
    lpAddress->sin_port = sock::htons(static_cast<USHORT>(nPort));
    ULONG nAddress = sock::inet_addr(lpszHostName);
    if (nAddress != INADDR_NONE) {
        lpAddress->sin_addr.s_addr = nAddress;
        return TRUE;
    }
    struct hostent *lpHost = sock::gethostbyname(lpszHostName);
    if (lpHost == nullptr || lpHost->h_addr_list == nullptr || lpHost->h_addr_list[0] == nullptr) {
        SmtpSetLastError(ERROR_SMTP_HOSTNAME);
        return FALSE;
    }
    std::memcpy(&lpAddress->sin_addr, lpHost->h_addr_list[0], 4);
    return TRUE;
}

BOOL CreateClientSocket(LPSMTPCLIENT lpClient)
{
    lpClient->hSocket = sock::socket(AF_INET, SOCK_STREAM, 0);
    if (lpClient->hSocket == INVALID_SOCKET) {
        SmtpSetLastError(ERROR_SMTP_SOCKET);
        return FALSE;
    }
    /* Every command waits for its reply, so nothing is gained by holding
     * small writes back (the end-of-data marker would wait for the server's
     * delayed acknowledgement); its result does not matter. */
    SetSendAtOnce(lpClient->hSocket, TRUE);
    return TRUE;
}

INT ConnectClientSocket(LPSMTPCLIENT lpClient, const struct sockaddr_in &address, bool bAsync)
{
    if (!bAsync)
        SocketLayerNonBlocking(lpClient);
    lpClient->bBlocking = TRUE;
    lpClient->bResultPending = TRUE;
    if (sock::connect(lpClient->hSocket, reinterpret_cast<const struct sockaddr *>(&address), sizeof(address)) ==
        SOCKET_ERROR) {
        INT nSocketError = sock::WSAGetLastError();
        if (nSocketError != WSAEWOULDBLOCK) {
            SetConnectFailure(static_cast<DWORD>(nSocketError));
            SmtpSetLastError(ERROR_SMTP_CONNECT);
            return CONNECT_FAILED;
        }
        if (bAsync) {
            lpClient->bBlocking = FALSE;
            return CONNECT_PENDING;
        }
        /* A refused connection shows in the wait's exception set, so it
         * ends the wait at once. */
        INT nWaitError = 0;
        if (!SocketLayerWaitConnected(lpClient, &nWaitError)) {
            SetConnectFailure(static_cast<DWORD>(nWaitError));
            lpClient->bBlocking = FALSE;
            SmtpSetLastError(ERROR_SMTP_CONNECT);
            return CONNECT_FAILED;
        }
    }
    lpClient->bBlocking = FALSE;
    return CONNECT_DONE;
}

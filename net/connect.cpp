/* connect.cpp - opening a client's TCP connection: the server's addresses
 * (net/resolve), the socket, and the connect, waited for in blocking mode
 * and left to the notification window in asynchronous mode; several
 * addresses are raced (net/race). The conversation on top (greeting, QUIT)
 * is smtp/'s.
 * Interface:
 *   ResolveServer(lpszHostName, nPort, &list)   TRUE, or FALSE with
 *       ERROR_SMTP_HOSTNAME.
 *   CreateClientSocket(lp, nFamily)   the TCP socket in hSocket, for the
 *       first address's family: TRUE, or FALSE with ERROR_SMTP_SOCKET.
 *   ConnectClientSocket(lp, list, bAsync)   CONNECT_DONE, CONNECT_PENDING
 *       (asynchronous: the connect notification completes it), or
 *       CONNECT_FAILED with ERROR_SMTP_CONNECT.
 *   SetClientTimeout(lp, nTimeout)   the time-out, in seconds, that the
 *       client's waits keep from now on (nTimeout as the waits read it). */
#include "net/connect.h"

#include "core/failure.h"
#include "net/race.h"
#include "net/socketapi.h"
#include "net/chain.h"

BOOL ResolveServer(LPCSTR lpszHostName, INT nPort, SERVERADDRESSES *lpList)
{
    if (!ResolveServerAddresses(lpszHostName, nPort, lpList)) {
        SmtpSetLastError(ERROR_SMTP_HOSTNAME);
        return FALSE;
    }
    return TRUE;
}

BOOL CreateClientSocket(LPSMTPCLIENT lpClient, INT nFamily)
{
    lpClient->hSocket = sock::socket(nFamily, SOCK_STREAM, 0);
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

void SetClientTimeout(LPSMTPCLIENT lpClient, INT nTimeout)
{
    lpClient->nTimeout = nTimeout;
}

INT ConnectClientSocket(LPSMTPCLIENT lpClient, const SERVERADDRESSES &list, bool bAsync)
{
    if (list.nCount > 1)
        return RaceConnect(lpClient, list, bAsync);
    const SERVERADDRESS &address = list.aAddress[0];
    if (!bAsync)
        SocketLayerNonBlocking(lpClient);
    lpClient->bBlocking = TRUE;
    if (sock::connect(lpClient->hSocket, &address.u.sa, address.nLength) == SOCKET_ERROR) {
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

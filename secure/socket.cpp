/* socket.cpp - the socket calls of the secure channel: the select on the
 * client's one socket, and sending protected bytes (handshake tokens,
 * records, the close-notify) whole. */
#include "secure/secure.h"

#include "net/socketapi.h"
#include "net/threadwait.h"

INT WaitSocket(LPSMTPCLIENT lpClient, BOOL bWrite, DWORD dwMillis)
{
    FV_ASSERT_OWNER(lpClient);
    /* A connection that was given up has no socket left to wait for. */
    if (lpClient->hSocket == INVALID_SOCKET)
        return SOCKET_ERROR;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(lpClient->hSocket, &set);
    struct timeval timeout;
    timeout.tv_sec = static_cast<decltype(timeout.tv_sec)>(dwMillis / 1000);
    timeout.tv_usec = static_cast<decltype(timeout.tv_usec)>(dwMillis % 1000 * 1000);
    return WaitSelect(64, bWrite ? nullptr : &set, bWrite ? &set : nullptr, nullptr,
                      dwMillis == INFINITE ? nullptr : &timeout);
}

BOOL SendWhole(LPSMTPCLIENT lpClient, const BYTE *lpData, DWORD cbData)
{
    if (lpClient->hSocket == INVALID_SOCKET)
        return FALSE;
    while (cbData > 0) {
        INT cbPiece = cbData > 0x10000000u ? 0x10000000 : static_cast<INT>(cbData);
        INT nSent = sock::send(lpClient->hSocket, reinterpret_cast<const CHAR *>(lpData), cbPiece, 0);
        if (nSent > 0) {
            lpData += nSent;
            cbData -= static_cast<DWORD>(nSent);
            continue;
        }
        /* A full socket (the blocking connect leaves it non-blocking, and
         * asynchronous mode makes it so) is waited for; anything else ends
         * the send. */
        if (nSent == 0 || sock::WSAGetLastError() != WSAEWOULDBLOCK)
            return FALSE;
        if (WaitSocket(lpClient, TRUE, SecureWaitMillis(lpClient)) != 1 || IsReleased(lpClient))
            return FALSE;
    }
    return TRUE;
}

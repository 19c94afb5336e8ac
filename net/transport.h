/* transport.h - the one transport of a client: every byte of the
 * conversation is sent, received and waited for here, plain or through the
 * secure channel, chosen in this one place (by bSecure).
 * Interface (each takes the client's record, held by the calling export):
 *   TransportWait(lp, bWrite, bNoLimitForZero, dwMaxWait)
 *       select on the client's socket alone, bounded by the client's time-out
 *       (0 means 60 s, or no limit with bNoLimitForZero) and by dwMaxWait ms;
 *       bBlocking is set meanwhile. Returns select's result (1 ready,
 *       0 time-out, other: failed). The blocking hook runs application code
 *       during the wait: the caller checks IsReleased afterwards.
 *   TransportReceive(lp, buf, cb, bTryFirst, dwMaxWait, &bTimedOut)
 *       bytes of the reply stream: 1..cb, 0 at the end of the connection, or
 *       -1 with ERROR_SMTP_TIMEOUT / ERROR_SMTP_READ (or ERROR_SMTP_HANDLE
 *       when the client was released during the wait). bTimedOut tells
 *       whether a wait ran out, also where the secure channel's time-out
 *       is reported as ERROR_SMTP_READ.
 *   TransportSendLine(lp, buf, cb)      one command line, whole, waiting
 *       for room in the send buffer within the time-out: TRUE, or FALSE
 *       with ERROR_SMTP_WRITE, ERROR_SMTP_TIMEOUT, ERROR_SMTP_CANCELED (a
 *       line cut short also closes the connection), ERROR_SMTP_HANDLE, or
 *       the secure channel's error.
 *   TransportSendSome(lp, buf, cb, &nSocketError)
 *       one send of message text: the bytes taken (a secure record always
 *       whole), or SOCKET_ERROR with the socket error in nSocketError (0
 *       when the secure channel failed).
 *   TransportPieceSize(lp)              the most bytes one send may carry.
 *   TransportStagingArea(lp, &cb)       where converted message text is
 *       gathered before a send: the client's 4 KiB buffer on a plain
 *       connection (the socket coalesces its sends), room for one whole
 *       record on a secure one (a record per 4 KiB would cost a record's
 *       overhead and a send each time).
 *   TransportSendAtOnce(lp, bAtOnce)    TCP_NODELAY on the plain socket.
 *   TransportAbandon(lp)                shuts the connection down and closes
 *       it (hSocket becomes INVALID_SOCKET): a data phase or a reply that
 *       cannot be finished must not be continued.
 *   TransportShutdown(lp)               the secure close-notify, if secure.
 *   TransportClose(lp)                  at release: the secure channel and
 *       the socket.
 * The secure channel plugs in through SECURELAYER, which it registers. */
#ifndef FV_NET_TRANSPORT_H
#define FV_NET_TRANSPORT_H

#include "core/client.h"

#include <cstddef>

/* What a secure channel provides the transport; secure/ registers it. */
struct SECURELAYER {
    /* 1..cb, 0 end, -1; each wait at most dwMaxWait ms (INFINITE: the
     * client's time-out alone). */
    INT (*lpfnRecv)(LPSMTPCLIENT lpClient, LPVOID lpBuffer, INT cbBuffer, DWORD dwMaxWait);
    INT (*lpfnSend)(LPSMTPCLIENT lpClient, LPCVOID lpBuffer, INT cbBuffer); /* cb, or -1 */
    BOOL (*lpfnShutdown)(LPSMTPCLIENT lpClient);
    void (*lpfnClose)(LPSMTPCLIENT lpClient);
    size_t (*lpfnPieceSize)(LPSMTPCLIENT lpClient);
    CHAR *(*lpfnStagingArea)(LPSMTPCLIENT lpClient, size_t *lpcbArea); /* NULL: none */
};

bool RegisterSecureLayer(const SECURELAYER *lpLayer);

INT TransportWait(LPSMTPCLIENT lpClient, BOOL bWrite, BOOL bNoLimitForZero, DWORD dwMaxWait = INFINITE);
INT TransportReceive(LPSMTPCLIENT lpClient, CHAR *lpBuffer, INT cbBuffer, bool bTryFirst, DWORD dwMaxWait,
                     bool *lpbTimedOut);
BOOL TransportSendLine(LPSMTPCLIENT lpClient, const CHAR *lpLine, INT cbLine);
INT TransportSendSome(LPSMTPCLIENT lpClient, const CHAR *lpData, INT cbData, INT *lpnSocketError);
size_t TransportPieceSize(LPSMTPCLIENT lpClient);
CHAR *TransportStagingArea(LPSMTPCLIENT lpClient, size_t *lpcbArea);
void TransportSendAtOnce(LPSMTPCLIENT lpClient, BOOL bAtOnce);
void TransportAbandon(LPSMTPCLIENT lpClient);
void TransportShutdown(LPSMTPCLIENT lpClient);
void TransportClose(LPSMTPCLIENT lpClient);

/* The seconds a wait of nTimeout allows where 0 means the default. */
inline INT EffectiveTimeout(INT nTimeout)
{
    return nTimeout > 0 ? nTimeout : 60;
}

#endif /* FV_NET_TRANSPORT_H */

/* chain.h - the one transport of a client: the chain of stream layers its
 * connection runs through (net/layer.h), the socket layer at the bottom
 * and, above it, the layers the connection gained (the TLS layer once a
 * handshake has completed). Everything above net/ sends, receives and
 * waits through these calls and never asks which layers there are.
 * Interface (each takes the client's record, held by the calling export;
 * the TRANSFER results set no last error, see SetTransferError):
 *   ChainReceive(lp, buf, cb, bTryFirst, dwMaxWait)
 *       bytes of the reply stream, waited for as the reply reader waits
 *       (nTimeout 0: 60 s, and at most dwMaxWait ms): 1..cb, Closed,
 *       TimedOut (the connection is still open), Released or Failed.
 *   ChainSendLine(lp, buf, cb)    one command line, whole: Bytes (cb), or
 *       Failed with ERROR_SMTP_WRITE (or the error of the layer that
 *       failed), or Released. A line sent while bCredentialData is set
 *       reaches the trace by its length only.
 *   ChainSend(lp, buf, cb, fSend) one send of message text: Bytes (0 when
 *       a non-blocking socket is full), Failed or Released; fSend holds
 *       SEND_AFTER_WAIT right after a ChainWait for writing that succeeded
 *       (a record layer then sends its first record without a wait), and
 *       SEND_MORE where the caller's next send of text follows at once (a
 *       record layer may hold the records back until then).
 *   ChainWait(lp, site)           the wait before a transfer, by the
 *       caller's site (net/layer.h): Bytes (0) when ready.
 *   ChainSendsWhole(lp)           a send waits by itself until all of it
 *       is out (a record layer): a caller that must honour cancellation
 *       and its own time-out waits first.
 *   ChainIsEncrypted(lp)          the connection is encrypted.
 *   TakeCancelRequest(lp)         an SmtpCancel not yet seen by a wait:
 *       TRUE once, and the request is used up.
 *   ChainPieceSize(lp)            the most bytes one send may carry.
 *   ChainStagingArea(lp, &cb)     where converted message text is gathered
 *       before a send: the client's 4 KiB buffer, or the top layer's own
 *       area (room for one whole record's plain text), which moves along
 *       when a send with SEND_MORE was held back: it is asked for again
 *       before each send.
 *   ChainSendAtOnce(lp, bAtOnce)  TCP_NODELAY on the socket.
 *   ChainAbandon(lp)              shuts the connection down and closes it
 *       (hSocket becomes INVALID_SOCKET): a data phase or a reply that
 *       cannot be finished must not be continued.
 *   ChainShutdown(lp)             the orderly end of every layer's own
 *       protocol, top first (the TLS close-notify).
 *   ChainClose(lp)                at release: the layers and the socket.
 *   ChainPrepare(lp, lpOps)       a layer of lpOps made ready above the
 *       current top (its lpBelow set), not yet in use; NULL when no room
 *       could be made. ChainPush(lp, lpLayer) then puts it on top (and
 *       sets bSecure when it encrypts). A layer that fails its set-up is
 *       simply never pushed.
 *   SocketLayerNonBlocking(lp)    the client's socket made non-blocking.
 *   SocketLayerWaitConnected(lp, &nSocketError)  the wait for a blocking
 *       connect (nTimeout 0: 60 s): TRUE, or FALSE with the socket's own
 *       error (WSAETIMEDOUT for a wait that ran out). */
#ifndef FV_NET_CHAIN_H
#define FV_NET_CHAIN_H

#include "net/layer.h"

TRANSFER ChainReceive(LPSMTPCLIENT lpClient, CHAR *lpBuffer, INT cbBuffer, bool bTryFirst, DWORD dwMaxWait);
TRANSFER ChainSendLine(LPSMTPCLIENT lpClient, const CHAR *lpLine, INT cbLine);
TRANSFER ChainSend(LPSMTPCLIENT lpClient, const CHAR *lpData, INT cbData, UINT fSend = 0);
TRANSFER ChainWait(LPSMTPCLIENT lpClient, const WAITSITE &site);
bool ChainSendsWhole(LPSMTPCLIENT lpClient);
bool ChainIsEncrypted(LPSMTPCLIENT lpClient);
bool TakeCancelRequest(LPSMTPCLIENT lpClient);
size_t ChainPieceSize(LPSMTPCLIENT lpClient);
CHAR *ChainStagingArea(LPSMTPCLIENT lpClient, size_t *lpcbArea);
void ChainSendAtOnce(LPSMTPCLIENT lpClient, BOOL bAtOnce);
void ChainAbandon(LPSMTPCLIENT lpClient);
void ChainShutdown(LPSMTPCLIENT lpClient);
void ChainClose(LPSMTPCLIENT lpClient);
LAYER *ChainPrepare(LPSMTPCLIENT lpClient, const LAYEROPS *lpOps);
void ChainPush(LPSMTPCLIENT lpClient, LAYER *lpLayer);

void SocketLayerNonBlocking(LPSMTPCLIENT lpClient);
BOOL SocketLayerWaitConnected(LPSMTPCLIENT lpClient, INT *lpnSocketError);

#endif /* FV_NET_CHAIN_H */

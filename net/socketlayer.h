/* socketlayer.h - the bottom layer of every chain (socketlayer.cpp): the
 * only code of the library that sends, receives, waits for and closes a
 * client's socket.
 *   SocketLayerOps          its operations (net/layer.h): a send or
 *       receive is one socket call (a full socket takes 0 bytes, a receive
 *       that may wait waits first by the site it is given); its wait is the
 *       one wait of the library (WaitOnSocket).
 *   WaitOnSocket(lp, site)  the wait rule: bBlocking and bCanceled as the
 *       site says, the socket alone in its set, the client's time-out, the
 *       blocking hook and SmtpCancel through the socket library's select,
 *       counted as the thread's wait in progress (net/threadwait.h); then
 *       Released, Canceled, TimedOut, Failed (with the socket error), or
 *       Bytes (0) when the socket is ready.
 *   CloseClientSocket(lp, bShutdown)  the socket closed (shut down for
 *       sending first with bShutdown), hSocket INVALID_SOCKET.
 * For a connect raced across several addresses (race.cpp), whose attempts
 * are not yet the client's socket:
 *   WaitOnConnectAttempts(writeSet, exceptSet, timeout)  the select over
 *       the pending attempts, counted as the thread's wait in progress.
 *   MakeSocketNonBlocking(s), CloseAttemptSocket(s). */
#ifndef FV_NET_SOCKETLAYER_H
#define FV_NET_SOCKETLAYER_H

#include "net/layer.h"

extern const LAYEROPS SocketLayerOps;

TRANSFER WaitOnSocket(LPSMTPCLIENT lpClient, const WAITSITE &site);
void CloseClientSocket(LPSMTPCLIENT lpClient, bool bShutdown);
INT WaitOnConnectAttempts(fd_set *lpWriteSet, fd_set *lpExceptSet, const struct timeval *lpTimeout);
void MakeSocketNonBlocking(SOCKET hSocket);
void CloseAttemptSocket(SOCKET hSocket);

#endif /* FV_NET_SOCKETLAYER_H */

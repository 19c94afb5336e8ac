/* async.h - asynchronous mode: the notification window that the library
 * subclasses, the switch between blocking and asynchronous mode, and the
 * library's window procedure, which turns socket notifications into events.
 * Interface:
 *   AttachNotifyWindow(lp, hWnd)  puts the saved procedure back on the
 *       present notification window, then subclasses hWnd (a window of the
 *       client's thread that no other client uses; NULL: blocking mode).
 *       TRUE, or FALSE with ERROR_SMTP_PARAMETER (ERROR_SMTP_HANDLE for a
 *       released client).
 *   EnterAsyncMode(lp, hWnd, uMsg, lEvents)  at connect: attaches hWnd and
 *       asks the socket for the notifications lEvents as uMsg; TRUE, or
 *       FALSE with the last error set.
 *   AsyncNotify(lp, hWnd, uMsg)  SmtpAsyncNotify on a resolved client: 0, or
 *       -1 with ERROR_SMTP_PARAMETER or ERROR_SMTP_BLOCKED (inside an event).
 *   AsyncWindowProc  the procedure installed on a notification window: it
 *       finds its client by window, collects notifications into
 *       dwPendingEvents while events are frozen, raises the read and
 *       disconnect events, completes a pending connect (once no wait is in
 *       progress on the thread), detaches at WM_NCDESTROY, and passes every
 *       message on to the saved procedure.
 *   RegisterConnectCompletion(lpfn)  the conversation layer's completion of
 *       an asynchronous connect (the secure handshake when asked, the
 *       greeting, the connect event, the release on failure), called by the
 *       window procedure at FD_CONNECT with the notification's error word.
 *       The layer above registers it when the library loads, so that this
 *       layer needs nothing of smtp/; without one, FD_CONNECT does nothing. */
#ifndef FV_EVENTS_ASYNC_H
#define FV_EVENTS_ASYNC_H

#include "core/client.h"

typedef void (*ASYNCCONNECTPROC)(LPSMTPCLIENT lpClient, WORD wSocketError);

BOOL AttachNotifyWindow(LPSMTPCLIENT lpClient, HWND hWnd);
BOOL EnterAsyncMode(LPSMTPCLIENT lpClient, HWND hWnd, UINT uMsg, LONG lEvents);
INT AsyncNotify(LPSMTPCLIENT lpClient, HWND hWnd, UINT uMsg);
LRESULT CALLBACK AsyncWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
bool RegisterConnectCompletion(ASYNCCONNECTPROC lpfnComplete);

#endif /* FV_EVENTS_ASYNC_H */

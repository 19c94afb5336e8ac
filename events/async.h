/* async.h - asynchronous mode: the switch between blocking mode and
 * asynchronous mode with a notification window.
 * Interface:
 *   AttachNotifyWindow(lp, hWnd)  subclasses hWnd as the client's notification
 *       window (NULL detaches); TRUE, or FALSE with the last error set.
 *   EnterAsyncMode(lp, hWnd, uMsg, lEvents)  at connect: attaches hWnd and
 *       asks the socket for the notifications lEvents as uMsg; TRUE, or FALSE
 *       with the last error set.
 *   SetNotifyMode(lp, hWnd, uMsg)  switches the client between blocking mode
 *       (hWnd NULL) and asynchronous mode with window hWnd and message uMsg,
 *       as SmtpAsyncNotify does: 0, or -1 with the last error set. */
#ifndef FV_EVENTS_ASYNC_H
#define FV_EVENTS_ASYNC_H

#include "core/client.h"

BOOL AttachNotifyWindow(LPSMTPCLIENT lpClient, HWND hWnd);
BOOL EnterAsyncMode(LPSMTPCLIENT lpClient, HWND hWnd, UINT uMsg, LONG lEvents);
INT SetNotifyMode(LPSMTPCLIENT lpClient, HWND hWnd, UINT uMsg);

#endif /* FV_EVENTS_ASYNC_H */

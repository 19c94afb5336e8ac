/* async.h - asynchronous mode's hook into the connect.
 * Interface:
 *   AttachNotifyWindow(hClient, hWnd)  subclasses hWnd as the client's
 *       notification window (NULL detaches); TRUE, or FALSE with the last
 *       error set. */
#ifndef FV_EVENTS_ASYNC_H
#define FV_EVENTS_ASYNC_H

#include "include/fvmail32.h"

BOOL AttachNotifyWindow(INT hClient, HWND hWnd);

#endif /* FV_EVENTS_ASYNC_H */

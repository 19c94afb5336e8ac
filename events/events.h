/* events.h - event delivery to the application.
 * Interface:
 *   RaiseEvent(hClient, nEvent, dwError)  calls the event's callback, then sends
 *       the event message; returns the message's result, 0 when nothing was sent
 *       or the event was dropped (frozen), -1 for a handle that does not resolve.
 * The handler may release the client: RaiseEvent touches nothing afterwards. */
#ifndef FV_EVENTS_EVENTS_H
#define FV_EVENTS_EVENTS_H

#include "include/fvmail32.h"

LRESULT RaiseEvent(INT hClient, UINT nEvent, DWORD dwError);

#endif /* FV_EVENTS_EVENTS_H */

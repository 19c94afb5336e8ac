/* events.h - event delivery to the application.
 * Interface:
 *   RaiseEvent(lpClient, nEvent, dwError)  calls the event's callback, then
 *       sends the event message; returns the message's result, 0 when nothing
 *       was sent or the event was dropped (frozen), -1 for a released client.
 *       The handler may release the client: the caller's reference keeps the
 *       record, and the caller checks FailIfReleased afterwards.
 *   FreezeEvents(lpClient, bFreeze)  SmtpFreezeEvents on a resolved client.
 *   EventHeard(lpClient, nEvent)  somebody listens for the event (its
 *       callback, or the event window): where nobody does, RaiseEvent
 *       delivers nothing and runs no application code.
 *   SaveFreeze(lpClient) / RestoreFreeze(lpClient, saved)  the application's
 *       freeze with the notifications it holds, kept across a stretch that
 *       the library spends in blocking mode (which ends a freeze). */
#ifndef FV_EVENTS_EVENTS_H
#define FV_EVENTS_EVENTS_H

#include "core/client.h"

LRESULT RaiseEvent(LPSMTPCLIENT lpClient, UINT nEvent, DWORD dwError);
void FreezeEvents(LPSMTPCLIENT lpClient, BOOL bFreeze);
bool EventHeard(LPSMTPCLIENT lpClient, UINT nEvent);

struct SAVEDFREEZE {
    BOOL bFrozen;
    DWORD dwPendingEvents;
    WORD wPendingConnectError;
};
SAVEDFREEZE SaveFreeze(LPSMTPCLIENT lpClient);
void RestoreFreeze(LPSMTPCLIENT lpClient, const SAVEDFREEZE &saved);

#endif /* FV_EVENTS_EVENTS_H */

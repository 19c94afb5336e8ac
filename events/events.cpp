/* events.cpp - the event channels of a client (a callback per event, an
 * event window), their registration, freezing, and the delivery of one event:
 * callback first, then the event message, then the re-post of the socket
 * notifications that arrived while the delivery held events frozen. */
#include "events/events.h"

#include "core/client.h"

namespace {

/* The callback slot of an event code: the number of its one bit. */
INT EventSlot(UINT nEvent)
{
    for (INT nSlot = 0; nSlot < SMTP_EVENT_COUNT; ++nSlot)
        if (nEvent == (1u << nSlot))
            return nSlot;
    return -1;
}

bool HasConnection(LPSMTPCLIENT lpClient)
{
    return lpClient->hSocket != INVALID_SOCKET;
}

} // namespace

bool EventHeard(LPSMTPCLIENT lpClient, UINT nEvent)
{
    INT nSlot = EventSlot(nEvent);
    return (nSlot >= 0 && lpClient->lpfnCallback[nSlot] != nullptr) || lpClient->hEventWnd != nullptr;
}

void FreezeEvents(LPSMTPCLIENT lpClient, BOOL bFreeze)
{
    /* A delivery in progress keeps its own freeze. */
    if (lpClient->bInEvent)
        return;
    /* Freezing exists only for a connected client in asynchronous mode.
     * The unfreeze of a frozen one always takes effect: the connection may
     * have been given up or the window destroyed meanwhile, and a freeze
     * left behind would drop every later event. */
    if (bFreeze && (lpClient->hAsyncWnd == nullptr || !HasConnection(lpClient)))
        return;
    if (lpClient->bFrozen && !bFreeze) {
        /* One notification of each kind comes back, a close before a read;
         * a connect with the error word it came with. Without a window
         * there is nobody to tell. */
        static const DWORD aOrder[] = {FD_CONNECT, FD_ACCEPT, FD_CLOSE, FD_READ, FD_WRITE, FD_OOB};
        for (DWORD dwCode : aOrder) {
            WORD wError = dwCode == FD_CONNECT ? lpClient->wPendingConnectError : 0;
            if (lpClient->hAsyncWnd != nullptr && (lpClient->dwPendingEvents & dwCode))
                PostMessageA(lpClient->hAsyncWnd, lpClient->uAsyncMsg, static_cast<WPARAM>(lpClient->hSocket),
                             static_cast<LPARAM>(WSAMAKESELECTREPLY(dwCode, wError)));
        }
        lpClient->dwPendingEvents = 0;
        lpClient->wPendingConnectError = 0;
    }
    lpClient->bFrozen = bFreeze ? TRUE : FALSE;
}

SAVEDFREEZE SaveFreeze(LPSMTPCLIENT lpClient)
{
    return {lpClient->bFrozen, lpClient->dwPendingEvents, lpClient->wPendingConnectError};
}

void RestoreFreeze(LPSMTPCLIENT lpClient, const SAVEDFREEZE &saved)
{
    lpClient->bFrozen = saved.bFrozen;
    lpClient->dwPendingEvents = saved.dwPendingEvents;
    lpClient->wPendingConnectError = saved.wPendingConnectError;
}

LRESULT RaiseEvent(LPSMTPCLIENT lpClient, UINT nEvent, DWORD dwError)
{
    FV_ASSERT_OWNER(lpClient);
    if (IsReleased(lpClient))
        return -1;
    if (lpClient->bFrozen)
        return 0;
    INT nSlot = EventSlot(nEvent);
    /* Nobody listens: nothing to deliver, and no freeze to hold (an
     * unfrozen client has no socket notifications held back to re-post),
     * so the event costs nothing, as after every block of a large text. */
    bool bCallback = nSlot >= 0 && lpClient->lpfnCallback[nSlot] != nullptr;
    if (!bCallback && lpClient->hEventWnd == nullptr)
        return 0;
    FreezeEvents(lpClient, TRUE);
    lpClient->bInEvent = TRUE;

    INT hClient = lpClient->hClient;
    LRESULT lResult = 0;
    if (bCallback)
        lpClient->lpfnCallback[nSlot](hClient, nEvent, dwError, lpClient->dwCallbackParam[nSlot]);

    /* The callback may have released the client (the record stays until the
     * caller's reference goes). */
    if (!IsReleased(lpClient) && lpClient->hEventWnd != nullptr)
        lResult = SendMessageA(lpClient->hEventWnd, lpClient->uEventMsg, static_cast<WPARAM>(hClient),
                               static_cast<LPARAM>(MAKELONG(nEvent, dwError)));

    if (!IsReleased(lpClient)) {
        lpClient->bInEvent = FALSE;
        FreezeEvents(lpClient, FALSE);
    }
    return lResult;
}

INT WINAPI SmtpEnableEvents(INT hClient, HWND hWnd, UINT msgEvents)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return -1;
    if (HasConnection(lpClient.get()) && hWnd != nullptr && (!IsWindow(hWnd) || msgEvents < WM_USER)) {
        SmtpSetLastError(ERROR_SMTP_PARAMETER);
        return -1;
    }
    lpClient->hEventWnd = hWnd;
    lpClient->uEventMsg = msgEvents;
    return 0;
}

INT WINAPI SmtpDisableEvents(INT hClient)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return -1;
    lpClient->hEventWnd = nullptr;
    lpClient->uEventMsg = 0;
    return 0;
}

INT WINAPI SmtpRegisterEvent(INT hClient, UINT fEvent, SMTPEVENTPROC lpfnEvent, DWORD_PTR dwParam)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return -1;
    for (INT nSlot = 0; nSlot < SMTP_EVENT_COUNT; ++nSlot) {
        if (fEvent & (1u << nSlot)) {
            lpClient->lpfnCallback[nSlot] = lpfnEvent;
            lpClient->dwCallbackParam[nSlot] = dwParam;
        }
    }
    return 0;
}

INT WINAPI SmtpFreezeEvents(INT hClient, BOOL bFreeze)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return -1;
    FreezeEvents(lpClient.get(), bFreeze);
    return 0;
}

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

INT WINAPI SmtpEnableEvents(INT hClient, HWND hWnd, UINT msgEvents)
{
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    if (lpClient == nullptr)
        return -1;
    if (HasConnection(lpClient) && hWnd != nullptr && (!IsWindow(hWnd) || msgEvents < WM_USER)) {
        SmtpSetLastError(ERROR_SMTP_PARAMETER);
        return -1;
    }
    lpClient->hEventWnd = hWnd;
    lpClient->uEventMsg = msgEvents;
    return 0;
}

INT WINAPI SmtpDisableEvents(INT hClient)
{
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    if (lpClient == nullptr)
        return -1;
    lpClient->hEventWnd = nullptr;
    lpClient->uEventMsg = 0;
    return 0;
}

INT WINAPI SmtpRegisterEvent(INT hClient, UINT fEvent, SMTPEVENTPROC lpfnEvent, DWORD_PTR dwParam)
{
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    if (lpClient == nullptr)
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
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    if (lpClient == nullptr)
        return -1;
    /* Freezing exists only for a connected client in asynchronous mode,
     * and a delivery in progress keeps its own freeze. */
    if (lpClient->hAsyncWnd == nullptr || !HasConnection(lpClient) || lpClient->bInEvent)
        return 0;
    if (lpClient->bFrozen && !bFreeze) {
        /* One notification of each kind comes back, a close before a read. */
        static const DWORD aOrder[] = {FD_CONNECT, FD_ACCEPT, FD_CLOSE, FD_READ, FD_WRITE, FD_OOB};
        for (DWORD dwCode : aOrder) {
            if (lpClient->dwPendingEvents & dwCode)
                PostMessageA(lpClient->hAsyncWnd, lpClient->uAsyncMsg, static_cast<WPARAM>(lpClient->hSocket),
                             static_cast<LPARAM>(dwCode));
        }
        lpClient->dwPendingEvents = 0;
    }
    lpClient->bFrozen = bFreeze ? TRUE : FALSE;
    return 0;
}

LRESULT RaiseEvent(INT hClient, UINT nEvent, DWORD dwError)
{
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    if (lpClient == nullptr)
        return -1;
    if (lpClient->bFrozen)
        return 0;
    SmtpFreezeEvents(hClient, TRUE);
    lpClient->bInEvent = TRUE;

    LRESULT lResult = 0;
    INT nSlot = EventSlot(nEvent);
    if (nSlot >= 0 && lpClient->lpfnCallback[nSlot] != nullptr)
        lpClient->lpfnCallback[nSlot](hClient, nEvent, dwError, lpClient->dwCallbackParam[nSlot]);

    /* The callback may have released the client. */
    lpClient = LookupClient(hClient);
    if (lpClient != nullptr && lpClient->hEventWnd != nullptr)
        lResult = SendMessageA(lpClient->hEventWnd, lpClient->uEventMsg, static_cast<WPARAM>(hClient),
                               static_cast<LPARAM>(MAKELONG(nEvent, dwError)));

    lpClient = LookupClient(hClient);
    if (lpClient != nullptr) {
        lpClient->bInEvent = FALSE;
        SmtpFreezeEvents(hClient, FALSE);
    }
    return lResult;
}

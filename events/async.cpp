/* async.cpp - asynchronous mode. This build has no socket notifications
 * yet, so a notification window cannot be attached: an asynchronous connect
 * fails cleanly with ERROR_SMTP_PARAMETER instead of waiting for a
 * notification that never comes. Detaching (NULL) always succeeds. */
#include "events/async.h"

#include "core/client.h"

BOOL AttachNotifyWindow(INT hClient, HWND hWnd)
{
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    if (lpClient == nullptr)
        return FALSE;
    if (hWnd != nullptr) {
        SmtpSetLastError(ERROR_SMTP_PARAMETER);
        return FALSE;
    }
    lpClient->hAsyncWnd = nullptr;
    return TRUE;
}

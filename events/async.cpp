/* async.cpp - asynchronous mode. This build has no socket notifications
 * yet, so a notification window cannot be attached: an asynchronous connect
 * fails cleanly with ERROR_SMTP_PARAMETER instead of waiting for a
 * notification that never comes. Detaching (NULL) always succeeds. A
 * released client's window gets its own procedure back. */
#include "events/async.h"

#include "core/services.h"
#include "net/socketapi.h"

namespace {

/* At release: the window's saved procedure comes back. */
void DetachWindow(LPSMTPCLIENT lpClient)
{
    if (lpClient->hAsyncWnd == nullptr || lpClient->lpfnPrevWndProc == nullptr)
        return;
#if defined(__i386__) || (defined(_WIN32) && !defined(_WIN64))
    SetWindowLongA(lpClient->hAsyncWnd, GWL_WNDPROC, reinterpret_cast<LONG>(lpClient->lpfnPrevWndProc));
#else
    SetWindowLongPtrA(lpClient->hAsyncWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(lpClient->lpfnPrevWndProc));
#endif
}

const bool bProvided = ProvideCoreServices({nullptr, nullptr, nullptr, DetachWindow, nullptr, nullptr});

} // namespace

BOOL AttachNotifyWindow(LPSMTPCLIENT lpClient, HWND hWnd)
{
    if (hWnd != nullptr) {
        SmtpSetLastError(ERROR_SMTP_PARAMETER);
        return FALSE;
    }
    lpClient->hAsyncWnd = nullptr;
    return TRUE;
}

BOOL EnterAsyncMode(LPSMTPCLIENT lpClient, HWND hWnd, UINT uMsg, LONG lEvents)
{
    if (!AttachNotifyWindow(lpClient, hWnd))
        return FALSE;
    lpClient->uAsyncMsg = uMsg;
    /* Its result is not used: a socket that cannot notify shows as a
     * connect that never completes, which the time-out of the application
     * covers. */
    sock::WSAAsyncSelect(lpClient->hSocket, lpClient->hAsyncWnd, lpClient->uAsyncMsg, lEvents);
    return TRUE;
}

INT SetNotifyMode(LPSMTPCLIENT lpClient, HWND hWnd, UINT uMsg)
{
    if (hWnd != nullptr && (!IsWindow(hWnd) || uMsg < WM_USER)) {
        SmtpSetLastError(ERROR_SMTP_PARAMETER);
        return SMTP_ERROR;
    }
    if (lpClient->bInEvent) {
        SmtpSetLastError(ERROR_SMTP_BLOCKED);
        return SMTP_ERROR;
    }
    if (hWnd == nullptr && lpClient->hAsyncWnd != nullptr)
        sock::WSAAsyncSelect(lpClient->hSocket, lpClient->hAsyncWnd, 0, 0);
    if (!AttachNotifyWindow(lpClient, hWnd))
        return SMTP_ERROR;
    lpClient->uAsyncMsg = uMsg;
    if (lpClient->hAsyncWnd != nullptr)
        sock::WSAAsyncSelect(lpClient->hSocket, lpClient->hAsyncWnd, lpClient->uAsyncMsg,
                             FD_READ | FD_WRITE | FD_CLOSE);
    return 0;
}

/* async.cpp - asynchronous mode: subclassing the notification window with
 * its own procedure saved, switching a connected client between blocking and
 * asynchronous mode (SmtpAsyncNotify), and the library's window procedure.
 * The socket library posts its notifications to the window; the procedure
 * raises the read and disconnect events, hands FD_CONNECT to the registered
 * completion (held until the end of a wait in progress on the thread, as
 * the completion waits itself), keeps what arrives while events are frozen
 * for the unfreeze to post again, and passes every message on to the
 * window's own procedure. A connect to several addresses is moved on from
 * here too: the attempts' notifications and the race timer go to net/race,
 * and only the winner's connection reaches the completion.
 * A released client's window gets its own procedure back. */
#include "events/async.h"

#include "core/failure.h"
#include "core/services.h"
#include "events/events.h"
#include "net/race.h"
#include "net/socketapi.h"
#include "net/threadwait.h"

namespace {

ASYNCCONNECTPROC lpfnCompleteConnect = nullptr;

/* The window procedure of hWnd, read and replaced by the window long that
 * the build's word size calls for. */
WNDPROC WindowProcOf(HWND hWnd)
{
#if defined(__i386__) || (defined(_WIN32) && !defined(_WIN64))
    return reinterpret_cast<WNDPROC>(GetWindowLongA(hWnd, GWL_WNDPROC));
#else
    return reinterpret_cast<WNDPROC>(GetWindowLongPtrA(hWnd, GWLP_WNDPROC));
#endif
}

void SetWindowProc(HWND hWnd, WNDPROC lpfnProc)
{
#if defined(__i386__) || (defined(_WIN32) && !defined(_WIN64))
    SetWindowLongA(hWnd, GWL_WNDPROC, reinterpret_cast<LONG>(lpfnProc));
#else
    SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(lpfnProc));
#endif
}

/* Puts the window's own procedure back, if one is saved. */
void RestoreWindowProc(LPSMTPCLIENT lpClient)
{
    if (lpClient->hAsyncWnd != nullptr && lpClient->lpfnPrevWndProc != nullptr)
        SetWindowProc(lpClient->hAsyncWnd, lpClient->lpfnPrevWndProc);
    lpClient->lpfnPrevWndProc = nullptr;
}

/* At release: no event is in progress any more, and the window's saved
 * procedure comes back. */
void DetachWindow(LPSMTPCLIENT lpClient)
{
    lpClient->bInEvent = FALSE;
    RestoreWindowProc(lpClient);
    lpClient->hAsyncWnd = nullptr;
}

/* Another client of this thread has hWnd as its notification window. The
 * window procedure finds its client by window, so a window serves one
 * client; a second subclass would also save the library's own procedure as
 * the window's and pass messages on to itself without end. The search's
 * miss is no error of the caller, so the last error is kept. */
bool WindowTakenByOther(LPSMTPCLIENT lpClient, HWND hWnd)
{
    INT nLastError = SmtpGetLastError();
    INT hOwner = FindClientByWindow(hWnd);
    SmtpSetLastError(nLastError);
    return hOwner != INVALID_CLIENT && hOwner != lpClient->hClient;
}

const bool bProvided = ProvideCoreServices({nullptr, nullptr, nullptr, DetachWindow, nullptr, nullptr, nullptr});

} // namespace

bool RegisterConnectCompletion(ASYNCCONNECTPROC lpfnComplete)
{
    lpfnCompleteConnect = lpfnComplete;
    return true;
}

BOOL AttachNotifyWindow(LPSMTPCLIENT lpClient, HWND hWnd)
{
    FV_ASSERT_OWNER(lpClient);
    if (FailIfReleased(lpClient))
        return FALSE;
    if (hWnd != nullptr && (!IsWindow(hWnd) || GetWindowThreadProcessId(hWnd, nullptr) != lpClient->dwThreadId ||
                            WindowTakenByOther(lpClient, hWnd))) {
        SmtpSetLastError(ERROR_SMTP_PARAMETER);
        return FALSE;
    }
    RestoreWindowProc(lpClient);
    lpClient->hAsyncWnd = hWnd;
    if (hWnd != nullptr) {
        lpClient->lpfnPrevWndProc = WindowProcOf(hWnd);
        SetWindowProc(hWnd, AsyncWindowProc);
    } else {
        /* Blocking mode has no freeze: one left from asynchronous mode
         * would drop the events of every later call. A delivery in
         * progress ends its own at its end. */
        FreezeEvents(lpClient, FALSE);
    }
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

INT AsyncNotify(LPSMTPCLIENT lpClient, HWND hWnd, UINT uMsg)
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

INT WINAPI SmtpAsyncNotify(INT hClient, HWND hWnd, UINT uMsg)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return SMTP_ERROR;
    return AsyncNotify(lpClient.get(), hWnd, uMsg);
}

LRESULT CALLBACK AsyncWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    INT nLastError = SmtpGetLastError();
    INT hClient = FindClientByWindow(hWnd);
    if (hClient == INVALID_CLIENT) {
        /* A window nobody uses any more says nothing to the application. */
        SmtpSetLastError(nLastError);
        return 0;
    }
    /* The reference keeps the record while the events run application
     * code, which may release the client. */
    ClientRef lpClient(hClient);
    if (!lpClient || lpClient->lpfnPrevWndProc == nullptr)
        return 0;
    /* Taken now: a detach or a release below clears it. */
    WNDPROC lpfnPrevWndProc = lpClient->lpfnPrevWndProc;

    if (uMsg == WM_TIMER && wParam == RACE_TIMER_ID && lpClient->lpConnectRace != nullptr) {
        /* The race timer is the library's own: the window's procedure never
         * sees it. A lost race ends in the completion, which waits, so a
         * tick inside another wait comes back after it. */
        if (WaitInProgress() && PostWhenWaitEnds(hWnd, uMsg, wParam, lParam))
            return 0;
        if (RaceTimer(lpClient.get()) == RACE_LOST && lpfnCompleteConnect != nullptr)
            lpfnCompleteConnect(lpClient.get(), WSAETIMEDOUT);
        return 0;
    }
    if (uMsg == lpClient->uAsyncMsg) {
        WORD wEvent = WSAGETSELECTEVENT(lParam);
        WORD wError = WSAGETSELECTERROR(lParam);
        if (wEvent == FD_CONNECT && lpClient->lpConnectRace != nullptr && WaitInProgress() &&
            PostWhenWaitEnds(hWnd, uMsg, wParam, lParam))
            return 0;
        /* The attempts of a connect to several addresses, and after it
         * the leftovers of those that lost. */
        switch (RaceNotify(lpClient.get(), static_cast<SOCKET>(wParam), wEvent, wError)) {
        case RACE_TAKEN:
            return 0;
        case RACE_WON:
            wError = 0;
            break;
        case RACE_LOST:
            wError = wError != 0 ? wError : WSAECONNREFUSED;
            break;
        default:
            break;
        }
        if (lpClient->bFrozen) {
            /* A connect's outcome is its error word, kept for the re-post. */
            lpClient->dwPendingEvents |= wEvent;
            if (wEvent == FD_CONNECT)
                lpClient->wPendingConnectError = wError;
        } else if (wEvent == FD_READ) {
            RaiseEvent(lpClient.get(), SMTP_EVENT_READ, 0);
        } else if (wEvent == FD_CLOSE) {
            RaiseEvent(lpClient.get(), SMTP_EVENT_DISCONNECT, 0);
        } else if (wEvent == FD_CONNECT && lpfnCompleteConnect != nullptr) {
            /* The completion waits for the greeting (and the handshake).
             * Inside another wait of this thread, whose blocking hook is
             * dispatching this, that wait would fail at once; so the
             * notification comes back once the wait in progress has ended,
             * and the window's own procedure sees it then. */
            if (WaitInProgress() && PostWhenWaitEnds(hWnd, uMsg, wParam, lParam))
                return 0;
            /* A connect that failed keeps its socket error as the thread's
             * failure reason, as a blocking connect's does. */
            if (wError != 0)
                SetConnectFailure(wError);
            lpfnCompleteConnect(lpClient.get(), wError);
        }
    }
    if (uMsg == WM_NCDESTROY && !IsReleased(lpClient.get())) {
        /* The window goes: its own procedure comes back, the socket stops
         * notifying it, and the client waits in blocking mode from now on. */
        sock::WSAAsyncSelect(lpClient->hSocket, hWnd, 0, 0);
        AttachNotifyWindow(lpClient.get(), nullptr);
    }
    return CallWindowProcA(lpfnPrevWndProc, hWnd, uMsg, wParam, lParam);
}

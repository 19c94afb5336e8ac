/* threadwait.cpp - the library's waits on a thread (see threadwait.h): how
 * deep they are nested, and the window messages held until the outermost
 * has ended. Everything here belongs to the calling thread. */
#include "net/threadwait.h"

#include "core/client.h"
#include "net/socketapi.h"

namespace {

struct HELDMESSAGE {
    HWND hWnd;
    UINT uMsg;
    WPARAM wParam;
    LPARAM lParam;
};

/* A client has one connect notification at a time, so the client table
 * bounds what is held. */
constexpr UINT kMaxHeld = SMTP_MAX_CLIENTS;

struct THREADWAITS {
    INT nDepth; /* library waits in progress, the outermost first */
    UINT nHeld;
    HELDMESSAGE held[kMaxHeld];
};
thread_local THREADWAITS ThreadWaits = {};

/* Posts what was held, emptied first: a message posted here may come
 * straight back into a later wait of this thread and be held again. */
void PostHeld()
{
    HELDMESSAGE held[kMaxHeld];
    UINT nHeld = ThreadWaits.nHeld;
    for (UINT i = 0; i < nHeld; ++i)
        held[i] = ThreadWaits.held[i];
    ThreadWaits.nHeld = 0;
    for (UINT i = 0; i < nHeld; ++i)
        PostMessageA(held[i].hWnd, held[i].uMsg, held[i].wParam, held[i].lParam);
}

} // namespace

BOOL WaitInProgress(void)
{
    if (ThreadWaits.nDepth > 0)
        return TRUE;
    return sock::WSAIsBlocking() ? TRUE : FALSE;
}

LibraryWaitScope::LibraryWaitScope()
{
    ++ThreadWaits.nDepth;
}

LibraryWaitScope::~LibraryWaitScope()
{
    if (--ThreadWaits.nDepth == 0 && ThreadWaits.nHeld > 0) {
        /* The waiter reads the select's error afterwards. */
        INT nError = sock::WSAGetLastError();
        PostHeld();
        sock::WSASetLastError(nError);
    }
}

BOOL PostWhenWaitEnds(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (ThreadWaits.nDepth == 0 || ThreadWaits.nHeld == kMaxHeld)
        return FALSE;
    ThreadWaits.held[ThreadWaits.nHeld++] = {hWnd, uMsg, wParam, lParam};
    return TRUE;
}

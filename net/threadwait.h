/* threadwait.h - the one blocking wait a thread can be in: the socket
 * layer's wait (net/socketlayer.cpp) counts itself here around its select,
 * so whether a wait of the library is in progress on the thread is known
 * here, and what must not run inside one is held here until it has ended.
 * Interface:
 *   WaitInProgress()   TRUE while a blocking socket call is in progress on
 *       this thread: the caller is code that its blocking hook runs (a
 *       window procedure, a timer, an event of another client). A wait
 *       started now would fail at once (WSAEINPROGRESS), so a command sent
 *       now could never read its own reply.
 *   LibraryWaitScope scope            counts a wait of the library for the
 *       length of the scope; when the outermost of them ends, the messages
 *       held meanwhile are posted again, in order (the socket library's
 *       last error is kept across).
 *   PostWhenWaitEnds(hWnd, uMsg, wParam, lParam)
 *       holds a window message for the end of the library's wait in
 *       progress on this thread: TRUE, or FALSE when none is (the blocking
 *       call in progress is not the library's) or nothing more can be held. */
#ifndef FV_NET_THREADWAIT_H
#define FV_NET_THREADWAIT_H

#include "net/socketentries.h"

BOOL WaitInProgress(void);

class LibraryWaitScope {
public:
    LibraryWaitScope();
    ~LibraryWaitScope();
    LibraryWaitScope(const LibraryWaitScope &) = delete;
    LibraryWaitScope &operator=(const LibraryWaitScope &) = delete;
};
BOOL PostWhenWaitEnds(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

#endif /* FV_NET_THREADWAIT_H */

/* threadwait.h - the one blocking wait a thread can be in: every wait of the
 * library selects through WaitSelect, so whether a wait is in progress on
 * the thread is known here, and what must not run inside one is held here
 * until it has ended.
 * Interface:
 *   WaitInProgress()   TRUE while a blocking socket call is in progress on
 *       this thread: the caller is code that its blocking hook runs (a
 *       window procedure, a timer, an event of another client). A wait
 *       started now would fail at once (WSAEINPROGRESS), so a command sent
 *       now could never read its own reply.
 *   WaitSelect(nfds, readfds, writefds, exceptfds, timeout)
 *       sock::select for the library's waits; when the outermost of them
 *       ends, the messages held meanwhile are posted again, in order.
 *   PostWhenWaitEnds(hWnd, uMsg, wParam, lParam)
 *       holds a window message for the end of the library's wait in
 *       progress on this thread: TRUE, or FALSE when none is (the blocking
 *       call in progress is not the library's) or nothing more can be held. */
#ifndef FV_NET_THREADWAIT_H
#define FV_NET_THREADWAIT_H

#include "net/socketentries.h"

BOOL WaitInProgress(void);
INT WaitSelect(INT nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, const struct timeval *timeout);
BOOL PostWhenWaitEnds(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

#endif /* FV_NET_THREADWAIT_H */

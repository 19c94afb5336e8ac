/* fvplatform.h - private services of the POSIX platform layer, beyond the
 * Windows names. Used by the platform's own modules (the socket module, the
 * security modules), by the module start-up shim, and by tests. The library's
 * own folders never include this header. */
#ifndef FV_PLATFORM_PRIVATE_H
#define FV_PLATFORM_PRIVATE_H

#include "windows.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Export tables ----
 * A module built for the platform may carry an export table: an exported
 * array named FvExportTable, ended by an entry whose szName is NULL.
 * GetProcAddress reads it where present (and then only it). */
typedef struct FV_EXPORT {
    const char *szName;
    void *lpAddress;
} FV_EXPORT;
#define FV_EXPORT_TABLE_SYMBOL "FvExportTable"

/* ---- String tables ----
 * A module registers its string resources (UTF-8 texts by identifier) for
 * its module handle; LoadStringA/W read them. The table must stay valid
 * until it is unregistered. */
typedef struct FV_STRING {
    UINT uID;
    const char *szText; /* UTF-8 */
} FV_STRING;

void FvRegisterStringTable(HMODULE hModule, const FV_STRING *lpTable, UINT nEntries);
void FvUnregisterStringTable(HMODULE hModule);

/* The module handle of the object that contains lpAddress: the dlopen
 * handle of that shared object, or of the main program. */
HMODULE FvModuleFromAddress(const void *lpAddress);

/* ---- The one wait ----
 * Waits until one of the descriptors is ready (events are poll(2) events;
 * revents is filled), or the calling thread's message queue has input
 * (a posted or thread message, a due timer, a quit request), or dwTimeoutMs
 * milliseconds pass (INFINITE: no limit). Messages sent to this thread by
 * other threads are handled during the wait, and count as input.
 * The thread's descriptor watches (below) are polled too, and their
 * procedures run in here. Never spins: one poll(2) on the descriptors, the
 * thread's wake-up descriptor and watches, and its next timer deadline. */
typedef struct FV_WAITFD {
    INT fd;
    SHORT events;
    SHORT revents;
} FV_WAITFD;

#define FV_WAIT_FAILED (-1)
#define FV_WAIT_TIMEOUT 0
#define FV_WAIT_DESCRIPTOR 1 /* at least one descriptor has revents */
#define FV_WAIT_QUEUE 2      /* queue input, or sent messages were handled */

INT FvWaitForInput(FV_WAITFD *lpFds, UINT nFds, DWORD dwTimeoutMs);

/* True when the calling thread's queue holds input that PeekMessageA would
 * return (posted/thread messages, due timers, quit). */
BOOL FvQueueHasInput(void);

/* ---- Descriptor watches ----
 * A watch has a descriptor polled by the message waits of the thread that
 * owns a window (GetMessageA, PeekMessageA's check, SendMessageA's wait,
 * FvWaitForInput), so that what a module makes of its readiness, such as a
 * socket notification, is produced inside that thread's own pump. When poll
 * reports one of the watch's events (or an error or hang-up) on the
 * descriptor, the owner thread calls lpfnProc(dwWatch, fd, revents) from
 * inside its wait, with no platform lock held. The procedure posts with
 * FvPostWatchMessage and changes the events with FvSetWatchEvents; it must
 * consume what it was called for (post, or stop asking for it), or the wait
 * would call it again at once; it must neither wait nor retrieve messages.
 * A watch whose events are 0 is not polled.
 * A watch ends with FvUnwatch, with the destruction of its window, or when
 * its thread ends; the messages it posted that are still queued go with it,
 * and a watch number is never used again. */
typedef void(CALLBACK *FV_WATCHPROC)(DWORD dwWatch, INT fd, SHORT revents);

/* A new watch of fd for hWnd's thread, events 0 at first: its number (never
 * 0), or 0 with ERROR_INVALID_WINDOW_HANDLE (or ERROR_INVALID_PARAMETER). */
DWORD FvWatchDescriptor(HWND hWnd, INT fd, FV_WATCHPROC lpfnProc);
/* Sets the poll events of a watch (0: not polled) and wakes its thread when
 * that is another one. FALSE, with ERROR_INVALID_HANDLE, when the watch has
 * ended. */
BOOL FvSetWatchEvents(DWORD dwWatch, SHORT events);
/* Ends a watch and removes its queued messages; an ended one is ignored. */
void FvUnwatch(DWORD dwWatch);
/* PostMessageA to the watch's window, the message belonging to the watch
 * (removed from the queue when the watch ends). FALSE when the watch has
 * ended or the post fails. */
BOOL FvPostWatchMessage(DWORD dwWatch, UINT Msg, WPARAM wParam, LPARAM lParam);
/* How often the calling thread's waits have come back from poll(2), so
 * that a test can show that a wait sleeps. */
DWORD FvWaitWakeups(void);

/* ---- Test switches ---- */
/* When set, the next _lread calls fail (return HFILE_ERROR as UINT). */
void FvSetReadFailure(BOOL bFail);

#ifdef __cplusplus
}
#endif

#endif /* FV_PLATFORM_PRIVATE_H */

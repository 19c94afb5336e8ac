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
 * Never spins: one poll(2) on the descriptors, the thread's wake-up
 * descriptor and its next timer deadline. */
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

/* ---- Test switches ---- */
/* When set, the next _lread calls fail (return HFILE_ERROR as UINT). */
void FvSetReadFailure(BOOL bFail);

#ifdef __cplusplus
}
#endif

#endif /* FV_PLATFORM_PRIVATE_H */

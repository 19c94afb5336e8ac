/* library.h - process-wide state of the library: its module handle, the
 * last-error slot, LibraryLock, the handle base and the initialisation count.
 * Interface:
 *   LibraryLockGuard      holds LibraryLock for a scope (re-entrant).
 *   SmtpSetLastError      (exported) sets the calling thread's last error.
 * Everything here is set up by process attach (DllMain) and torn down by
 * process detach. */
#ifndef FV_CORE_LIBRARY_H
#define FV_CORE_LIBRARY_H

#include "include/fvmail32.h"

/* The library itself works with the whole socket interface. */
#include <winsock.h>

extern HMODULE hLibraryModule;
extern DWORD dwErrorSlot;
extern CRITICAL_SECTION LibraryLock;
extern DWORD dwHandleBase;
extern DWORD nInitCount;
extern BOOL bInitialized;

/* Holds LibraryLock from construction to the end of the scope. */
class LibraryLockGuard {
public:
    LibraryLockGuard() { EnterCriticalSection(&LibraryLock); }
    ~LibraryLockGuard() { LeaveCriticalSection(&LibraryLock); }
    LibraryLockGuard(const LibraryLockGuard &) = delete;
    LibraryLockGuard &operator=(const LibraryLockGuard &) = delete;
};

/* The description text that SmtpInitialize copies into INITDATA. */
extern const char szLibraryDescription[];

#endif /* FV_CORE_LIBRARY_H */

/* pump_win32.cpp - the blocking wait of the Windows build (see pump.h). A
 * select with a time-out above 0, or with none, is a blocking call of the
 * calling thread: it waits in slices of at most kSliceMillis in the
 * module's select, and before each slice the blocking hook dispatches the
 * thread's pending messages. Inside it, WSAIsBlocking is TRUE, a second
 * blocking select fails with WSAEINPROGRESS, and WSACancelBlockingCall ends
 * the wait with WSAEINTR before the next slice. A select with a zero
 * time-out only polls, as Winsock's does. */
#ifdef _WIN32

#include "net/pump.h"

namespace {

/* A message that arrives during a slice waits at most this long. */
constexpr DWORD kSliceMillis = 10;
/* Messages dispatched between two slices at most, so that a window that
 * keeps posting to itself cannot starve the socket. */
constexpr int kMessagesPerSlice = 64;

LPFN_SELECT lpfnModuleSelect = nullptr;
LPFN_WSASETLASTERROR lpfnSetError = nullptr;

struct BLOCKINGSTATE {
    BOOL bWaiting;
    BOOL bCancel;
};
thread_local BLOCKINGSTATE ThreadWait = {FALSE, FALSE};

INT Fail(INT iError)
{
    if (lpfnSetError != nullptr)
        lpfnSetError(iError);
    return SOCKET_ERROR;
}

void CopySet(fd_set *lpTarget, const fd_set *lpSource)
{
    if (lpTarget != nullptr)
        *lpTarget = *lpSource;
}

INT WINAPI PumpedSelect(INT nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, const struct timeval *timeout)
{
    if (timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_usec == 0)
        return lpfnModuleSelect(nfds, readfds, writefds, exceptfds, timeout);
    if (ThreadWait.bWaiting)
        return Fail(WSAEINPROGRESS);

    fd_set readSet, writeSet, exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&exceptSet);
    CopySet(&readSet, readfds != nullptr ? readfds : &readSet);
    CopySet(&writeSet, writefds != nullptr ? writefds : &writeSet);
    CopySet(&exceptSet, exceptfds != nullptr ? exceptfds : &exceptSet);

    const bool bLimited = timeout != nullptr;
    const DWORD dwLimit =
        bLimited ? static_cast<DWORD>(timeout->tv_sec) * 1000 + static_cast<DWORD>(timeout->tv_usec) / 1000 : 0;
    const DWORD dwStart = GetTickCount();

    ThreadWait.bWaiting = TRUE;
    ThreadWait.bCancel = FALSE;
    INT nResult = 0;
    for (;;) {
        for (int i = 0; i < kMessagesPerSlice && !ThreadWait.bCancel && BlockingHook(); ++i) {
        }
        if (ThreadWait.bCancel) {
            nResult = Fail(WSAEINTR);
            break;
        }
        DWORD dwSlice = kSliceMillis;
        if (bLimited) {
            const DWORD dwElapsed = GetTickCount() - dwStart;
            if (dwElapsed >= dwLimit) {
                nResult = 0;
                break;
            }
            if (dwLimit - dwElapsed < dwSlice)
                dwSlice = dwLimit - dwElapsed;
        }
        CopySet(readfds, &readSet);
        CopySet(writefds, &writeSet);
        CopySet(exceptfds, &exceptSet);
        struct timeval slice;
        slice.tv_sec = 0;
        slice.tv_usec = static_cast<long>(dwSlice * 1000);
        nResult = lpfnModuleSelect(nfds, readfds, writefds, exceptfds, &slice);
        if (nResult != 0)
            break;
    }
    /* A time-out or a cancel reports no socket ready. */
    if (nResult <= 0) {
        if (readfds != nullptr)
            FD_ZERO(readfds);
        if (writefds != nullptr)
            FD_ZERO(writefds);
        if (exceptfds != nullptr)
            FD_ZERO(exceptfds);
    }
    ThreadWait.bWaiting = FALSE;
    ThreadWait.bCancel = FALSE;
    return nResult;
}

BOOL WINAPI PumpedIsBlocking(void)
{
    return ThreadWait.bWaiting;
}

INT WINAPI PumpedCancelBlockingCall(void)
{
    if (!ThreadWait.bWaiting)
        return Fail(WSAEINVAL);
    ThreadWait.bCancel = TRUE;
    return 0;
}

} // namespace

void InstallBlockingPump(SOCKETAPI &api)
{
    if (api.select == nullptr)
        return;
    lpfnModuleSelect = api.select;
    lpfnSetError = api.WSASetLastError;
    api.select = &PumpedSelect;
    api.WSAIsBlocking = &PumpedIsBlocking;
    api.WSACancelBlockingCall = &PumpedCancelBlockingCall;
}

#endif /* _WIN32 */

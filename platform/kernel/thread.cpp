/* thread.cpp - per-thread services: the last error, thread-local slots
 * (TlsAlloc...), thread and process ids, the tick count, Sleep, and the
 * system version (an NT family system of version 10.0). */
#include "kernel/internal.h"

#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

thread_local DWORD t_lastError = 0;

/* ---- Thread-local slots ----
 * Each slot carries a stamp: the number of times it was allocated, shifted
 * left once, with bit 0 set while it is allocated. A thread's cell holds the
 * stamp it was written under, so a value left from an earlier allocation of
 * the slot (in any thread) reads as NULL without touching other threads. */
constexpr DWORD kTlsSlots = 1088;

struct TlsTable {
    std::mutex lock;
    std::atomic<uint32_t> stamp[kTlsSlots];
};

TlsTable &Tls()
{
    static TlsTable *table = new TlsTable();
    return *table;
}

struct TlsCell {
    uint32_t stamp;
    LPVOID value;
};

/* The calling thread's cells, allocated on its first TlsSetValue. The
 * pointer itself is trivially destructible, so it stays readable while
 * other thread-exit code runs; the guard frees the cells at thread exit. */
thread_local TlsCell *t_cells = nullptr;
thread_local bool t_cellsGone = false;

struct TlsCellsGuard {
    ~TlsCellsGuard()
    {
        delete[] t_cells;
        t_cells = nullptr;
        t_cellsGone = true;
    }
};

TlsCell *CellsForWrite()
{
    if (t_cells == nullptr && !t_cellsGone) {
        /* Constructed here, on the thread's first write, so that its
         * destructor frees the cells when the thread ends. */
        static thread_local TlsCellsGuard guard;
        (void)guard;
        t_cells = new TlsCell[kTlsSlots]();
    }
    return t_cells;
}

thread_local DWORD t_threadId = 0;

} // namespace

namespace fv {

int64_t MonotonicMicros()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

DWORD ErrorFromErrno(int err)
{
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
    case EFAULT:
        return ERROR_INVALID_PARAMETER;
    case EIO:
        return ERROR_READ_FAULT;
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace fv

extern "C" {

DWORD WINAPI GetLastError(void)
{
    return t_lastError;
}

void WINAPI SetLastError(DWORD dwErrCode)
{
    t_lastError = dwErrCode;
}

DWORD WINAPI TlsAlloc(void)
{
    TlsTable &table = Tls();
    std::lock_guard<std::mutex> guard(table.lock);
    for (DWORD i = 0; i < kTlsSlots; ++i) {
        uint32_t stamp = table.stamp[i].load(std::memory_order_relaxed);
        if ((stamp & 1u) == 0) {
            /* Next allocation count, allocated bit set; never 0. */
            table.stamp[i].store((stamp + 2u) | 1u, std::memory_order_release);
            return i;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
}

BOOL WINAPI TlsFree(DWORD dwTlsIndex)
{
    if (dwTlsIndex >= kTlsSlots) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TlsTable &table = Tls();
    std::lock_guard<std::mutex> guard(table.lock);
    uint32_t stamp = table.stamp[dwTlsIndex].load(std::memory_order_relaxed);
    if ((stamp & 1u) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    table.stamp[dwTlsIndex].store(stamp & ~1u, std::memory_order_release);
    return TRUE;
}

LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex)
{
    if (dwTlsIndex >= kTlsSlots) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uint32_t stamp = Tls().stamp[dwTlsIndex].load(std::memory_order_acquire);
    if ((stamp & 1u) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    /* Success is reported, so that a stored NULL can be told from a failure. */
    SetLastError(ERROR_SUCCESS);
    const TlsCell *cells = t_cells;
    if (cells == nullptr || cells[dwTlsIndex].stamp != stamp)
        return nullptr;
    return cells[dwTlsIndex].value;
}

BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue)
{
    if (dwTlsIndex >= kTlsSlots) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint32_t stamp = Tls().stamp[dwTlsIndex].load(std::memory_order_acquire);
    if ((stamp & 1u) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TlsCell *cells = CellsForWrite();
    if (cells == nullptr) {
        /* The thread is past its exit clean-up. */
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    cells[dwTlsIndex].stamp = stamp;
    cells[dwTlsIndex].value = lpTlsValue;
    return TRUE;
}

DWORD WINAPI GetCurrentThreadId(void)
{
    if (t_threadId == 0)
        t_threadId = static_cast<DWORD>(syscall(SYS_gettid));
    return t_threadId;
}

DWORD WINAPI GetCurrentProcessId(void)
{
    return static_cast<DWORD>(getpid());
}

DWORD WINAPI GetTickCount(void)
{
    /* Milliseconds since an arbitrary start; wraps at 32 bits as Windows does. */
    return static_cast<DWORD>(static_cast<uint64_t>(fv::MonotonicMicros() / 1000));
}

void WINAPI Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;)
            pause();
    }
    struct timespec rest;
    rest.tv_sec = dwMilliseconds / 1000;
    rest.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation)
{
    /* The extended record adds service pack, suite and product fields. */
    constexpr DWORD kExtendedSize = sizeof(OSVERSIONINFOA) + 3 * sizeof(WORD) + 2 * sizeof(BYTE);
    if (lpVersionInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOA) && size != kExtendedSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memset(reinterpret_cast<BYTE *>(lpVersionInformation) + sizeof(DWORD), 0, size - sizeof(DWORD));
    lpVersionInformation->dwMajorVersion = 10;
    lpVersionInformation->dwMinorVersion = 0;
    lpVersionInformation->dwBuildNumber = 19045;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    return TRUE;
}

} // extern "C"

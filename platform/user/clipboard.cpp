/* clipboard.cpp - the process-wide clipboard: one thread at a time opens
 * it; data blocks are global memory handles that the clipboard owns from
 * SetClipboardData on and frees when it is emptied or a format is replaced. */
#include "user/internal.h"

namespace {

// The mutex covers one call at a time, while openThread keeps the clipboard held between calls,
// from open to close.
struct Clipboard {
    std::mutex lock;
    DWORD openThread = 0; /* 0: closed */
    HWND openWindow = nullptr;
    HWND owner = nullptr;
    // A null value marks a format announced without data.
    std::map<UINT, HANDLE> data;
};

// The object is never deleted, so calls made during process exit still find a live mutex and map.
Clipboard &TheClipboard()
{
    static Clipboard *clipboard = new Clipboard;
    return *clipboard;
}

// The caller must hold the lock, since openThread can change under another thread.
bool OpenedByCaller(const Clipboard &clipboard)
{
    return clipboard.openThread != 0 && clipboard.openThread == GetCurrentThreadId();
}

} // namespace

extern "C" {

BOOL WINAPI OpenClipboard(HWND hWndNewOwner)
{
    if (hWndNewOwner != nullptr && !IsWindow(hWndNewOwner)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Clipboard &clipboard = TheClipboard();
    std::lock_guard<std::mutex> guard(clipboard.lock);
    // The thread that already holds the clipboard may open it again. This only replaces openWindow
    // and nothing is counted, so after two opens one close releases it.
    if (clipboard.openThread != 0 && clipboard.openThread != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    clipboard.openThread = GetCurrentThreadId();
    clipboard.openWindow = hWndNewOwner;
    return TRUE;
}

BOOL WINAPI CloseClipboard(void)
{
    Clipboard &clipboard = TheClipboard();
    std::lock_guard<std::mutex> guard(clipboard.lock);
    if (!OpenedByCaller(clipboard)) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return FALSE;
    }
    // Only the hold ends here; data and owner stay for the next thread that opens.
    clipboard.openThread = 0;
    clipboard.openWindow = nullptr;
    return TRUE;
}

BOOL WINAPI EmptyClipboard(void)
{
    Clipboard &clipboard = TheClipboard();
    std::lock_guard<std::mutex> guard(clipboard.lock);
    if (!OpenedByCaller(clipboard)) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return FALSE;
    }
    for (auto &entry : clipboard.data) {
        if (entry.second != nullptr)
            GlobalFree(entry.second);
    }
    clipboard.data.clear();
    // Ownership changes on emptying, not on opening, and becomes null if the clipboard was opened
    // without a window.
    clipboard.owner = clipboard.openWindow;
    return TRUE;
}

HANDLE WINAPI SetClipboardData(UINT uFormat, HANDLE hMem)
{
    if (hMem != nullptr && !fv::IsGlobalHandle(hMem)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    Clipboard &clipboard = TheClipboard();
    std::lock_guard<std::mutex> guard(clipboard.lock);
    if (!OpenedByCaller(clipboard)) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return nullptr;
    }
    /* NULL announces a format without data (nothing renders it later here). */
    HANDLE &slot = clipboard.data[uFormat];
    // A new format starts with a null slot, so nothing is freed. Setting the same handle again
    // must not free it, or the slot would keep a dead handle.
    if (slot != nullptr && slot != hMem)
        GlobalFree(slot);
    slot = hMem;
    return hMem;
}

HANDLE WINAPI GetClipboardData(UINT uFormat)
{
    Clipboard &clipboard = TheClipboard();
    std::lock_guard<std::mutex> guard(clipboard.lock);
    if (!OpenedByCaller(clipboard)) {
        SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
        return nullptr;
    }
    // Using find rather than [] keeps a query from adding an empty entry.
    auto it = clipboard.data.find(uFormat);
    if (it == clipboard.data.end() || it->second == nullptr) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    // The handle stays the clipboard's; while the caller keeps it open, no other thread can empty
    // or replace it.
    return it->second;
}

} // extern "C"

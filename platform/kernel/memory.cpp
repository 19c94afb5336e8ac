/* memory.cpp - global and local memory (GlobalAlloc and friends). Every
 * block is listed in a process-wide table, so that a handle that is not one
 * fails with ERROR_INVALID_HANDLE instead of being dereferenced. A fixed
 * block's handle is its address; a moveable block's handle is a separate
 * value that GlobalLock turns into the address. */
#include "kernel/internal.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

struct Block {
    void *data;
    SIZE_T size; /* the size asked for */
    UINT locks;  /* lock count of a moveable block */
    bool moveable;
};

struct Heap {
    std::mutex lock;
    std::unordered_map<uintptr_t, Block *> byHandle;
    std::unordered_map<uintptr_t, uintptr_t> handleByData;
};

/* Never destroyed: blocks (the clipboard's, say) may outlive static clean-up. */
Heap &TheHeap()
{
    static Heap *heap = new Heap;
    return *heap;
}

/* Beyond this a request cannot be met; refuse it before the allocator does. */
constexpr SIZE_T kLargestBlock = sizeof(void *) >= 8 ? (SIZE_T(1) << 40) : SIZE_T(0x7FFFFFFF);

HGLOBAL AllocateBlock(UINT uFlags, SIZE_T dwBytes)
{
    if (dwBytes > kLargestBlock) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    size_t bytes = dwBytes == 0 ? 1 : dwBytes;
    void *data = (uFlags & GMEM_ZEROINIT) ? std::calloc(1, bytes) : std::malloc(bytes);
    if (data == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto *block = new Block{data, dwBytes, 0, (uFlags & GMEM_MOVEABLE) != 0};
    uintptr_t handle = block->moveable ? reinterpret_cast<uintptr_t>(block) : reinterpret_cast<uintptr_t>(data);
    Heap &heap = TheHeap();
    std::lock_guard<std::mutex> guard(heap.lock);
    heap.byHandle.emplace(handle, block);
    heap.handleByData.emplace(reinterpret_cast<uintptr_t>(data), handle);
    return reinterpret_cast<HGLOBAL>(handle);
}

/* The block of a handle; the heap lock must be held. */
Block *FindBlock(Heap &heap, HGLOBAL hMem)
{
    auto it = heap.byHandle.find(reinterpret_cast<uintptr_t>(hMem));
    return it == heap.byHandle.end() ? nullptr : it->second;
}

HGLOBAL FreeBlock(HGLOBAL hMem)
{
    if (hMem == nullptr)
        return nullptr; /* nothing to free, as LocalFree documents */
    Heap &heap = TheHeap();
    Block *block;
    {
        std::lock_guard<std::mutex> guard(heap.lock);
        block = FindBlock(heap, hMem);
        if (block == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return hMem;
        }
        heap.byHandle.erase(reinterpret_cast<uintptr_t>(hMem));
        heap.handleByData.erase(reinterpret_cast<uintptr_t>(block->data));
    }
    std::free(block->data);
    delete block;
    return nullptr;
}

} // namespace

namespace fv {

bool IsGlobalHandle(HGLOBAL hMem)
{
    Heap &heap = TheHeap();
    std::lock_guard<std::mutex> guard(heap.lock);
    return FindBlock(heap, hMem) != nullptr;
}

} // namespace fv

extern "C" {

HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes)
{
    return AllocateBlock(uFlags, dwBytes);
}

LPVOID WINAPI GlobalLock(HGLOBAL hMem)
{
    Heap &heap = TheHeap();
    std::lock_guard<std::mutex> guard(heap.lock);
    Block *block = FindBlock(heap, hMem);
    if (block == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (block->moveable)
        ++block->locks;
    return block->data;
}

BOOL WINAPI GlobalUnlock(HGLOBAL hMem)
{
    Heap &heap = TheHeap();
    std::lock_guard<std::mutex> guard(heap.lock);
    Block *block = FindBlock(heap, hMem);
    if (block == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!block->moveable)
        return TRUE; /* fixed memory has no lock count */
    if (block->locks == 0) {
        SetLastError(ERROR_NOT_LOCKED);
        return FALSE;
    }
    if (--block->locks == 0) {
        /* Unlocked now: FALSE with no error, as Windows reports it. */
        SetLastError(NO_ERROR);
        return FALSE;
    }
    return TRUE;
}

SIZE_T WINAPI GlobalSize(HGLOBAL hMem)
{
    Heap &heap = TheHeap();
    std::lock_guard<std::mutex> guard(heap.lock);
    Block *block = FindBlock(heap, hMem);
    if (block == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return block->size;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL hMem)
{
    return FreeBlock(hMem);
}

HGLOBAL WINAPI GlobalHandle(LPCVOID pMem)
{
    Heap &heap = TheHeap();
    std::lock_guard<std::mutex> guard(heap.lock);
    auto it = heap.handleByData.find(reinterpret_cast<uintptr_t>(pMem));
    if (it == heap.handleByData.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return reinterpret_cast<HGLOBAL>(it->second);
}

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    /* One heap serves both families, as on Win32. */
    return AllocateBlock(uFlags, uBytes);
}

HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
    return FreeBlock(hMem);
}

} // extern "C"

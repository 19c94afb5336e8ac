/* window.cpp - window classes and windows: RegisterClassA, CreateWindowExA,
 * DestroyWindow, IsWindow, the window longs (procedure, user data, extra
 * bytes), CallWindowProcA and DefWindowProcA. A window handle is a table
 * slot with a generation count, so a destroyed window's handle never names
 * a later window. */
#include "user/internal.h"

#include <cstring>

namespace fv::user {

namespace {

/* Slot numbers use the low 16 bits of a handle; this bound keeps every
 * handle clear of HWND_MESSAGE and the other special values. */
constexpr size_t kMaxWindows = 0x7FF0;
/* New slots are used until this many exist; then freed slots are reused,
 * oldest first, so that a handle's slot comes back as late as possible. */
constexpr size_t kFreshSlots = 256;

// Class names compare without regard to ASCII case: "MyWnd" and "MYWND" both become the key
// "mywnd". Bytes outside A to Z, UTF-8 sequences included, pass through unchanged. Registration
// and lookup must both go through this function, or a class would not be found again.
std::string ClassKey(const char *name)
{
    std::string key(name);
    for (char &c : key) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

// A pointer value below 0x10000 is not an address but an atom passed in place of a name, so this
// has to be asked before the pointer is read.
bool IsAtomName(LPCSTR name)
{
    return reinterpret_cast<uintptr_t>(name) < 0x10000;
}

// Takes either form of a class name: an atom is searched for through the whole map, which is keyed
// by name, while a text is looked up directly by its folded key. The result is owned by
// state.classes and stays valid only until the class is erased.
WindowClass *FindClassLocked(State &state, LPCSTR name)
{
    if (name == nullptr)
        return nullptr;
    if (IsAtomName(name)) {
        ATOM atom = static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
        for (auto &entry : state.classes) {
            if (entry.second->atom == atom)
                return entry.second.get();
        }
        return nullptr;
    }
    auto it = state.classes.find(ClassKey(name));
    return it == state.classes.end() ? nullptr : it->second.get();
}

// Takes the state lock itself, so a caller must not hold it. The lock is released again on return,
// which lets the caller run the procedure without it; null means that the handle names no window
// or that no procedure is set.
WNDPROC CurrentProc(HWND hWnd)
{
    State &state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    Window *window = FindWindowLocked(state, hWnd);
    return window ? window->proc : nullptr;
}

// DestroyWindow gathers the queues under the state lock and calls this once the lock is released.
void WakeAll(const std::vector<std::shared_ptr<Queue>> &queues)
{
    for (const auto &queue : queues)
        Wake(queue);
}

/* The value of a window long; the state lock is held. */
bool ReadLong(Window &window, INT nIndex, LONG_PTR *value, size_t width)
{
    switch (nIndex) {
    case GWLP_WNDPROC:
        *value = reinterpret_cast<LONG_PTR>(window.proc);
        return true;
    case GWLP_USERDATA:
        *value = window.userData;
        return true;
    case GWLP_HINSTANCE:
        *value = reinterpret_cast<LONG_PTR>(window.hInstance);
        return true;
    case GWLP_ID:
        *value = window.id;
        return true;
    // The styles are unsigned 32-bit values but are read as signed ones, so on a 64-bit build a
    // style of 0x80000000 comes back sign-extended, as a negative number.
    case GWL_STYLE:
        *value = static_cast<LONG>(window.style);
        return true;
    case GWL_EXSTYLE:
        *value = static_cast<LONG>(window.exStyle);
        return true;
    default:
        break;
    }
    // Any other index is a byte offset into the extra bytes, and the whole value must fit. With 8
    // extra bytes and a width of 8, offset 0 passes (0 + 8) and offset 1 fails (9 > 8). The sign
    // is tested first because a negative index would turn into a huge size_t.
    if (nIndex < 0 || static_cast<size_t>(nIndex) + width > window.extra.size())
        return false;
    // memcpy is used because an offset need not be aligned for the type. Where LONG_PTR is as wide
    // as LONG, both widths take this branch.
    if (width == sizeof(LONG)) {
        LONG part;
        std::memcpy(&part, window.extra.data() + nIndex, sizeof part);
        *value = part;
    } else {
        std::memcpy(value, window.extra.data() + nIndex, sizeof *value);
    }
    return true;
}

/* Stores a window long and gives the previous value; lock held. */
bool WriteLong(Window &window, INT nIndex, LONG_PTR value, LONG_PTR *previous, size_t width)
{
    // The read also serves as the check: an index it refuses is refused here before anything
    // changes, and the copies into the extra bytes below rely on the range it has tested.
    if (!ReadLong(window, nIndex, previous, width))
        return false;
    switch (nIndex) {
    case GWLP_WNDPROC:
        window.proc = reinterpret_cast<WNDPROC>(value);
        return true;
    case GWLP_USERDATA:
        window.userData = value;
        return true;
    case GWLP_HINSTANCE:
        window.hInstance = reinterpret_cast<HINSTANCE>(value);
        return true;
    case GWLP_ID:
        window.id = value;
        return true;
    case GWL_STYLE:
        window.style = static_cast<DWORD>(value);
        return true;
    case GWL_EXSTYLE:
        window.exStyle = static_cast<DWORD>(value);
        return true;
    default:
        break;
    }
    if (width == sizeof(LONG)) {
        LONG part = static_cast<LONG>(value);
        std::memcpy(window.extra.data() + nIndex, &part, sizeof part);
    } else {
        std::memcpy(window.extra.data() + nIndex, &value, sizeof value);
    }
    return true;
}

// Shared by the Ptr and the LONG forms, which differ only in width, the number of extra bytes read
// at an offset. A result of 0 may be a stored value or a failure; the last error is set on failure
// but not cleared on success.
LONG_PTR GetLongCommon(HWND hWnd, INT nIndex, size_t width)
{
    State &state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    Window *window = FindWindowLocked(state, hWnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR value = 0;
    if (!ReadLong(*window, nIndex, &value, width)) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    return value;
}

// The read of the old value and the store happen under one hold of the lock, so no other change
// can slip in between. For GWLP_WNDPROC the result is the replaced procedure, which a subclass
// keeps to pass to CallWindowProcA.
LONG_PTR SetLongCommon(HWND hWnd, INT nIndex, LONG_PTR dwNewLong, size_t width)
{
    State &state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    Window *window = FindWindowLocked(state, hWnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR previous = 0;
    if (!WriteLong(*window, nIndex, dwNewLong, &previous, width)) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    return previous;
}

} // namespace

// Splits a handle into its slot number, counted from 1, and the generation above it: 0x00030005
// means windows[4] in generation 3. The pointer leads into a table that CreateWindowExA can grow,
// so it must not be kept after the lock is released.
Window *FindWindowLocked(State &state, HWND hWnd)
{
    uintptr_t value = reinterpret_cast<uintptr_t>(hWnd);
    uintptr_t slot = value & 0xFFFF;
    // Slot 0 covers the NULL handle. The special values fall out as well, since their low 16 bits
    // lie above any size the table can reach.
    if (slot == 0 || slot > state.windows.size())
        return nullptr;
    Window &window = state.windows[slot - 1];
    // A free slot fails on inUse; a slot that was taken again fails on the generation, which
    // CreateWindowExA advances at each use.
    if (!window.inUse || window.generation != (value >> 16))
        return nullptr;
    return &window;
}

// Strips a window of everything pending in its owner's queue but leaves its slot in use, so the
// handle still resolves afterwards. DestroyWindow runs it twice, before WM_DESTROY and after
// WM_NCDESTROY. The queues of senders are added to wake, for the caller to wake after unlocking.
void DetachWindowLocked(State &state, HWND hWnd, std::vector<std::shared_ptr<Queue>> &wake)
{
    Window *window = FindWindowLocked(state, hWnd);
    if (window == nullptr)
        return;
    Queue &queue = *window->owner;
    for (auto it = queue.timers.begin(); it != queue.timers.end();) {
        if (it->hwnd == hWnd)
            it = queue.timers.erase(it);
        else
            ++it;
    }
    // This erases from the posted list too, so it must stay outside the loop below, whose iterator
    // it could invalidate.
    EndWindowWatchesLocked(state, hWnd);
    for (auto it = queue.posted.begin(); it != queue.posted.end();) {
        if (it->msg.hwnd == hWnd)
            it = queue.posted.erase(it);
        else
            ++it;
    }
    // Messages sent but not yet taken from the queue will get no answer. Each is marked as failed
    // and done, and its sender's queue is handed to wake, so that the sending thread can stop
    // waiting.
    for (auto it = queue.sent.begin(); it != queue.sent.end();) {
        SentMessage *message = *it;
        if (message->hwnd == hWnd) {
            message->failed = true;
            message->done = true;
            wake.push_back(std::move(message->sender));
            it = queue.sent.erase(it);
        } else {
            ++it;
        }
    }
}

void FreeWindowSlotLocked(State &state, HWND hWnd)
{
    Window *window = FindWindowLocked(state, hWnd);
    if (window == nullptr)
        return;
    // Balances the increment in CreateWindowExA; UnregisterClassA refuses a class until this count
    // is back to 0.
    if (window->cls != nullptr)
        --window->cls->windows;
    // The generation has to outlive the reset below. If it started over, the next window in this
    // slot could get the same handle as an earlier one.
    uintptr_t generation = window->generation;
    size_t index = static_cast<size_t>(window - state.windows.data());
    *window = Window{};
    window->generation = generation; /* bumped when the slot is next used */
    // Freed slots join at the back and CreateWindowExA takes from the front, which gives the
    // oldest-first reuse.
    state.freeSlots.push_back(static_cast<uint32_t>(index));
}

} // namespace fv::user

using namespace fv::user;

extern "C" {

ATOM WINAPI RegisterClassA(const WNDCLASSA *lpWndClass)
{
    // The order of the tests matters: the name's first character may be read only after NULL and
    // atom values are ruled out. The refusal of a negative cbWndExtra here is what lets
    // CreateWindowExA cast it to size_t.
    if (lpWndClass == nullptr || lpWndClass->lpszClassName == nullptr || IsAtomName(lpWndClass->lpszClassName) ||
        lpWndClass->lpszClassName[0] == '\0' || lpWndClass->lpfnWndProc == nullptr || lpWndClass->cbWndExtra < 0 ||
        lpWndClass->cbClsExtra < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    State &state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    std::string key = ClassKey(lpWndClass->lpszClassName);
    if (state.classes.count(key) != 0) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    // After 0xFFFF the count returns to 0xC000, the start of the range Windows uses for string
    // atoms, rather than running over to 0.
    ATOM atom = state.nextAtom;
    state.nextAtom = static_cast<ATOM>(atom == 0xFFFF ? 0xC000 : atom + 1);
    auto cls = std::make_unique<WindowClass>();
    cls->key = key;
    cls->atom = atom;
    cls->proc = lpWndClass->lpfnWndProc;
    cls->cbWndExtra = lpWndClass->cbWndExtra;
    cls->hInstance = lpWndClass->hInstance;
    cls->style = lpWndClass->style;
    cls->windows = 0;
    // The map owns the class through a pointer, so its address stays the same as the map grows;
    // windows hold that address as a plain pointer.
    state.classes.emplace(key, std::move(cls));
    return atom;
}

BOOL WINAPI UnregisterClassA(LPCSTR lpClassName, HINSTANCE hInstance)
{
    (void)hInstance; /* class names are process-wide here */
    State &state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    WindowClass *cls = FindClassLocked(state, lpClassName);
    if (cls == nullptr) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // Windows point to their class without owning it, so erasing one still in use would leave them
    // with a dangling pointer.
    if (cls->windows != 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    // Erased by the stored key, because lpClassName may be an atom and may differ in case.
    state.classes.erase(cls->key);
    return TRUE;
}

// Binds a slot to the calling thread's queue and fills it from the class. The window procedure is
// not called here: the window simply exists once its handle is returned.
HWND WINAPI CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, INT X, INT Y,
                            INT nWidth, INT nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam)
{
    /* Nothing is drawn: position, size and creation data are accepted as given. */
    (void)X;
    (void)Y;
    (void)nWidth;
    (void)nHeight;
    (void)lpParam;
    std::shared_ptr<Queue> queue = CurrentQueue();
    if (!queue) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    State &state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    WindowClass *cls = FindClassLocked(state, lpClassName);
    if (cls == nullptr) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    // HWND_MESSAGE is a special value with no slot behind it, so it is let through without a
    // lookup.
    if (hWndParent != nullptr && hWndParent != HWND_MESSAGE && FindWindowLocked(state, hWndParent) == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    size_t index;
    // Up to 256 slots the table grows even if freed ones are waiting. After that a freed slot is
    // preferred, and the table grows further, up to 0x7FF0, only while none is free.
    if (state.windows.size() < kFreshSlots || (state.freeSlots.empty() && state.windows.size() < kMaxWindows)) {
        index = state.windows.size();
        state.windows.emplace_back();
    } else if (!state.freeSlots.empty()) {
        index = state.freeSlots.front();
        state.freeSlots.pop_front();
    } else {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The reference is taken only now because emplace_back above may move the table.
    Window &window = state.windows[index];
    /* A new generation, never 0; on a 32-bit build it has 16 bits. */
    uintptr_t generation = window.generation + 1;
    // With 16 bits, 0xFFFF + 1 is masked to 0, which the next test turns into 1.
    if (sizeof(uintptr_t) < 8)
        generation &= 0xFFFF;
    if (generation == 0)
        generation = 1;
    window.generation = generation;
    window.inUse = true;
    window.destroying = false;
    window.owner = queue;
    window.cls = cls;
    // Each window gets its own copy of the procedure, so subclassing one leaves the class and its
    // other windows alone.
    window.proc = cls->proc;
    window.hInstance = hInstance;
    // The menu argument doubles as the window's identifier, which GWLP_ID reads back.
    window.id = reinterpret_cast<LONG_PTR>(hMenu);
    window.style = dwStyle;
    window.exStyle = dwExStyle;
    window.parent = hWndParent;
    window.name = lpWindowName ? lpWindowName : "";
    // The extra bytes start as zeros, and their number is the bound that ReadLong checks offsets
    // against.
    window.extra.assign(static_cast<size_t>(cls->cbWndExtra), 0);
    ++cls->windows;
    return HandleOfSlot(index, generation);
}

// Works in stages: detach, WM_DESTROY, children, WM_NCDESTROY, detach again, free the slot. The
// lock is dropped whenever a procedure runs, since handlers call functions that take it
// themselves. The handle stays valid through both messages and dies with the slot.
BOOL WINAPI DestroyWindow(HWND hWnd)
{
    State &state = TheState();
    std::vector<std::shared_ptr<Queue>> wake;
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        Window *window = FindWindowLocked(state, hWnd);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (window->owner->threadId != GetCurrentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (window->destroying)
            return TRUE; /* already on its way (DestroyWindow from WM_DESTROY) */
        // Set before any handler runs, so that a nested call returns early instead of sending the
        // messages twice; FvWatchDescriptor also refuses new watches from here on.
        window->destroying = true;
        proc = window->proc;
        DetachWindowLocked(state, hWnd, wake);
    }
    WakeAll(wake);
    // The list is used again for the second detach; without this the first senders would be woken
    // twice.
    wake.clear();

    if (proc != nullptr)
        proc(hWnd, WM_DESTROY, 0, 0);

    /* Child windows go after their parent's WM_DESTROY, before its WM_NCDESTROY. */
    std::vector<HWND> children;
    {
        // The children are listed first and destroyed afterwards, because DestroyWindow takes the
        // same lock and their handlers may change the table. A child that a handler has already
        // destroyed no longer resolves, and its call just fails.
        std::lock_guard<std::mutex> guard(state.lock);
        for (size_t i = 0; i < state.windows.size(); ++i) {
            const Window &child = state.windows[i];
            if (child.inUse && child.parent == hWnd)
                children.push_back(HandleOfSlot(i, child.generation));
        }
    }
    for (HWND child : children)
        DestroyWindow(child);

    /* WM_NCDESTROY goes to the procedure current now: a subclass may have
     * put the original back while handling WM_DESTROY. */
    proc = CurrentProc(hWnd);
    if (proc != nullptr)
        proc(hWnd, WM_NCDESTROY, 0, 0);

    {
        std::lock_guard<std::mutex> guard(state.lock);
        /* What the handlers set or posted meanwhile goes too. */
        DetachWindowLocked(state, hWnd, wake);
        // Must come after the detach, which needs the slot's owner to find the queue.
        FreeWindowSlotLocked(state, hWnd);
    }
    WakeAll(wake);
    return TRUE;
}

// Stays true while the destroy messages are being handled, until DestroyWindow frees the slot.
BOOL WINAPI IsWindow(HWND hWnd)
{
    State &state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    return FindWindowLocked(state, hWnd) != nullptr ? TRUE : FALSE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId)
{
    State &state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    Window *window = FindWindowLocked(state, hWnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // The table holds only windows of this process, so the process id needs no lookup.
    if (lpdwProcessId != nullptr)
        *lpdwProcessId = GetCurrentProcessId();
    return window->owner->threadId;
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND hWnd, INT nIndex)
{
    return GetLongCommon(hWnd, nIndex, sizeof(LONG_PTR));
}

LONG_PTR WINAPI SetWindowLongPtrA(HWND hWnd, INT nIndex, LONG_PTR dwNewLong)
{
    return SetLongCommon(hWnd, nIndex, dwNewLong, sizeof(LONG_PTR));
}

#if defined(__i386__)
// On this target LONG and LONG_PTR are both 32 bits wide, so the cast loses nothing and both forms
// reach the same bytes.
LONG WINAPI GetWindowLongA(HWND hWnd, INT nIndex)
{
    return static_cast<LONG>(GetLongCommon(hWnd, nIndex, sizeof(LONG)));
}

LONG WINAPI SetWindowLongA(HWND hWnd, INT nIndex, LONG dwNewLong)
{
    return static_cast<LONG>(SetLongCommon(hWnd, nIndex, dwNewLong, sizeof(LONG)));
}
#endif

// A direct call on the calling thread, with no lock held and no check of hWnd; a NULL procedure
// gives 0.
LRESULT WINAPI CallWindowProcA(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (lpPrevWndFunc == nullptr)
        return 0;
    return lpPrevWndFunc(hWnd, Msg, wParam, lParam);
}

LRESULT WINAPI DefWindowProcA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    (void)wParam;
    (void)lParam;
    switch (Msg) {
    // TRUE is the answer that lets the creation of a window go on.
    case WM_NCCREATE:
        return TRUE;
    // Closing destroys the window unless its procedure handles WM_CLOSE itself. DestroyWindow acts
    // only on the owner's thread.
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    default:
        return 0;
    }
}

} // extern "C"

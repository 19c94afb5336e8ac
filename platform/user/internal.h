/* internal.h - the state behind the user services, shared by the window,
 * queue and timer code (never exported): one message queue per thread with
 * its wake-up eventfd, the window table with generation-counted handles, the
 * window classes, and the helpers that the message calls share. */
#ifndef FV_PLATFORM_USER_INTERNAL_H
#define FV_PLATFORM_USER_INTERNAL_H

#include "kernel/internal.h"

#include <poll.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace fv::user {

struct Queue;

/* A message sent to a window of another thread. It lives on the sender's
 * stack while the sender waits; the receiving thread takes it out of its
 * queue, handles it and sets done under the state lock. */
struct SentMessage {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    bool done = false;
    bool failed = false;
    std::shared_ptr<Queue> sender; /* woken when done */
};

/* A timer: for a window (hwnd set) or for the thread (hwnd NULL). Its
 * WM_TIMER is made when the queue is checked and nothing else is there. */
struct Timer {
    HWND hwnd;
    UINT_PTR id;
    UINT elapse; /* milliseconds */
    TIMERPROC proc;
    int64_t dueMicros;
};

/* A posted message; watch is the descriptor watch that posted it (0: none),
 * so that the message goes when the watch ends. */
struct PostedMessage {
    MSG msg;
    DWORD watch;
};

/* One thread's message queue, created on the thread's first use of the
 * user services and shut down when the thread ends. */
struct Queue {
    DWORD threadId = 0;
    int wakeFd = -1; /* eventfd: other threads' posts and sends signal it */
    bool alive = true;
    UINT watches = 0; /* descriptor watches owned by this queue */
    std::deque<PostedMessage> posted;
    std::deque<SentMessage *> sent;
    bool quitPending = false;
    INT quitCode = 0;
    std::vector<Timer> timers;
    ~Queue();
};

struct WindowClass {
    std::string key; /* lower-cased name */
    ATOM atom;
    WNDPROC proc;
    INT cbWndExtra;
    HINSTANCE hInstance;
    UINT style;
    UINT windows; /* live windows of the class */
};

/* A slot of the window table. A handle carries the slot number and the
 * slot's generation, which changes each time the slot is reused. */
struct Window {
    uintptr_t generation = 0;
    bool inUse = false;
    bool destroying = false;
    std::shared_ptr<Queue> owner;
    WindowClass *cls = nullptr;
    WNDPROC proc = nullptr;
    LONG_PTR userData = 0;
    LONG_PTR id = 0;
    HINSTANCE hInstance = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    HWND parent = nullptr;
    std::string name;
    std::vector<unsigned char> extra;
};

/* A descriptor watch (fvplatform.h): polled by its window's thread. */
struct Watch {
    HWND hwnd;
    std::shared_ptr<Queue> owner;
    int fd;
    SHORT events;
    FV_WATCHPROC proc;
};

/* Messages a retrieval accepts: a window (NULL: any; (HWND)-1: thread
 * messages only) and a message range (0, 0: all). */
struct Filter {
    HWND hwnd;
    UINT minMessage;
    UINT maxMessage;
};

constexpr size_t kMaxPostedMessages = 10000;

/* Everything above, guarded by one lock. Window procedures, timer
 * procedures and sent-message handlers are always called with it released. */
struct State {
    std::mutex lock;
    std::unordered_map<DWORD, std::shared_ptr<Queue>> queues;
    std::vector<Window> windows;
    std::deque<uint32_t> freeSlots;
    std::map<std::string, std::unique_ptr<WindowClass>> classes;
    ATOM nextAtom = 0xC000;
    UINT_PTR nextThreadTimerId = 0x7E00;
    std::unordered_map<DWORD, Watch> watches;
    DWORD nextWatch = 1;
};

State &TheState();

/* The calling thread's queue, created on first use; null when it cannot be
 * made or the thread is past its exit clean-up. */
std::shared_ptr<Queue> CurrentQueue();
/* The calling thread's queue if it has one already. */
std::shared_ptr<Queue> ExistingCurrentQueue();

/* Signals a queue's wake-up descriptor. */
void Wake(const std::shared_ptr<Queue> &queue);

/* The handle of a window slot: slot number + 1 in the low 16 bits, the
 * slot's generation above them. */
inline HWND HandleOfSlot(size_t index, uintptr_t generation)
{
    return reinterpret_cast<HWND>((generation << 16) | static_cast<uintptr_t>(index + 1));
}

/* The live window of a handle, or null; the state lock must be held. The
 * pointer is valid only while the lock stays held. */
Window *FindWindowLocked(State &state, HWND hWnd);

/* Removes a window's timers, its posted messages and the messages sent to
 * it but not yet handled (whose senders are collected, to be woken once the
 * lock is released); the state lock must be held. */
void DetachWindowLocked(State &state, HWND hWnd, std::vector<std::shared_ptr<Queue>> &wake);

/* Frees a window's slot so its handle is never valid again; lock held. */
void FreeWindowSlotLocked(State &state, HWND hWnd);

/* Queues a posted message for hWnd (NULL: a thread message), belonging to
 * watch (0: none); false, with the last error set, when the queue is gone or
 * full. Lock held; the caller wakes the queue's thread. */
bool PushPostedLocked(Queue &queue, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, DWORD watch);

/* Watches (watch.cpp), state lock held: ending every watch of a window or
 * of a queue, with the messages they posted. */
void EndWindowWatchesLocked(State &state, HWND hWnd);
void EndQueueWatchesLocked(State &state, const Queue &queue);

/* The watches a wait polls: their poll entries and numbers, side by side. */
struct WatchSet {
    std::vector<struct pollfd> fds;
    std::vector<DWORD> ids;
};
/* Fills set with the queue's watches that have events (lock held); returns
 * how many. The vectors keep their storage from wait to wait. */
UINT CollectWatchesLocked(State &state, const Queue &queue, WatchSet &set);
/* Calls the procedure of every collected watch that poll reported on and
 * that is still live, lock released; true when one was called. */
bool RunWatches(const WatchSet &set, UINT count);
/* Polls the calling thread's watches once without waiting and runs those
 * that are ready (PeekMessageA's check). */
void PollWatchesNow(const std::shared_ptr<Queue> &queue);

/* Filter helpers. */
bool FilterTakesWindow(const Filter &filter, HWND hWnd);
bool FilterTakesMessage(const Filter &filter, UINT message);

/* Timers (timer.cpp), state lock held: whether one that the filter takes is
 * due, its earliest deadline (-1: none), and taking the due one as a
 * WM_TIMER message (restarting it when removed). */
bool HasDueTimerLocked(const Queue &queue, const Filter &filter, int64_t now);
int64_t NextTimerDeadlineLocked(const Queue &queue, const Filter &filter);
bool TakeTimerMessageLocked(Queue &queue, const Filter &filter, bool remove, int64_t now, MSG *msg);

/* Handles every message sent to the calling thread's queue by other
 * threads; returns true when it handled at least one. */
bool DispatchSentMessages(const std::shared_ptr<Queue> &queue);

/* The wait behind FvWaitForInput, GetMessageA and SendMessageA: one ppoll
 * on the descriptors, the queue's wake-up eventfd and the queue's watches
 * (whose procedures it runs when ready), bounded by the
 * deadline (-1: none) and by the next deadline of the timers that the
 * filter takes. Messages sent to the thread are handled meanwhile. Ends
 * with FV_WAIT_QUEUE when the filter's input is present (no filter: never),
 * when sent messages were handled and sentIsInput is set, or when awaited
 * is done. */
INT WaitForQueue(const std::shared_ptr<Queue> &queue, FV_WAITFD *fds, UINT nFds, int64_t deadlineMicros,
                 const Filter *filter, bool sentIsInput, const SentMessage *awaited);

} // namespace fv::user

#endif /* FV_PLATFORM_USER_INTERNAL_H */

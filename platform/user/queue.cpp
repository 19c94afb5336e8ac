/* queue.cpp - the per-thread message queue: posting, sending (with the
 * cross-thread wait that keeps handling messages sent to the waiting
 * thread), retrieval in Windows order (sent, posted, quit, timers), and the
 * one wait of the platform, FvWaitForInput, which also polls the thread's
 * descriptor watches (watch.cpp) and runs their procedures. The platform
 * starts no thread: everything here runs inside the calling thread's pump. */
#include "user/internal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace fv::user {

namespace {

/* Trivially destructible, so that thread-exit code running after the
 * queue's clean-up reads "gone" instead of a destroyed object. */
thread_local bool t_queueGone = false;

void ShutdownQueue(const std::shared_ptr<Queue> &queue)
{
    State &state = TheState();
    std::vector<std::shared_ptr<Queue>> wake;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        queue->alive = false;
        EndQueueWatchesLocked(state, *queue);
        auto it = state.queues.find(queue->threadId);
        if (it != state.queues.end() && it->second == queue)
            state.queues.erase(it);
        /* The thread's windows go with it; their procedures are not called. */
        for (size_t i = 0; i < state.windows.size(); ++i) {
            Window &window = state.windows[i];
            if (window.inUse && window.owner == queue) {
                FreeWindowSlotLocked(state, HandleOfSlot(i, window.generation));
            }
        }
        for (SentMessage *message : queue->sent) {
            message->failed = true;
            message->done = true;
            wake.push_back(std::move(message->sender));
        }
        queue->sent.clear();
        queue->posted.clear();
        queue->timers.clear();
    }
    for (const auto &sender : wake)
        Wake(sender);
}

struct QueueHolder {
    std::shared_ptr<Queue> queue;
    ~QueueHolder()
    {
        if (queue)
            ShutdownQueue(queue);
        t_queueGone = true;
    }
};

thread_local bool t_holderMade = false;

/* The thread's holder, constructed on first use (create) so that its
 * destructor shuts the queue down when the thread ends. */
QueueHolder *Holder(bool create)
{
    if (t_queueGone || (!create && !t_holderMade))
        return nullptr;
    static thread_local QueueHolder holder;
    t_holderMade = true;
    return &holder;
}

void DrainWake(const Queue &queue)
{
    uint64_t count;
    while (read(queue.wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

/* Takes the first message that the filter accepts, in Windows order:
 * posted messages, then the quit request, then due timers. */
bool RetrieveLocked(Queue &queue, const Filter &filter, bool remove, MSG *msg)
{
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (FilterTakesWindow(filter, it->msg.hwnd) && FilterTakesMessage(filter, it->msg.message)) {
            *msg = it->msg;
            if (remove)
                queue.posted.erase(it);
            return true;
        }
    }
    /* The quit request is a flag, answered once the posted messages are
     * gone, whatever the window filter. */
    if (queue.quitPending && FilterTakesMessage(filter, WM_QUIT)) {
        *msg = MSG{};
        msg->message = WM_QUIT;
        msg->wParam = static_cast<WPARAM>(static_cast<LONG_PTR>(queue.quitCode));
        msg->time = GetTickCount();
        if (remove)
            queue.quitPending = false;
        return true;
    }
    return TakeTimerMessageLocked(queue, filter, remove, MonotonicMicros(), msg);
}

bool HasInputLocked(const Queue &queue, const Filter &filter, int64_t now)
{
    for (const PostedMessage &posted : queue.posted) {
        if (FilterTakesWindow(filter, posted.msg.hwnd) && FilterTakesMessage(filter, posted.msg.message))
            return true;
    }
    if (queue.quitPending && FilterTakesMessage(filter, WM_QUIT))
        return true;
    return HasDueTimerLocked(queue, filter, now);
}

/* How often this thread's waits came back from ppoll (FvWaitWakeups). */
thread_local DWORD t_wakeups = 0;

/* A window filter must be NULL, (HWND)-1 or a live window. */
bool CheckFilterWindow(HWND hWnd)
{
    if (hWnd == nullptr || hWnd == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)))
        return true;
    State &state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    return FindWindowLocked(state, hWnd) != nullptr;
}

BOOL PostToQueue(const std::shared_ptr<Queue> &queue, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    State &state = TheState();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (!PushPostedLocked(*queue, hWnd, Msg, wParam, lParam, 0))
            return FALSE;
    }
    if (queue->threadId != GetCurrentThreadId())
        Wake(queue);
    return TRUE;
}

} // namespace

bool PushPostedLocked(Queue &queue, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, DWORD watch)
{
    if (!queue.alive) {
        SetLastError(hWnd ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_THREAD_ID);
        return false;
    }
    if (queue.posted.size() >= kMaxPostedMessages) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return false;
    }
    MSG msg{};
    msg.hwnd = hWnd;
    msg.message = Msg;
    msg.wParam = wParam;
    msg.lParam = lParam;
    msg.time = GetTickCount();
    queue.posted.push_back(PostedMessage{msg, watch});
    return true;
}

Queue::~Queue()
{
    if (wakeFd >= 0)
        close(wakeFd);
}

State &TheState()
{
    /* Never destroyed: windows and queues are used during process exit. */
    static State *state = new State;
    return *state;
}

std::shared_ptr<Queue> CurrentQueue()
{
    QueueHolder *holder = Holder(true);
    if (holder == nullptr)
        return nullptr;
    if (!holder->queue) {
        int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0)
            return nullptr;
        auto queue = std::make_shared<Queue>();
        queue->threadId = GetCurrentThreadId();
        queue->wakeFd = fd;
        State &state = TheState();
        {
            std::lock_guard<std::mutex> guard(state.lock);
            state.queues[queue->threadId] = queue;
        }
        holder->queue = queue;
    }
    return holder->queue;
}

std::shared_ptr<Queue> ExistingCurrentQueue()
{
    QueueHolder *holder = Holder(false);
    return holder ? holder->queue : nullptr;
}

void Wake(const std::shared_ptr<Queue> &queue)
{
    if (!queue)
        return;
    uint64_t one = 1;
    while (write(queue->wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool FilterTakesWindow(const Filter &filter, HWND hWnd)
{
    if (filter.hwnd == nullptr)
        return true;
    if (filter.hwnd == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1)))
        return hWnd == nullptr;
    return hWnd == filter.hwnd;
}

bool FilterTakesMessage(const Filter &filter, UINT message)
{
    if (filter.minMessage == 0 && filter.maxMessage == 0)
        return true;
    return message >= filter.minMessage && message <= filter.maxMessage;
}

bool DispatchSentMessages(const std::shared_ptr<Queue> &queue)
{
    State &state = TheState();
    bool handled = false;
    for (;;) {
        SentMessage *message;
        WNDPROC proc = nullptr;
        bool valid;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            if (queue->sent.empty())
                break;
            message = queue->sent.front();
            queue->sent.pop_front();
            Window *window = FindWindowLocked(state, message->hwnd);
            valid = window != nullptr && window->owner == queue;
            if (valid)
                proc = window->proc;
        }
        handled = true;
        LRESULT result = 0;
        if (valid && proc != nullptr)
            result = proc(message->hwnd, message->message, message->wParam, message->lParam);
        std::shared_ptr<Queue> sender;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            message->result = result;
            message->failed = !valid;
            sender = std::move(message->sender);
            message->done = true; /* the sender may return from here on */
        }
        Wake(sender);
    }
    return handled;
}

INT WaitForQueue(const std::shared_ptr<Queue> &queue, FV_WAITFD *fds, UINT nFds, int64_t deadlineMicros,
                 const Filter *filter, bool sentIsInput, const SentMessage *awaited)
{
    static_assert(sizeof(FV_WAITFD) == sizeof(struct pollfd), "FV_WAITFD mirrors struct pollfd");
    constexpr UINT kInline = 16;
    struct pollfd inlineSet[kInline];
    std::vector<struct pollfd> heapSet;
    const UINT capacity = nFds + 1;
    struct pollfd *set = inlineSet;
    if (capacity > kInline) {
        heapSet.resize(capacity);
        set = heapSet.data();
    }
    /* The thread's descriptor watches are polled with the rest, in a set of
     * their own (collected afresh each round, as they change). */
    WatchSet watches;
    State &state = TheState();
    for (;;) {
        bool ready = false;
        int64_t wakeAt = deadlineMicros;
        UINT nWatches = 0;
        if (queue) {
            /* The wake-up counter is emptied only once a poll has found it
             * signalled, and the queue is looked at again after that: a
             * post made after the look signals it and ends the poll, and a
             * wait with no post in between costs no read of it. */
            if (DispatchSentMessages(queue) && sentIsInput)
                ready = true;
            int64_t now = MonotonicMicros();
            std::lock_guard<std::mutex> guard(state.lock);
            if (awaited != nullptr && awaited->done)
                ready = true;
            if (filter != nullptr) {
                if (HasInputLocked(*queue, *filter, now))
                    ready = true;
                int64_t timer = NextTimerDeadlineLocked(*queue, *filter);
                if (timer >= 0 && (wakeAt < 0 || timer < wakeAt))
                    wakeAt = timer;
            }
            nWatches = CollectWatchesLocked(state, *queue, watches);
        }
        UINT count = 0;
        for (; count < nFds; ++count) {
            set[count].fd = fds[count].fd;
            set[count].events = fds[count].events;
            set[count].revents = 0;
        }
        UINT wakeIndex = count;
        if (queue) {
            set[count].fd = queue->wakeFd;
            set[count].events = POLLIN;
            set[count].revents = 0;
            ++count;
        }
        /* One poll for both: the watches follow the wait's own entries. */
        struct pollfd *all = set;
        std::vector<struct pollfd> joined;
        if (nWatches != 0) {
            joined.reserve(count + nWatches);
            joined.assign(set, set + count);
            joined.insert(joined.end(), watches.fds.begin(), watches.fds.end());
            all = joined.data();
        }
        struct timespec limit;
        struct timespec *limitPtr = &limit;
        if (ready) {
            limit = {0, 0};
        } else if (wakeAt < 0) {
            limitPtr = nullptr;
        } else {
            int64_t rest = wakeAt - MonotonicMicros();
            if (rest < 0)
                rest = 0;
            limit.tv_sec = static_cast<time_t>(rest / 1000000);
            limit.tv_nsec = static_cast<long>(rest % 1000000) * 1000;
        }
        int rc = ppoll(all, count + nWatches, limitPtr, nullptr);
        ++t_wakeups;
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(ErrorFromErrno(errno));
            return FV_WAIT_FAILED;
        }
        /* Whatever ends this wait, the queue is looked at before the next
         * poll. */
        const bool woken = queue && all[wakeIndex].revents != 0;
        if (woken)
            DrainWake(*queue);
        bool descriptor = false;
        for (UINT i = 0; i < nFds; ++i) {
            fds[i].revents = all[i].revents;
            if (all[i].revents != 0)
                descriptor = true;
        }
        /* Watch procedures post their messages to this queue, so a watch
         * that ran makes queue input for the next look. */
        bool ranWatch = false;
        if (nWatches != 0) {
            for (UINT i = 0; i < nWatches; ++i)
                watches.fds[i].revents = all[count + i].revents;
            ranWatch = RunWatches(watches, nWatches);
        }
        if (descriptor)
            return FV_WAIT_DESCRIPTOR;
        if (ready)
            return FV_WAIT_QUEUE;
        if (ranWatch)
            continue;
        if (woken)
            continue; /* look at the queue again */
        if (deadlineMicros >= 0 && MonotonicMicros() >= deadlineMicros)
            return FV_WAIT_TIMEOUT;
        /* A timer fell due (or the poll ended early): look again. */
    }
}

} // namespace fv::user

using namespace fv::user;
using fv::MonotonicMicros;

extern "C" {

BOOL WINAPI PostMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    if (hWnd == nullptr)
        return PostThreadMessageA(GetCurrentThreadId(), Msg, wParam, lParam);
    std::shared_ptr<Queue> target;
    {
        State &state = TheState();
        std::lock_guard<std::mutex> guard(state.lock);
        Window *window = FindWindowLocked(state, hWnd);
        if (window != nullptr)
            target = window->owner;
    }
    if (!target) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return PostToQueue(target, hWnd, Msg, wParam, lParam);
}

BOOL WINAPI PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<Queue> target;
    if (idThread == GetCurrentThreadId()) {
        target = CurrentQueue();
    } else {
        State &state = TheState();
        std::lock_guard<std::mutex> guard(state.lock);
        auto it = state.queues.find(idThread);
        if (it != state.queues.end())
            target = it->second;
    }
    if (!target) {
        /* Like Windows: only a thread that has a queue can receive. */
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return PostToQueue(target, nullptr, Msg, wParam, lParam);
}

void WINAPI PostQuitMessage(INT nExitCode)
{
    std::shared_ptr<Queue> queue = CurrentQueue();
    if (!queue)
        return;
    State &state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    queue->quitPending = true;
    queue->quitCode = nExitCode;
}

LRESULT WINAPI SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    State &state = TheState();
    std::shared_ptr<Queue> target;
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        Window *window = FindWindowLocked(state, hWnd);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        target = window->owner;
        proc = window->proc;
    }
    if (target->threadId == GetCurrentThreadId()) {
        /* Same thread: a plain call of the window's current procedure. */
        return proc != nullptr ? proc(hWnd, Msg, wParam, lParam) : 0;
    }
    std::shared_ptr<Queue> self = CurrentQueue();
    if (!self) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    SentMessage message;
    message.hwnd = hWnd;
    message.message = Msg;
    message.wParam = wParam;
    message.lParam = lParam;
    message.sender = self;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        /* The window may have gone since the look above. */
        Window *window = FindWindowLocked(state, hWnd);
        if (window == nullptr || window->owner != target || !target->alive) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        target->sent.push_back(&message);
    }
    Wake(target);
    /* Wait for the reply, handling messages sent to this thread meanwhile,
     * so that two threads sending to each other both go on. */
    for (;;) {
        INT rc = WaitForQueue(self, nullptr, 0, -1, nullptr, false, &message);
        std::lock_guard<std::mutex> guard(state.lock);
        if (message.done)
            break;
        if (rc == FV_WAIT_FAILED) {
            for (auto it = target->sent.begin(); it != target->sent.end(); ++it) {
                if (*it == &message) {
                    target->sent.erase(it);
                    break;
                }
            }
            message.failed = true;
            message.done = true;
            break;
        }
    }
    if (message.failed) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return message.result;
}

BOOL WINAPI PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg)
{
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!CheckFilterWindow(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::shared_ptr<Queue> queue = CurrentQueue();
    if (!queue)
        return FALSE;
    State &state = TheState();
    {
        /* A queue with nothing in it, no watch that could post and no timer
         * that could come due answers at once: a caller that lets messages
         * through between small pieces of work pays one look. */
        std::lock_guard<std::mutex> guard(state.lock);
        if (queue->sent.empty() && queue->watches == 0 && queue->posted.empty() && !queue->quitPending &&
            queue->timers.empty())
            return FALSE;
    }
    /* The same check as the wait's, without waiting: messages sent by
     * other threads are handled first, ready watches post theirs, then the
     * queue is searched. */
    DispatchSentMessages(queue);
    PollWatchesNow(queue);
    Filter filter{hWnd, wMsgFilterMin, wMsgFilterMax};
    std::lock_guard<std::mutex> guard(state.lock);
    return RetrieveLocked(*queue, filter, (wRemoveMsg & PM_REMOVE) != 0, lpMsg) ? TRUE : FALSE;
}

BOOL WINAPI GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax)
{
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    std::shared_ptr<Queue> queue = CurrentQueue();
    if (!queue) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    Filter filter{hWnd, wMsgFilterMin, wMsgFilterMax};
    State &state = TheState();
    for (;;) {
        /* A window named as the filter must stay alive for the wait. */
        if (!CheckFilterWindow(hWnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
        DispatchSentMessages(queue);
        {
            std::lock_guard<std::mutex> guard(state.lock);
            if (RetrieveLocked(*queue, filter, true, lpMsg))
                return lpMsg->message == WM_QUIT ? FALSE : TRUE;
        }
        if (WaitForQueue(queue, nullptr, 0, -1, &filter, true, nullptr) == FV_WAIT_FAILED)
            return -1;
    }
}

BOOL WINAPI TranslateMessage(const MSG *lpMsg)
{
    /* No keyboard input here, so nothing is ever translated. */
    (void)lpMsg;
    return FALSE;
}

LRESULT WINAPI DispatchMessageA(const MSG *lpMsg)
{
    if (lpMsg == nullptr)
        return 0;
    State &state = TheState();
    if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
        /* A timer procedure is called only if it belongs to a live timer of
         * this thread, so a stale or made-up message calls nothing. */
        TIMERPROC proc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
        std::shared_ptr<Queue> queue = ExistingCurrentQueue();
        bool live = false;
        if (queue) {
            std::lock_guard<std::mutex> guard(state.lock);
            for (const Timer &timer : queue->timers) {
                if (timer.hwnd == lpMsg->hwnd && timer.id == lpMsg->wParam && timer.proc == proc) {
                    live = true;
                    break;
                }
            }
        }
        if (live)
            proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, GetTickCount());
        return 0;
    }
    if (lpMsg->hwnd == nullptr)
        return 0; /* a thread message has no window to go to */
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        Window *window = FindWindowLocked(state, lpMsg->hwnd);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (window->owner->threadId != GetCurrentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        proc = window->proc;
    }
    return proc != nullptr ? proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam) : 0;
}

INT FvWaitForInput(FV_WAITFD *lpFds, UINT nFds, DWORD dwTimeoutMs)
{
    if (nFds != 0 && lpFds == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FV_WAIT_FAILED;
    }
    int64_t deadline = -1;
    if (dwTimeoutMs != INFINITE)
        deadline = MonotonicMicros() + static_cast<int64_t>(dwTimeoutMs) * 1000;
    /* Without a queue (a thread past its clean-up) only the descriptors count. */
    std::shared_ptr<Queue> queue = CurrentQueue();
    Filter all{nullptr, 0, 0};
    return WaitForQueue(queue, lpFds, nFds, deadline, &all, true, nullptr);
}

DWORD FvWaitWakeups(void)
{
    return t_wakeups;
}

BOOL FvQueueHasInput(void)
{
    std::shared_ptr<Queue> queue = ExistingCurrentQueue();
    if (!queue)
        return FALSE;
    Filter all{nullptr, 0, 0};
    State &state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    return HasInputLocked(*queue, all, MonotonicMicros()) ? TRUE : FALSE;
}

} // extern "C"

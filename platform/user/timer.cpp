/* timer.cpp - SetTimer and KillTimer. Timers belong to the queue of the
 * thread that set them; their WM_TIMER messages are made when that queue is
 * checked and holds nothing else, so at most one is ever pending per timer,
 * and the wait of the queue ends at the next timer's deadline. */
#include "user/internal.h"

namespace fv::user {

namespace {

bool FilterTakesTimer(const Filter &filter, const Timer &timer)
{
    return FilterTakesWindow(filter, timer.hwnd) && FilterTakesMessage(filter, WM_TIMER);
}

Timer *FindTimerLocked(Queue &queue, HWND hWnd, UINT_PTR id)
{
    for (Timer &timer : queue.timers) {
        if (timer.hwnd == hWnd && timer.id == id)
            return &timer;
    }
    return nullptr;
}

/* A thread timer's id, chosen by the platform: unused in this queue and never 0. */
UINT_PTR NewThreadTimerIdLocked(State &state, Queue &queue)
{
    for (;;) {
        UINT_PTR id = state.nextThreadTimerId++;
        if (id != 0 && FindTimerLocked(queue, nullptr, id) == nullptr)
            return id;
    }
}

} // namespace

bool HasDueTimerLocked(const Queue &queue, const Filter &filter, int64_t now)
{
    for (const Timer &timer : queue.timers) {
        if (timer.dueMicros <= now && FilterTakesTimer(filter, timer))
            return true;
    }
    return false;
}

int64_t NextTimerDeadlineLocked(const Queue &queue, const Filter &filter)
{
    int64_t next = -1;
    for (const Timer &timer : queue.timers) {
        if (FilterTakesTimer(filter, timer) && (next < 0 || timer.dueMicros < next))
            next = timer.dueMicros;
    }
    return next;
}

bool TakeTimerMessageLocked(Queue &queue, const Filter &filter, bool remove, int64_t now, MSG *msg)
{
    /* The timer most overdue goes first. */
    Timer *chosen = nullptr;
    for (Timer &timer : queue.timers) {
        if (timer.dueMicros <= now && FilterTakesTimer(filter, timer) &&
            (chosen == nullptr || timer.dueMicros < chosen->dueMicros))
            chosen = &timer;
    }
    if (chosen == nullptr)
        return false;
    *msg = MSG{};
    msg->hwnd = chosen->hwnd;
    msg->message = WM_TIMER;
    msg->wParam = chosen->id;
    msg->lParam = reinterpret_cast<LPARAM>(chosen->proc);
    msg->time = GetTickCount();
    if (remove)
        chosen->dueMicros = now + static_cast<int64_t>(chosen->elapse) * 1000;
    return true;
}

} // namespace fv::user

using namespace fv::user;
using fv::MonotonicMicros;

extern "C" {

UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc)
{
    if (uElapse < USER_TIMER_MINIMUM)
        uElapse = USER_TIMER_MINIMUM;
    if (uElapse > USER_TIMER_MAXIMUM)
        uElapse = USER_TIMER_MAXIMUM;
    std::shared_ptr<Queue> queue = CurrentQueue();
    if (!queue) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    State &state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    if (hWnd != nullptr) {
        Window *window = FindWindowLocked(state, hWnd);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (window->owner != queue) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
    } else if (nIDEvent == 0 || FindTimerLocked(*queue, nullptr, nIDEvent) == nullptr) {
        /* A new thread timer: the platform picks its id. */
        nIDEvent = NewThreadTimerIdLocked(state, *queue);
    }
    int64_t due = MonotonicMicros() + static_cast<int64_t>(uElapse) * 1000;
    if (Timer *timer = FindTimerLocked(*queue, hWnd, nIDEvent)) {
        /* Setting an existing timer again replaces it and restarts it. */
        timer->elapse = uElapse;
        timer->proc = lpTimerFunc;
        timer->dueMicros = due;
    } else {
        queue->timers.push_back(Timer{hWnd, nIDEvent, uElapse, lpTimerFunc, due});
    }
    /* For a window the result is only non-zero; the id stays the caller's. */
    return nIDEvent != 0 ? nIDEvent : 1;
}

BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent)
{
    std::shared_ptr<Queue> queue = ExistingCurrentQueue();
    State &state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    if (hWnd != nullptr && FindWindowLocked(state, hWnd) == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (queue) {
        for (auto it = queue->timers.begin(); it != queue->timers.end(); ++it) {
            if (it->hwnd == hWnd && it->id == uIDEvent) {
                queue->timers.erase(it);
                return TRUE;
            }
        }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

} // extern "C"

/* watch.cpp - descriptor watches: a descriptor that the message waits of a
 * window's thread poll besides their own, with a procedure that the waiting
 * thread calls when poll reports on it (FvWatchDescriptor, FvSetWatchEvents,
 * FvUnwatch, FvPostWatchMessage). This is how a module makes window messages
 * out of descriptor readiness inside the owner thread's own pump, with no
 * thread of its own. A watch's messages leave the queue when it ends. */
#include "user/internal.h"

#include <cerrno>

namespace fv::user {

namespace {

/* Removes the queued messages of a watch; lock held. */
void RemoveWatchMessagesLocked(Queue &queue, DWORD id)
{
    for (auto it = queue.posted.begin(); it != queue.posted.end();) {
        if (it->watch == id)
            it = queue.posted.erase(it);
        else
            ++it;
    }
}

/* Ends one watch; lock held. */
void EndWatchLocked(State &state, std::unordered_map<DWORD, Watch>::iterator it)
{
    Queue &queue = *it->second.owner;
    RemoveWatchMessagesLocked(queue, it->first);
    --queue.watches;
    state.watches.erase(it);
}

} // namespace

void EndWindowWatchesLocked(State &state, HWND hWnd)
{
    for (auto it = state.watches.begin(); it != state.watches.end();) {
        auto next = std::next(it);
        if (it->second.hwnd == hWnd)
            EndWatchLocked(state, it);
        it = next;
    }
}

void EndQueueWatchesLocked(State &state, const Queue &queue)
{
    for (auto it = state.watches.begin(); it != state.watches.end();) {
        auto next = std::next(it);
        if (it->second.owner.get() == &queue)
            EndWatchLocked(state, it);
        it = next;
    }
}

UINT CollectWatchesLocked(State &state, const Queue &queue, WatchSet &set)
{
    set.fds.clear();
    set.ids.clear();
    if (queue.watches == 0)
        return 0;
    for (const auto &[id, watch] : state.watches) {
        if (watch.owner.get() != &queue || watch.events == 0)
            continue;
        set.fds.push_back(pollfd{watch.fd, watch.events, 0});
        set.ids.push_back(id);
    }
    return static_cast<UINT>(set.ids.size());
}

bool RunWatches(const WatchSet &set, UINT count)
{
    State &state = TheState();
    bool ran = false;
    for (UINT i = 0; i < count; ++i) {
        const SHORT revents = set.fds[i].revents;
        if (revents == 0)
            continue;
        FV_WATCHPROC proc = nullptr;
        {
            /* The watch may have ended, or been changed, since the poll. */
            std::lock_guard<std::mutex> guard(state.lock);
            auto it = state.watches.find(set.ids[i]);
            if (it == state.watches.end() || it->second.events == 0)
                continue;
            proc = it->second.proc;
        }
        proc(set.ids[i], set.fds[i].fd, revents);
        ran = true;
    }
    return ran;
}

void PollWatchesNow(const std::shared_ptr<Queue> &queue)
{
    State &state = TheState();
    /* Kept from call to call, so that a check allocates nothing once warm;
     * the procedures it runs never check again themselves. */
    static thread_local WatchSet set;
    UINT count;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        count = CollectWatchesLocked(state, *queue, set);
    }
    if (count == 0)
        return;
    int rc;
    while ((rc = poll(set.fds.data(), count, 0)) < 0 && errno == EINTR) {
    }
    if (rc > 0)
        RunWatches(set, count);
}

} // namespace fv::user

using namespace fv::user;

extern "C" {

DWORD FvWatchDescriptor(HWND hWnd, INT fd, FV_WATCHPROC lpfnProc)
{
    if (fd < 0 || lpfnProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    State &state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    Window *window = FindWindowLocked(state, hWnd);
    if (window == nullptr || window->destroying || !window->owner->alive) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    DWORD id;
    do {
        id = state.nextWatch++;
    } while (id == 0 || state.watches.count(id) != 0);
    state.watches.emplace(id, Watch{hWnd, window->owner, fd, 0, lpfnProc});
    ++window->owner->watches;
    return id;
}

BOOL FvSetWatchEvents(DWORD dwWatch, SHORT events)
{
    State &state = TheState();
    std::shared_ptr<Queue> wake;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        auto it = state.watches.find(dwWatch);
        if (it == state.watches.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        Watch &watch = it->second;
        /* The owner's wait must poll the new set; its own thread collects
         * the set afresh before it next polls. */
        if (watch.events != events && watch.owner->threadId != GetCurrentThreadId())
            wake = watch.owner;
        watch.events = events;
    }
    Wake(wake);
    return TRUE;
}

void FvUnwatch(DWORD dwWatch)
{
    State &state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    auto it = state.watches.find(dwWatch);
    if (it != state.watches.end())
        EndWatchLocked(state, it);
}

BOOL FvPostWatchMessage(DWORD dwWatch, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    State &state = TheState();
    std::shared_ptr<Queue> target;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        auto it = state.watches.find(dwWatch);
        if (it == state.watches.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        const Watch &watch = it->second;
        if (FindWindowLocked(state, watch.hwnd) == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        if (!PushPostedLocked(*watch.owner, watch.hwnd, Msg, wParam, lParam, dwWatch))
            return FALSE;
        if (watch.owner->threadId != GetCurrentThreadId())
            target = watch.owner;
    }
    Wake(target);
    return TRUE;
}

} // extern "C"

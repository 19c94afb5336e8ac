/* blocking.cpp - blocking calls with Windows Sockets 1.1 semantics: one per
 * thread, waiting while the thread's blocking hook (or the default hook,
 * which dispatches one window message) keeps its messages flowing, ended by
 * WSACancelBlockingCall or by closing the socket from inside the hook. */

#include "module.h"

namespace fvws {

BOOL WINAPI DefaultBlockingHook(void)
{
    MSG msg;
    if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        return FALSE;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    return TRUE;
}

namespace {

using HookProc = BOOL(WINAPI *)(void);

/* Between function pointer types, through the generic void (*)(void). */
template <class To, class From>
To FunctionCast(From function)
{
    return reinterpret_cast<To>(reinterpret_cast<void (*)(void)>(function));
}

/* The hook is stored as the FARPROC the application gave; it is called as
 * what it is, a function returning BOOL. */
BOOL CallHook(FARPROC hook)
{
    if (hook == nullptr)
        return DefaultBlockingHook();
    return FunctionCast<HookProc>(hook)();
}

DWORD RemainingMs(const Deadline &deadline)
{
    if (!deadline)
        return INFINITE;
    const auto now = Clock::now();
    if (now >= *deadline)
        return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
    return left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
}

bool Expired(const Deadline &deadline)
{
    return deadline && Clock::now() >= *deadline;
}

} // namespace

Deadline DeadlineAfterMs(DWORD ms)
{
    if (ms == 0)
        return std::nullopt;
    return Clock::now() + std::chrono::milliseconds(ms);
}

BlockingCall::BlockingCall()
{
    ThreadState &thread = Thread();
    if (thread.blocking)
        return;
    thread.blocking = true;
    thread.cancelled = false;
    started_ = true;
}

BlockingCall::~BlockingCall()
{
    if (!started_)
        return;
    ThreadState &thread = Thread();
    thread.blocking = false;
    thread.cancelled = false;
}

WaitResult BlockingCall::Wait(FV_WAITFD *fds, size_t nFds, bool (*anyClosed)(const void *), const void *context,
                              const Deadline &deadline, INT *error)
{
    ThreadState &thread = Thread();
    const auto interrupted = [&] { return thread.cancelled || anyClosed(context); };
    const auto readyNow = [&] { return bsd::PollNow(fds, nFds) > 0; };

    for (;;) {
        if (Expired(deadline))
            return WaitResult::TimedOut;

        /* The hook may run any application code, including the calls that
         * end this one. */
        const BOOL dispatched = CallHook(thread.hook);
        if (interrupted())
            return WaitResult::Interrupted;
        if (dispatched) {
            if (readyNow())
                return WaitResult::Ready;
            continue;
        }

        /* Nothing to dispatch: sleep until a socket, the queue or the
         * deadline wakes us. Messages sent by other threads are handled in
         * there, so they may have ended the call too. */
        const INT woken = FvWaitForInput(fds, static_cast<UINT>(nFds), RemainingMs(deadline));
        if (interrupted())
            return WaitResult::Interrupted;
        if (woken == FV_WAIT_FAILED) {
            *error = WSAENOBUFS;
            return WaitResult::Failed;
        }
        /* A descriptor that woke the wait has its revents filled already. */
        if (woken == FV_WAIT_DESCRIPTOR)
            return WaitResult::Ready;
        if (woken == FV_WAIT_QUEUE && readyNow())
            return WaitResult::Ready;
    }
}

WaitResult BlockingCall::WaitFor(const SocketRef &socket, SHORT events, const Deadline &deadline, INT *error)
{
    FV_WAITFD fd{socket.Fd(), events, 0};
    return Wait(
        &fd, 1, [](const void *context) { return static_cast<const SocketRef *>(context)->Closed(); }, &socket,
        deadline, error);
}

} // namespace fvws

using namespace fvws;

BOOL WINAPI fvws_WSAIsBlocking(void)
{
    return Thread().blocking ? TRUE : FALSE;
}

FARPROC WINAPI fvws_WSASetBlockingHook(FARPROC lpBlockFunc)
{
    if (!CheckStarted())
        return nullptr;
    ThreadState &thread = Thread();
    if (thread.blocking) {
        SetError(WSAEINPROGRESS);
        return nullptr;
    }
    if (lpBlockFunc == nullptr) {
        SetError(WSAEFAULT);
        return nullptr;
    }
    const FARPROC previous = thread.hook != nullptr ? thread.hook : FunctionCast<FARPROC>(&DefaultBlockingHook);
    thread.hook = lpBlockFunc;
    return previous;
}

INT WINAPI fvws_WSAUnhookBlockingHook(void)
{
    if (!CheckStarted())
        return SOCKET_ERROR;
    ThreadState &thread = Thread();
    if (thread.blocking)
        return Fail(WSAEINPROGRESS);
    thread.hook = nullptr;
    return 0;
}

INT WINAPI fvws_WSACancelBlockingCall(void)
{
    if (!CheckStarted())
        return SOCKET_ERROR;
    ThreadState &thread = Thread();
    if (!thread.blocking)
        return Fail(WSAEINVAL);
    thread.cancelled = true;
    return 0;
}

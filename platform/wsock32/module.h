/* module.h - the Winsock side of the socket module: its entry points
 * (fvws_..., reached only through the export table), the per-thread state,
 * the socket table and the blocking call that runs the blocking hook.
 * Includes winsock.h and never the C library's socket headers (see bsd.h). */
#ifndef FV_WSOCK32_MODULE_H
#define FV_WSOCK32_MODULE_H

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "bsd.h"
#include "fvplatform.h"
#include "net/socketentries.h"
#include "winsock.h"

/* ---- The 48 entry points (net/socketentries.h); hidden, exported only
 * through FvExportTable ---- */
#define FVWS_DECLARATION(kind, ret, name, UPPER, params, args, missing) ret WINAPI fvws_##name params;
SOCKET_ENTRIES(FVWS_DECLARATION)
#undef FVWS_DECLARATION

namespace fvws {

/* ---- Start-up count and the thread's last error ---- */

bool IsStarted();
void AddStartup();
/* Drops one start, never below none. */
enum class StartupDrop { NotStarted, Counted, Last };
StartupDrop DropStartup();

/* Stores iError as the calling thread's last error. */
void SetError(INT iError);
/* SetError(iError) and SOCKET_ERROR, for the many calls that fail so. */
INT Fail(INT iError);
/* The Winsock code for a negative errno returned by the bsd layer. */
INT FromErrno(int negativeErrno);
/* False, with WSANOTINITIALISED stored, before the first WSAStartup. */
bool CheckStarted();

/* ---- Per-thread state ---- */

struct ThreadState {
    INT lastError = 0;
    FARPROC hook = nullptr; /* nullptr: the default hook */
    bool blocking = false;  /* a blocking call is in progress */
    bool cancelled = false; /* WSACancelBlockingCall asked to end it */
    CHAR ntoaText[16] = {};
};

ThreadState &Thread();

/* ---- The socket table ----
 * SOCKET values are the descriptors. Every call holds a reference on its
 * socket for its whole length; closesocket of a socket still referenced
 * marks it closed (later calls see WSAENOTSOCK) and shuts it down so that
 * a waiting call wakes, and the last reference closes the descriptor, so
 * that its number cannot be reused before the waiting call has returned. */

enum class ConnectState { Idle, Pending, Failed };

/* A socket's WSAAsyncSelect: where its notifications go, and which of them
 * may be posted now (Winsock's re-enabling rules). watch is the platform's
 * descriptor watch that polls it in the window's thread; 0: none. */
struct AsyncSelection {
    DWORD watch = 0;
    HWND hwnd = nullptr;
    UINT message = 0;
    LONG events = 0;
    bool connectOwed = false; /* FD_CONNECT when the connect settles */
    bool acceptArmed = false;
    bool readArmed = false;
    bool oobArmed = false;
    bool writeArmed = false;
    bool closeOwed = false; /* FD_CLOSE, once */
    bool suspended = false; /* nothing to post until a call re-arms one */
};

struct SocketState {
    bsd::Kind kind = bsd::Kind::Stream;
    bool nonBlocking = false;
    bool listening = false;
    ConnectState connect = ConnectState::Idle;
    bool connected = false; /* a stream connection was made */
    INT soError = 0;        /* Winsock code reported (once) by SO_ERROR */
    INT connectError = 0;   /* Winsock code of the last failed connect */
    AsyncSelection async;
    bool shutSend = false;
    bool shutReceive = false;
    DWORD receiveTimeout = 0; /* milliseconds, 0: none */
    DWORD sendTimeout = 0;
};

std::mutex &TableLock();

class SocketRef {
public:
    explicit SocketRef(SOCKET s);
    ~SocketRef();
    SocketRef(SocketRef &&other) noexcept;
    SocketRef(const SocketRef &) = delete;
    SocketRef &operator=(const SocketRef &) = delete;
    SocketRef &operator=(SocketRef &&) = delete;

    bool Valid() const { return state_ != nullptr; }
    int Fd() const { return fd_; }
    /* A copy of the socket's state, taken under the table lock. */
    SocketState Get() const;
    /* Runs change(state) under the table lock. */
    template <class Change>
    void Update(Change change)
    {
        std::lock_guard<std::mutex> lock(TableLock());
        change(*state_);
    }
    /* True once closesocket (or the last WSACleanup) has closed it. */
    bool Closed() const;

private:
    int fd_ = -1;
    SocketState *state_ = nullptr;
};

/* Enters a new descriptor into the table; INVALID_SOCKET (descriptor
 * closed, WSAEMFILE stored) when it would not fit into an fd_set. */
SOCKET RegisterSocket(int fd, const SocketState &state);
/* closesocket's table part: 0, or SOCKET_ERROR with WSAENOTSOCK. */
INT CloseSocket(SOCKET s);
/* Closes every socket of the table (the last WSACleanup). */
void CloseAllSockets();

/* ---- Blocking calls ---- */

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

/* A deadline ms milliseconds from now; ms 0 gives none (no limit). */
Deadline DeadlineAfterMs(DWORD ms);

enum class WaitResult { Ready, TimedOut, Interrupted, Failed };

/* Marks the thread's one blocking call for its lifetime. Started() is false
 * when the thread already is inside one (the caller then fails with
 * WSAEINPROGRESS). */
class BlockingCall {
public:
    BlockingCall();
    ~BlockingCall();
    BlockingCall(const BlockingCall &) = delete;
    BlockingCall &operator=(const BlockingCall &) = delete;

    bool Started() const { return started_; }

    /* Waits until one of fds is ready (revents filled), running the thread's
     * blocking hook meanwhile, and sleeping in FvWaitForInput whenever the
     * hook dispatched nothing. Interrupted: WSACancelBlockingCall, or one of
     * the call's sockets was closed meanwhile. fds may be empty (a wait for the time-out
     * alone; a descriptor of -1 is left out). anyClosed(context) tells
     * whether one of the call's sockets was closed meanwhile. On Failed,
     * *error holds the Winsock code. Allocates nothing. */
    WaitResult Wait(FV_WAITFD *fds, size_t nFds, bool (*anyClosed)(const void *), const void *context,
                    const Deadline &deadline, INT *error);

    /* The same for one socket and its events. */
    WaitResult WaitFor(const SocketRef &socket, SHORT events, const Deadline &deadline, INT *error);

private:
    bool started_ = false;
};

BOOL WINAPI DefaultBlockingHook(void);

/* ---- Connections in progress ---- */

/* Polls one descriptor without waiting; its revents (0 on failure). */
SHORT PollSocket(int fd, SHORT events);
/* Settles a pending non-blocking connect once poll reported revents for it:
 * connected, or failed with its code kept for SO_ERROR. The state after. */
ConnectState SettleConnect(SocketRef &socket, SHORT revents);

/* ---- Asynchronous notification (async.cpp) ----
 * The calls that re-enable a notification (recv for FD_READ or, out of
 * band, FD_OOB; a send that would block for FD_WRITE; accept for
 * FD_ACCEPT) re-arm it; Refresh tells the watch of a changed state (a
 * connect started, a listen). Both do nothing without a selection. */
void Rearm(SocketRef &socket, LONG event);
void RefreshAsync(SocketRef &socket);
/* The selection of a listening socket, given to a socket it accepted. */
void InheritSelection(SOCKET accepted, const AsyncSelection &from);
/* Ends a socket's selection (closesocket); table lock held. */
void EndSelectionLocked(SocketState &state);

/* ---- Address records ---- */

/* Reads a caller's sockaddr_in or sockaddr_in6 (WSAEFAULT for a short
 * length, WSAEAFNOSUPPORT for another family); 0 or the Winsock code. */
INT ReadAddress(const struct sockaddr *name, INT namelen, bsd::Endpoint *address);
/* Writes an address to a caller's record (sockaddr_in or sockaddr_in6 by
 * its family) when it is long enough: 0, or WSAEFAULT. */
INT WriteAddress(const bsd::Endpoint &address, struct sockaddr *name, INT *namelen);

} // namespace fvws

#endif

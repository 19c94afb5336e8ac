/* state.cpp - the socket module's shared state: the start-up count, each
 * thread's last error and blocking state, the table of sockets with its
 * deferred close, and the translation of POSIX errors to Winsock codes. */
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "module.h"

namespace fvws {

/* ---- Start-up count and last error ---- */

namespace {
// Keeps the state the socket calls share: an atomic start-up count, per-thread error data, and a
// table of sockets indexed by descriptor number under one mutex. RegisterSocket fills a slot, and
// a SocketRef then pins it for the length of a call. CloseSocket and CloseAllSockets hide a slot
// at once, but the descriptor is closed only when no SocketRef holds it, by the last one to go.
// Helpers turn negative errno values and address records into their Winsock forms.
std::atomic<LONG> g_startups{0};
} // namespace

bool IsStarted()
{
    return g_startups.load() > 0;
}

void AddStartup()
{
    g_startups.fetch_add(1);
}

// Steps the count down without letting it pass zero. A failed exchange reloads count, so after the
// loop it holds the value before the decrement: 2 stores 1 and gives Counted, 1 stores 0 and gives
// Last, 0 stores nothing and gives NotStarted.
StartupDrop DropStartup()
{
    LONG count = g_startups.load();
    while (count > 0 && !g_startups.compare_exchange_weak(count, count - 1)) {
    }
    if (count <= 0)
        return StartupDrop::NotStarted;
    return count == 1 ? StartupDrop::Last : StartupDrop::Counted;
}

// Each thread gets its own state, built on its first call here; the reference must not outlive
// that thread.
ThreadState &Thread()
{
    static thread_local ThreadState state;
    return state;
}

void SetError(INT iError)
{
    Thread().lastError = iError;
}

INT Fail(INT iError)
{
    SetError(iError);
    return SOCKET_ERROR;
}

bool CheckStarted()
{
    if (IsStarted())
        return true;
    SetError(WSANOTINITIALISED);
    return false;
}

// Takes the negated form, so -EAGAIN becomes WSAEWOULDBLOCK. Zero also lands in the default and
// becomes WSAEINVAL, so call this only for a failure.
INT FromErrno(int negativeErrno)
{
    switch (-negativeErrno) {
    case EINTR:
        return WSAEINTR;
    case EBADF:
        return WSAENOTSOCK;
    case EACCES:
        return WSAEACCES;
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
        return WSAEMFILE;
    case ENFILE:
        return WSAEMFILE;
    case EAGAIN:
        return WSAEWOULDBLOCK;
    // Winsock reports a non-blocking connect that is under way as WSAEWOULDBLOCK, where POSIX uses
    // EINPROGRESS.
    case EINPROGRESS:
        return WSAEWOULDBLOCK;
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
        return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
        return WSAECONNRESET;
    case EPIPE:
        return WSAECONNRESET;
    case ENOBUFS:
        return WSAENOBUFS;
    case ENOMEM:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETOOMANYREFS:
        return WSAETOOMANYREFS;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case ELOOP:
        return WSAELOOP;
    case ENAMETOOLONG:
        return WSAENAMETOOLONG;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    case ENOTEMPTY:
        return WSAENOTEMPTY;
    case EUSERS:
        return WSAEUSERS;
    case EDQUOT:
        return WSAEDQUOT;
    case ESTALE:
        return WSAESTALE;
    case EREMOTE:
        return WSAEREMOTE;
    default:
        return WSAEINVAL;
    }
}

/* ---- The socket table ---- */

namespace {

// A slot is free (inUse false), open, or closed with references above zero. In the last state the
// descriptor stays open, so the system cannot hand its number to a new socket that would need the
// same slot.
struct Entry {
    bool inUse = false;
    bool closed = false; /* closed by the application, descriptor kept */
    int references = 0;
    SocketState state;
};

std::mutex g_tableLock;
std::array<Entry, FD_SETSIZE> g_table;

/* Called with the lock held: the entry of a socket that the application
 * may still use, or NULL. */
Entry *Find(SOCKET s)
{
    if (s >= g_table.size())
        return nullptr;
    Entry &entry = g_table[s];
    return (entry.inUse && !entry.closed) ? &entry : nullptr;
}

/* Called with the lock held: ends a socket for the application. Returns the
 * descriptor to close now, or -1 when a call still uses it (that call's
 * reference closes it; the shutdown wakes it if it waits on another thread). */
int MarkClosed(int fd)
{
    Entry &entry = g_table[fd];
    /* Its notifications stop now, queued ones included. */
    EndSelectionLocked(entry.state);
    entry.closed = true;
    if (entry.references > 0) {
        bsd::Shutdown(fd, bsd::How::Both);
        return -1;
    }
    // Wiped while the descriptor is still open. Once it is closed, another thread may receive the
    // same number and register it, and a later wipe would erase that new socket.
    entry = Entry{};
    return fd;
}

} // namespace

// The mutex is not recursive: a thread holding it must not create, query or destroy a live
// SocketRef, nor register or close a socket.
std::mutex &TableLock()
{
    return g_tableLock;
}

SocketRef::SocketRef(SOCKET s)
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    Entry *entry = Find(s);
    if (entry == nullptr)
        return;
    ++entry->references;
    fd_ = static_cast<int>(s);
    state_ = &entry->state;
}

// The reference moves without touching the count; clearing the source makes its destructor do
// nothing.
SocketRef::SocketRef(SocketRef &&other) noexcept : fd_(other.fd_), state_(other.state_)
{
    other.fd_ = -1;
    other.state_ = nullptr;
}

SocketRef::~SocketRef()
{
    if (state_ == nullptr)
        return;
    int closeNow = -1;
    {
        std::lock_guard<std::mutex> lock(g_tableLock);
        Entry &entry = g_table[fd_];
        // With two references on a closed socket, the first release leaves 1 and the second
        // reaches 0 and closes the descriptor. An open socket at 0 just stays in the table.
        if (--entry.references == 0 && entry.closed) {
            entry = Entry{};
            closeNow = fd_;
        }
    }
    if (closeNow >= 0)
        bsd::Close(closeNow);
}

// Returns a copy taken under the lock; the reference must be a live one, as state_ is not checked.
SocketState SocketRef::Get() const
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    return *state_;
}

bool SocketRef::Closed() const
{
    std::lock_guard<std::mutex> lock(g_tableLock);
    return g_table[fd_].closed;
}

// Takes ownership of fd: a descriptor too large for the table is closed here, so the caller must
// not close it again. On success the handle is the descriptor number itself.
SOCKET RegisterSocket(int fd, const SocketState &state)
{
    if (fd < 0 || static_cast<size_t>(fd) >= g_table.size()) {
        bsd::Close(fd);
        SetError(WSAEMFILE);
        return INVALID_SOCKET;
    }
    std::lock_guard<std::mutex> lock(g_tableLock);
    Entry &entry = g_table[fd];
    entry = Entry{};
    entry.inUse = true;
    entry.state = state;
    return static_cast<SOCKET>(fd);
}

INT CloseSocket(SOCKET s)
{
    int closeNow;
    {
        std::lock_guard<std::mutex> lock(g_tableLock);
        if (Find(s) == nullptr)
            return Fail(WSAENOTSOCK);
        closeNow = MarkClosed(static_cast<int>(s));
    }
    if (closeNow >= 0) {
        const int result = bsd::Close(closeNow);
        /* The descriptor is gone whatever close(2) said; a pending error
         * such as a reset is of no more use to anyone. */
        (void)result;
    }
    return 0;
}

void CloseAllSockets()
{
    // Descriptors are gathered under the lock and closed after it is released, so other threads
    // are not held up by the system calls.
    std::vector<int> closeNow;
    {
        std::lock_guard<std::mutex> lock(g_tableLock);
        for (size_t fd = 0; fd < g_table.size(); ++fd) {
            // A slot already closed is left to its last SocketRef, which will close the
            // descriptor.
            if (!g_table[fd].inUse || g_table[fd].closed)
                continue;
            const int descriptor = MarkClosed(static_cast<int>(fd));
            if (descriptor >= 0)
                closeNow.push_back(descriptor);
        }
    }
    for (int fd : closeNow)
        bsd::Close(fd);
}

/* ---- Address records ---- */

INT ReadAddress(const struct sockaddr *name, INT namelen, bsd::Endpoint *address)
{
    if (name == nullptr || namelen < static_cast<INT>(sizeof(struct sockaddr_in)))
        return WSAEFAULT;
    *address = bsd::Endpoint{};
    USHORT family;
    std::memcpy(&family, name, sizeof family);
    if (family == AF_INET6) {
        if (namelen < static_cast<INT>(sizeof(struct sockaddr_in6)))
            return WSAEFAULT;
        struct sockaddr_in6 sin6;
        std::memcpy(&sin6, name, sizeof sin6);
        address->v6 = true;
        address->port = sin6.sin6_port;
        address->flowinfo = sin6.sin6_flowinfo;
        std::memcpy(address->addr6, sin6.sin6_addr.s6_addr, 16);
        address->scope = sin6.sin6_scope_id;
        return 0;
    }
    struct sockaddr_in sin;
    std::memcpy(&sin, name, sizeof sin);
    if (sin.sin_family != AF_INET)
        return WSAEAFNOSUPPORT;
    address->addr = sin.sin_addr.s_addr;
    address->port = sin.sin_port;
    return 0;
}

INT WriteAddress(const bsd::Endpoint &address, struct sockaddr *name, INT *namelen)
{
    if (address.v6) {
        if (name == nullptr || namelen == nullptr || *namelen < static_cast<INT>(sizeof(struct sockaddr_in6)))
            return WSAEFAULT;
        struct sockaddr_in6 sin6 {};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = address.port;
        sin6.sin6_flowinfo = address.flowinfo;
        std::memcpy(sin6.sin6_addr.s6_addr, address.addr6, 16);
        sin6.sin6_scope_id = address.scope;
        std::memcpy(name, &sin6, sizeof sin6);
        *namelen = static_cast<INT>(sizeof sin6);
        return 0;
    }
    if (name == nullptr || namelen == nullptr || *namelen < static_cast<INT>(sizeof(struct sockaddr_in)))
        return WSAEFAULT;
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = address.port;
    sin.sin_addr.s_addr = address.addr;
    std::memcpy(name, &sin, sizeof sin);
    *namelen = static_cast<INT>(sizeof sin);
    return 0;
}

} // namespace fvws

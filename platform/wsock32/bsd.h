/* bsd.h - the POSIX side of the socket module: thin calls on BSD sockets and
 * the C library's name services, in plain C++ types. Only bsd.cpp includes the
 * C library's socket headers; the Winsock side includes only winsock.h.
 * Every call that can fail returns a negative errno value (-EAGAIN...). */
#ifndef FV_WSOCK32_BSD_H
#define FV_WSOCK32_BSD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fvplatform.h"

namespace fvws::bsd {

/* An IPv4 endpoint; both fields in network byte order, as they sit in a
 * sockaddr_in. */
struct Ipv4 {
    uint32_t addr;
    uint16_t port;
};

enum class Kind { Stream, Datagram };

/* Message flags, translated to MSG_* inside. */
inline constexpr uint32_t kMsgOob = 1;
inline constexpr uint32_t kMsgPeek = 2;
inline constexpr uint32_t kMsgDontRoute = 4;

/* Socket options by meaning; bsd.cpp knows their POSIX level and name. */
enum class Option {
    Debug,
    AcceptConn,
    ReuseAddr,
    KeepAlive,
    DontRoute,
    Broadcast,
    OobInline,
    SndBuf,
    RcvBuf,
    Error,  /* value: a positive errno, or 0 */
    Type,   /* value: a Kind as int */
    Linger, /* value: on/off, extra: seconds */
    NoDelay,
};

enum class How { Receive, Send, Both };

/* A new IPv4 socket, always non-blocking in the kernel and close-on-exec;
 * the module waits itself when the application wants a blocking call. */
int OpenSocket(Kind kind);
int Close(int fd);
int Bind(int fd, const Ipv4 &address);
int Listen(int fd, int backlog);
/* The accepted descriptor (non-blocking, close-on-exec); peer may be NULL. */
int Accept(int fd, Ipv4 *peer);
int Connect(int fd, const Ipv4 &address);
int LocalName(int fd, Ipv4 *address);
int PeerName(int fd, Ipv4 *address);
/* Never raises SIGPIPE and never waits. to may be NULL. */
int64_t Send(int fd, const void *data, size_t size, uint32_t flags, const Ipv4 *to);
/* Never waits. from may be NULL; *truncated tells that a datagram did not
 * fit into the buffer. */
int64_t Receive(int fd, void *buffer, size_t size, uint32_t flags, Ipv4 *from, bool *truncated);
int Shutdown(int fd, How how);
int GetOption(int fd, Option option, int32_t *value, int32_t *extra);
int SetOption(int fd, Option option, int32_t value, int32_t extra);
int BytesReadable(int fd, uint32_t *count);
/* One poll(2) that does not wait; returns the number of ready entries. */
int PollNow(FV_WAITFD *fds, size_t count);

/* ---- Name services (IPv4 only) ---- */
enum class LookupError { None, HostNotFound, TryAgain, NoRecovery, NoData, NoMemory };

struct HostInfo {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<uint32_t> addresses; /* network byte order */
};

struct ServiceInfo {
    std::string name;
    std::vector<std::string> aliases;
    uint16_t port; /* network byte order */
    std::string protocol;
};

struct ProtocolInfo {
    std::string name;
    std::vector<std::string> aliases;
    int32_t number;
};

LookupError HostByName(const char *name, HostInfo *info);
LookupError HostByAddress(uint32_t address, HostInfo *info);
int LocalHostName(char *buffer, size_t size);
/* The system's services and protocols databases; false when not found. */
bool ServiceByName(const char *name, const char *protocol, ServiceInfo *info);
bool ServiceByPort(uint16_t port, const char *protocol, ServiceInfo *info);
bool ProtocolByName(const char *name, ProtocolInfo *info);
bool ProtocolByNumber(int32_t number, ProtocolInfo *info);

} // namespace fvws::bsd

#endif

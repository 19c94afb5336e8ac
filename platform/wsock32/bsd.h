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

/* An IPv4 or IPv6 endpoint; the address and port in network byte order, as
 * they sit in a sockaddr_in or sockaddr_in6 (addr for IPv4, addr6 for
 * IPv6). */
struct Endpoint {
    uint32_t addr;
    uint16_t port;
    bool v6;
    uint8_t addr6[16];
    uint32_t flowinfo;
    uint32_t scope;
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

/* A new IPv4 (or, with v6, IPv6) socket, always non-blocking in the kernel
 * and close-on-exec; the module waits itself when the application wants a
 * blocking call. */
int OpenSocket(Kind kind, bool v6);
int Close(int fd);
int Bind(int fd, const Endpoint &address);
int Listen(int fd, int backlog);
/* The accepted descriptor (non-blocking, close-on-exec); peer may be NULL. */
int Accept(int fd, Endpoint *peer);
int Connect(int fd, const Endpoint &address);
int LocalName(int fd, Endpoint *address);
int PeerName(int fd, Endpoint *address);
/* Never raises SIGPIPE and never waits. to may be NULL. */
int64_t Send(int fd, const void *data, size_t size, uint32_t flags, const Endpoint *to);
/* Never waits. from may be NULL; *truncated tells that a datagram did not
 * fit into the buffer. */
int64_t Receive(int fd, void *buffer, size_t size, uint32_t flags, Endpoint *from, bool *truncated);
int Shutdown(int fd, How how);
int GetOption(int fd, Option option, int32_t *value, int32_t *extra);
int SetOption(int fd, Option option, int32_t value, int32_t extra);
int BytesReadable(int fd, uint32_t *count);
/* One poll(2) that does not wait; returns the number of ready entries. */
int PollNow(FV_WAITFD *fds, size_t count);

/* ---- Name services ---- */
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

/* One answer of AddressesOf: an endpoint with its socket type and protocol
 * (Kind and IPPROTO number). */
struct AddressInfo {
    Endpoint endpoint;
    Kind kind;
    int32_t protocol;
};
/* getaddrinfo over the C library's: family 0 (any), 4 or 6; kind and
 * protocol 0 for any; numericHost and passive as the flags of that name.
 * *canonical receives the canonical name when wantName. */
LookupError AddressesOf(const char *node, const char *service, int family, int kind, int32_t protocol, bool numericHost,
                        bool passive, bool wantName, std::vector<AddressInfo> *out, std::string *canonical,
                        bool *badService);
LookupError HostByAddress(uint32_t address, HostInfo *info);
int LocalHostName(char *buffer, size_t size);
/* The system's services and protocols databases; false when not found. */
bool ServiceByName(const char *name, const char *protocol, ServiceInfo *info);
bool ServiceByPort(uint16_t port, const char *protocol, ServiceInfo *info);
bool ProtocolByName(const char *name, ProtocolInfo *info);
bool ProtocolByNumber(int32_t number, ProtocolInfo *info);

} // namespace fvws::bsd

#endif

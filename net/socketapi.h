/* socketapi.h - the socket library bound at run time: the process-wide table
 * of its 48 entry points, the start and stop counting, the blocking hook,
 * and one wrapper per entry point (namespace sock), which returns a fixed
 * value when the entry is missing and mirrors the call to its traced twin.
 * Interface:
 *   StartSocketLibrary(wVersion, lpData)  0, or a socket error code.
 *   StopSocketLibrary()                   WSACleanup's result, or -1.
 *   BlockingHook()                        TRUE when it dispatched a message.
 *   sock::<name>(...)                     the wrapped entry point.
 *   sock::inet_addr, sock::inet_ntoa      local parser and formatter. */
#ifndef FV_NET_SOCKETAPI_H
#define FV_NET_SOCKETAPI_H

#include "net/socketentries.h"

/* The entry points, in the order they are resolved (net/socketentries.h). */
struct SOCKETAPI {
#define SOCKETAPI_FIELD(kind, ret, name, UPPER, params, args, missing) LPFN_##UPPER name;
    SOCKET_ENTRIES(SOCKETAPI_FIELD)
#undef SOCKETAPI_FIELD
};

#define SOCKETAPI_ENTRY_COUNT 48
static_assert(sizeof(SOCKETAPI) == SOCKETAPI_ENTRY_COUNT * sizeof(void *), "one pointer per entry point");

extern HMODULE hSocketModule;
extern SOCKETAPI SocketApi;
extern LONG volatile nSocketStarts;

INT StartSocketLibrary(WORD wVersionRequested, LPWSADATA lpData);
/* Turns the sending of small writes at once (TCP_NODELAY) on or off; the
 * result of the option call. */
INT SetSendAtOnce(SOCKET hSocket, BOOL bAtOnce);
INT StopSocketLibrary(void);
BOOL WINAPI BlockingHook(void);

/* Wrappers of the entry points; the library makes every socket call
 * through these. */
namespace sock {
/* Every entry point but WSAStartup and WSACleanup, which only the start and
 * stop call. */
#define SOCK_WRAPPER_DECLARATION(kind, ret, name, UPPER, params, args, missing) FV_IF_WRAPPED_##kind(ret name params;)
SOCKET_ENTRIES(SOCK_WRAPPER_DECLARATION)
#undef SOCK_WRAPPER_DECLARATION
} // namespace sock

#endif /* FV_NET_SOCKETAPI_H */

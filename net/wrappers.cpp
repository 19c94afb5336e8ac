/* wrappers.cpp - one wrapper per socket entry point: a missing entry gives
 * its fixed value and calls nothing; otherwise the real call is made and,
 * when the trace component has bound its twin, the twin gets the result and
 * the same arguments and decides what is returned. The close sequence
 * shuts down the sending direction of a connected socket first. */
#include "net/socketapi.h"
#include "net/traceapi.h"

#include <atomic>

namespace {

/* The twin is read once per call: the trace component's binding publishes
 * it while other threads may be making socket calls. */
template <typename Twin>
inline Twin LoadTwin(Twin &lpfnTwin)
{
    return std::atomic_ref<Twin>(lpfnTwin).load(std::memory_order_acquire);
}

template <typename Entry, typename Twin, typename Result, typename... Args>
inline Result Traced(Entry lpfnEntry, Twin &lpfnTwinSlot, Result missing, Args... args)
{
    if (lpfnEntry == nullptr)
        return missing;
    Result result = lpfnEntry(args...);
    if (Twin lpfnTwin = LoadTwin(lpfnTwinSlot); lpfnTwin != nullptr)
        return lpfnTwin(result, args...);
    return result;
}

} // namespace

namespace sock {

/* The wrapper rule for the entries with a traced twin, and the plain call
 * for those without; the close sequence follows (the byte order and address
 * text are in inet.cpp). */
#define SOCK_WRAPPER_TRACED(ret, name, params, args, missing)                                                          \
    ret name params                                                                                                    \
    {                                                                                                                  \
        return Traced(SocketApi.name, TraceApi.TX_##name, static_cast<ret>(missing) FV_TAIL(args));                    \
    }
#define SOCK_WRAPPER_PLAIN(ret, name, params, args, missing)                                                           \
    ret name params                                                                                                    \
    {                                                                                                                  \
        if (SocketApi.name == nullptr)                                                                                 \
            return missing;                                                                                            \
        return SocketApi.name args;                                                                                    \
    }
#define SOCK_WRAPPER_CLOSE(ret, name, params, args, missing)
#define SOCK_WRAPPER_LOCAL(ret, name, params, args, missing)
#define SOCK_WRAPPER_DIRECT(ret, name, params, args, missing)
#define SOCK_WRAPPER(kind, ret, name, UPPER, params, args, missing)                                                    \
    SOCK_WRAPPER_##kind(ret, name, params, args, missing)
SOCKET_ENTRIES(SOCK_WRAPPER)
#undef SOCK_WRAPPER

INT closesocket(SOCKET s)
{
    if (SocketApi.closesocket == nullptr)
        return SOCKET_ERROR;
    /* A connected (not listening) socket is shut down for sending first, so
     * the server learns that no more data follows. Direct calls: these two
     * are part of the close, not traffic of their own. */
    if (SocketApi.getsockopt != nullptr) {
        INT nListening = 0;
        INT cbValue = sizeof(nListening);
        if (SocketApi.getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<CHAR *>(&nListening), &cbValue) == 0 &&
            nListening == 0 && SocketApi.shutdown != nullptr)
            SocketApi.shutdown(s, SD_SEND);
    }
    return Traced(SocketApi.closesocket, TraceApi.TX_closesocket, SOCKET_ERROR, s);
}

} // namespace sock

INT SetSendAtOnce(SOCKET hSocket, BOOL bAtOnce)
{
    INT nValue = bAtOnce ? 1 : 0;
    return sock::setsockopt(hSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const CHAR *>(&nValue), sizeof(nValue));
}

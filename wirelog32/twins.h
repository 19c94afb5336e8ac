/* twins.h - the traced twins TX_<name> of the socket calls, one per traced
 * entry of net/socketentries.h: each records the call (arguments, result,
 * the socket error of a failure, the data sent or received) while the trace
 * is on, leaves the socket library's last error as the call left it, and
 * returns the call's result unchanged. */
#ifndef FV_WIRELOG32_TWINS_H
#define FV_WIRELOG32_TWINS_H

#include "net/traceapi.h"

#define WIRELOG_TWIN_DECLARATION(kind, ret, name, UPPER, params, args, missing)                                        \
    FV_IF_TWIN_##kind(ret WINAPI wl_TX_##name FV_PREPEND(ret r, params);)
SOCKET_ENTRIES(WIRELOG_TWIN_DECLARATION)
#undef WIRELOG_TWIN_DECLARATION

#endif /* FV_WIRELOG32_TWINS_H */

/* pump.h - the library's own blocking wait on Windows, where Winsock 2 (and
 * Wine) ignore WSASetBlockingHook: a select that waits runs in short slices
 * with the blocking hook's message dispatch between them, so window
 * messages and timers keep flowing and SmtpCancel ends the wait at once.
 * Interface:
 *   InstallBlockingPump(api)   puts the pumped select, WSAIsBlocking and
 *       WSACancelBlockingCall into the bound table, in place of the
 *       module's own (which the pump calls underneath). Windows only. */
#ifndef FV_NET_PUMP_H
#define FV_NET_PUMP_H

#include "net/socketapi.h"

void InstallBlockingPump(SOCKETAPI &api);

#endif /* FV_NET_PUMP_H */

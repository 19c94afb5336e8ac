// client.h - a library client for the fuzz targets: the library initialised
// once per process, one client record of the fuzzing thread, and its socket
// connected over loopback to a peer descriptor that the target drives.
//   FuzzClient()              the client, made on first use (traps when the
//                             library or the loopback cannot be set up).
//   ConnectPeer(client)       a new connection: the client's hSocket (non-
//                             blocking, as the library's own) and the peer's
//                             descriptor, which is returned.
//   ClosePeer(client, peer)   ends the connection, the peer first with a
//                             reset, then the client's socket if still open.
//   KeptPeer(client, peer)    the peer of a connection kept from one input
//                             to the next: peer while the client's socket is
//                             open, else a new connection (peer, when not
//                             -1, closed first).
//   EventLog                  the events raised on the client since Clear().
#ifndef FV_FUZZ_SUPPORT_CLIENT_H
#define FV_FUZZ_SUPPORT_CLIENT_H

#include "core/client.h"

#include <cstdint>

namespace fuzzsupport {

struct EventLog {
    int nCount = 0;
    UINT nLastEvent = 0;
    DWORD dwLastError = 0;
    void Clear() { *this = EventLog(); }
};

struct FUZZCLIENT {
    INT hClient = INVALID_CLIENT;
    LPSMTPCLIENT lpClient = nullptr;
    int nListener = -1;
    std::uint16_t nPort = 0;
    EventLog events;
};

FUZZCLIENT &FuzzClient();
int ConnectPeer(FUZZCLIENT &client);
void ClosePeer(FUZZCLIENT &client, int nPeer);
int KeptPeer(FUZZCLIENT &client, int nPeer);

} // namespace fuzzsupport

#endif

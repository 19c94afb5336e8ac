/* services.cpp - what the network layer provides core (core/services.h):
 * the socket library's start and stop, the close of a released client's
 * transport, and the end of the trace. */
#include "core/services.h"
#include "net/socketapi.h"
#include "net/trace.h"
#include "net/chain.h"

namespace {

INT StartNetwork()
{
    WSADATA wsaData;
    return StartSocketLibrary(MAKEWORD(1, 1), &wsaData);
}

void StopNetwork()
{
    StopSocketLibrary();
}

void EndTrace()
{
    DisableTraceOnce();
}

const bool bProvided =
    ProvideCoreServices({StartNetwork, StopNetwork, ChainClose, nullptr, EndTrace, nullptr, nullptr});

} // namespace

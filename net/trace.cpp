/* trace.cpp - the trace component's state: the traced twins (all NULL until
 * the component is loaded) and the enable count that keeps disables from
 * outnumbering enables. */
#include "net/traceapi.h"

TRACEAPI TraceApi = {};

namespace {
typedef INT(WINAPI *LPFN_WSADISABLETRACE)(void);
LONG volatile nTraceEnables = 0;
LPFN_WSADISABLETRACE lpfnDisableTrace = nullptr;
} // namespace

INT DisableTraceOnce(void)
{
    if (InterlockedExchangeAdd(&nTraceEnables, 0) <= 0)
        return 0;
    InterlockedDecrement(&nTraceEnables);
    return lpfnDisableTrace != nullptr ? lpfnDisableTrace() : 0;
}

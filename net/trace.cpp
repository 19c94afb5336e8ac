/* trace.cpp - the diagnostic trace: SmtpEnableTrace loads the trace
 * component WIRELOG32 on its first success, binds its entry points into
 * TRACEAPI and gives it the setup record, once per process (a flag under
 * LibraryLock); the enable count keeps disables from outnumbering enables.
 * The twins are published with release stores, since other threads' socket
 * wrappers read them without a lock. */
#include "net/trace.h"

#include "core/library.h"
#include "core/procaddr.h"
#include "core/textconv.h"
#include "net/socketapi.h"
#include "net/traceapi.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

TRACEAPI TraceApi = {};

namespace {

LONG volatile nTraceEnables = 0;
/* Set under LibraryLock once the component is loaded and set up. */
bool bTraceLoaded = false;
TRACESETUP TraceSetup = {};

template <typename Fn>
Fn Load(Fn &lpfnSlot)
{
    return std::atomic_ref<Fn>(lpfnSlot).load(std::memory_order_acquire);
}

template <typename Fn>
void Publish(Fn &lpfnSlot, Fn lpfnValue)
{
    std::atomic_ref<Fn>(lpfnSlot).store(lpfnValue, std::memory_order_release);
}

/* Loads "WIRELOG32.DLL" without a message box for a missing file, binds its
 * entry points and calls WSASetupTrace. LibraryLock is held. */
bool LoadTraceComponent()
{
    UINT uPrevMode = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    HMODULE hModule = LoadLibraryA("WIRELOG32.DLL");
    SetErrorMode(uPrevMode);
    if (hModule == nullptr)
        return false;

    TRACEAPI api = {};
#define BIND_TWIN(kind, ret, name, UPPER, params, args, missing)                                                       \
    FV_IF_TWIN_##kind(api.TX_##name = GetProcAddressAs<LPFN_TX_##UPPER>(hModule, "TX_" #name);)
    SOCKET_ENTRIES(BIND_TWIN)
#undef BIND_TWIN
    api.WSASetupTrace = GetProcAddressAs<LPFN_WSASETUPTRACE>(hModule, "WSASetupTrace");
    api.WSAEnableTrace = GetProcAddressAs<LPFN_WSAENABLETRACE>(hModule, "WSAEnableTrace");
    api.WSADisableTrace = GetProcAddressAs<LPFN_WSADISABLETRACE>(hModule, "WSADisableTrace");
    api.WSATraceWrite = GetProcAddressAs<LPFN_WSATRACEWRITE>(hModule, "WSATraceWrite");

    TraceSetup.lpfnWSAGetLastError = SocketApi.WSAGetLastError;
    TraceSetup.lpfnWSASetLastError = SocketApi.WSASetLastError;
    if (api.WSASetupTrace != nullptr)
        api.WSASetupTrace(&TraceSetup);

    Publish(TraceApi.WSASetupTrace, api.WSASetupTrace);
    Publish(TraceApi.WSAEnableTrace, api.WSAEnableTrace);
    Publish(TraceApi.WSADisableTrace, api.WSADisableTrace);
    Publish(TraceApi.WSATraceWrite, api.WSATraceWrite);
#define PUBLISH_TWIN(kind, ret, name, UPPER, params, args, missing)                                                    \
    FV_IF_TWIN_##kind(Publish(TraceApi.TX_##name, api.TX_##name);)
    SOCKET_ENTRIES(PUBLISH_TWIN)
#undef PUBLISH_TWIN
    return true;
}

} // namespace

INT EnableTrace(LPCSTR lpszTraceFile, DWORD dwTraceFlags)
{
    {
        LibraryLockGuard lock;
        if (hSocketModule == nullptr)
            return 0;
        if (!bTraceLoaded) {
            if (!LoadTraceComponent())
                return 0;
            bTraceLoaded = true;
        }
    }
    InterlockedIncrement(&nTraceEnables);
    LPFN_WSAENABLETRACE lpfnEnable = Load(TraceApi.WSAEnableTrace);
    return lpfnEnable != nullptr ? lpfnEnable(lpszTraceFile, dwTraceFlags) : 0;
}

INT DisableTraceOnce(void)
{
    if (InterlockedExchangeAdd(&nTraceEnables, 0) <= 0)
        return 0;
    InterlockedDecrement(&nTraceEnables);
    LPFN_WSADISABLETRACE lpfnDisable = Load(TraceApi.WSADisableTrace);
    return lpfnDisable != nullptr ? lpfnDisable() : 0;
}

INT TraceWrite(DWORD dwFlags, LPCVOID lpBuffer, DWORD cbBuffer)
{
    LPFN_WSATRACEWRITE lpfnWrite = Load(TraceApi.WSATraceWrite);
    return lpfnWrite != nullptr ? lpfnWrite(dwFlags, lpBuffer, cbBuffer) : 0;
}

INT TraceLine(DWORD dwFlags, const CHAR *lpszFormat, ...)
{
    LPFN_WSATRACEWRITE lpfnWrite = Load(TraceApi.WSATraceWrite);
    if (lpszFormat == nullptr || *lpszFormat == '\0' || lpfnWrite == nullptr)
        return 0;
    CHAR szLine[1024];
    va_list args;
    va_start(args, lpszFormat);
    std::vsnprintf(szLine, sizeof(szLine), lpszFormat, args);
    va_end(args);
    return lpfnWrite(dwFlags & ~static_cast<DWORD>(TRACE_HEXDUMP), szLine, 0);
}

bool SecureBuffersTraced()
{
    return Load(TraceApi.WSATraceWrite) != nullptr;
}

void TraceSecureBuffer(LPSMTPCLIENT lpClient, BOOL bEncrypted, LPCVOID lpData, INT cbData)
{
    if (!SecureBuffersTraced())
        return;
    TraceLine(TRACE_INFO, bEncrypted ? "Encrypted buffer of %ld bytes" : "Decrypted buffer of %ld bytes",
              static_cast<long>(cbData));
    /* A reply read while a credential line is out is the server's, and is
     * dumped like any other. */
    if (cbData > 0 && !(bEncrypted && lpClient->bCredentialData))
        TraceWrite(TRACE_HEXDUMP, lpData, static_cast<DWORD>(cbData));
}

INT SendCredentials(SOCKET s, const CHAR *lpBuffer, INT cbBuffer, INT nFlags)
{
    if (SocketApi.send == nullptr)
        return SOCKET_ERROR;
    INT nResult = SocketApi.send(s, lpBuffer, cbBuffer, nFlags);
    if (Load(TraceApi.TX_send) != nullptr)
        TraceLine(TRACE_INFO, "send(%lu, credentials of %d bytes) = %d", static_cast<unsigned long>(s), cbBuffer,
                  nResult);
    return nResult;
}

INT WINAPI SmtpEnableTraceA(LPCSTR lpszTraceFile, DWORD dwTraceFlags)
{
    return EnableTrace(lpszTraceFile, dwTraceFlags);
}

INT WINAPI SmtpEnableTraceW(LPCWSTR lpszTraceFile, DWORD dwTraceFlags)
{
    AnsiArgument traceFile(lpszTraceFile);
    if (!traceFile.ok())
        return 0;
    return EnableTrace(traceFile.get(), dwTraceFlags);
}

INT WINAPI SmtpDisableTrace(void)
{
    return DisableTraceOnce();
}

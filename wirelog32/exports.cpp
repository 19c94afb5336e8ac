/* exports.cpp - the entry points of WIRELOG32 and its export table, the
 * only symbol the module exports (GetProcAddress reads it): the setup, the
 * enable and disable, the trace write, the queries, and the traced twins. */
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#ifndef _WIN32
#include "fvplatform.h"
#endif
#include "log.h"
#include "twins.h"

namespace {

/* Keeps the socket library's last error across the component's own work. */
class KeepSocketError {
public:
    // Reads the error through the function given to wl_WSASetupTrace. Before that setup the value
    // is 0 and the destructor's call does nothing.
    KeepSocketError() : iError(wirelog::GetSocketError()) {}
    ~KeepSocketError() { wirelog::SetSocketError(iError); }
    // A copy would put the error back a second time, at a moment of its own.
    KeepSocketError(const KeepSocketError &) = delete;
    KeepSocketError &operator=(const KeepSocketError &) = delete;

private:
    INT iError;
};

std::string FlagsText(DWORD dwFlags)
{
    // The longest text of a 32-bit value, "0xffffffff", takes 11 bytes with its terminator.
    char sz[16];
    std::snprintf(sz, sizeof(sz), "0x%lx", static_cast<unsigned long>(dwFlags));
    return sz;
}

} // namespace

INT WINAPI wl_WSASetupTrace(LPCTRACESETUP lpSetup)
{
    // A null setup returns 0 and leaves the functions of an earlier setup in place.
    if (lpSetup == nullptr)
        return 0;
    wirelog::Setup(*lpSetup);
    return 1;
}

INT WINAPI wl_WSAEnableTrace(LPCSTR lpszTraceFile, DWORD dwTraceFlags)
{
    // Declared first so that it is destroyed last: opening and writing the file can change the
    // error that the calling program has yet to read.
    KeepSocketError keep;
    INT nDepth = wirelog::Enable(lpszTraceFile, dwTraceFlags);
    // Enable has already stored the new flags, so they decide whether this line appears: with
    // TRACE_ERROR or TRACE_WARNING set, the trace starts without it. The name logged is the
    // absolute one, not the caller's text.
    if (nDepth != 0 && wirelog::Wants(wirelog::Level::Info))
        wirelog::Write(wirelog::Level::Info, "WSAEnableTrace(\"" + wirelog::FileName() + "\", " +
                                                 FlagsText(dwTraceFlags) + ") = " + std::to_string(nDepth));
    return nDepth;
}

INT WINAPI wl_WSADisableTrace(void)
{
    KeepSocketError keep;
    // Written before Disable, because the last disable closes the file. In nested use each disable
    // leaves its own line.
    if (wirelog::Depth() > 0 && wirelog::Wants(wirelog::Level::Info))
        wirelog::Write(wirelog::Level::Info, "WSADisableTrace()");
    return wirelog::Disable();
}

// Returns 0 for a null buffer or a level the current flags leave out, and 1 once the event has
// been handed to Write. That 1 does not report whether the bytes reached the disk.
INT WINAPI wl_WSATraceWrite(DWORD dwFlags, LPCVOID lpBuffer, DWORD cbBuffer)
{
    const wirelog::Level level = wirelog::LevelOf(dwFlags);
    if (lpBuffer == nullptr || !wirelog::Wants(level))
        return 0;
    KeepSocketError keep;
    // A length of 0 means text ended by a NUL, not an empty event.
    if (cbBuffer == 0) {
        wirelog::Write(level, static_cast<const CHAR *>(lpBuffer));
    } else if (dwFlags & TRACE_HEXDUMP) {
        // The caller's TRACE_HEXDUMP only picks this form. Write adds the dump itself only when
        // the trace's own flags hold TRACE_HEXDUMP too; otherwise just the "data of ... bytes"
        // line appears.
        wirelog::Write(level, "data of " + std::to_string(cbBuffer) + " bytes", lpBuffer, cbBuffer);
    } else {
        // The explicit length lets the text lack a terminator.
        wirelog::Write(level, std::string(static_cast<const CHAR *>(lpBuffer), cbBuffer));
    }
    return 1;
}

DWORD WINAPI wl_WSAGetTraceUsage(void)
{
    return wirelog::Depth();
}

INT WINAPI wl_WSASetTraceFile(LPCSTR lpszTraceFile)
{
    return wirelog::SetFile(lpszTraceFile);
}

INT WINAPI wl_WSAGetTraceFile(LPSTR lpszBuffer, INT cchBuffer)
{
    // Works on a copy, so another thread may change the file name meanwhile. The name outlives the
    // last disable, since Disable does not clear it.
    const std::string name = wirelog::FileName();
    // The terminator needs room as well: a name of 10 characters needs cchBuffer of at least 11. A
    // buffer that is too small is left untouched, with no shortened name in it.
    if (lpszBuffer == nullptr || cchBuffer <= 0 || name.empty() || name.size() >= static_cast<size_t>(cchBuffer))
        return 0;
    std::memcpy(lpszBuffer, name.c_str(), name.size() + 1);
    return static_cast<INT>(name.size());
}

DWORD WINAPI wl_WSASetTraceFlags(DWORD dwTraceFlags)
{
    // Returns the flags that were in force before.
    return wirelog::SetFlags(dwTraceFlags);
}

DWORD WINAPI wl_WSAGetTraceFlags(void)
{
    return wirelog::Flags();
}

/* Each entry point has exactly the type its caller casts the address to. */
#define WIRELOG_OWN_ENTRIES(X)                                                                                         \
    X(WSASetupTrace, WSASETUPTRACE)                                                                                    \
    X(WSAEnableTrace, WSAENABLETRACE)                                                                                  \
    X(WSADisableTrace, WSADISABLETRACE)                                                                                \
    X(WSATraceWrite, WSATRACEWRITE)                                                                                    \
    X(WSAGetTraceUsage, WSAGETTRACEUSAGE)                                                                              \
    X(WSASetTraceFile, WSASETTRACEFILE)                                                                                \
    X(WSAGetTraceFile, WSAGETTRACEFILE)                                                                                \
    X(WSASetTraceFlags, WSASETTRACEFLAGS)                                                                              \
    X(WSAGetTraceFlags, WSAGETTRACEFLAGS)

// The export table stores addresses as void *, which drops their types, and the caller casts them
// back. This check makes a changed signature fail the build instead of the call at run time.
#define WIRELOG_CHECK_OWN(name, UPPER)                                                                                 \
    static_assert(std::is_same_v<decltype(&wl_##name), LPFN_##UPPER>, #name " has the type LPFN_" #UPPER);
// The same list later fills the table, so an entry added to it is both checked and exported.
WIRELOG_OWN_ENTRIES(WIRELOG_CHECK_OWN)
#undef WIRELOG_CHECK_OWN
#define WIRELOG_CHECK_TWIN(kind, ret, name, UPPER, params, args, missing)                                              \
    FV_IF_TWIN_##kind(static_assert(std::is_same_v<decltype(&wl_TX_##name), LPFN_TX_##UPPER>,                          \
                                    "TX_" #name " has the type LPFN_TX_" #UPPER);)
SOCKET_ENTRIES(WIRELOG_CHECK_TWIN)
#undef WIRELOG_CHECK_TWIN

/* On Windows the module-definition file names the exports instead. */
#ifndef _WIN32
#define WIRELOG_EXPORT_OWN(name, UPPER) {#name, reinterpret_cast<void *>(&wl_##name)},
#define WIRELOG_EXPORT_TWIN(kind, ret, name, UPPER, params, args, missing)                                             \
    FV_IF_TWIN_##kind({"TX_" #name, reinterpret_cast<void *>(&wl_TX_##name)}, )

extern "C" __attribute__((visibility("default"))) const FV_EXPORT FvExportTable[] = {
    WIRELOG_OWN_ENTRIES(WIRELOG_EXPORT_OWN) SOCKET_ENTRIES(WIRELOG_EXPORT_TWIN){nullptr, nullptr},
};

#undef WIRELOG_EXPORT_OWN
#undef WIRELOG_EXPORT_TWIN
#endif

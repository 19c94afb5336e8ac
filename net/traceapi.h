/* traceapi.h - the interface of the socket-trace component WIRELOG32: the
 * setup record it is given once, its own calls, and the traced twin of each
 * wrapped socket call (TX_<name>), all __stdcall. A twin receives the real
 * call's result first and then the call's own arguments, returns the value
 * the wrapper returns, and leaves the socket library's last error as the
 * real call left it. TRACEAPI is the library's table of these entry points:
 * every entry is NULL until the component is loaded, and a wrapper with a
 * NULL twin returns the real call's result. The component includes this
 * header for the same types. */
#ifndef FV_NET_TRACEAPI_H
#define FV_NET_TRACEAPI_H

#include "net/socketentries.h"

/* Trace flags: the dwTraceFlags of an enable and the dwFlags of a write
 * (the same values as the public header's). */
#ifndef TRACE_INFO
#define TRACE_INFO 0
#define TRACE_ERROR 1
#define TRACE_WARNING 2
#define TRACE_HEXDUMP 4
#endif

extern "C" {

/* Given to the component once, after loading: the socket library's own
 * last-error calls, so that the component can read the error of a call and
 * leave it as it found it. */
struct TRACESETUP {
    LPFN_WSAGETLASTERROR lpfnWSAGetLastError;
    LPFN_WSASETLASTERROR lpfnWSASetLastError;
};
typedef const TRACESETUP *LPCTRACESETUP;

/* The component's own calls; the results are non-zero for success. */
typedef INT(WINAPI *LPFN_WSASETUPTRACE)(LPCTRACESETUP lpSetup);
typedef INT(WINAPI *LPFN_WSAENABLETRACE)(LPCSTR lpszTraceFile, DWORD dwTraceFlags);
typedef INT(WINAPI *LPFN_WSADISABLETRACE)(void);
/* cbBuffer 0: lpBuffer is a zero-terminated text line. */
typedef INT(WINAPI *LPFN_WSATRACEWRITE)(DWORD dwFlags, LPCVOID lpBuffer, DWORD cbBuffer);
/* The queries the component also offers (the library needs none of them). */
typedef DWORD(WINAPI *LPFN_WSAGETTRACEUSAGE)(void);
typedef INT(WINAPI *LPFN_WSASETTRACEFILE)(LPCSTR lpszTraceFile);
typedef INT(WINAPI *LPFN_WSAGETTRACEFILE)(LPSTR lpszBuffer, INT cchBuffer);
typedef DWORD(WINAPI *LPFN_WSASETTRACEFLAGS)(DWORD dwTraceFlags);
typedef DWORD(WINAPI *LPFN_WSAGETTRACEFLAGS)(void);

/* LPFN_TX_<UPPER>: the twin of each traced entry point. */
#define TRACEAPI_TWIN_TYPE(kind, ret, name, UPPER, params, args, missing)                                              \
    FV_IF_TWIN_##kind(typedef ret(WINAPI *LPFN_TX_##UPPER) FV_PREPEND(ret r, params);)
SOCKET_ENTRIES(TRACEAPI_TWIN_TYPE)
#undef TRACEAPI_TWIN_TYPE
}

/* The entry points bound by name from the component when it is loaded. */
struct TRACEAPI {
#define TRACEAPI_TWIN_FIELD(kind, ret, name, UPPER, params, args, missing) FV_IF_TWIN_##kind(LPFN_TX_##UPPER TX_##name;)
    SOCKET_ENTRIES(TRACEAPI_TWIN_FIELD)
#undef TRACEAPI_TWIN_FIELD
    LPFN_WSASETUPTRACE WSASetupTrace;
    LPFN_WSAENABLETRACE WSAEnableTrace;
    LPFN_WSADISABLETRACE WSADisableTrace;
    LPFN_WSATRACEWRITE WSATraceWrite;
};

extern TRACEAPI TraceApi;

#endif /* FV_NET_TRACEAPI_H */

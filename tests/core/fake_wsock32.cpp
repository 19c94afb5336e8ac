/* fake_wsock32.cpp - a substitute socket module for the tests: each entry
 * point records its name and returns a value the test chose. Its export
 * table leaves out every name listed in FAKE_WSOCK_OMIT (comma-separated),
 * so a test process can play a socket library that lacks entry points. */
#include "fake_wsock32.h"

#include <fvplatform.h>

#include <cstdlib>
#include <cstring>

namespace {

FakeState state = {{0}, nullptr, 0, 0, 0, 5, 0};

void Record(const char *name)
{
    size_t n = std::strlen(state.szCalls);
    size_t m = std::strlen(name);
    if (n + m + 2 < sizeof(state.szCalls)) {
        std::memcpy(state.szCalls + n, name, m);
        state.szCalls[n + m] = ' ';
        state.szCalls[n + m + 1] = '\0';
    }
}

#define FAKE(ret, name, params, value)                                                                                 \
    ret WINAPI fake_##name params                                                                                      \
    {                                                                                                                  \
        Record(#name);                                                                                                 \
        return value;                                                                                                  \
    }

FAKE(SOCKET, accept, (SOCKET, struct sockaddr *, INT *), INVALID_SOCKET)
FAKE(INT, bind, (SOCKET, const struct sockaddr *, INT), 0)
FAKE(INT, closesocket, (SOCKET), 0)
FAKE(INT, connect, (SOCKET, const struct sockaddr *, INT), 0)
FAKE(INT, ioctlsocket, (SOCKET, LONG, ULONG *), 0)
FAKE(INT, getpeername, (SOCKET, struct sockaddr *, INT *), 0)
FAKE(INT, getsockname, (SOCKET, struct sockaddr *, INT *), 0)
FAKE(ULONG, htonl, (ULONG v), v + 1)
FAKE(USHORT, htons, (USHORT v), static_cast<USHORT>(v + 1))
FAKE(ULONG, inet_addr, (const CHAR *), 0x01020304)
FAKE(INT, listen, (SOCKET, INT), 0)
FAKE(ULONG, ntohl, (ULONG v), v + 1)
FAKE(USHORT, ntohs, (USHORT v), static_cast<USHORT>(v + 1))
FAKE(INT, recv, (SOCKET, CHAR *, INT, INT), state.nRecvResult)
FAKE(INT, recvfrom, (SOCKET, CHAR *, INT, INT, struct sockaddr *, INT *), 0)
FAKE(INT, select, (INT, fd_set *, fd_set *, fd_set *, const struct timeval *), 1)
FAKE(INT, send, (SOCKET, const CHAR *, INT len, INT), len)
FAKE(INT, sendto, (SOCKET, const CHAR *, INT len, INT, const struct sockaddr *, INT), len)
FAKE(INT, setsockopt, (SOCKET, INT, INT, const CHAR *, INT), 0)
FAKE(INT, shutdown, (SOCKET, INT), 0)
FAKE(SOCKET, socket, (INT, INT, INT), 7)
FAKE(struct hostent *, gethostbyaddr, (const CHAR *, INT, INT), nullptr)
FAKE(struct hostent *, gethostbyname, (const CHAR *), nullptr)
FAKE(INT, gethostname, (CHAR *, INT), 0)
FAKE(struct servent *, getservbyport, (INT, const CHAR *), nullptr)
FAKE(struct servent *, getservbyname, (const CHAR *, const CHAR *), nullptr)
FAKE(struct protoent *, getprotobynumber, (INT), nullptr)
FAKE(struct protoent *, getprotobyname, (const CHAR *), nullptr)
FAKE(INT, WSACleanup, (void), 0)
FAKE(INT, WSAGetLastError, (void), state.nLastError)
FAKE(BOOL, WSAIsBlocking, (void), FALSE)
FAKE(INT, WSACancelBlockingCall, (void), 0)
FAKE(HANDLE, WSAAsyncGetServByName, (HWND, UINT, const CHAR *, const CHAR *, CHAR *, INT), nullptr)
FAKE(HANDLE, WSAAsyncGetServByPort, (HWND, UINT, INT, const CHAR *, CHAR *, INT), nullptr)
FAKE(HANDLE, WSAAsyncGetProtoByName, (HWND, UINT, const CHAR *, CHAR *, INT), nullptr)
FAKE(HANDLE, WSAAsyncGetProtoByNumber, (HWND, UINT, INT, CHAR *, INT), nullptr)
FAKE(HANDLE, WSAAsyncGetHostByName, (HWND, UINT, const CHAR *, CHAR *, INT), nullptr)
FAKE(HANDLE, WSAAsyncGetHostByAddr, (HWND, UINT, const CHAR *, INT, INT, CHAR *, INT), nullptr)
FAKE(INT, WSACancelAsyncRequest, (HANDLE), 0)
FAKE(INT, WSAAsyncSelect, (SOCKET, HWND, UINT, LONG), 0)

INT WINAPI fake_getsockopt(SOCKET, INT level, INT optname, CHAR *optval, INT *optlen)
{
    Record("getsockopt");
    if (level == SOL_SOCKET && optname == SO_ACCEPTCONN && optval != nullptr && optlen != nullptr && *optlen == 4)
        std::memcpy(optval, &state.nAcceptConn, 4);
    return state.nGetsockoptResult;
}

CHAR *WINAPI fake_inet_ntoa(struct in_addr)
{
    Record("inet_ntoa");
    static CHAR text[] = "fake";
    return text;
}

INT WINAPI fake_WSAStartup(WORD, LPWSADATA)
{
    Record("WSAStartup");
    return state.nStartResult;
}

void WINAPI fake_WSASetLastError(INT iError)
{
    Record("WSASetLastError");
    state.nLastError = iError;
}

INT WINAPI fake_WSAUnhookBlockingHook(void)
{
    Record("WSAUnhookBlockingHook");
    state.lpfnHook = nullptr;
    return 0;
}

FARPROC WINAPI fake_WSASetBlockingHook(FARPROC lpfnHook)
{
    Record("WSASetBlockingHook");
    FARPROC lpfnPrevious = state.lpfnHook;
    state.lpfnHook = lpfnHook;
    return lpfnPrevious;
}

FakeState *WINAPI fake_FakeState(void)
{
    return &state;
}

#define ENTRY(name)                                                                                                    \
    {                                                                                                                  \
#name, reinterpret_cast < void *>(&fake_##name)                                                                \
    }
const FV_EXPORT allEntries[] = {
    ENTRY(accept),
    ENTRY(bind),
    ENTRY(closesocket),
    ENTRY(connect),
    ENTRY(ioctlsocket),
    ENTRY(getpeername),
    ENTRY(getsockname),
    ENTRY(getsockopt),
    ENTRY(htonl),
    ENTRY(htons),
    ENTRY(inet_addr),
    ENTRY(inet_ntoa),
    ENTRY(listen),
    ENTRY(ntohl),
    ENTRY(ntohs),
    ENTRY(recv),
    ENTRY(recvfrom),
    ENTRY(select),
    ENTRY(send),
    ENTRY(sendto),
    ENTRY(setsockopt),
    ENTRY(shutdown),
    ENTRY(socket),
    ENTRY(gethostbyaddr),
    ENTRY(gethostbyname),
    ENTRY(gethostname),
    ENTRY(getservbyport),
    ENTRY(getservbyname),
    ENTRY(getprotobynumber),
    ENTRY(getprotobyname),
    ENTRY(WSAStartup),
    ENTRY(WSACleanup),
    ENTRY(WSASetLastError),
    ENTRY(WSAGetLastError),
    ENTRY(WSAIsBlocking),
    ENTRY(WSAUnhookBlockingHook),
    ENTRY(WSASetBlockingHook),
    ENTRY(WSACancelBlockingCall),
    ENTRY(WSAAsyncGetServByName),
    ENTRY(WSAAsyncGetServByPort),
    ENTRY(WSAAsyncGetProtoByName),
    ENTRY(WSAAsyncGetProtoByNumber),
    ENTRY(WSAAsyncGetHostByName),
    ENTRY(WSAAsyncGetHostByAddr),
    ENTRY(WSACancelAsyncRequest),
    ENTRY(WSAAsyncSelect),
    ENTRY(FakeState),
};
constexpr size_t nEntries = sizeof(allEntries) / sizeof(allEntries[0]);

bool Omitted(const char *name)
{
    const char *omit = std::getenv("FAKE_WSOCK_OMIT");
    if (omit == nullptr)
        return false;
    size_t n = std::strlen(name);
    for (const char *p = omit; *p != '\0';) {
        const char *end = std::strchr(p, ',');
        size_t m = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        if (m == n && std::strncmp(p, name, n) == 0)
            return true;
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return false;
}

} // namespace

extern "C" __attribute__((visibility("default"))) FV_EXPORT FvExportTable[nEntries + 1];
FV_EXPORT FvExportTable[nEntries + 1];

__attribute__((constructor)) static void BuildExportTable()
{
    size_t n = 0;
    for (const FV_EXPORT &entry : allEntries)
        if (!Omitted(entry.szName))
            FvExportTable[n++] = entry;
    FvExportTable[n] = FV_EXPORT{nullptr, nullptr};
}

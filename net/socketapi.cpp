/* socketapi.cpp - binding the socket library by name, counting its starts
 * and stops, and the blocking hook that keeps the thread's window messages
 * flowing while a socket call waits. */
#include "net/socketapi.h"

#include "core/procaddr.h"
#include "net/pump.h"

HMODULE hSocketModule = nullptr;
SOCKETAPI SocketApi = {};
LONG volatile nSocketStarts = 0;

namespace {

/* Loads the socket module for the requested version and resolves its entry
 * points; a name the module lacks leaves its entry NULL. Returns the version
 * word to ask for, or 0 when no module could be loaded. */
WORD BindSocketLibrary(WORD wVersionRequested)
{
    UINT uPrevMode = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    HMODULE hModule = nullptr;
    if (LOBYTE(wVersionRequested) > 1)
        hModule = LoadLibraryA("WS2_32.DLL");
    if (hModule == nullptr) {
        hModule = LoadLibraryA("WSOCK32.DLL");
        wVersionRequested = MAKEWORD(1, 1);
    }
    SetErrorMode(uPrevMode);
    if (hModule == nullptr)
        return 0;

#define BIND_ENTRY(kind, ret, name, UPPER, params, args, missing)                                                      \
    SocketApi.name = GetProcAddressAs<decltype(SocketApi.name)>(hModule, #name);
    SOCKET_ENTRIES(BIND_ENTRY)
#undef BIND_ENTRY
#ifdef _WIN32
    /* Windows Sockets 1.1 has no getaddrinfo: it is taken from the Winsock 2
     * module by name where that has it (never unloaded, as the socket
     * module is not), and the lookup falls back to gethostbyname where it
     * has not. */
    if (SocketApi.getaddrinfo == nullptr || SocketApi.freeaddrinfo == nullptr) {
        SocketApi.getaddrinfo = nullptr;
        SocketApi.freeaddrinfo = nullptr;
        UINT uMode = SetErrorMode(SEM_NOOPENFILEERRORBOX);
        HMODULE hWinsock2 = LoadLibraryA("WS2_32.DLL");
        SetErrorMode(uMode);
        if (hWinsock2 != nullptr) {
            SocketApi.getaddrinfo = GetProcAddressAs<LPFN_GETADDRINFO>(hWinsock2, "getaddrinfo");
            SocketApi.freeaddrinfo = GetProcAddressAs<LPFN_FREEADDRINFO>(hWinsock2, "freeaddrinfo");
            if (SocketApi.getaddrinfo == nullptr || SocketApi.freeaddrinfo == nullptr) {
                SocketApi.getaddrinfo = nullptr;
                SocketApi.freeaddrinfo = nullptr;
            }
        }
    }
    /* The system's socket library never calls a blocking hook. */
    InstallBlockingPump(SocketApi);
#endif

    hSocketModule = hModule;
    return wVersionRequested;
}

} // namespace

INT StartSocketLibrary(WORD wVersionRequested, LPWSADATA lpData)
{
    if (hSocketModule == nullptr) {
        wVersionRequested = BindSocketLibrary(wVersionRequested);
        if (hSocketModule == nullptr)
            return WSASYSNOTREADY;
    }
    /* A module without WSAStartup cannot be started. */
    if (SocketApi.WSAStartup == nullptr)
        return WSASYSNOTREADY;

    /* A count that surplus stops left below zero comes back to 1. */
    LONG nStarts;
    do {
        nStarts = InterlockedIncrement(&nSocketStarts);
    } while (nStarts < 1);

    INT nResult = SocketApi.WSAStartup(wVersionRequested, lpData);
    if (nResult == 0) {
        if (SocketApi.WSASetBlockingHook != nullptr && nStarts == 1)
            SocketApi.WSASetBlockingHook(reinterpret_cast<FARPROC>(reinterpret_cast<void *>(&BlockingHook)));
    } else {
        InterlockedDecrement(&nSocketStarts);
    }
    return nResult;
}

INT StopSocketLibrary(void)
{
    LONG nStarts = InterlockedDecrement(&nSocketStarts);
    if (nStarts < 0)
        return SOCKET_ERROR;
    if (nStarts == 0 && SocketApi.WSAUnhookBlockingHook != nullptr)
        SocketApi.WSAUnhookBlockingHook();
    if (SocketApi.WSACleanup != nullptr)
        return SocketApi.WSACleanup();
    return SOCKET_ERROR;
}

BOOL WINAPI BlockingHook(void)
{
    MSG msg;
    if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        return FALSE;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    return TRUE;
}

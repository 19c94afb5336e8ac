/* socketapi.cpp - binding the socket library by name, counting its starts
 * and stops, and the blocking hook that keeps the thread's window messages
 * flowing while a socket call waits. */
#include "net/socketapi.h"

#include "core/procaddr.h"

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

#define BIND_ENTRY(name) SocketApi.name = GetProcAddressAs<decltype(SocketApi.name)>(hModule, #name)
    BIND_ENTRY(accept);
    BIND_ENTRY(bind);
    BIND_ENTRY(closesocket);
    BIND_ENTRY(connect);
    BIND_ENTRY(ioctlsocket);
    BIND_ENTRY(getpeername);
    BIND_ENTRY(getsockname);
    BIND_ENTRY(getsockopt);
    BIND_ENTRY(htonl);
    BIND_ENTRY(htons);
    BIND_ENTRY(inet_addr);
    BIND_ENTRY(inet_ntoa);
    BIND_ENTRY(listen);
    BIND_ENTRY(ntohl);
    BIND_ENTRY(ntohs);
    BIND_ENTRY(recv);
    BIND_ENTRY(recvfrom);
    BIND_ENTRY(select);
    BIND_ENTRY(send);
    BIND_ENTRY(sendto);
    BIND_ENTRY(setsockopt);
    BIND_ENTRY(shutdown);
    BIND_ENTRY(socket);
    BIND_ENTRY(gethostbyaddr);
    BIND_ENTRY(gethostbyname);
    BIND_ENTRY(gethostname);
    BIND_ENTRY(getservbyport);
    BIND_ENTRY(getservbyname);
    BIND_ENTRY(getprotobynumber);
    BIND_ENTRY(getprotobyname);
    BIND_ENTRY(WSAStartup);
    BIND_ENTRY(WSACleanup);
    BIND_ENTRY(WSASetLastError);
    BIND_ENTRY(WSAGetLastError);
    BIND_ENTRY(WSAIsBlocking);
    BIND_ENTRY(WSAUnhookBlockingHook);
    BIND_ENTRY(WSASetBlockingHook);
    BIND_ENTRY(WSACancelBlockingCall);
    BIND_ENTRY(WSAAsyncGetServByName);
    BIND_ENTRY(WSAAsyncGetServByPort);
    BIND_ENTRY(WSAAsyncGetProtoByName);
    BIND_ENTRY(WSAAsyncGetProtoByNumber);
    BIND_ENTRY(WSAAsyncGetHostByName);
    BIND_ENTRY(WSAAsyncGetHostByAddr);
    BIND_ENTRY(WSACancelAsyncRequest);
    BIND_ENTRY(WSAAsyncSelect);
#undef BIND_ENTRY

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

/* client.cpp - the table of 256 client slots: allocation with its defaults
 * and its own start of the socket library, lookup by handle for the owning
 * thread, the references that calls hold, release, and the search by
 * notification window. */
#include "core/client.h"

#include "core/library.h"
#include "core/services.h"

LPSMTPCLIENT ClientTable[SMTP_MAX_CLIENTS] = {};
CORESERVICES CoreServices = {};

bool ProvideCoreServices(const CORESERVICES &services)
{
    if (services.lpfnStartNetwork != nullptr)
        CoreServices.lpfnStartNetwork = services.lpfnStartNetwork;
    if (services.lpfnStopNetwork != nullptr)
        CoreServices.lpfnStopNetwork = services.lpfnStopNetwork;
    if (services.lpfnCloseConnection != nullptr)
        CoreServices.lpfnCloseConnection = services.lpfnCloseConnection;
    if (services.lpfnDetachWindow != nullptr)
        CoreServices.lpfnDetachWindow = services.lpfnDetachWindow;
    if (services.lpfnEndTrace != nullptr)
        CoreServices.lpfnEndTrace = services.lpfnEndTrace;
    if (services.lpfnUnbindSecurity != nullptr)
        CoreServices.lpfnUnbindSecurity = services.lpfnUnbindSecurity;
    if (services.lpfnCloseSecureChannel != nullptr)
        CoreServices.lpfnCloseSecureChannel = services.lpfnCloseSecureChannel;
    return true;
}

namespace {

/* The slot of a live client of the calling thread, or NULL; called with
 * LibraryLock held. Handles below the base wrap to large slot numbers. */
LPSMTPCLIENT FindOwnClient(INT hClient)
{
    DWORD nSlot = static_cast<DWORD>(hClient) - dwHandleBase;
    if (nSlot >= SMTP_MAX_CLIENTS)
        return nullptr;
    LPSMTPCLIENT lpClient = ClientTable[nSlot];
    if (lpClient == nullptr || lpClient->dwThreadId != GetCurrentThreadId())
        return nullptr;
    return lpClient;
}

INT StartNetwork()
{
    return CoreServices.lpfnStartNetwork != nullptr ? CoreServices.lpfnStartNetwork() : 0;
}

void StopNetwork()
{
    if (CoreServices.lpfnStopNetwork != nullptr)
        CoreServices.lpfnStopNetwork();
}

/* Lets go of the client's connection and window; called with LibraryLock
 * held, by a thread that no other call on the client competes with. */
void CloseClient(LPSMTPCLIENT lpClient)
{
    if (lpClient->bClosed)
        return;
    lpClient->bClosed = TRUE;
    if (CoreServices.lpfnDetachWindow != nullptr)
        CoreServices.lpfnDetachWindow(lpClient);
    if (CoreServices.lpfnCloseConnection != nullptr)
        CoreServices.lpfnCloseConnection(lpClient);
    if (CoreServices.lpfnCloseSecureChannel != nullptr)
        CoreServices.lpfnCloseSecureChannel(lpClient);
    StopNetwork();
}

void FreeRecord(LPSMTPCLIENT lpClient)
{
    if (lpClient->hRefusals != nullptr)
        GlobalFree(lpClient->hRefusals);
    if (lpClient->hChunk != nullptr)
        GlobalFree(lpClient->hChunk);
    HGLOBAL hMemory = lpClient->hMemory;
    GlobalUnlock(hMemory);
    GlobalFree(hMemory);
}

} // namespace

INT AllocateClient(void)
{
    LibraryLockGuard lock;
    /* No client before an initialisation accepted its arguments: the socket
     * library has never been started for this process. */
    if (!bInitialized) {
        SmtpSetLastError(ERROR_SMTP_NETWORK);
        return INVALID_CLIENT;
    }
    UINT nSlot = 0;
    while (nSlot < SMTP_MAX_CLIENTS && ClientTable[nSlot] != nullptr)
        ++nSlot;
    if (nSlot == SMTP_MAX_CLIENTS) {
        SmtpSetLastError(ERROR_SMTP_MEMORY);
        return INVALID_CLIENT;
    }

    if (StartNetwork() != 0) {
        SmtpSetLastError(ERROR_SMTP_NETWORK);
        return INVALID_CLIENT;
    }

    HGLOBAL hMemory = GlobalAlloc(GHND, sizeof(SMTPCLIENT));
    LPSMTPCLIENT lpClient = hMemory != nullptr ? static_cast<LPSMTPCLIENT>(GlobalLock(hMemory)) : nullptr;
    if (lpClient == nullptr) {
        if (hMemory != nullptr)
            GlobalFree(hMemory);
        StopNetwork();
        SmtpSetLastError(ERROR_SMTP_MEMORY);
        return INVALID_CLIENT;
    }

    lpClient->hMemory = hMemory;
    lpClient->dwThreadId = GetCurrentThreadId();
    lpClient->hClient = static_cast<INT>(nSlot + dwHandleBase);
    lpClient->nSlot = nSlot;
    lpClient->hSocket = INVALID_SOCKET;
    lpClient->nTimeout = 60;
    ClientTable[nSlot] = lpClient;
    return lpClient->hClient;
}

LPSMTPCLIENT LookupClient(INT hClient)
{
    LPSMTPCLIENT lpClient;
    {
        LibraryLockGuard lock;
        lpClient = FindOwnClient(hClient);
    }
    if (lpClient == nullptr)
        SmtpSetLastError(ERROR_SMTP_HANDLE);
    return lpClient;
}

ClientRef::ClientRef(INT hClient)
{
    {
        LibraryLockGuard lock;
        lpClient = FindOwnClient(hClient);
        if (lpClient != nullptr)
            ++lpClient->nRefs;
    }
    if (lpClient == nullptr)
        SmtpSetLastError(ERROR_SMTP_HANDLE);
}

ClientRef::~ClientRef()
{
    if (lpClient == nullptr)
        return;
    LibraryLockGuard lock;
    if (--lpClient->nRefs > 0 || InterlockedCompareExchange(&lpClient->bReleased, 0, 0) == 0)
        return;
    /* The last call on a released client: what the release left for it. */
    CloseClient(lpClient);
    FreeRecord(lpClient);
}

void ReleaseClientRecord(LPSMTPCLIENT lpClient)
{
    LibraryLockGuard lock;
    if (InterlockedExchange(&lpClient->bReleased, TRUE) != 0)
        return;
    ClientTable[lpClient->nSlot] = nullptr;
    /* The owner closes at once, also from inside one of its own calls (an
     * event handler that disconnects): those calls see the mark after their
     * waits. Another thread (the last SmtpUninitialize) leaves a client that
     * a call of its owner is using to that call's end. */
    if (lpClient->nRefs == 0 || lpClient->dwThreadId == GetCurrentThreadId())
        CloseClient(lpClient);
    if (lpClient->nRefs == 0)
        FreeRecord(lpClient);
}

void ReleaseClient(INT hClient)
{
    LibraryLockGuard lock;
    LPSMTPCLIENT lpClient = FindOwnClient(hClient);
    if (lpClient != nullptr)
        ReleaseClientRecord(lpClient);
}

INT FindClientByWindow(HWND hWnd)
{
    {
        LibraryLockGuard lock;
        DWORD dwThreadId = GetCurrentThreadId();
        for (UINT nSlot = 0; nSlot < SMTP_MAX_CLIENTS; ++nSlot) {
            LPSMTPCLIENT lpClient = ClientTable[nSlot];
            if (lpClient != nullptr && lpClient->dwThreadId == dwThreadId && lpClient->hAsyncWnd == hWnd)
                return lpClient->hClient;
        }
    }
    SmtpSetLastError(ERROR_SMTP_HANDLE);
    return INVALID_CLIENT;
}

/* client.cpp - the table of 256 client slots: allocation with its defaults
 * and its own start of the socket library, lookup by handle for the owning
 * thread, release, and the search by notification window. */
#include "core/client.h"

#include "core/library.h"
#include "net/socketapi.h"
#include "secure/channel.h"

#include <cstring>

LPSMTPCLIENT ClientTable[SMTP_MAX_CLIENTS] = {};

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

void FreeBuffer(LPVOID &lpBuffer)
{
    if (lpBuffer != nullptr) {
        HGLOBAL hBuffer = GlobalHandle(lpBuffer);
        GlobalUnlock(hBuffer);
        GlobalFree(hBuffer);
        lpBuffer = nullptr;
    }
}

template <typename T>
void FreeField(T *&lpField)
{
    LPVOID lpBuffer = lpField;
    FreeBuffer(lpBuffer);
    lpField = nullptr;
}

LPBYTE AllocateBuffer(SIZE_T cbSize)
{
    HGLOBAL hBuffer = GlobalAlloc(GHND, cbSize);
    if (hBuffer == nullptr)
        return nullptr;
    return static_cast<LPBYTE>(GlobalLock(hBuffer));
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

    WSADATA wsaData;
    if (StartSocketLibrary(MAKEWORD(1, 1), &wsaData) != 0) {
        SmtpSetLastError(ERROR_SMTP_NETWORK);
        return INVALID_CLIENT;
    }

    HGLOBAL hMemory = GlobalAlloc(GHND, sizeof(SMTPCLIENT));
    LPSMTPCLIENT lpClient = hMemory != nullptr ? static_cast<LPSMTPCLIENT>(GlobalLock(hMemory)) : nullptr;
    LPBYTE lpRecvBuffer = lpClient != nullptr ? AllocateBuffer(SMTP_SECURE_BUFFER_SIZE) : nullptr;
    LPBYTE lpPlainBuffer = lpRecvBuffer != nullptr ? AllocateBuffer(SMTP_SECURE_BUFFER_SIZE) : nullptr;
    if (lpPlainBuffer == nullptr) {
        /* A record is never used with a missing buffer. */
        LPVOID lpBuffer = lpRecvBuffer;
        FreeBuffer(lpBuffer);
        if (hMemory != nullptr) {
            GlobalUnlock(hMemory);
            GlobalFree(hMemory);
        }
        StopSocketLibrary();
        SmtpSetLastError(ERROR_SMTP_MEMORY);
        return INVALID_CLIENT;
    }

    lpClient->hMemory = hMemory;
    lpClient->dwThreadId = GetCurrentThreadId();
    lpClient->hClient = static_cast<INT>(nSlot + dwHandleBase);
    lpClient->nSlot = nSlot;
    lpClient->hSocket = INVALID_SOCKET;
    lpClient->nTimeout = 60;
    lpClient->lpRecvBuffer = lpRecvBuffer;
    lpClient->lpPlainBuffer = lpPlainBuffer;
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

void ReleaseClient(INT hClient)
{
    LibraryLockGuard lock;
    LPSMTPCLIENT lpClient = FindOwnClient(hClient);
    if (lpClient == nullptr)
        return;

    lpClient->bInEvent = FALSE;
    if (lpClient->hAsyncWnd != nullptr && lpClient->lpfnPrevWndProc != nullptr) {
#if defined(__i386__) || (defined(_WIN32) && !defined(_WIN64))
        SetWindowLongA(lpClient->hAsyncWnd, GWL_WNDPROC, reinterpret_cast<LONG>(lpClient->lpfnPrevWndProc));
#else
        SetWindowLongPtrA(lpClient->hAsyncWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(lpClient->lpfnPrevWndProc));
#endif
    }
    if (lpClient->hSocket != INVALID_SOCKET) {
        sock::closesocket(lpClient->hSocket);
        lpClient->hSocket = INVALID_SOCKET;
    }
    StopSocketLibrary();

    FreeField(lpClient->lpRecvBuffer);
    FreeField(lpClient->lpPlainBuffer);
    FreeField(lpClient->lpszIssuer);
    FreeField(lpClient->lpszIssuerW);
    FreeField(lpClient->lpszSubject);
    FreeField(lpClient->lpszSubjectW);

    /* The secure close looks the handle up again: the slot is still taken. */
    if (lpClient->dwOptions & SMTP_OPTION_SECURE)
        CloseSecureChannel(hClient);

    ClientTable[lpClient->nSlot] = nullptr;
    HGLOBAL hMemory = lpClient->hMemory;
    GlobalUnlock(hMemory);
    GlobalFree(hMemory);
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

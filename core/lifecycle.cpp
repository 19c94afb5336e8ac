/* lifecycle.cpp - process attach and detach, SmtpInitialize and
 * SmtpUninitialize with their reference count, and DllGetVersion. */
#include "core/client.h"
#include "core/library.h"
#include "core/services.h"
#include "core/textconv.h"
#include "core/version.h"

#include <cstring>
#include <ctime>

HMODULE hLibraryModule = nullptr;
DWORD dwErrorSlot = TLS_OUT_OF_INDEXES;
CRITICAL_SECTION LibraryLock;
DWORD dwHandleBase = 128;
DWORD nInitCount = 0;
BOOL bInitialized = FALSE;

const char szLibraryDescription[] = "Ferrovane Simple Mail Transfer Protocol Library";

static_assert(sizeof(szLibraryDescription) <= sizeof(INITDATAA::szDescription), "description fits INITDATAA");
static_assert(sizeof(szLibraryDescription) <= sizeof(INITDATAW::szDescription) / sizeof(WCHAR),
              "description fits INITDATAW");

namespace {

void InitializeTimeZone()
{
#ifdef _WIN32
    _tzset();
#else
    tzset();
#endif
}

void ProcessAttach(HINSTANCE hModule)
{
    dwErrorSlot = TlsAlloc();
    InitializeCriticalSection(&LibraryLock);
    dwHandleBase = (GetTickCount() & 0xFF) + 128;
    InitializeTimeZone();
    hLibraryModule = hModule;
}

void ProcessDetach()
{
    if (dwErrorSlot != TLS_OUT_OF_INDEXES) {
        TlsFree(dwErrorSlot);
        dwErrorSlot = TLS_OUT_OF_INDEXES;
    }
    DeleteCriticalSection(&LibraryLock);
    if (CoreServices.lpfnUnbindSecurity != nullptr)
        CoreServices.lpfnUnbindSecurity();
    hLibraryModule = nullptr;
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved)
{
    (void)lpReserved;
    if (dwReason == DLL_PROCESS_ATTACH)
        ProcessAttach(hInstance);
    else if (dwReason == DLL_PROCESS_DETACH)
        ProcessDetach();
    return TRUE;
}

INT WINAPI SmtpInitializeA(LPCSTR lpszReserved, LPINITDATAA lpData)
{
    (void)lpszReserved;
    EnterCriticalSection(&LibraryLock);
    if (lpData != nullptr) {
        if (lpData->dwSize != sizeof(INITDATAA)) {
            LeaveCriticalSection(&LibraryLock);
            SmtpSetLastError(ERROR_SMTP_PARAMETER);
            return 0;
        }
        lpData->dwVersionMajor = FV_VERSION_MAJOR;
        lpData->dwVersionMinor = FV_VERSION_MINOR;
        lpData->dwVersionBuild = FV_VERSION_BUILD;
        lpData->dwOptions = 0;
        lpData->dwReserved1 = 0;
        lpData->dwReserved2 = 0;
        std::memcpy(lpData->szDescription, szLibraryDescription, sizeof(szLibraryDescription));
    }
    bInitialized = TRUE;

    if (CoreServices.lpfnStartNetwork != nullptr && CoreServices.lpfnStartNetwork() != 0) {
        LeaveCriticalSection(&LibraryLock);
        SmtpSetLastError(ERROR_SMTP_NETWORK);
        return 0;
    }
    ++nInitCount;
    LeaveCriticalSection(&LibraryLock);
    SmtpSetLastError(ERROR_SMTP_NONE);
    return 1;
}

INT WINAPI SmtpInitializeW(LPCWSTR lpszReserved, LPINITDATAW lpData)
{
    INITDATAA dataA;
    if (lpData != nullptr) {
        if (lpData->dwSize != sizeof(INITDATAW)) {
            SmtpSetLastError(ERROR_SMTP_PARAMETER);
            return 0;
        }
        std::memset(&dataA, 0, sizeof(dataA));
        dataA.dwSize = sizeof(INITDATAA);
        dataA.dwVersionMajor = lpData->dwVersionMajor;
        dataA.dwVersionMinor = lpData->dwVersionMinor;
        dataA.dwVersionBuild = lpData->dwVersionBuild;
        dataA.dwOptions = lpData->dwOptions;
        dataA.dwReserved1 = lpData->dwReserved1;
        dataA.dwReserved2 = lpData->dwReserved2;
    }
    AnsiArgument reserved(lpszReserved);
    INT nResult = SmtpInitializeA(reserved.get(), lpData != nullptr ? &dataA : nullptr);
    if (lpData != nullptr) {
        lpData->dwVersionMajor = dataA.dwVersionMajor;
        lpData->dwVersionMinor = dataA.dwVersionMinor;
        lpData->dwVersionBuild = dataA.dwVersionBuild;
        lpData->dwOptions = dataA.dwOptions;
        lpData->dwReserved1 = dataA.dwReserved1;
        lpData->dwReserved2 = dataA.dwReserved2;
        AnsiToWide(dataA.szDescription, lpData->szDescription,
                   static_cast<INT>(sizeof(lpData->szDescription) / sizeof(WCHAR)));
    }
    return nResult;
}

void WINAPI SmtpUninitialize(void)
{
    LibraryLockGuard lock;
    if (nInitCount == 0)
        return;
    if (--nInitCount > 0)
        return;
    /* The last uninitialisation takes over every client, of every thread,
     * and releases it without sending anything. */
    for (UINT nSlot = 0; nSlot < SMTP_MAX_CLIENTS; ++nSlot) {
        LPSMTPCLIENT lpClient = ClientTable[nSlot];
        if (lpClient != nullptr)
            ReleaseClientRecord(lpClient);
    }
    if (CoreServices.lpfnEndTrace != nullptr)
        CoreServices.lpfnEndTrace();
    if (CoreServices.lpfnStopNetwork != nullptr)
        CoreServices.lpfnStopNetwork();
}

HRESULT WINAPI DllGetVersion(DLLVERSIONINFO *lpVersionInfo)
{
    if (lpVersionInfo == nullptr)
        return static_cast<HRESULT>(0x80000005u);
    if (lpVersionInfo->cbSize != sizeof(DLLVERSIONINFO))
        return static_cast<HRESULT>(0x80000003u);
    lpVersionInfo->dwMajorVersion = FV_VERSION_MAJOR;
    lpVersionInfo->dwMinorVersion = FV_VERSION_MINOR;
    lpVersionInfo->dwBuildNumber = FV_VERSION_BUILD;
    lpVersionInfo->dwPlatformID = DLLVER_PLATFORM_WINDOWS;
    return S_OK;
}

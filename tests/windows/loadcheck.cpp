/* loadcheck.cpp - loads FVMAIL32.DLL by name alone (no import library),
 * calls DllGetVersion through GetProcAddress, loads an error text from the
 * module's string table with LoadString, and checks that the exports carry
 * no __stdcall decoration. Prints what it found; exit status 0 when all
 * holds. */
#include <fvmail32.h>

#include <cstdio>
#include <cstring>

namespace {

// Returns 1 so that main can pass it on as the exit status. GetLastError is evaluated before
// fprintf runs, so printing cannot change the number shown; after a failed comparison it may be
// left over from an earlier call.
int Fail(const char *lpszWhat)
{
    std::fprintf(stderr, "fvwin_loadcheck: %s (error %lu)\n", lpszWhat, static_cast<unsigned long>(GetLastError()));
    return 1;
}

} // namespace

int main()
{
    HMODULE hModule = LoadLibraryA("FVMAIL32.DLL");
    if (hModule == nullptr)
        return Fail("LoadLibraryA(\"FVMAIL32.DLL\") failed");

    typedef HRESULT(WINAPI * LPFN_DLLGETVERSION)(DLLVERSIONINFO *);
    FARPROC lpfnProc = GetProcAddress(hModule, "DllGetVersion");
    if (lpfnProc == nullptr)
        return Fail("no export DllGetVersion");
    // The cast goes through void * because compilers may warn about a direct cast between unlike
    // function pointer types. WINAPI in the typedef has to match the export, or a 32-bit x86 call
    // would unbalance the stack.
    LPFN_DLLGETVERSION lpfnGetVersion = reinterpret_cast<LPFN_DLLGETVERSION>(reinterpret_cast<void *>(lpfnProc));
    DLLVERSIONINFO info;
    std::memset(&info, 0, sizeof(info));
    info.cbSize = sizeof(info);
    if (lpfnGetVersion(&info) != S_OK)
        return Fail("DllGetVersion failed");
    std::printf("DllGetVersion: %lu.%lu.%lu platform %lu\n", static_cast<unsigned long>(info.dwMajorVersion),
                static_cast<unsigned long>(info.dwMinorVersion), static_cast<unsigned long>(info.dwBuildNumber),
                static_cast<unsigned long>(info.dwPlatformID));
    // The expected numbers are compiled in from the header, so a DLL built with other version
    // numbers is caught here.
    if (info.dwMajorVersion != FVWIN_VERSION_MAJOR || info.dwMinorVersion != FVWIN_VERSION_MINOR ||
        info.dwBuildNumber != FVWIN_VERSION_BUILD || info.dwPlatformID != DLLVER_PLATFORM_WINDOWS)
        return Fail("DllGetVersion reports another version");

    CHAR szText[256];
    // The error code itself serves as the string's resource identifier; LoadString returns 0 when
    // there is no such string.
    INT cchText = LoadStringA(hModule, ERROR_SMTP_HANDLE, szText, sizeof(szText));
    std::printf("LoadString(%d): \"%s\"\n", ERROR_SMTP_HANDLE, cchText > 0 ? szText : "");
    if (cchText <= 0 || std::strcmp(szText, "Invalid handle passed to function") != 0)
        return Fail("LoadString of ERROR_SMTP_HANDLE");
    if (LoadStringA(hModule, ERROR_SMTP_BASE, szText, sizeof(szText)) != 0)
        return Fail("ERROR_SMTP_BASE has a text");

    if (GetProcAddress(hModule, "SmtpConnectA") == nullptr)
        return Fail("no export SmtpConnectA");
    // On 32-bit x86, __stdcall decoration appends the argument bytes: host, port and time-out at 4
    // bytes each make @12. Both spellings, with and without the leading underscore, must be
    // absent.
    if (GetProcAddress(hModule, "SmtpConnectA@12") != nullptr || GetProcAddress(hModule, "_SmtpConnectA@12") != nullptr)
        return Fail("a decorated export name");

    // Reached only on success; after a failure the module is released when the process ends.
    FreeLibrary(hModule);
    std::printf("fvwin_loadcheck: OK\n");
    return 0;
}

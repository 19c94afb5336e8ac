/* normalize.cpp - NormalizeString bound by name, once per process, from the
 * first module of "normaliz.dll" and kernel32.dll that exports it; the
 * declaration is the library's own (Microsoft's documented signature), so
 * that no system header's version condition decides whether it exists. */
#include "smtp/normalize.h"

#include "core/library.h"
#include "core/procaddr.h"

namespace {

/* int NormalizeString(NORM_FORM, LPCWSTR, int, LPWSTR, int): the form is an
 * enumeration, passed as an int. */
typedef int(WINAPI *NORMALIZESTRINGFN)(int NormForm, const WCHAR *lpSrcString, int cwSrcLength, WCHAR *lpDstString,
                                       int cwDstLength);
constexpr int kNormalizationKC = 5;

struct NORMALIZEAPI {
    HMODULE hModule;
    NORMALIZESTRINGFN pfnNormalizeString;
    bool bTried;
};

NORMALIZEAPI NormalizeApi;

bool Bind()
{
    NormalizeApi.bTried = true;
    static const LPCSTR kModules[] = {"normaliz.dll", "kernel32.dll"};
    for (LPCSTR lpszModule : kModules) {
        UINT uPrevious = SetErrorMode(SEM_NOOPENFILEERRORBOX);
        HMODULE hModule = LoadLibraryA(lpszModule);
        SetErrorMode(uPrevious);
        if (hModule == nullptr)
            continue;
        auto pfn = GetProcAddressAs<NORMALIZESTRINGFN>(hModule, "NormalizeString");
        if (pfn != nullptr) {
            NormalizeApi.hModule = hModule;
            NormalizeApi.pfnNormalizeString = pfn;
            return true;
        }
        FreeLibrary(hModule);
    }
    return false;
}

} // namespace

bool NormalizeAvailable()
{
    LibraryLockGuard lock;
    if (NormalizeApi.bTried)
        return NormalizeApi.pfnNormalizeString != nullptr;
    return Bind();
}

INT NormalizeKc(const WCHAR *lpSource, INT cchSource, WCHAR *lpResult, INT cchResult)
{
    if (cchSource <= 0 || cchResult <= 0 || !NormalizeAvailable())
        return 0;
    /* A result <= 0 is a failure (a text that is not valid UTF-16, a
     * destination too small); its last error is of no use here. */
    int nWritten = NormalizeApi.pfnNormalizeString(kNormalizationKC, lpSource, cchSource, lpResult, cchResult);
    return nWritten > 0 && nWritten <= cchResult ? nWritten : 0;
}

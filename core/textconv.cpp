/* textconv.cpp - UTF-16 <-> ANSI conversion of text arguments and results
 * for the W exports (UTF-16 -> UTF-8 for mail addresses), through the
 * platform's code-page conversion. */
#include "core/textconv.h"

#include <new>

AnsiArgument::AnsiArgument(LPCWSTR lpszWide, UINT uCodePage)
{
    if (lpszWide == nullptr)
        return;
    /* UTF-8 takes no flags (Windows refuses WC_COMPOSITECHECK for it). */
    const DWORD dwFlags = uCodePage == CP_UTF8 ? 0 : WC_COMPOSITECHECK;
    INT cbNeeded = WideCharToMultiByte(uCodePage, dwFlags, lpszWide, -1, nullptr, 0, nullptr, nullptr);
    if (cbNeeded <= 0) {
        szInline[0] = '\0';
        lpszText = szInline;
        return;
    }
    char *lpTarget = szInline;
    if (cbNeeded > INLINE_CHARS) {
        lpHeap = new (std::nothrow) char[static_cast<size_t>(cbNeeded)];
        if (lpHeap == nullptr) {
            bOk = false;
            return;
        }
        lpTarget = lpHeap;
    }
    INT cbDone = WideCharToMultiByte(uCodePage, dwFlags, lpszWide, -1, lpTarget, cbNeeded, nullptr, nullptr);
    lpTarget[cbDone > 0 ? cbDone - 1 : 0] = '\0';
    lpszText = lpTarget;
}

AnsiArgument::~AnsiArgument()
{
    delete[] lpHeap;
}

INT AnsiToWide(LPCSTR lpszAnsi, LPWSTR lpszWide, INT cchWide, UINT uCodePage)
{
    const DWORD dwFlags = uCodePage == CP_UTF8 ? 0 : MB_PRECOMPOSED;
    if (lpszWide == nullptr || cchWide < 1)
        return 0;
    if (lpszAnsi == nullptr) {
        lpszWide[0] = 0;
        return 0;
    }
    INT cchDone = MultiByteToWideChar(uCodePage, dwFlags, lpszAnsi, -1, lpszWide, cchWide);
    if (cchDone > 0)
        return cchDone - 1;
    /* Too long for the buffer: the platform stops at a character boundary,
     * but reports failure; convert what fits and terminate it. */
    INT cchNeeded = MultiByteToWideChar(uCodePage, dwFlags, lpszAnsi, -1, nullptr, 0);
    if (cchNeeded <= 0) {
        lpszWide[0] = 0;
        return 0;
    }
    /* Shorten the source until its conversion fits with the terminator. */
    INT cbSource = 0;
    while (lpszAnsi[cbSource] != '\0')
        ++cbSource;
    while (cbSource > 0) {
        INT cchPart = MultiByteToWideChar(uCodePage, dwFlags, lpszAnsi, cbSource, nullptr, 0);
        if (cchPart > 0 && cchPart < cchWide) {
            MultiByteToWideChar(uCodePage, dwFlags, lpszAnsi, cbSource, lpszWide, cchWide - 1);
            lpszWide[cchPart] = 0;
            return cchPart;
        }
        --cbSource;
        /* step back over UTF-8 continuation bytes to a character start */
        while (cbSource > 0 && (static_cast<unsigned char>(lpszAnsi[cbSource]) & 0xC0) == 0x80)
            --cbSource;
    }
    lpszWide[0] = 0;
    return 0;
}

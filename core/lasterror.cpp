/* lasterror.cpp - the per-thread last error and the texts of the error
 * codes, loaded from the library's string resources. */
#include "core/library.h"

void WINAPI SmtpSetLastError(INT nError)
{
    if (dwErrorSlot != TLS_OUT_OF_INDEXES)
        TlsSetValue(dwErrorSlot, reinterpret_cast<LPVOID>(static_cast<INT_PTR>(nError)));
}

INT WINAPI SmtpGetLastError(void)
{
    if (dwErrorSlot == TLS_OUT_OF_INDEXES)
        return 0;
    return static_cast<INT>(reinterpret_cast<INT_PTR>(TlsGetValue(dwErrorSlot)));
}

INT WINAPI SmtpGetErrorStringA(INT nError, LPSTR lpszError, INT cbError)
{
    if (nError < ERROR_SMTP_BASE || lpszError == nullptr || cbError < 1)
        return 0;
    return LoadStringA(hLibraryModule, static_cast<UINT>(nError), lpszError, cbError);
}

INT WINAPI SmtpGetErrorStringW(INT nError, LPWSTR lpszError, INT cbError)
{
    if (nError < ERROR_SMTP_BASE || lpszError == nullptr || cbError < 1)
        return 0;
    return LoadStringW(hLibraryModule, static_cast<UINT>(nError), lpszError, cbError);
}

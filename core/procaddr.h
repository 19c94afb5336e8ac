/* procaddr.h - the one cast from a GetProcAddress result to a typed entry
 * point, so that every bound function pointer keeps its declared convention. */
#ifndef FV_CORE_PROCADDR_H
#define FV_CORE_PROCADDR_H

#include <windows.h>

template <typename Fn>
inline Fn GetProcAddressAs(HMODULE hModule, LPCSTR lpszName)
{
    static_assert(sizeof(Fn) == sizeof(FARPROC), "entry points are plain function pointers");
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(hModule, lpszName)));
}

#endif /* FV_CORE_PROCADDR_H */

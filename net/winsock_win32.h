/* winsock_win32.h - what the library needs from the socket library's
 * declarations on Windows beyond the system's <winsock.h>: SD_SEND, and
 * FD_ISSET without the socket module's __WSAFDIsSet, which would tie the
 * library to WSOCK32.DLL at load time instead of binding it by name. (The
 * entry points' pointer types, which the system header lacks, are made from
 * the list in socketentries.h.) Included on Windows only. */
#ifndef FV_NET_WINSOCK_WIN32_H
#define FV_NET_WINSOCK_WIN32_H

#include <winsock.h>

/* shutdown's "no more sends" (the system header has it with Winsock 2). */
#ifndef SD_SEND
#define SD_SEND 1
#endif

/* A set holds at most FD_SETSIZE sockets in fd_array; membership is a scan. */
inline BOOL FvSocketInSet(SOCKET s, const fd_set *lpSet)
{
    for (u_int i = 0; i < lpSet->fd_count; ++i)
        if (lpSet->fd_array[i] == s)
            return TRUE;
    return FALSE;
}
#undef FD_ISSET
#define FD_ISSET(fd, set) FvSocketInSet((SOCKET)(fd), (set))

#endif /* FV_NET_WINSOCK_WIN32_H */

/* beside_system.c - the public header beside one of the C library's socket
 * headers (or curl's), included before or after it as FV_SYSTEM_FIRST says;
 * compiled as C and as C++ with every warning an error. It uses names of
 * both sides (FV_SYSTEM_TYPE is a type of the system header), so that
 * neither header may hide the other's. */
#if FV_SYSTEM_FIRST
#include FV_SYSTEM_HEADER
#include <fvmail32.h>
#else
#include <fvmail32.h>
#include FV_SYSTEM_HEADER
#endif

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
int FvBesideSystem(void);
#ifdef __cplusplus
}
#endif

int FvBesideSystem(void)
{
    SECURITYINFOA info;
    SOCKET s = INVALID_SOCKET;
    INT(WINAPI * connect_fn)(LPCSTR, INT, INT) = SmtpConnectA;
    info.dwSize = (DWORD)sizeof(info);
    return (int)(info.dwSize + (s == INVALID_SOCKET) + (connect_fn != NULL) + (int)sizeof(FV_SYSTEM_TYPE));
}

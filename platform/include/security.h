/* security.h - the security-provider (SSPI) records that the client record
 * holds, declared for POSIX. The secure channel's calls are added beside
 * them when the provider module is built. */
#ifndef FV_PLATFORM_SECURITY_H
#define FV_PLATFORM_SECURITY_H

#include "windows.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef LONG SECURITY_STATUS;

typedef struct _SecHandle {
    ULONG_PTR dwLower;
    ULONG_PTR dwUpper;
} SecHandle, *PSecHandle;
typedef SecHandle CredHandle, *PCredHandle;
typedef SecHandle CtxtHandle, *PCtxtHandle;

typedef struct _SecPkgContext_StreamSizes {
    ULONG cbHeader;
    ULONG cbTrailer;
    ULONG cbMaximumMessage;
    ULONG cBuffers;
    ULONG cbBlockSize;
} SecPkgContext_StreamSizes, *PSecPkgContext_StreamSizes;

#ifdef __cplusplus
}
#endif

#endif /* FV_PLATFORM_SECURITY_H */

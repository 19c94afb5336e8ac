/* schannel.h - the secure-channel credential description, declared for POSIX. */
#ifndef FV_PLATFORM_SCHANNEL_H
#define FV_PLATFORM_SCHANNEL_H

#include "windows.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void *HCERTSTORE;
typedef UINT ALG_ID;
typedef const struct _CERT_CONTEXT *PCCERT_CONTEXT;
struct _HMAPPER;

#define SCHANNEL_CRED_VERSION 0x00000004

typedef struct _SCHANNEL_CRED {
    DWORD dwVersion;
    DWORD cCreds;
    PCCERT_CONTEXT *paCred;
    HCERTSTORE hRootStore;
    DWORD cMappers;
    struct _HMAPPER **aphMappers;
    DWORD cSupportedAlgs;
    ALG_ID *palgSupportedAlgs;
    DWORD grbitEnabledProtocols;
    DWORD dwMinimumCipherStrength;
    DWORD dwMaximumCipherStrength;
    DWORD dwSessionLifespan;
    DWORD dwFlags;
    DWORD dwCredFormat;
} SCHANNEL_CRED, *PSCHANNEL_CRED;

#ifdef __cplusplus
}
#endif

#endif /* FV_PLATFORM_SCHANNEL_H */

/* exports.cpp - the cryptography module's export table, its only exported
 * symbol: the BCrypt names as the system's module has them. GetProcAddress
 * reads it; the functions themselves are hidden. */
#include "fvplatform.h"
#include "module.h"

#define FVBC_EXPORT(name)                                                                                              \
    {                                                                                                                  \
#name, reinterpret_cast < void *>(&name)                                                                       \
    }

extern "C" __attribute__((visibility("default"))) const FV_EXPORT FvExportTable[] = {
    FVBC_EXPORT(BCryptOpenAlgorithmProvider),
    FVBC_EXPORT(BCryptCloseAlgorithmProvider),
    FVBC_EXPORT(BCryptGetProperty),
    FVBC_EXPORT(BCryptCreateHash),
    FVBC_EXPORT(BCryptHashData),
    FVBC_EXPORT(BCryptFinishHash),
    FVBC_EXPORT(BCryptDestroyHash),
    FVBC_EXPORT(BCryptDeriveKeyPBKDF2),
    FVBC_EXPORT(BCryptGenRandom),
    {nullptr, nullptr},
};

/* exports.cpp - the normalization module's export table, its only exported
 * symbol: NormalizeString as the system's module names it. GetProcAddress
 * reads it; the function itself is hidden. */
#include "fvplatform.h"
#include "module.h"

extern "C" __attribute__((visibility("default"))) const FV_EXPORT FvExportTable[] = {
    {"NormalizeString", reinterpret_cast<void *>(&NormalizeString)},
    {nullptr, nullptr},
};

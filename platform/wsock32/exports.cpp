/* exports.cpp - the socket module's export table: the 48 Winsock names and
 * their functions, the only symbol the module exports. GetProcAddress reads
 * it; the functions themselves are hidden, so that their names never meet
 * the C library's connect, send or select. */
#include <type_traits>

#include "module.h"

/* Each function has exactly the type its caller casts the address to. */
#define FVWS_CHECK(kind, ret, name, UPPER, params, args, missing)                                                      \
    static_assert(std::is_same_v<decltype(&fvws_##name), LPFN_##UPPER>, #name " has the type LPFN_" #UPPER);
SOCKET_ENTRIES(FVWS_CHECK)
#undef FVWS_CHECK

#define FVWS_EXPORT(kind, ret, name, UPPER, params, args, missing) {#name, reinterpret_cast<void *>(&fvws_##name)},

extern "C" __attribute__((visibility("default"))) const FV_EXPORT FvExportTable[] = {
    SOCKET_ENTRIES(FVWS_EXPORT){nullptr, nullptr},
};

#undef FVWS_EXPORT

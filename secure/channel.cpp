/* channel.cpp - the secure channel plugged into the rest of the library:
 * the release of a client's channel and the unbinding at process detach,
 * registered with core. (The record layer reaches the chain as the TLS
 * layer that SecureSetup pushes, layer.cpp.) */
#include "secure/channel.h"
#include "secure/secure.h"

#include "core/services.h"

namespace {

const bool bRegistered =
    ProvideCoreServices({nullptr, nullptr, nullptr, nullptr, nullptr, UnbindSecurityProvider, CloseSecureChannel});

} // namespace

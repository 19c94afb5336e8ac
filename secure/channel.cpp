/* channel.cpp - the secure channel plugged into the rest of the library:
 * the record layer, the close-notify and the release registered with the
 * transport, and the unbinding registered with core for process detach. */
#include "secure/channel.h"
#include "secure/records.h"
#include "secure/secure.h"

#include "core/services.h"
#include "net/transport.h"

namespace {

const SECURELAYER SecureLayer = {SecureRecv,         SecureSend,      ShutdownSecureChannel,
                                 CloseSecureChannel, SecurePieceSize, SecureStagingArea};

const bool bRegistered = RegisterSecureLayer(&SecureLayer) &&
                         ProvideCoreServices({nullptr, nullptr, nullptr, nullptr, nullptr, UnbindSecurityProvider});

} // namespace

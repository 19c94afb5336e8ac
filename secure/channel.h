/* channel.h - the secure channel's hooks into the client lifecycle.
 * Interface:
 *   CloseSecureChannel(hClient)  releases the client's context and credentials.
 *   UnbindSecurityProvider()     releases the process-wide provider binding.
 * Until the security provider is bound in a process, neither has anything
 * to release. */
#ifndef FV_SECURE_CHANNEL_H
#define FV_SECURE_CHANNEL_H

#include "include/fvmail32.h"

void CloseSecureChannel(INT hClient);
void UnbindSecurityProvider(void);

#endif /* FV_SECURE_CHANNEL_H */

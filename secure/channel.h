/* channel.h - the secure channel as the rest of the library sees it.
 * Interface (each returns TRUE on success, FALSE with the last error set):
 *   BindSecurityProvider()          binds the provider once per process.
 *   OpenClientCredentials(lp)       acquires the client's outbound credentials.
 *   SecureSetup(lp)                 the handshake on the connected socket and
 *       the judgement of the server certificate for the host, with the rule
 *       for their callers (connect, the asynchronous connect's completion,
 *       the STARTTLS upgrade): TRUE when the set-up may go on and bSecure
 *       may be set; FALSE with the secure channel's error.
 *   UnbindSecurityProvider()        releases the process-wide binding.
 * Record I/O, the close-notify and the release of the channel reach the
 * transport through the SECURELAYER that this channel registers
 * (net/transport.h). Every operation fails with
 * ERROR_SMTP_SECURE_INITIALIZE while no provider is bound. */
#ifndef FV_SECURE_CHANNEL_H
#define FV_SECURE_CHANNEL_H

#include "core/client.h"

BOOL BindSecurityProvider(void);
BOOL OpenClientCredentials(LPSMTPCLIENT lpClient);
BOOL SecureSetup(LPSMTPCLIENT lpClient);
void UnbindSecurityProvider(void);

#endif /* FV_SECURE_CHANNEL_H */

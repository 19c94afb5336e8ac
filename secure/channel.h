/* channel.h - the secure channel as the rest of the library sees it.
 * Interface (each returns 1 on success, 0 with the last error set, unless
 * said otherwise):
 *   BindSecurityProvider()         binds the provider once per process.
 *   OpenClientCredentials(h)       acquires the client's outbound credentials.
 *   StartSecureHandshake(h)        runs the handshake on the connected socket.
 *   CheckServerCertificate(h)      judges the server certificate for the host.
 *   SecureRecv(h, buf, cb)         plain bytes (1..cb), 0 at the end, -1 on failure.
 *   SecureSend(h, buf, cb)         cb, or -1 on failure.
 *   ShutdownSecureChannel(h)       sends the close-notify.
 *   CloseSecureChannel(h)          releases the client's context and credentials.
 *   UnbindSecurityProvider()       releases the process-wide binding.
 * Every operation fails with ERROR_SMTP_SECURE_INITIALIZE while no provider
 * is bound. */
#ifndef FV_SECURE_CHANNEL_H
#define FV_SECURE_CHANNEL_H

#include "include/fvmail32.h"

BOOL BindSecurityProvider(void);
BOOL OpenClientCredentials(INT hClient);
BOOL StartSecureHandshake(INT hClient);
BOOL CheckServerCertificate(INT hClient);
INT SecureRecv(INT hClient, LPVOID lpBuffer, INT cbBuffer);
INT SecureSend(INT hClient, LPCVOID lpBuffer, INT cbBuffer);
BOOL ShutdownSecureChannel(INT hClient);
void CloseSecureChannel(INT hClient);
void UnbindSecurityProvider(void);

/* The rule for the callers of the handshake (connect, the asynchronous
 * connect's completion, the STARTTLS upgrade): TRUE when the set-up may go
 * on and bSecure may be set; FALSE with the secure channel's error. */
BOOL SecureSetup(INT hClient);

#endif /* FV_SECURE_CHANNEL_H */

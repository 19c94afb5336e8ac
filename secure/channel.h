/* channel.h - the secure channel as the rest of the library sees it.
 * Interface (each returns TRUE on success, FALSE with the last error set):
 *   BindSecurityProvider()          binds the security provider and the
 *       certificate functions once per process (under LibraryLock); a failed
 *       binding fails every later call at once with
 *       ERROR_SMTP_SECURE_INITIALIZE, loading nothing.
 *   OpenClientCredentials(lp, name) acquires the client's outbound
 *       credentials (ERROR_SMTP_SECURE_CREDENTIALS) and keeps the whole
 *       host name the caller gave (which szHostName holds cut to 127
 *       characters): the handshake names it to the server and the
 *       certificate is judged for it. The channel's state behind
 *       lpSecureChannel is made here and freed with the client.
 *   SecureSetup(lp)                 the handshake on the client's connected
 *       socket and the judgement of the server certificate for the host
 *       name kept by OpenClientCredentials,
 *       with the rule for their callers (connect, the asynchronous connect's
 *       completion, the STARTTLS upgrade). It may be called from any of
 *       them, in blocking or asynchronous mode, on the owner thread, with
 *       the record held by the caller (a ClientRef); its waits use the
 *       client's time-out (0: none) and may run application code through
 *       the blocking hook. TRUE when the set-up may go on: the TLS layer
 *       is then on top of the client's chain (bSecure is set), and all
 *       traffic passes through the record layer. FALSE with the secure channel's error (ERROR_SMTP_SECURE_
 *       CONTEXT, _CERTIFICATE, _INITIALIZE, ERROR_SMTP_TIMEOUT, _READ,
 *       _WRITE, _MEMORY, _HOSTNAME), or ERROR_SMTP_HANDLE when the client
 *       was released meanwhile; the caller then ends the set-up (and must
 *       not send anything in plain text). A certificate that fails
 *       validation is accepted only when the client's dwOptions hold
 *       SMTP_OPTION_ACCEPT_UNVERIFIED; the verdict stays for
 *       SmtpGetSecurityInformation either way.
 *   UnbindSecurityProvider()        releases the process-wide binding.
 * Record I/O and the close-notify reach the chain as the TLS layer
 * (secure/layer.cpp), which runs its handshake and its records on the
 * layer below it; the channel's state goes with the client (core's
 * services). Every operation fails with
 * ERROR_SMTP_SECURE_INITIALIZE while no provider is bound. */
#ifndef FV_SECURE_CHANNEL_H
#define FV_SECURE_CHANNEL_H

#include "core/client.h"

BOOL BindSecurityProvider(void);
BOOL OpenClientCredentials(LPSMTPCLIENT lpClient, LPCSTR lpszHostName);
BOOL SecureSetup(LPSMTPCLIENT lpClient);
void UnbindSecurityProvider(void);

#endif /* FV_SECURE_CHANNEL_H */

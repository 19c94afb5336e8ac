/* channelbinding.h - the channel bindings of an encrypted connection
 * (RFC 5056), which a login can tie itself to.
 * Interface:
 *   SecureChannelBinding(lp, dwType, lpBuffer, lpcbBuffer)  the binding of
 *       type dwType for the client's established TLS channel in lpBuffer
 *       (room for CHANNEL_BINDING_MAX bytes), its length in *lpcbBuffer:
 *       CHANNEL_BINDING_TLS_SERVER_END_POINT  RFC 5929 section 4.1: the
 *           hash of the server certificate, SHA-256 where its signature
 *           uses MD5, SHA-1 or SHA-256 (and for signatures that name no
 *           hash of their own), otherwise the signature's hash;
 *       CHANNEL_BINDING_TLS_EXPORTER  RFC 9266: 32 bytes of the TLS 1.3
 *           exporter, where the provider offers it;
 *       CHANNEL_BINDING_TLS_UNIQUE  RFC 5929 section 3: the first Finished
 *           message of the latest handshake, on TLS 1.2 only, where the
 *           provider offers it (SECPKG_ATTR_UNIQUE_BINDINGS).
 *       FALSE when the client is not encrypted, the provider cannot give
 *       the binding, or the type is unknown; the last error is left alone. */
#ifndef FV_SECURE_CHANNELBINDING_H
#define FV_SECURE_CHANNELBINDING_H

#include "core/client.h"

#define CHANNEL_BINDING_TLS_SERVER_END_POINT 1
#define CHANNEL_BINDING_TLS_EXPORTER 2
#define CHANNEL_BINDING_TLS_UNIQUE 3
constexpr DWORD CHANNEL_BINDING_MAX = 64;

BOOL SecureChannelBinding(LPSMTPCLIENT lpClient, DWORD dwType, BYTE *lpBuffer, DWORD *lpcbBuffer);

#endif /* FV_SECURE_CHANNELBINDING_H */

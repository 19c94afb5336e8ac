/* records.h - the encrypted record layer (records.cpp), which the transport
 * reaches through the SECURELAYER that channel.cpp registers. */
#ifndef FV_SECURE_RECORDS_H
#define FV_SECURE_RECORDS_H

#include "core/client.h"

#include <cstddef>

INT SecureRecv(LPSMTPCLIENT lpClient, LPVOID lpBuffer, INT cbBuffer, DWORD dwMaxWait);
INT SecureSend(LPSMTPCLIENT lpClient, LPCVOID lpBuffer, INT cbBuffer);
size_t SecurePieceSize(LPSMTPCLIENT lpClient);
CHAR *SecureStagingArea(LPSMTPCLIENT lpClient, size_t *lpcbArea);

#endif /* FV_SECURE_RECORDS_H */

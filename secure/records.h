/* records.h - the encrypted record layer (records.cpp), which the chain
 * reaches through the TLS layer (layer.cpp). */
#ifndef FV_SECURE_RECORDS_H
#define FV_SECURE_RECORDS_H

#include "core/client.h"
#include "net/layer.h"

#include <cstddef>

TRANSFER ReceiveRecords(LPSMTPCLIENT lpClient, LPVOID lpBuffer, INT cbBuffer, DWORD dwMaxWait);
TRANSFER SendRecords(LPSMTPCLIENT lpClient, LPCVOID lpBuffer, INT cbBuffer, UINT fSend = 0);
TRANSFER FlushRecords(LPSMTPCLIENT lpClient);
INT SecureRecv(LPSMTPCLIENT lpClient, LPVOID lpBuffer, INT cbBuffer, DWORD dwMaxWait);
INT SecureSend(LPSMTPCLIENT lpClient, LPCVOID lpBuffer, INT cbBuffer);
size_t SecurePieceSize(LPSMTPCLIENT lpClient);
CHAR *SecureStagingArea(LPSMTPCLIENT lpClient, size_t *lpcbArea);

#endif /* FV_SECURE_RECORDS_H */

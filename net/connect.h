/* connect.h - opening a client's TCP connection, and the client's
 * time-out (see connect.cpp). */
#ifndef FV_NET_CONNECT_H
#define FV_NET_CONNECT_H

#include "core/client.h"
#include "net/resolve.h"

#define CONNECT_FAILED 0
#define CONNECT_DONE 1
#define CONNECT_PENDING 2

BOOL ResolveServer(LPCSTR lpszHostName, INT nPort, SERVERADDRESSES *lpList);
BOOL CreateClientSocket(LPSMTPCLIENT lpClient, INT nFamily);
INT ConnectClientSocket(LPSMTPCLIENT lpClient, const SERVERADDRESSES &list, bool bAsync);
void SetClientTimeout(LPSMTPCLIENT lpClient, INT nTimeout);

#endif /* FV_NET_CONNECT_H */

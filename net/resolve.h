/* resolve.h - the server's addresses: an IPv6 literal (bare or in
 * brackets), an IPv4 numeric address, or a name looked up with getaddrinfo
 * (gethostbyname where the socket library lacks it), in the order to try
 * them (RFC 8305 section 4: the families interleaved, the first answer's
 * family first).
 * Interface:
 *   ResolveServerAddresses(lpszHostName, nPort, &list)  TRUE with at least
 *       one address, FALSE when the name gives none. */
#ifndef FV_NET_RESOLVE_H
#define FV_NET_RESOLVE_H

#include "net/socketentries.h"

#define SERVER_MAX_ADDRESSES 8

/* One address of the server with the port, as connect takes it. */
struct SERVERADDRESS {
    INT nLength; /* 16 (sockaddr_in) or 28 (sockaddr_in6) */
    union {
        struct sockaddr sa;
        struct sockaddr_in v4;
        struct sockaddr_in6 v6;
    } u;
    INT Family() const { return u.sa.sa_family; }
};

struct SERVERADDRESSES {
    INT nCount;
    SERVERADDRESS aAddress[SERVER_MAX_ADDRESSES];
};

BOOL ResolveServerAddresses(LPCSTR lpszHostName, INT nPort, SERVERADDRESSES *lpList);

#endif /* FV_NET_RESOLVE_H */

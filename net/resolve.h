/* resolve.h - the server's addresses: an IPv6 literal (bare or in
 * brackets), an IPv4 numeric address, or a name looked up with getaddrinfo
 * (gethostbyname where the socket library lacks it), in the order to try
 * them (RFC 8305 section 4: the families interleaved, the first answer's
 * family first).
 * Interface:
 *   ResolveServerAddresses(lpszHostName, nPort, &list)  TRUE with at least
 *       one address, FALSE when the name gives none.
 *   ReadAddressLiteral(lpszHostName, nPort, &list)  the name read as an
 *       address only: LITERAL_ADDRESS (its one address in the list),
 *       LITERAL_NAME (a name, to be looked up), or LITERAL_INVALID
 *       (brackets around something that is no IPv6 address). */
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

#define LITERAL_NAME 0
#define LITERAL_ADDRESS 1
#define LITERAL_INVALID (-1)

BOOL ResolveServerAddresses(LPCSTR lpszHostName, INT nPort, SERVERADDRESSES *lpList);
INT ReadAddressLiteral(LPCSTR lpszHostName, INT nPort, SERVERADDRESSES *lpList);

#endif /* FV_NET_RESOLVE_H */

/* socks5.h - reaching the server through a SOCKS5 proxy (socks5.cpp): the
 * proxy named with SmtpSetProxyA/W for the calling thread's connects, and
 * the negotiation that runs on the connection to the proxy before any other
 * byte (greeting and method choice, the user name and password when the
 * proxy asks for them, CONNECT to the server by name or by address, the
 * reply read in full), so that what follows passes through unchanged.
 * Interface:
 *   ParseProxyText(lpsz, &proxy)  "socks5://[user[:password]@]host[:port]"
 *       (also "socks5h://"; user and password percent-encoded where they
 *       hold ':', '@' or '%'; port 1080 when none): true, or false for
 *       anything else (no host, a port out of 1..65535, a user name of 0 or
 *       more than 255 octets, a password of more than 255).
 *   ThreadProxy(&lpProxy)   the calling thread's proxy at a connect: TRUE
 *       with NULL (none) or the proxy; FALSE with ERROR_SMTP_PARAMETER
 *       after a SmtpSetProxy whose text was refused (so that a mistyped
 *       proxy never sends the connection past it).
 *   StartProxyRequest(lp, proxy, lpszHost, nPort)  keeps the proxy and the
 *       server the proxy is to reach with the client, until the
 *       negotiation: TRUE, or FALSE with ERROR_SMTP_MEMORY.
 *   NegotiateProxy(lp)      on a client connected to its proxy, the whole
 *       negotiation within the client's time-out, on the chain's socket
 *       layer, and then the SOCKS layer pushed on the chain (net/chain.h);
 *       nothing is done for a client without a proxy. TRUE when the proxy
 *       has connected to the server; else FALSE with ERROR_SMTP_CONNECT
 *       (ERROR_SMTP_HOSTNAME when the proxy could not reach a server named
 *       by name, ERROR_SMTP_HANDLE when the client was released meanwhile)
 *       and the failure reason SMTP_REASON_PROXY.
 *   EndProxyRequest(lp)     the kept request let go (its password wiped);
 *       at the end of the negotiation and at the close. */
#ifndef FV_NET_SOCKS5_H
#define FV_NET_SOCKS5_H

#include "core/client.h"

/* The SOCKS port (RFC 1928 section 3). */
#define SOCKS5_DEFAULT_PORT 1080
#define SOCKS5_MAX_CREDENTIAL 255

struct SOCKSPROXY {
    CHAR szHost[SMTP_MAX_HOSTNAME_LENGTH + 1]; /* as given: a name, an address, or [IPv6] */
    INT nPort;
    bool bLogin; /* a user name was given (RFC 1929 is offered) */
    BYTE cbUser;
    BYTE cbPassword;
    CHAR achUser[SOCKS5_MAX_CREDENTIAL];
    CHAR achPassword[SOCKS5_MAX_CREDENTIAL];
};

bool ParseProxyText(LPCSTR lpszProxy, SOCKSPROXY *lpProxy);
BOOL ThreadProxy(const SOCKSPROXY **lplpProxy);
BOOL StartProxyRequest(LPSMTPCLIENT lpClient, const SOCKSPROXY &proxy, LPCSTR lpszHost, INT nPort);
BOOL NegotiateProxy(LPSMTPCLIENT lpClient);
void EndProxyRequest(LPSMTPCLIENT lpClient);

#endif /* FV_NET_SOCKS5_H */

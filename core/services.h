/* services.h - what core asks of the layers above it. core starts and stops
 * the socket library with each client and with SmtpInitialize, lets go of a
 * released client's connection and notification window, ends the trace at
 * the last SmtpUninitialize, releases a client's secure channel, and unbinds
 * the security provider at process detach; the layers that own those things fill this record when the
 * library loads (net/services.cpp, events/async.cpp), so core includes
 * nothing of theirs. An entry left NULL does nothing (and a start succeeds). */
#ifndef FV_CORE_SERVICES_H
#define FV_CORE_SERVICES_H

#include "core/client.h"

struct CORESERVICES {
    INT (*lpfnStartNetwork)(void); /* 0, or a socket error code */
    void (*lpfnStopNetwork)(void);
    void (*lpfnCloseConnection)(LPSMTPCLIENT lpClient); /* the chain of layers and the socket */
    void (*lpfnDetachWindow)(LPSMTPCLIENT lpClient);    /* the saved window procedure back */
    void (*lpfnEndTrace)(void);
    void (*lpfnUnbindSecurity)(void);
    void (*lpfnCloseSecureChannel)(LPSMTPCLIENT lpClient); /* its context, credentials, buffers */
};

extern CORESERVICES CoreServices;

/* Fills the entries of lpServices that are not NULL; run by static
 * initialisers, before any export can be called. */
bool ProvideCoreServices(const CORESERVICES &services);

#endif /* FV_CORE_SERVICES_H */

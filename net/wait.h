/* wait.h - the one way the library waits for its socket in blocking mode:
 * select on the client's socket alone, bounded by the client's time-out,
 * with bBlocking set meanwhile. The blocking hook runs application code
 * during the wait, so the handle is resolved again afterwards.
 * Interface:
 *   WaitForSocket(hClient, lpClient, bWrite, bNoLimitForZero, dwMaxWait)
 *       waits at most dwMaxWait milliseconds where that is shorter than the
 *       client's time-out (never when the wait has no limit);
 *       returns select's result (1 ready, 0 time-out, other: failed) and
 *       sets lpClient to the re-resolved record, or NULL when the client
 *       was released during the wait (ERROR_SMTP_HANDLE is then set).
 * What each result means is the caller's (the site's) to say. */
#ifndef FV_NET_WAIT_H
#define FV_NET_WAIT_H

#include "core/client.h"

INT WaitForSocket(INT hClient, LPSMTPCLIENT &lpClient, BOOL bWrite, BOOL bNoLimitForZero, DWORD dwMaxWait = INFINITE);

/* The seconds a wait of nTimeout allows where 0 means the default. */
inline INT EffectiveTimeout(INT nTimeout)
{
    return nTimeout > 0 ? nTimeout : 60;
}

#endif /* FV_NET_WAIT_H */

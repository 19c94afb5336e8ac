/* waits.cpp - the exports that read and change the waits of a client: its
 * time-out, whether it is blocked, and cancelling the wait in progress. */
#include "net/socketapi.h"
#include "core/client.h"

INT WINAPI SmtpGetTimeout(INT hClient)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return -1;
    return lpClient->nTimeout;
}

INT WINAPI SmtpSetTimeout(INT hClient, INT nTimeout)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return -1;
    lpClient->nTimeout = nTimeout > 600 ? 600 : nTimeout;
    return 0;
}

BOOL WINAPI SmtpIsBlocking(INT hClient)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return sock::WSAIsBlocking();
    if (lpClient->bBlocking)
        return TRUE;
    return sock::WSAIsBlocking() ? TRUE : FALSE;
}

INT WINAPI SmtpCancel(INT hClient)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return -1;
    if (lpClient->bBlocking && sock::WSAIsBlocking())
        sock::WSACancelBlockingCall();
    lpClient->bCanceled = TRUE;
    return 0;
}

/* wait.cpp - the wait before each transfer, and the exports that read and
 * change the waits of a client: its time-out, whether it is blocked, and
 * cancelling the wait in progress. */
#include "net/wait.h"

#include "net/socketapi.h"

INT WaitForSocket(INT hClient, LPSMTPCLIENT &lpClient, BOOL bWrite, BOOL bNoLimitForZero, DWORD dwMaxWait)
{
    lpClient->bBlocking = TRUE;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(lpClient->hSocket, &set);

    struct timeval timeout;
    const struct timeval *lpTimeout = &timeout;
    if (lpClient->nTimeout <= 0 && bNoLimitForZero) {
        lpTimeout = nullptr;
    } else {
        DWORD dwWait = static_cast<DWORD>(EffectiveTimeout(lpClient->nTimeout)) * 1000;
        if (dwMaxWait < dwWait)
            dwWait = dwMaxWait;
        timeout.tv_sec = static_cast<decltype(timeout.tv_sec)>(dwWait / 1000);
        timeout.tv_usec = static_cast<decltype(timeout.tv_usec)>(dwWait % 1000 * 1000);
    }
    INT nResult = sock::select(64, bWrite ? nullptr : &set, bWrite ? &set : nullptr, nullptr, lpTimeout);

    lpClient = LookupClient(hClient);
    if (lpClient != nullptr)
        lpClient->bBlocking = FALSE;
    return nResult;
}

INT WINAPI SmtpGetTimeout(INT hClient)
{
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    if (lpClient == nullptr)
        return -1;
    return lpClient->nTimeout;
}

INT WINAPI SmtpSetTimeout(INT hClient, INT nTimeout)
{
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    if (lpClient == nullptr)
        return -1;
    lpClient->nTimeout = nTimeout > 600 ? 600 : nTimeout;
    return 0;
}

BOOL WINAPI SmtpIsBlocking(INT hClient)
{
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    if (lpClient == nullptr)
        return sock::WSAIsBlocking();
    if (lpClient->bBlocking)
        return TRUE;
    return sock::WSAIsBlocking() ? TRUE : FALSE;
}

INT WINAPI SmtpCancel(INT hClient)
{
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    if (lpClient == nullptr)
        return -1;
    if (lpClient->bBlocking && sock::WSAIsBlocking())
        sock::WSACancelBlockingCall();
    lpClient->bCanceled = TRUE;
    return 0;
}

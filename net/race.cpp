/* race.cpp - the connect to a server with several addresses (RFC 8305
 * section 5): attempts started one after another, 250 ms apart or at once
 * when the pending ones have failed, the first connection made kept as the
 * client's socket and every other attempt closed. A blocking connect waits
 * for all its attempts in one select; an asynchronous one is moved on by the
 * notification window: each attempt's connect notification, and a timer for
 * the next start and the time-out. */
#include "net/race.h"

#include "net/connect.h"
#include "net/socketapi.h"
#include "net/chain.h"
#include "net/socketlayer.h"

#include <new>

/* The attempts of one connect. An entry of aSocket that is not
 * INVALID_SOCKET belongs to the race; the first attempt's socket is the
 * client's hSocket and never listed there, nor is the winner once it has
 * become hSocket. */
struct _CONNECTRACE {
    SERVERADDRESSES list;
    SOCKET aSocket[SERVER_MAX_ADDRESSES];
    BYTE aState[SERVER_MAX_ADDRESSES];
    INT nStarted;
    DWORD dwStart;
    DWORD dwLastStart;
    DWORD dwLimit; /* milliseconds from dwStart */
    HWND hWnd;     /* asynchronous: the window of the timer; else NULL */
    bool bDone;
};

namespace {

enum : BYTE { ATTEMPT_PENDING = 1, ATTEMPT_CONNECTED = 2, ATTEMPT_FAILED = 3 };

const LONG lAttemptEvents = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;

SOCKET SocketOf(LPSMTPCLIENT lpClient, const _CONNECTRACE &race, INT n)
{
    return n == 0 ? lpClient->hSocket : race.aSocket[n];
}

void CloseAttempt(_CONNECTRACE &race, INT n)
{
    if (race.aSocket[n] != INVALID_SOCKET) {
        CloseAttemptSocket(race.aSocket[n]);
        race.aSocket[n] = INVALID_SOCKET;
    }
}

/* Starts the next attempt: its socket (the first uses hSocket), told to
 * notify the window or made non-blocking, and the connect. */
void StartAttempt(LPSMTPCLIENT lpClient, _CONNECTRACE &race)
{
    const INT n = race.nStarted++;
    race.dwLastStart = GetTickCount();
    const SERVERADDRESS &address = race.list.aAddress[n];
    race.aState[n] = ATTEMPT_FAILED;
    SOCKET hSocket = lpClient->hSocket;
    if (n > 0) {
        hSocket = sock::socket(address.Family(), SOCK_STREAM, 0);
        if (hSocket == INVALID_SOCKET)
            return;
        race.aSocket[n] = hSocket;
        SetSendAtOnce(hSocket, TRUE);
        if (race.hWnd != nullptr)
            sock::WSAAsyncSelect(hSocket, lpClient->hAsyncWnd, lpClient->uAsyncMsg, lAttemptEvents);
    }
    if (race.hWnd == nullptr) {
        MakeSocketNonBlocking(hSocket);
    }
    if (sock::connect(hSocket, &address.u.sa, address.nLength) == 0) {
        /* An asynchronous socket reports its connection all the same. */
        race.aState[n] = race.hWnd != nullptr ? ATTEMPT_PENDING : ATTEMPT_CONNECTED;
        return;
    }
    if (sock::WSAGetLastError() == WSAEWOULDBLOCK)
        race.aState[n] = ATTEMPT_PENDING;
    else if (n > 0)
        CloseAttempt(race, n);
}

bool AnyPending(const _CONNECTRACE &race)
{
    for (INT n = 0; n < race.nStarted; ++n)
        if (race.aState[n] == ATTEMPT_PENDING)
            return true;
    return false;
}

/* Starts attempts until one is pending or none is left: false when none is
 * pending. */
bool KeepOneGoing(LPSMTPCLIENT lpClient, _CONNECTRACE &race)
{
    while (!AnyPending(race) && race.nStarted < race.list.nCount)
        StartAttempt(lpClient, race);
    return AnyPending(race);
}

/* The end of the race: attempt nWinner becomes hSocket (-1: none won), and
 * every other attempt of the race is closed. */
void FinishRace(LPSMTPCLIENT lpClient, _CONNECTRACE &race, INT nWinner)
{
    if (race.hWnd != nullptr)
        KillTimer(race.hWnd, RACE_TIMER_ID);
    if (nWinner > 0) {
        if (lpClient->hSocket != INVALID_SOCKET)
            CloseAttemptSocket(lpClient->hSocket);
        lpClient->hSocket = race.aSocket[nWinner];
        race.aSocket[nWinner] = INVALID_SOCKET;
    }
    for (INT n = 1; n < race.nStarted; ++n)
        CloseAttempt(race, n);
    race.bDone = true;
}

/* The blocking race: one wait at a time for every pending attempt, until
 * the time for the next start. The winner, or -1. */
INT RunBlocking(LPSMTPCLIENT lpClient, _CONNECTRACE &race)
{
    for (;;) {
        for (INT n = 0; n < race.nStarted; ++n)
            if (race.aState[n] == ATTEMPT_CONNECTED)
                return n;
        if (!KeepOneGoing(lpClient, race))
            return -1;
        const DWORD dwNow = GetTickCount();
        const DWORD dwElapsed = dwNow - race.dwStart;
        if (dwElapsed >= race.dwLimit)
            return -1;
        DWORD dwWait = race.dwLimit - dwElapsed;
        if (race.nStarted < race.list.nCount) {
            const DWORD dwSinceStart = dwNow - race.dwLastStart;
            const DWORD dwToNext = dwSinceStart >= RACE_ATTEMPT_DELAY_MS ? 0 : RACE_ATTEMPT_DELAY_MS - dwSinceStart;
            if (dwToNext < dwWait)
                dwWait = dwToNext;
        }
        fd_set writeSet, exceptSet;
        FD_ZERO(&writeSet);
        FD_ZERO(&exceptSet);
        for (INT n = 0; n < race.nStarted; ++n) {
            if (race.aState[n] == ATTEMPT_PENDING) {
                FD_SET(SocketOf(lpClient, race, n), &writeSet);
                FD_SET(SocketOf(lpClient, race, n), &exceptSet);
            }
        }
        struct timeval timeout;
        timeout.tv_sec = static_cast<long>(dwWait / 1000);
        timeout.tv_usec = static_cast<long>(dwWait % 1000) * 1000;
        /* A cancel, or a release that closed hSocket, ends the wait. */
        if (WaitOnConnectAttempts(&writeSet, &exceptSet, &timeout) == SOCKET_ERROR || FailIfReleased(lpClient))
            return -1;
        for (INT n = 0; n < race.nStarted; ++n) {
            if (race.aState[n] != ATTEMPT_PENDING)
                continue;
            const SOCKET hSocket = SocketOf(lpClient, race, n);
            if (FD_ISSET(hSocket, &exceptSet)) {
                race.aState[n] = ATTEMPT_FAILED;
                if (n > 0)
                    CloseAttempt(race, n);
            } else if (FD_ISSET(hSocket, &writeSet)) {
                return n;
            }
        }
        if (race.nStarted < race.list.nCount && GetTickCount() - race.dwLastStart >= RACE_ATTEMPT_DELAY_MS)
            StartAttempt(lpClient, race);
    }
}

_CONNECTRACE *NewRace(LPSMTPCLIENT lpClient, const SERVERADDRESSES &list)
{
    _CONNECTRACE *lpRace = new (std::nothrow) _CONNECTRACE();
    if (lpRace == nullptr)
        return nullptr;
    lpRace->list = list;
    for (SOCKET &hSocket : lpRace->aSocket)
        hSocket = INVALID_SOCKET;
    lpRace->dwStart = GetTickCount();
    lpRace->dwLimit = static_cast<DWORD>(EffectiveTimeout(lpClient->nTimeout)) * 1000;
    return lpRace;
}

} // namespace

INT RaceConnect(LPSMTPCLIENT lpClient, const SERVERADDRESSES &list, bool bAsync)
{
    _CONNECTRACE *lpRace = NewRace(lpClient, list);
    if (lpRace == nullptr) {
        SmtpSetLastError(ERROR_SMTP_MEMORY);
        return CONNECT_FAILED;
    }
    lpClient->bBlocking = TRUE;
    if (bAsync) {
        lpRace->hWnd = lpClient->hAsyncWnd;
        lpClient->lpConnectRace = lpRace;
        lpClient->bBlocking = FALSE;
        if (!KeepOneGoing(lpClient, *lpRace)) {
            FinishRace(lpClient, *lpRace, -1);
            SmtpSetLastError(ERROR_SMTP_CONNECT);
            return CONNECT_FAILED;
        }
        /* Its result is not used: without the timer, an attempt starts when
         * the one before has failed, and the time-out is the application's. */
        SetTimer(lpRace->hWnd, RACE_TIMER_ID, RACE_ATTEMPT_DELAY_MS, nullptr);
        return CONNECT_PENDING;
    }
    INT nWinner = RunBlocking(lpClient, *lpRace);
    FinishRace(lpClient, *lpRace, IsReleased(lpClient) ? -1 : nWinner);
    delete lpRace;
    lpClient->bBlocking = FALSE;
    if (nWinner < 0 || IsReleased(lpClient)) {
        SmtpSetLastError(ERROR_SMTP_CONNECT);
        return CONNECT_FAILED;
    }
    return CONNECT_DONE;
}

INT RaceNotify(LPSMTPCLIENT lpClient, SOCKET hSocket, WORD wEvent, WORD wError)
{
    _CONNECTRACE *lpRace = lpClient->lpConnectRace;
    if (lpRace == nullptr)
        return RACE_NONE;
    /* After the race only the winner speaks; what the others had posted
     * before they were closed is dropped. */
    if (lpRace->bDone)
        return hSocket == lpClient->hSocket ? RACE_NONE : RACE_TAKEN;
    if (wEvent != FD_CONNECT)
        return RACE_TAKEN;
    INT nAttempt = -1;
    for (INT n = 0; n < lpRace->nStarted && nAttempt < 0; ++n)
        if (lpRace->aState[n] == ATTEMPT_PENDING && SocketOf(lpClient, *lpRace, n) == hSocket)
            nAttempt = n;
    if (nAttempt < 0)
        return RACE_TAKEN;
    if (wError == 0) {
        FinishRace(lpClient, *lpRace, nAttempt);
        return RACE_WON;
    }
    lpRace->aState[nAttempt] = ATTEMPT_FAILED;
    if (nAttempt > 0)
        CloseAttempt(*lpRace, nAttempt);
    if (KeepOneGoing(lpClient, *lpRace))
        return RACE_TAKEN;
    FinishRace(lpClient, *lpRace, -1);
    return RACE_LOST;
}

INT RaceTimer(LPSMTPCLIENT lpClient)
{
    _CONNECTRACE *lpRace = lpClient->lpConnectRace;
    if (lpRace == nullptr || lpRace->bDone)
        return RACE_TAKEN;
    const DWORD dwNow = GetTickCount();
    if (dwNow - lpRace->dwStart >= lpRace->dwLimit) {
        FinishRace(lpClient, *lpRace, -1);
        return RACE_LOST;
    }
    /* A tick may come a little early; an attempt started by a failure
     * since the last tick waits for the next one. */
    if (lpRace->nStarted < lpRace->list.nCount && dwNow - lpRace->dwLastStart + 10 >= RACE_ATTEMPT_DELAY_MS)
        StartAttempt(lpClient, *lpRace);
    if (KeepOneGoing(lpClient, *lpRace))
        return RACE_TAKEN;
    FinishRace(lpClient, *lpRace, -1);
    return RACE_LOST;
}

void EndConnectRace(LPSMTPCLIENT lpClient)
{
    _CONNECTRACE *lpRace = lpClient->lpConnectRace;
    if (lpRace == nullptr)
        return;
    lpClient->lpConnectRace = nullptr;
    if (!lpRace->bDone && lpRace->hWnd != nullptr)
        KillTimer(lpRace->hWnd, RACE_TIMER_ID);
    for (INT n = 1; n < lpRace->nStarted; ++n)
        CloseAttempt(*lpRace, n);
    delete lpRace;
}

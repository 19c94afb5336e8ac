/* race.h - connecting to a server that has several addresses, as RFC 8305
 * (Happy Eyeballs) describes: the attempts start 250 ms apart while the
 * earlier ones are still pending (at once when one fails), the first to
 * connect wins and the others are closed, and the whole connect keeps to the
 * client's time-out. A blocking connect runs the race in one wait; an
 * asynchronous one from the notification window, by its socket
 * notifications and a timer.
 * Interface:
 *   RaceConnect(lp, list, bAsync)  hSocket is the first attempt's socket,
 *       created for the first address (and asking for notifications when
 *       asynchronous). CONNECT_DONE with hSocket the winner, CONNECT_PENDING
 *       (asynchronous: RaceNotify and RaceTimer finish it), or
 *       CONNECT_FAILED with ERROR_SMTP_CONNECT (every other attempt closed).
 *   RaceNotify(lp, s, wEvent, wError)  a socket notification of a client in
 *       asynchronous mode: RACE_NONE (no race: the notification is the
 *       client's own), RACE_TAKEN (nothing more to do), RACE_WON (hSocket is
 *       the winner: the connect completes), RACE_LOST (the connect failed).
 *   RaceTimer(lp)  the race timer's tick: RACE_TAKEN or RACE_LOST (the
 *       time-out passed).
 *   EndConnectRace(lp)  at the close: every attempt but hSocket closed, the
 *       timer stopped, the race's record freed. */
#ifndef FV_NET_RACE_H
#define FV_NET_RACE_H

#include "core/client.h"
#include "net/resolve.h"

/* The delay between two attempts (RFC 8305 section 5 recommends 250 ms). */
#define RACE_ATTEMPT_DELAY_MS 250
/* The id of the race timer on the notification window. */
#define RACE_TIMER_ID 0x46565243u

#define RACE_NONE 0
#define RACE_TAKEN 1
#define RACE_WON 2
#define RACE_LOST 3

INT RaceConnect(LPSMTPCLIENT lpClient, const SERVERADDRESSES &list, bool bAsync);
INT RaceNotify(LPSMTPCLIENT lpClient, SOCKET hSocket, WORD wEvent, WORD wError);
INT RaceTimer(LPSMTPCLIENT lpClient);
void EndConnectRace(LPSMTPCLIENT lpClient);

#endif /* FV_NET_RACE_H */

/* date.h - the message date stamp.
 * Interface:
 *   FormatMessageDate(tTime, lpszDate, cbDate)  the date-time of tTime in the
 *       local zone as a Date header wants it ("Wed, 04 Dec 2002 14:05:09 -0500"),
 *       the zone offset being the instant's own; returns the length stored,
 *       0 when the instant has no local calendar time. */
#ifndef FV_SMTP_DATE_H
#define FV_SMTP_DATE_H

#include "include/fvmail32.h"

#include <ctime>

INT FormatMessageDate(std::time_t tTime, LPSTR lpszDate, INT cbDate);

#endif /* FV_SMTP_DATE_H */

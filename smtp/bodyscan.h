/* bodyscan.h - whether a message source holds 8-bit text, so that its MAIL
 * can declare BODY=8BITMIME (RFC 6152).
 * Interface:
 *   SourceHas8Bit(lpszFileName)  true when the file lpszFileName, or the
 *       clipboard's text up to its terminating zero when lpszFileName is
 *       NULL or empty, holds a byte above 127. A source that cannot be read
 *       counts as 7-bit (the append that follows reports it). */
#ifndef FV_SMTP_BODYSCAN_H
#define FV_SMTP_BODYSCAN_H

#include "include/fvmail32.h"

bool SourceHas8Bit(LPCSTR lpszFileName);

#endif /* FV_SMTP_BODYSCAN_H */

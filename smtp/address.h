/* address.h - the address reader that reduces an application's address text
 * (display names, angle brackets, comments, quoted strings, literals) to a
 * bare mail address.
 * Interface:
 *   ParseAddress(lpszText, lpszAddress, cchAddress)
 *       writes the address into lpszAddress (cchAddress characters,
 *       terminator included) and returns its length, or -1 with the last
 *       error set: ERROR_SMTP_PARAMETER (NULL argument, cchAddress below 1,
 *       a word or the address too long for the buffer), ERROR_SMTP_ADDRESS
 *       (no valid address in the text).
 *   ApostropheOpensQuote(chBefore)
 *       an apostrophe opens a quoted string only at the start of a word, that
 *       is after the start of the text (chBefore 0), whitespace or a
 *       delimiter; inside a word (O'Brien) it is an ordinary character.
 *   ApostropheInsideWord(chBefore, chAfter)
 *       an apostrophe between two word characters, which never closes a
 *       quoted string either.
 * The envelope's recipient splitter applies the same two apostrophe rules. */
#ifndef FV_SMTP_ADDRESS_H
#define FV_SMTP_ADDRESS_H

#include "include/fvmail32.h"

/* The buffer size every caller of the library passes to ParseAddress. */
#define SMTP_MAX_ADDRESS 128

INT ParseAddress(LPCSTR lpszText, LPSTR lpszAddress, INT cchAddress);

BOOL ApostropheOpensQuote(CHAR chBefore);
BOOL ApostropheInsideWord(CHAR chBefore, CHAR chAfter);

#endif /* FV_SMTP_ADDRESS_H */

/* utf8.h - UTF-8 in mail addresses (RFC 6531): which addresses need the
 * SMTPUTF8 extension, and the utf-8 form of an original recipient (RFC 6533
 * section 3).
 * Interface:
 *   ClassifyAddress(lpszAddress)  ADDRESS_ASCII, ADDRESS_UTF8 (well-formed
 *       UTF-8 with a byte above 127: only SMTPUTF8 can carry it) or
 *       ADDRESS_MALFORMED (bytes above 127 that are not UTF-8: no extension
 *       can carry them; overlong forms and surrogates are malformed too).
 *   Utf8AddressText(lpszAddress, lpszOut, cbOut)  the utf-8-addr-unitext
 *       form of a UTF-8 address (RFC 6533): UTF-8 characters and printable
 *       ASCII pass, "\", "+", "=", space and controls become "\x{HH}"; the
 *       text is cut at a character boundary when cbOut is too small.
 *       Returns its length. */
#ifndef FV_SMTP_UTF8_H
#define FV_SMTP_UTF8_H

#include "include/fvmail32.h"

#include <cstddef>

enum AddressKind { ADDRESS_ASCII, ADDRESS_UTF8, ADDRESS_MALFORMED };

AddressKind ClassifyAddress(LPCSTR lpszAddress);
size_t Utf8AddressText(LPCSTR lpszAddress, LPSTR lpszOut, size_t cbOut);

#endif /* FV_SMTP_UTF8_H */

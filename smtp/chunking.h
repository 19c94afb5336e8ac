/* chunking.h - message text in BDAT chunks (RFC 3030) instead of after DATA.
 * Interface:
 *   ChunkingApplies(lp)  the next data phase goes in chunks: the client
 *       connected with SMTP_OPTION_BDAT, or asked for BINARYMIME, and the
 *       server offers CHUNKING.
 *   InChunks(lp)         the data phase under way goes in chunks.
 *   OpenChunks(lp)       starts a chunked data phase (no command is sent
 *       yet): 0, or SMTP_ERROR with ERROR_SMTP_MEMORY.
 *   WriteChunks(lp, lpBuffer, cb, fuMode)  adds text to the chunk being
 *       filled, sending each chunk as it fills (BDAT n, the reply read):
 *       the count of bytes taken, or SMTP_ERROR with the error of a refused
 *       chunk's reply (the data phase is over) or of a send that failed
 *       (the connection is closed). Converted text has bare CR and LF made
 *       CR LF and bit 7 cleared with DATA_MODE_7BIT, as the DATA path does,
 *       but no period doubled; raw text and BINARYMIME text go as given.
 *   EndChunks(lp)        the last chunk (BDAT n LAST, with the CR LF that the
 *       DATA path's end of data would add) and its reply: the reply's code,
 *       or SMTP_ERROR as SmtpEndMessage.
 * Standards: RFC 3030 sections 2 (CHUNKING) and 3 (BINARYMIME). */
#ifndef FV_SMTP_CHUNKING_H
#define FV_SMTP_CHUNKING_H

#include "core/client.h"

#include <cstddef>

/* The largest chunk sent. */
constexpr size_t kChunkSize = 1u << 20;

bool ChunkingApplies(LPSMTPCLIENT lpClient);
bool InChunks(LPSMTPCLIENT lpClient);
INT OpenChunks(LPSMTPCLIENT lpClient);
INT WriteChunks(LPSMTPCLIENT lpClient, const BYTE *lpBuffer, size_t cbBuffer, UINT fuMode);
INT EndChunks(LPSMTPCLIENT lpClient);

#endif /* FV_SMTP_CHUNKING_H */

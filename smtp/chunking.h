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
 *   HoldEnvelope(lp, lpData, cb, lpReplies)  in a chunked phase just opened:
 *       the cb bytes of pipelined envelope commands (at most
 *       SMTP_BUFFER_SIZE) leave in front of the first chunk, in its send;
 *       right after it lpReplies->Read reads and judges their replies,
 *       before the chunk's reply is read (lpReplies->ChunkReplied follows
 *       that). False when they do not fit.
 *   EnvelopeHeld(lp)     an envelope is held that has not been sent yet.
 *   DropEnvelope(lp)     forgets an envelope that was never sent, and ends
 *       the chunked phase.
 * Standards: RFC 3030 sections 2 (CHUNKING), 3 (BINARYMIME) and 4.2
 * (pipelined chunks), RFC 2920. */
#ifndef FV_SMTP_CHUNKING_H
#define FV_SMTP_CHUNKING_H

#include "core/client.h"

#include <cstddef>

/* The largest chunk sent. */
constexpr size_t kChunkSize = 1u << 20;

/* The replies of an envelope sent in front of the first chunk. */
class EnvelopeReplies {
public:
    /* Reads and judges them, after a send that failed with nSendError (0:
     * it did not fail). True where the chunk's own reply is to be read
     * and judged next; false where the call has failed already (every reply
     * that could be read, the chunk's included, has been) or the client
     * was released. */
    virtual bool Read(INT nSendError) = 0;
    /* The chunk's reply, read after a Read that returned true, is in. */
    virtual void ChunkReplied() = 0;

protected:
    ~EnvelopeReplies() = default;
};

bool ChunkingApplies(LPSMTPCLIENT lpClient);
bool InChunks(LPSMTPCLIENT lpClient);
INT OpenChunks(LPSMTPCLIENT lpClient);
INT WriteChunks(LPSMTPCLIENT lpClient, const BYTE *lpBuffer, size_t cbBuffer, UINT fuMode);
INT EndChunks(LPSMTPCLIENT lpClient);
bool HoldEnvelope(LPSMTPCLIENT lpClient, const CHAR *lpData, size_t cbData, EnvelopeReplies *lpReplies);
bool EnvelopeHeld(LPSMTPCLIENT lpClient);
void DropEnvelope(LPSMTPCLIENT lpClient);

#endif /* FV_SMTP_CHUNKING_H */

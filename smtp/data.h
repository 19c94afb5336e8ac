/* data.h - the message data stream: the DATA phase opened by the first write,
 * the conversion of message text to SMTP form, and the end of the message.
 * Interface:
 *   SmtpWrite, SmtpWriteEx, SmtpEndMessage, SmtpGetMessageBytesCopied
 *       (exported, declared in the public header).
 *   ConvertMessageData(...)  one staging fill of the line-end and period
 *       conversion: emits converted bytes into lpOutput until it is full or
 *       the input is used up; the line state carries over between calls.
 *   CoalescedSends  lets the socket coalesce the small sends of a large
 *       transfer of message text.
 * A write that gives up an open DATA phase closes the connection
 * (AbandonConnection): nothing can end the phase short of the end-of-data
 * marker, so the server must drop the unfinished message.
 * Standards: RFC 5321 sections 2.3.8 (CR LF), 4.1.1.4 (DATA) and 4.5.2
 * (transparency). */
#ifndef FV_SMTP_DATA_H
#define FV_SMTP_DATA_H

#include "core/client.h"

#include <cstddef>

/* Bits of SmtpWriteEx's fuMode: 0 sends the bytes as they are; any non-zero
 * value converts; DATA_MODE_7BIT also clears bit 7 of every input byte. */
#define DATA_MODE_RAW 0u
#define DATA_MODE_CONVERT 1u
#define DATA_MODE_7BIT 2u

/* Values of nLineState. */
#define LINE_STATE_INSIDE 0
#define LINE_STATE_AFTER_CR 13
#define LINE_STATE_START 10

/* Converts from lpInput (cbInput bytes) into lpOutput (room for cbOutput
 * bytes): a bare LF or a bare CR becomes CR LF, CR LF passes once, a period
 * that begins a line is doubled; with b7Bit bit 7 of each input byte is
 * cleared before it is looked at. *lpnLineState is where the conversion
 * stands (LINE_STATE_...) and is updated. Stores in *lpcbConsumed how many
 * input bytes were used and returns how many bytes were emitted; it stops
 * when the output is full or the input is used up, so a pair it emits
 * (CR LF, or the doubled period) may be split between two calls. */
size_t ConvertMessageData(const BYTE *lpInput, size_t cbInput, size_t *lpcbConsumed, CHAR *lpOutput, size_t cbOutput,
                          INT *lpnLineState, bool b7Bit);

/* A large transfer of message text goes out in many small sends (staging
 * fills of 4096 bytes, blocks of 512). The connection sends small writes at
 * once, because every command waits for its reply; that would make each of
 * them a packet of its own. For the length of a transfer of kThreshold
 * bytes or more the socket may hold small writes back and coalesce them;
 * Done pushes them out again, so that the next command (the end-of-data
 * marker) is not held back. Plain connections only: the record layer makes
 * large records itself. */
class CoalescedSends {
public:
    CoalescedSends(LPSMTPCLIENT lpClient, size_t cbText);
    CoalescedSends(const CoalescedSends &) = delete;
    CoalescedSends &operator=(const CoalescedSends &) = delete;

    /* The transfer is over. */
    void Done();

    static constexpr size_t kThreshold = 65536;

private:
    LPSMTPCLIENT lpClient;
    bool bActive;
};

#endif /* FV_SMTP_DATA_H */

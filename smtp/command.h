/* command.h - the command and reply engine that every SMTP exchange uses.
 * Interface:
 *   SmtpCommand (exported)      sends "COMMAND [param]\r\n", reads the reply.
 *   SmtpGetResultCode (exported) reads an outstanding reply: 100..399, or
 *       SMTP_ERROR with the error its code maps to; without one outstanding,
 *       the last reply's code.
 *   ReplyErrorTable             reply codes that are errors, ended by -1.
 *   ReplyCodeError(nCode)       the error a complete reply's code gives, 0 for
 *                               success.
 *   FormatCommandLine(cmd, param, szLine)  the command line SmtpCommand
 *                               sends, or 0 when it refuses it.
 * A reply's lines are folded into szResultString (at most 4095 characters):
 * line ends become one space, continuation codes are dropped, runs of
 * whitespace become one space. While the client has a read-ahead, the bytes
 * received behind a reply are kept there for the next reply instead of
 * being discarded. */
#ifndef FV_SMTP_COMMAND_H
#define FV_SMTP_COMMAND_H

#include "core/client.h"

#include <cstddef>

struct REPLYERROR {
    INT nReplyCode;
    INT nError;
};

extern const REPLYERROR ReplyErrorTable[];

/* The read-ahead of a pipelined send (lpReadAhead of the client): every
 * receive takes a whole block into data, and the reply reader takes its
 * bytes from there; cbHeld bytes from nNext on are not read yet. Within a
 * batch they are the start of the next reply. With bDiscardRest (the one
 * reply after the end of data) the bytes behind the reply are dropped, as
 * without a read-ahead, and other calls are not held back. */
typedef struct _REPLYREADAHEAD {
    CHAR data[SMTP_BUFFER_SIZE];
    INT nNext;
    INT cbHeld;
    bool bDiscardRest;
} REPLYREADAHEAD;

INT ReplyCodeError(INT nReplyCode);

/* The line SmtpCommand sends, "COMMAND [param]\r\n", in szLine: its length
 * with the line end, or 0 for a line SmtpCommand refuses (no command, a CR
 * or LF in either text, 4096 bytes or more). */
size_t FormatCommandLine(LPCSTR lpszCommand, LPCSTR lpszParam, CHAR (&szLine)[SMTP_BUFFER_SIZE]);

#endif /* FV_SMTP_COMMAND_H */

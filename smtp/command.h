/* command.h - the command and reply engine that every SMTP exchange uses.
 * Interface:
 *   SmtpCommand (exported)      sends "COMMAND [param]\r\n", reads the reply.
 *   SmtpGetResultCode (exported) reads an outstanding reply: 100..399, or
 *       SMTP_ERROR with the error its code maps to; without one outstanding,
 *       the last reply's code.
 *   ReplyErrorTable             reply codes that are errors, ended by -1.
 *   ReplyCodeError(nCode)       the error a complete reply's code gives, 0 for
 *                               success.
 * A reply's lines are folded into szResultString (at most 4095 characters):
 * line ends become one space, continuation codes are dropped, runs of
 * whitespace become one space. */
#ifndef FV_SMTP_COMMAND_H
#define FV_SMTP_COMMAND_H

#include "include/fvmail32.h"

struct REPLYERROR {
    INT nReplyCode;
    INT nError;
};

extern const REPLYERROR ReplyErrorTable[];

INT ReplyCodeError(INT nReplyCode);

#endif /* FV_SMTP_COMMAND_H */

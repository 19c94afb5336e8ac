/* pipeline.h - the one-call send with its envelope pipelined (RFC 2920).
 * Interface:
 *   PipelineMessage(lp, lpszFrom, lpszRecipient, lpszFileName, lpSource,
 *                   dwMessageSize, b8Bit, &nResult)
 *       false when this send is not pipelined (the connect did not ask for
 *       SMTP_OPTION_PIPELINE, the server does not offer PIPELINING, the
 *       client is asynchronous or busy, or a step would fail before its
 *       command is sent): nothing was sent, and the caller sends the
 *       message step by step. Otherwise true with SmtpSendMessage's
 *       result in nResult: RSET, MAIL, every RCPT and DATA leave in one
 *       send, their replies are read in order and judged as the step by
 *       step send judges them (the same result, last error, counters,
 *       last reply and refused entries), then the text and the end of data
 *       follow. Where the text goes in BDAT chunks, no DATA is sent: the
 *       first chunk (the whole text with LAST, where it fits) leaves in
 *       the same send as the envelope, whose replies are read before the
 *       chunk's. b8Bit: the text holds 8-bit bytes (BODY=8BITMIME);
 *       lpSource: the file as the send looked it up and opened it. */
#ifndef FV_SMTP_PIPELINE_H
#define FV_SMTP_PIPELINE_H

#include "core/client.h"

struct SOURCEFILE;

bool PipelineMessage(LPSMTPCLIENT lpClient, LPCSTR lpszFrom, LPCSTR lpszRecipient, LPCSTR lpszFileName,
                     SOURCEFILE *lpSource, DWORD dwMessageSize, bool b8Bit, INT *lpnResult);

#endif /* FV_SMTP_PIPELINE_H */

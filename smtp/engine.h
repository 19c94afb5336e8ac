/* engine.h - the SMTP operations as the exports call them: each takes the
 * client's record, which the calling export resolved once and holds for the
 * length of the call, and follows the algorithm of the export of the same
 * name (the same bytes, results, last errors and events). No export calls
 * another export; they meet here.
 * Interface (results and errors as the export of the same name):
 *   SendCommand(lp, lpszCommand, lpszParam)   SmtpCommand.
 *   GetResultCode(lp)                         SmtpGetResultCode.
 *   WriteData(lp, lpBuffer, cbBuffer, fuMode) SmtpWriteEx.
 *   EndMessage(lp)                            SmtpEndMessage.
 *   BeginMessage(lp, lpszAddress, dwSize[, lpszRecipients, b8Bit])
 *       SmtpBeginMessageEx; SmtpSendMessage passes its recipient list and
 *       whether its text holds 8-bit bytes, so that MAIL carries what they
 *       need (or the call fails before anything is sent).
 *   AddRecipients(lp, lpszList)               SmtpAddRecipient.
 *   AppendMessage(lp, lpszFileName, lpSource)  SmtpAppendMessage (lpSource:
 *       the file as the send looked it up, or NULL to look it up now).
 *   Disconnect(lp)                            SmtpDisconnect (releases lp).
 *   ReplyNotItsOwn(lp)  TRUE when a command now could not read its own
 *       reply: a wait of the library is in progress on this thread (the
 *       call comes from code that its blocking hook runs), or lp's pipelined
 *       batch is reading its replies (the call comes from one of their
 *       events). Commands, logins, the envelope and the end of a message
 *       then fail with ERROR_SMTP_BLOCKED before anything is sent.
 *   SendClosingQuit(lp)  QUIT as SmtpDisconnect sends it, also from inside
 *       a wait (the release goes on regardless; where no reply can be read
 *       it is not waited for).
 *   RefusedInTheClear(lp, lpszCommand)  TRUE when the client requires TLS,
 *       is not yet encrypted, and the command (its first word, any case)
 *       is not one that carries nothing of the user's: EHLO, HELO,
 *       STARTTLS, RSET, NOOP, QUIT. Whatever sends commands checks it.
 *   WriteStaged(lp, lpBuffer, cbBuffer, fuMode, lpStaging)
 *       a converted write whose output is gathered in lpStaging and sent
 *       when it is full, so that a run of small writes (the blocks of a
 *       message source) goes out in large sends; FlushStaged(lp, lpStaging)
 *       sends what is held (before the end of the message);
 *       EndStagedMessage(lp, lpStaging) is EndMessage with the marker sent
 *       together with what is held (and the final reply received through
 *       lpStaging->lpReplyAhead where one is given).
 *   AbandonConnection(lp)  ends the data phase and closes the connection
 *       (a message or a reply that cannot be finished must not be
 *       continued): later calls that need it fail cleanly.
 *   AppendAndEndMessage(lp, lpszFileName, lpSource, lpReplyAhead)  AppendMessage then
 *       EndMessage, as SmtpSendMessage runs them: a blocking client's file
 *       text and the end-of-data marker leave in one send where they fit;
 *       a pipelined send passes the read-ahead its final reply is received
 *       through (whole blocks, the rest dropped).
 * After a call that may have run application code (any wait, any event),
 * the record may be released: each of these returns SMTP_ERROR with
 * ERROR_SMTP_HANDLE then, and a caller that goes on checks FailIfReleased. */
#ifndef FV_SMTP_ENGINE_H
#define FV_SMTP_ENGINE_H

#include "core/client.h"

INT SendCommand(LPSMTPCLIENT lpClient, LPCSTR lpszCommand, LPCSTR lpszParam);
INT GetResultCode(LPSMTPCLIENT lpClient);
INT WriteData(LPSMTPCLIENT lpClient, LPCVOID lpBuffer, INT cbBuffer, UINT fuMode);
INT EndMessage(LPSMTPCLIENT lpClient);
INT BeginMessage(LPSMTPCLIENT lpClient, LPCSTR lpszAddress, DWORD dwMessageSize, LPCSTR lpszRecipients = nullptr,
                 bool b8Bit = false);
INT AddRecipients(LPSMTPCLIENT lpClient, LPCSTR lpszList);
INT AppendMessage(LPSMTPCLIENT lpClient, LPCSTR lpszFileName, struct SOURCEFILE *lpSource = nullptr);
INT Disconnect(LPSMTPCLIENT lpClient);
BOOL ReplyNotItsOwn(LPSMTPCLIENT lpClient);
INT SendClosingQuit(LPSMTPCLIENT lpClient);
BOOL RefusedInTheClear(LPSMTPCLIENT lpClient, LPCSTR lpszCommand);
void AbandonConnection(LPSMTPCLIENT lpClient);

struct MESSAGESTAGING {
    CHAR *lpData;
    size_t cbRoom;
    size_t cbHeld;
    struct _REPLYREADAHEAD *lpReplyAhead; /* NULL: the final reply is read as any other */
};

INT WriteStaged(LPSMTPCLIENT lpClient, LPCVOID lpBuffer, INT cbBuffer, UINT fuMode, MESSAGESTAGING *lpStaging);
INT FlushStaged(LPSMTPCLIENT lpClient, MESSAGESTAGING *lpStaging);
INT EndStagedMessage(LPSMTPCLIENT lpClient, MESSAGESTAGING *lpStaging);
INT AppendAndEndMessage(LPSMTPCLIENT lpClient, LPCSTR lpszFileName, struct SOURCEFILE *lpSource = nullptr,
                        struct _REPLYREADAHEAD *lpReplyAhead = nullptr);

#endif /* FV_SMTP_ENGINE_H */

/* pipeline.cpp - SmtpSendMessage with its envelope pipelined: RSET, MAIL,
 * every RCPT and DATA go out in one send (a group of at most
 * SMTP_BUFFER_SIZE bytes and kMaxGroupLines lines; a longer envelope in
 * several), and their replies are read in order. Each reply is judged at
 * the point where the step by step send would have read it, so the call
 * gives what that send gives: the first step that ends the call decides the
 * result, the last error and the last reply, however the later replies of
 * the batch turn out. Every reply of a group is read (each raises its
 * command event), so the conversation stays in step; a DATA answered with
 * 354 in a call that has failed is closed with the bare end-of-data line.
 * Replies that prove out of step with the lines (more or fewer than the
 * lines) end the connection, and the call fails there. Text in BDAT chunks
 * needs no DATA: the last group leaves in front of the first chunk, in its
 * send, and the chunk's reply is judged after the group's.
 * Standards: RFC 2920 (pipelining), RFC 3030 section 4.2, RFC 5321 section
 * 4.1.1. */
#include "smtp/pipeline.h"

#include "core/lasterror.h"
#include "net/socketapi.h"
#include "net/chain.h"
#include "smtp/bodyscan.h"
#include "smtp/chunking.h"
#include "smtp/command.h"
#include "smtp/data.h"
#include "smtp/engine.h"
#include "smtp/envelope.h"
#include "smtp/refusals.h"

#include <cstdint>
#include <cstring>

namespace {

/* A group of pipelined commands: at most this many lines, so that the
 * server's replies to one group never fill the connection while the client
 * is still sending. */
constexpr size_t kMaxGroupLines = 100;

/* Chunk: the first BDAT chunk, whose line and text the chunk writer sends
 * in the group's send; its reply is the chunk writer's to judge. */
enum class Step { Rset, Mail, Rcpt, Data, Chunk };

struct GROUPLINE {
    Step step;
    /* The error of the last recipient entry passed over just before this
     * line (0 for none): it becomes the last error at this point of the
     * judgement, as it would step by step. */
    INT nErrorBefore;
    /* For RCPT: the entry's place in the list and its address, should it
     * be refused. */
    INT nEntry;
    CHAR szAddress[SMTP_MAX_ADDRESS];
};

class Group {
public:
    /* Adds a formatted line; false when it does not fit this group. */
    bool Add(const CHAR *lpLine, size_t cbLine, Step step, INT nErrorBefore, INT nEntry = -1,
             LPCSTR lpszAddress = nullptr)
    {
        if (nLines == kMaxGroupLines || cbLine > sizeof(data) - cbData)
            return false;
        std::memcpy(data + cbData, lpLine, cbLine);
        cbData += cbLine;
        GROUPLINE &line = lines[nLines++];
        line.step = step;
        line.nErrorBefore = nErrorBefore;
        line.nEntry = nEntry;
        line.szAddress[0] = '\0';
        if (lpszAddress != nullptr)
            std::memcpy(line.szAddress, lpszAddress, std::strlen(lpszAddress) + 1);
        return true;
    }

    bool Empty() const { return nLines == 0; }
    size_t Lines() const { return nLines; }
    const GROUPLINE &Line(size_t i) const { return lines[i]; }
    const CHAR *Data() const { return data; }
    size_t Size() const { return cbData; }
    void Clear() { nLines = cbData = 0; }

private:
    CHAR data[SMTP_BUFFER_SIZE];
    size_t cbData = 0;
    GROUPLINE lines[kMaxGroupLines];
    size_t nLines = 0;
};

/* What the step by step send would have come to so far. */
struct JUDGEMENT {
    bool bDecided = false; /* the call has failed at a step */
    INT nError = 0;        /* with this error */
    INT nResultCode = 0;   /* and this last reply */
    CHAR szResultString[SMTP_BUFFER_SIZE];
    INT nAccepted = 0;           /* recipients accepted */
    bool bDataAccepted = false;  /* DATA was answered with 354 */
    bool bReadFailed = false;    /* a reply could not be read; the rest are not waited for */
    INT nReadError = 0;          /* the error of the first reply that could not be read */
    bool bSourceCounted = false; /* the step by step send would have opened the source */
};

/* Keeps the client's read-ahead for the length of the batch. */
class ReadAheadScope {
public:
    explicit ReadAheadScope(LPSMTPCLIENT lpClient) : lpClient(lpClient)
    {
        ahead.nNext = 0;
        ahead.cbHeld = 0;
        ahead.bDiscardRest = false;
        lpClient->lpReadAhead = &ahead;
    }
    ~ReadAheadScope() { lpClient->lpReadAhead = nullptr; }
    ReadAheadScope(const ReadAheadScope &) = delete;
    ReadAheadScope &operator=(const ReadAheadScope &) = delete;

private:
    LPSMTPCLIENT lpClient;
    REPLYREADAHEAD ahead;
};

bool IsPositive(INT nResult)
{
    return nResult >= 200 && nResult <= 299;
}

/* The call fails here with nError; the reply read last is its reply. */
void Decide(LPSMTPCLIENT lpClient, JUDGEMENT &judgement, INT nError)
{
    judgement.bDecided = true;
    judgement.nError = nError;
    judgement.nResultCode = lpClient->nResultCode;
    std::memcpy(judgement.szResultString, lpClient->szResultString, sizeof(judgement.szResultString));
}

/* The source is there to be read, as the append will find it: true with
 * the size it adds to dwSourceSize. A source the append would refuse is
 * left to the step by step send, which refuses it after the envelope. */
bool SourceReady(LPCSTR lpszFileName, const SOURCEFILE *lpSource, DWORD *lpcbSource)
{
    if (lpszFileName != nullptr && lpszFileName[0] != '\0') {
        if (lpSource == nullptr || lpSource->nError != 0 || lpSource->hFile == HFILE_ERROR)
            return false;
        *lpcbSource = static_cast<DWORD>(lpSource->cbFile);
        return true;
    }
    if (!OpenClipboard(nullptr))
        return false;
    HANDLE hData = GetClipboardData(CF_TEXT);
    const CHAR *lpText = hData != nullptr ? static_cast<const CHAR *>(GlobalLock(hData)) : nullptr;
    if (lpText != nullptr) {
        SIZE_T cbData = GlobalSize(hData);
        const void *lpZero = std::memchr(lpText, '\0', cbData);
        SIZE_T cbText = lpZero != nullptr ? static_cast<SIZE_T>(static_cast<const CHAR *>(lpZero) - lpText) : cbData;
        *lpcbSource = static_cast<DWORD>(cbText);
        GlobalUnlock(hData);
    }
    CloseClipboard();
    return lpText != nullptr;
}

/* A failure that is not a reply of the server: nothing more can be read. */
bool IsReplyError(INT nError)
{
    if (nError == ERROR_SMTP_UNEXPECTED)
        return true;
    for (const REPLYERROR *lpEntry = ReplyErrorTable; lpEntry->nReplyCode != -1; ++lpEntry)
        if (lpEntry->nError == nError)
            return true;
    return false;
}

/* The reply to one line of the group; where the group could not be sent
 * (nSendError) or the connection was closed by the client (a reply beyond
 * its limits), the failure the step by step send meets at that line. */
INT ReadLineReply(LPSMTPCLIENT lpClient, INT nSendError)
{
    if (nSendError != 0)
        return FailWith(nSendError);
    if (lpClient->hSocket == INVALID_SOCKET)
        return FailWith(ERROR_SMTP_WRITE);
    lpClient->bResultPending = TRUE;
    return GetResultCode(lpClient);
}

/* Judges the reply to one line as the step by step send would. */
void JudgeReply(LPSMTPCLIENT lpClient, const GROUPLINE &line, INT nResult, DWORD cbSource, JUDGEMENT &judgement)
{
    switch (line.step) {
    case Step::Rset:
        break; /* its answer does not matter */
    case Step::Mail:
        if (IsPositive(nResult))
            lpClient->bSenderAccepted = TRUE;
        if (nResult == SMTP_ERROR)
            Decide(lpClient, judgement, SmtpGetLastError());
        else if (!lpClient->bSenderAccepted)
            Decide(lpClient, judgement, ERROR_SMTP_ADDRESS);
        /* Step by step, no recipient would have been looked at. */
        if (judgement.bDecided)
            ClearRefusals(lpClient);
        break;
    case Step::Rcpt:
        if (IsPositive(nResult)) {
            ++judgement.nAccepted;
            ++lpClient->nRecipients;
        } else {
            RecordRefusal(lpClient, line.nEntry, line.szAddress, nResult, SmtpGetLastError());
        }
        break;
    case Step::Data:
        if (nResult == 354) {
            judgement.bDataAccepted = true;
            break;
        }
        /* Step by step, the source was opened before DATA was sent. */
        lpClient->dwSourceSize += cbSource;
        Decide(lpClient, judgement, nResult == SMTP_ERROR ? SmtpGetLastError() : ERROR_SMTP_UNEXPECTED);
        break;
    case Step::Chunk:
        break; /* read here only once the call has failed */
    }
}

/* A reply that shows the replies out of step with the lines: a 354 that
 * answers anything but DATA, a positive reply to DATA other than 354 (the
 * server may still be about to accept it), or, behind the group's last
 * reply, bytes of a reply to no line of it. */
bool OutOfStep(LPSMTPCLIENT lpClient, Step step, INT nResult, bool bLastLine)
{
    /* A chunk of a call that has failed: the server had no transaction to
     * take it into (503, or 554 without recipients); one that took it, or
     * did not know BDAT and read its text as commands, is out of step. */
    if (step == Step::Chunk) {
        INT nCode = lpClient->nResultCode;
        return nResult != SMTP_ERROR || (nCode >= 500 && nCode <= 504 && nCode != 503);
    }
    if (step == Step::Data ? nResult != SMTP_ERROR && nResult != 354 : nResult == 354)
        return true;
    return bLastLine && lpClient->lpReadAhead != nullptr && lpClient->lpReadAhead->cbHeld > 0;
}

/* Replies out of step: nothing after them can be trusted, so the
 * connection is closed (which ends whatever the server began) and the call
 * fails here unless a step decided it already. */
void EndOutOfStep(LPSMTPCLIENT lpClient, JUDGEMENT &judgement)
{
    AbandonConnection(lpClient);
    if (!judgement.bDecided)
        Decide(lpClient, judgement, ERROR_SMTP_UNEXPECTED);
    judgement.bReadFailed = true;
}

/* Reads and judges the replies of one group (nSendError: the group could
 * not be sent). False when the client was released meanwhile. */
bool JudgeGroup(LPSMTPCLIENT lpClient, const Group &group, INT nSendError, DWORD cbSource, JUDGEMENT &judgement)
{
    for (size_t i = 0; i < group.Lines(); ++i) {
        const GROUPLINE &line = group.Line(i);
        if (!judgement.bDecided) {
            if (line.nErrorBefore != 0)
                SmtpSetLastError(line.nErrorBefore);
            /* Step by step, DATA (or the first chunk) is not sent without
             * a recipient or a connection. */
            bool bText = line.step == Step::Data || line.step == Step::Chunk;
            if (bText && judgement.nAccepted == 0)
                Decide(lpClient, judgement, ERROR_SMTP_RECIPIENT);
            else if (bText && lpClient->hSocket == INVALID_SOCKET)
                Decide(lpClient, judgement, ERROR_SMTP_CLOSED);
            else if (line.step == Step::Chunk && judgement.bReadFailed) {
                /* A reply that never came may still come, and the chunk's
                 * after it: nothing read here could be matched to its
                 * line, so the connection is closed. Step by step, the
                 * source was opened and DATA met the same failure. */
                AbandonConnection(lpClient);
                Decide(lpClient, judgement, judgement.nReadError);
                judgement.bSourceCounted = true;
                return true;
            } else if (line.step == Step::Chunk) {
                return true;
            }
        }
        /* Once the outcome stands, the rest of the replies are still read,
         * while they can be, so that the conversation stays in step. */
        if (judgement.bDecided && (judgement.bReadFailed || nSendError != 0 || lpClient->hSocket == INVALID_SOCKET))
            return true;

        INT nResult = ReadLineReply(lpClient, nSendError);
        if (FailIfReleased(lpClient))
            return false;
        bool bNoReply = nResult == SMTP_ERROR && !IsReplyError(SmtpGetLastError());
        if (!judgement.bDecided)
            JudgeReply(lpClient, line, nResult, cbSource, judgement);
        else if (line.step == Step::Data && nResult == 354)
            judgement.bDataAccepted = true;
        if (bNoReply && !judgement.bReadFailed)
            judgement.nReadError = SmtpGetLastError();
        judgement.bReadFailed = judgement.bReadFailed || bNoReply;
        if (!bNoReply && OutOfStep(lpClient, line.step, nResult, i + 1 == group.Lines())) {
            EndOutOfStep(lpClient, judgement);
            return true;
        }
    }
    return true;
}

/* Sends one group in one send and judges its replies. False when the
 * client was released. */
bool SendGroup(LPSMTPCLIENT lpClient, Group &group, DWORD cbSource, JUDGEMENT &judgement)
{
    if (group.Empty())
        return true;
    TRANSFER sent = ChainSendLine(lpClient, group.Data(), static_cast<INT>(group.Size()));
    if (sent.status == XFER::Released) {
        SetTransferError(sent);
        return false;
    }
    INT nSendError = Succeeded(sent) ? 0 : sent.nError;
    bool bGoOn = JudgeGroup(lpClient, group, nSendError, cbSource, judgement);
    group.Clear();
    return bGoOn;
}

/* Adds a line to the group, sending the group first where it is full. */
bool AddLine(LPSMTPCLIENT lpClient, Group &group, const CHAR *lpLine, size_t cbLine, Step step, INT nErrorBefore,
             DWORD cbSource, JUDGEMENT &judgement, INT nEntry = -1, LPCSTR lpszAddress = nullptr)
{
    if (group.Add(lpLine, cbLine, step, nErrorBefore, nEntry, lpszAddress))
        return true;
    if (!SendGroup(lpClient, group, cbSource, judgement))
        return false;
    if (!judgement.bDecided)
        group.Add(lpLine, cbLine, step, nErrorBefore, nEntry, lpszAddress);
    return true;
}

/* Reads the replies of the envelope held in front of the first chunk, in
 * whole blocks that the chunk's reply is read from too. Until then the
 * sender counts as accepted and one recipient as taken, so that the text's
 * writes pass their checks; the replies set what they say. */
class HeldReplies final : public EnvelopeReplies {
public:
    HeldReplies(LPSMTPCLIENT lpClient, const Group &group, DWORD cbSource, JUDGEMENT &judgement)
        : lpClient(lpClient), group(group), cbSource(cbSource), judgement(judgement),
          bSenderBefore(lpClient->bSenderAccepted)
    {
        lpClient->bSenderAccepted = TRUE;
        lpClient->nRecipients = 1;
    }

    ~HeldReplies() { EndReadAhead(); }
    HeldReplies(const HeldReplies &) = delete;
    HeldReplies &operator=(const HeldReplies &) = delete;

    bool Read(INT nSendError) override
    {
        Restore();
        bRead = true;
        ahead.nNext = 0;
        ahead.cbHeld = 0;
        ahead.bDiscardRest = false;
        lpClient->lpReadAhead = &ahead;
        bool bChunkNext = JudgeGroup(lpClient, group, nSendError, cbSource, judgement) && !judgement.bDecided;
        if (!bChunkNext)
            EndReadAhead();
        return bChunkNext;
    }

    void ChunkReplied() override { EndReadAhead(); }

    /* The envelope never left: the client stands as before it. */
    void Unread()
    {
        if (!bRead)
            Restore();
    }

private:
    void Restore()
    {
        lpClient->bSenderAccepted = bSenderBefore;
        lpClient->nRecipients = 0;
    }

    void EndReadAhead()
    {
        if (lpClient->lpReadAhead == &ahead)
            lpClient->lpReadAhead = nullptr;
    }

    LPSMTPCLIENT lpClient;
    const Group &group;
    DWORD cbSource;
    JUDGEMENT &judgement;
    BOOL bSenderBefore;
    bool bRead = false;
    REPLYREADAHEAD ahead;
};

/* The last group of the envelope, ending with the first chunk's line, in
 * one send with the chunk (RFC 3030 section 4.2): the text is written as
 * step by step, and the first chunk that leaves (the whole message, with
 * LAST, where it fits) takes the group along; its replies are read and
 * judged before the chunk's. The result goes to *lpnResult; false when the
 * client was released. */
bool SendWithFirstChunk(LPSMTPCLIENT lpClient, const Group &group, DWORD cbSource, JUDGEMENT &judgement,
                        LPCSTR lpszFileName, SOURCEFILE *lpSource, INT *lpnResult)
{
    if (OpenChunks(lpClient) == SMTP_ERROR) {
        Decide(lpClient, judgement, SmtpGetLastError());
        return true;
    }
    HeldReplies replies(lpClient, group, cbSource, judgement);
    HoldEnvelope(lpClient, group.Data(), group.Size(), &replies);
    *lpnResult = AppendAndEndMessage(lpClient, lpszFileName, lpSource);
    if (IsReleased(lpClient))
        return false;
    if (EnvelopeHeld(lpClient))
        DropEnvelope(lpClient);
    replies.Unread();
    return true;
}

/* The bare end-of-data line after a DATA that was accepted in a call that
 * failed: the server gets no text, and its reply is read. */
void CloseEmptyData(LPSMTPCLIENT lpClient)
{
    static const CHAR szEnd[] = ".\r\n";
    if (lpClient->hSocket == INVALID_SOCKET)
        return;
    if (TRANSFER sent = ChainSendLine(lpClient, szEnd, 3); !Succeeded(sent)) {
        SetTransferError(sent);
        return;
    }
    lpClient->bResultPending = TRUE;
    GetResultCode(lpClient);
}

} // namespace

bool PipelineMessage(LPSMTPCLIENT lpClient, LPCSTR lpszFrom, LPCSTR lpszRecipient, LPCSTR lpszFileName,
                     SOURCEFILE *lpSource, DWORD dwMessageSize, bool b8Bit, INT *lpnResult)
{
    if (!(lpClient->dwOptions & SMTP_OPTION_PIPELINE) || !lpClient->bExtended ||
        !(lpClient->dwExtendedOptions & SMTP_OPTION_PIPELINING))
        return false;
    /* Only a blocking client, between transactions, with a connection, and
     * not one that may not send its envelope in the clear (the command
     * engine refuses MAIL step by step). */
    if (lpClient->hAsyncWnd != nullptr || lpClient->bResultPending || lpClient->bDataMode ||
        lpClient->hSocket == INVALID_SOCKET || ReplyNotItsOwn(lpClient) || RefusedInTheClear(lpClient, "MAIL"))
        return false;
    if (lpszRecipient == nullptr || lpszRecipient[0] == '\0')
        return false;

    /* The steps that can fail before their command is sent are checked
     * first; where one would, the step by step send is left to fail there. */
    CHAR szAddress[SMTP_MAX_ADDRESS];
    INT nLastError = SmtpGetLastError();
    if (ReturnAddress(lpszFrom, szAddress) < 0) {
        SmtpSetLastError(nLastError);
        return false;
    }
    DWORD dwMail = 0;
    if (!MailExtensions(lpClient, szAddress, lpszRecipient, b8Bit, &dwMail)) {
        ClearRefusals(lpClient); /* the step by step send records them again */
        SmtpSetLastError(nLastError);
        return false;
    }
    lpClient->bMailUtf8 = (dwMail & MAIL_SMTPUTF8) ? TRUE : FALSE;
    CHAR szParam[SMTP_MAX_PARAMETER];
    CHAR szLine[SMTP_BUFFER_SIZE];
    FormatMailParameter(*lpClient, szAddress, dwMessageSize, dwMail, szParam);
    size_t cbMail = FormatCommandLine("MAIL", szParam, szLine);
    DWORD cbSource = 0;
    if (cbMail == 0 || !SourceReady(lpszFileName, lpSource, &cbSource))
        return false;

    lpClient->nRecipients = 0;
    lpClient->dwSourceSize = 0;
    lpClient->dwBytesCopied = 0;
    *lpnResult = SMTP_ERROR;

    JUDGEMENT judgement;
    Group group;
    const bool bChunked = ChunkingApplies(lpClient);
    bool bFirstChunk = false; /* the text went with the envelope */
    {
        ReadAheadScope readAhead(lpClient);
        group.Add("RSET\r\n", 6, Step::Rset, 0);
        group.Add(szLine, cbMail, Step::Mail, 0);

        INT nErrorBefore = 0;
        bool bAnyRecipient = false;
        RecipientSplitter splitter(lpszRecipient);
        CHAR szEntry[SMTP_MAX_ADDRESS];
        CHAR szRcptAddress[SMTP_MAX_ADDRESS];
        bool bTooLong = false;
        for (INT nEntry = 0; !judgement.bDecided && splitter.Next(szEntry, &bTooLong); ++nEntry) {
            size_t cbRcpt = 0;
            /* An entry passed over is recorded now; the list order is kept
             * whatever the replies ahead of it bring. */
            if (bTooLong) {
                nErrorBefore = ERROR_SMTP_PARAMETER;
                RecordRefusal(lpClient, nEntry, szEntry, SMTP_ERROR, nErrorBefore);
            } else if (!FormatRcptParameter(*lpClient, szEntry, szParam, szRcptAddress)) {
                nErrorBefore = SmtpGetLastError();
                RecordRefusal(lpClient, nEntry, szRcptAddress, SMTP_ERROR, nErrorBefore);
            } else if ((cbRcpt = FormatCommandLine("RCPT", szParam, szLine)) == 0) {
                nErrorBefore = ERROR_SMTP_PARAMETER; /* the command engine refuses the line */
                RecordRefusal(lpClient, nEntry, szRcptAddress, SMTP_ERROR, nErrorBefore);
            } else {
                if (!AddLine(lpClient, group, szLine, cbRcpt, Step::Rcpt, nErrorBefore, cbSource, judgement, nEntry,
                             szRcptAddress))
                    return true;
                nErrorBefore = 0;
                bAnyRecipient = true;
            }
        }
        /* Without a single RCPT there is no DATA to send: step by step,
         * the recipients fail after MAIL. */
        if (!judgement.bDecided && bAnyRecipient && !bChunked &&
            !AddLine(lpClient, group, "DATA\r\n", 6, Step::Data, nErrorBefore, cbSource, judgement))
            return true;
        /* Text in chunks needs no DATA: the first chunk goes with the last
         * group, its line sent by the chunk writer. */
        if (!judgement.bDecided && bAnyRecipient && bChunked) {
            if (!AddLine(lpClient, group, "", 0, Step::Chunk, nErrorBefore, cbSource, judgement))
                return true;
            bFirstChunk = !judgement.bDecided;
        }
        if (!bFirstChunk && !judgement.bDecided && !SendGroup(lpClient, group, cbSource, judgement))
            return true;
        if (!bFirstChunk && !judgement.bDecided && !bAnyRecipient)
            Decide(lpClient, judgement, ERROR_SMTP_RECIPIENT);
    }

    /* Outside the batch's read-ahead, which would keep the text's own
     * steps from going on. */
    if (bFirstChunk && !SendWithFirstChunk(lpClient, group, cbSource, judgement, lpszFileName, lpSource, lpnResult))
        return true;

    if (judgement.bDecided) {
        if (judgement.bDataAccepted)
            CloseEmptyData(lpClient);
        if (FailIfReleased(lpClient))
            return true;
        /* Step by step, no text would have been read. */
        if (bFirstChunk) {
            lpClient->dwSourceSize = judgement.bSourceCounted ? cbSource : 0;
            lpClient->dwBytesCopied = 0;
        }
        *lpnResult = SMTP_ERROR;
        lpClient->nResultCode = judgement.nResultCode;
        std::memcpy(lpClient->szResultString, judgement.szResultString, sizeof(judgement.szResultString));
        SmtpSetLastError(judgement.nError);
        return true;
    }
    if (bFirstChunk)
        return true;

    /* DATA was answered with 354: the text and the end of data follow as
     * they do step by step. */
    lpClient->bDataMode = TRUE;
    lpClient->bChunked = FALSE;
    lpClient->nLineState = LINE_STATE_START;
    lpClient->bBareLineEnd = FALSE;
    /* Its final reply comes in whole blocks too. */
    REPLYREADAHEAD finalAhead;
    *lpnResult = AppendAndEndMessage(lpClient, lpszFileName, lpSource, &finalAhead);
    return true;
}

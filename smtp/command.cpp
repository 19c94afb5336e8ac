/* command.cpp - sending one command line and reading one reply: a block
 * that begins with the code and the continuation mark (only those four bytes
 * from a batch's read-ahead), then blocks of up to 4096 bytes folded into
 * the reply text; the code is mapped to a result
 * or an error and reported as a command event. Standards: RFC 5321 section
 * 4.2 (reply format). */
#include "smtp/command.h"
#include "smtp/replyfold.h"

#include "core/client.h"
#include "core/lasterror.h"
#include "core/textconv.h"
#include "events/events.h"
#include "net/threadwait.h"
#include "net/chain.h"
#include "smtp/engine.h"

#include <cstring>

const REPLYERROR ReplyErrorTable[] = {
    {421, ERROR_SMTP_UNAVAILABLE},  {450, ERROR_SMTP_MAILBOX},    {451, ERROR_SMTP_ABORTED},
    {452, ERROR_SMTP_STORAGE},      {500, ERROR_SMTP_COMMAND},    {501, ERROR_SMTP_COMMAND},
    {502, ERROR_SMTP_COMMAND},      {503, ERROR_SMTP_SEQUENCE},   {504, ERROR_SMTP_COMMAND},
    {505, ERROR_SMTP_AUTHREQUIRED}, {535, ERROR_SMTP_AUTHFAILED}, {550, ERROR_SMTP_MAILBOX},
    {551, ERROR_SMTP_NORELAY},      {552, ERROR_SMTP_STORAGE},    {553, ERROR_SMTP_MAILBOX},
    {554, ERROR_SMTP_FAILED},       {572, ERROR_SMTP_NORELAY},    {-1, 0},
};

INT ReplyCodeError(INT nReplyCode)
{
    for (const REPLYERROR *lpEntry = ReplyErrorTable; lpEntry->nReplyCode != -1; ++lpEntry)
        if (lpEntry->nReplyCode == nReplyCode)
            return lpEntry->nError;
    return (nReplyCode >= 100 && nReplyCode <= 399) ? 0 : ERROR_SMTP_UNEXPECTED;
}

namespace {

bool IsDigit(CHAR ch)
{
    return ch >= '0' && ch <= '9';
}

bool HasLineBreak(LPCSTR lpszText)
{
    return lpszText != nullptr && std::strpbrk(lpszText, "\r\n") != nullptr;
}

INT FailRead(INT nError)
{
    SmtpSetLastError(nError);
    return SMTP_ERROR;
}

/* The limits of one reply. A line must be complete within the client's
 * time-out from its first byte, and the whole reply within four times that
 * from its first byte, so that a server trickling bytes, or sending lines
 * that each come in time, cannot hold a client for longer; the reply is
 * also bounded in bytes and lines, so that an endless continuation ends.
 * Going past one makes the rest of the stream untrustworthy, so the
 * connection is closed. */
constexpr size_t kMaxReplyBytes = 1u << 20;
constexpr INT kMaxReplyLines = 10000;
constexpr ULONGLONG kReplyTimeouts = 4;
/* The longest allowance that GetTickCount's differences still measure. */
constexpr ULONGLONG kMaxAllowance = 0x7FFFFFFF;

class ReplyDeadlines {
public:
    explicit ReplyDeadlines(LPSMTPCLIENT lpClient)
        : dwLineAllowed(Allowance(static_cast<ULONGLONG>(EffectiveTimeout(lpClient->nTimeout)) * 1000)),
          dwReplyAllowed(Allowance(static_cast<ULONGLONG>(dwLineAllowed) * kReplyTimeouts))
    {
    }

    /* A line has begun now, unless one is already under way; the first
     * line begins the reply. */
    void Begin()
    {
        DWORD dwNow = GetTickCount();
        if (!bLineRunning)
            dwLineStart = dwNow;
        if (!bReplyRunning)
            dwReplyStart = dwNow;
        bLineRunning = bReplyRunning = true;
    }
    /* The line under way has ended; the next one begins with its first byte. */
    void End() { bLineRunning = false; }

    /* How long a wait may last: what is left of the line under way, or of
     * the reply where that is less than the client's own time-out (which
     * bounds the wait anyway); INFINITE where neither limit is nearer. */
    DWORD Left() const
    {
        DWORD dwLeft = bLineRunning ? Remaining(dwLineStart, dwLineAllowed) : INFINITE;
        if (bReplyRunning) {
            DWORD dwReplyLeft = Remaining(dwReplyStart, dwReplyAllowed);
            if (dwReplyLeft < dwLeft && dwReplyLeft < dwLineAllowed)
                dwLeft = dwReplyLeft;
        }
        return dwLeft;
    }

private:
    static DWORD Allowance(ULONGLONG ullMillis)
    {
        return static_cast<DWORD>(ullMillis < kMaxAllowance ? ullMillis : kMaxAllowance);
    }
    static DWORD Remaining(DWORD dwStart, DWORD dwAllowed)
    {
        DWORD dwSpent = GetTickCount() - dwStart;
        return dwSpent < dwAllowed ? dwAllowed - dwSpent : 0;
    }

    DWORD dwLineAllowed;
    DWORD dwReplyAllowed;
    DWORD dwLineStart = 0;
    DWORD dwReplyStart = 0;
    bool bLineRunning = false;
    bool bReplyRunning = false;
};

/* Ends a reply that went past a limit, or whose wait ran out: the read
 * fails with nError and the connection is closed, since the rest of the
 * reply is still owed and would otherwise be read as the answer to the
 * next command. */
INT FailAndAbandon(LPSMTPCLIENT lpClient, INT nError)
{
    AbandonConnection(lpClient);
    return FailRead(nError);
}

/* A receive that gave no bytes: a release during its wait, the end of the
 * connection, a wait that ran out (which closes the connection), or the
 * wait's or the receive's own failure, with the error its layer gave. */
INT FailReceive(LPSMTPCLIENT lpClient, const TRANSFER &received)
{
    switch (received.status) {
    case XFER::Released:
        SetTransferError(received);
        return SMTP_ERROR;
    case XFER::Closed:
        return FailRead(ERROR_SMTP_CLOSED);
    case XFER::TimedOut:
        return FailAndAbandon(lpClient, received.nError);
    default:
        return FailRead(received.nError);
    }
}

/* Bytes of the reply stream. With a read-ahead, each receive takes a whole
 * block into it (the replies of a batch arrive together, so one receive
 * usually brings all of them, the code of the first included), and the
 * bytes are served from there; otherwise straight from the chain. */
TRANSFER ReceiveReply(LPSMTPCLIENT lpClient, CHAR *lpBuffer, INT cbBuffer, bool bTryFirst, DWORD dwMaxWait)
{
    REPLYREADAHEAD *lpAhead = lpClient->lpReadAhead;
    if (lpAhead == nullptr)
        return ChainReceive(lpClient, lpBuffer, cbBuffer, bTryFirst, dwMaxWait);
    if (lpAhead->cbHeld == 0) {
        TRANSFER received = ChainReceive(lpClient, lpAhead->data, SMTP_BUFFER_SIZE, bTryFirst, dwMaxWait);
        if (!Succeeded(received))
            return received;
        lpAhead->nNext = 0;
        lpAhead->cbHeld = received.nBytes;
    }
    INT cbTaken = lpAhead->cbHeld < cbBuffer ? lpAhead->cbHeld : cbBuffer;
    std::memmove(lpBuffer, lpAhead->data + lpAhead->nNext, static_cast<size_t>(cbTaken));
    lpAhead->nNext += cbTaken;
    lpAhead->cbHeld -= cbTaken;
    return Moved(cbTaken);
}

/* Keeps the bytes of a block behind the reply's end for the next reply,
 * where a pipelined batch reads its replies. */
void KeepReadAhead(LPSMTPCLIENT lpClient, const CHAR *lpBlock, INT cbBlock, INT cbUsed)
{
    REPLYREADAHEAD *lpAhead = lpClient->lpReadAhead;
    if (lpAhead == nullptr || cbUsed >= cbBlock)
        return;
    if (lpAhead->bDiscardRest) {
        lpAhead->cbHeld = 0;
        return;
    }
    INT cbRest = cbBlock - cbUsed;
    std::memmove(lpAhead->data, lpBlock + cbUsed, static_cast<size_t>(cbRest));
    lpAhead->nNext = 0;
    lpAhead->cbHeld = cbRest;
}

/* Reads the outstanding reply of lpClient. */
INT ReadReply(LPSMTPCLIENT lpClient)
{
    lpClient->bResultPending = FALSE;
    ReplyDeadlines deadlines(lpClient);
    /* A reader of the folded text serves this one reply. */
    REPLYTEXTSINK *lpSink = lpClient->lpReplyText;
    lpClient->lpReplyText = nullptr;

    /* The code and the continuation mark. Read on its own, a reply takes
     * one receive: the head's takes a whole block, and what came behind
     * the fourth byte is the reply's first text. From a batch's read-ahead
     * only the four bytes are taken (a malformed reply leaves the rest
     * there); otherwise what came behind a malformed head stays in
     * szBuffer for the greeting's failure reason and goes with it, as
     * every byte behind a reply read on its own does. */
    CHAR *const lpHead = lpClient->szBuffer;
    const INT cbHeadArea = lpClient->lpReadAhead == nullptr ? SMTP_BUFFER_SIZE : 4;
    INT cbHead = 0;
    lpClient->cbAfterHead = 0;
    while (cbHead < 4) {
        TRANSFER received = ReceiveReply(lpClient, lpHead + cbHead, cbHeadArea - cbHead, false, deadlines.Left());
        if (!Succeeded(received))
            return FailReceive(lpClient, received);
        deadlines.Begin();
        cbHead += received.nBytes;
        if (cbHead < 4 && deadlines.Left() == 0)
            return FailAndAbandon(lpClient, ERROR_SMTP_TIMEOUT);
    }
    if (!IsDigit(lpHead[0]) || !IsDigit(lpHead[1]) || !IsDigit(lpHead[2])) {
        lpClient->cbAfterHead = cbHead - 4;
        RaiseEvent(lpClient, SMTP_EVENT_COMMAND, ERROR_SMTP_SERVER);
        SmtpSetLastError(ERROR_SMTP_SERVER);
        return SMTP_ERROR;
    }

    bool bMultiLine = lpHead[3] == '-';
    lpClient->nResultCode = (lpHead[0] - '0') * 100 + (lpHead[1] - '0') * 10 + (lpHead[2] - '0');

    ReplyFolder folder(lpClient->szResultString, lpClient->nResultCode, bMultiLine, lpSink);
    size_t cbReply = 4;
    /* The text that came with the head is folded first. */
    INT cbWithHead = cbHead - 4;
    if (cbWithHead > 0)
        std::memmove(lpClient->szBuffer, lpClient->szBuffer + 4, static_cast<size_t>(cbWithHead));
    for (;;) {
        TRANSFER received = cbWithHead > 0
                                ? Moved(cbWithHead)
                                : ReceiveReply(lpClient, lpClient->szBuffer, SMTP_BUFFER_SIZE, true, deadlines.Left());
        cbWithHead = 0;
        if (!Succeeded(received)) {
            folder.Terminate();
            return FailReceive(lpClient, received);
        }
        INT nReceived = received.nBytes;
        INT nLinesBefore = folder.Lines();
        deadlines.Begin();
        if (folder.Fold(lpClient->szBuffer, nReceived)) {
            KeepReadAhead(lpClient, lpClient->szBuffer, nReceived, folder.Used());
            break;
        }
        /* A line that began in this block began now; one that ended with
         * the block leaves the next line's clock stopped. */
        if (folder.Lines() != nLinesBefore) {
            deadlines.End();
            if (!folder.EndedLine())
                deadlines.Begin();
        }
        cbReply += static_cast<size_t>(nReceived);
        bool bLate = deadlines.Left() == 0;
        if (bLate || cbReply > kMaxReplyBytes || folder.Lines() >= kMaxReplyLines) {
            folder.Terminate();
            return FailAndAbandon(lpClient, bLate ? ERROR_SMTP_TIMEOUT : ERROR_SMTP_SERVER);
        }
    }

    INT nCode = lpClient->nResultCode;
    INT nError = ReplyCodeError(nCode);
    if (nError != 0) {
        SmtpSetLastError(nError);
        RaiseEvent(lpClient, SMTP_EVENT_COMMAND, static_cast<DWORD>(nError));
        /* The reply's error stays this call's, whatever the handler's own
         * calls left as the last error. */
        SmtpSetLastError(nError);
        return SMTP_ERROR;
    }
    /* The event may release the client; the reply stands all the same. */
    RaiseEvent(lpClient, SMTP_EVENT_COMMAND, 0);
    return nCode;
}

} // namespace

size_t FormatCommandLine(LPCSTR lpszCommand, LPCSTR lpszParam, CHAR (&szLine)[SMTP_BUFFER_SIZE])
{
    /* No caller text may add a line of its own. */
    if (lpszCommand == nullptr || lpszCommand[0] == '\0' || HasLineBreak(lpszCommand) || HasLineBreak(lpszParam))
        return 0;

    size_t cbCommand = std::strlen(lpszCommand);
    size_t cbParam = lpszParam != nullptr ? std::strlen(lpszParam) : 0;
    size_t cbLine = cbCommand + 2 + (cbParam > 0 ? cbParam + 1 : 0);
    if (cbLine >= SMTP_BUFFER_SIZE)
        return 0;

    std::memcpy(szLine, lpszCommand, cbCommand);
    size_t cbDone = cbCommand;
    if (cbParam > 0) {
        szLine[cbDone++] = ' ';
        std::memcpy(szLine + cbDone, lpszParam, cbParam);
        cbDone += cbParam;
    }
    szLine[cbDone++] = '\r';
    szLine[cbDone++] = '\n';
    return cbDone;
}

BOOL RefusedInTheClear(LPSMTPCLIENT lpClient, LPCSTR lpszCommand)
{
    if (!(lpClient->dwOptions & SMTP_OPTION_SECURE_REQUIRED) || ChainIsEncrypted(lpClient) || lpszCommand == nullptr)
        return FALSE;
    /* The commands that carry nothing of the user's: the greeting, the
     * upgrade itself, and the way out. */
    static const char *const kAllowed[] = {"EHLO", "HELO", "STARTTLS", "RSET", "NOOP", "QUIT"};
    size_t cbWord = std::strcspn(lpszCommand, " ");
    for (const char *lpszAllowed : kAllowed) {
        size_t i = 0;
        while (i < cbWord && lpszAllowed[i] != '\0' &&
               (lpszCommand[i] == lpszAllowed[i] || lpszCommand[i] == lpszAllowed[i] + ('a' - 'A')))
            ++i;
        if (i == cbWord && lpszAllowed[i] == '\0')
            return FALSE;
    }
    return TRUE;
}

void AbandonConnection(LPSMTPCLIENT lpClient)
{
    lpClient->bDataMode = FALSE;
    ChainAbandon(lpClient);
}

BOOL ReplyNotItsOwn(LPSMTPCLIENT lpClient)
{
    return WaitInProgress() || (lpClient->lpReadAhead != nullptr && !lpClient->lpReadAhead->bDiscardRest);
}

namespace {

/* SmtpCommand's algorithm once the call may send at all. */
INT IssueCommand(LPSMTPCLIENT lpClient, LPCSTR lpszCommand, LPCSTR lpszParam)
{
    FV_ASSERT_OWNER(lpClient);
    if (RefusedInTheClear(lpClient, lpszCommand))
        return FailWith(ERROR_SMTP_SECURE_CONTEXT);
    if (lpClient->bResultPending)
        return FailWith(ERROR_SMTP_PARAMETER);
    if (lpClient->bDataMode)
        return FailWith(ERROR_SMTP_DATA);
    size_t cbLine = FormatCommandLine(lpszCommand, lpszParam, lpClient->szBuffer);
    if (cbLine == 0)
        return FailWith(ERROR_SMTP_PARAMETER);

    if (TRANSFER sent = ChainSendLine(lpClient, lpClient->szBuffer, static_cast<INT>(cbLine)); !Succeeded(sent)) {
        SetTransferError(sent);
        return SMTP_ERROR;
    }
    lpClient->bResultPending = TRUE;
    /* Its own reply, read at once; inside another wait (a closing QUIT)
     * the read fails at once and the release follows. */
    return ReadReply(lpClient);
}

} // namespace

INT SendCommand(LPSMTPCLIENT lpClient, LPCSTR lpszCommand, LPCSTR lpszParam)
{
    if (ReplyNotItsOwn(lpClient))
        return FailWith(ERROR_SMTP_BLOCKED);
    return IssueCommand(lpClient, lpszCommand, lpszParam);
}

INT SendClosingQuit(LPSMTPCLIENT lpClient)
{
    return IssueCommand(lpClient, "QUIT", nullptr);
}

INT GetResultCode(LPSMTPCLIENT lpClient)
{
    if (!lpClient->bResultPending)
        return lpClient->nResultCode;
    /* The reply stays owed: a wait started now would fail at once, and the
     * reply would be lost to the next command. */
    if (WaitInProgress())
        return FailWith(ERROR_SMTP_BLOCKED);
    return ReadReply(lpClient);
}

INT WINAPI SmtpCommandA(INT hClient, LPCSTR lpszCommand, LPCSTR lpszParam)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return SMTP_ERROR;
    return SendCommand(lpClient.get(), lpszCommand, lpszParam);
}

INT WINAPI SmtpCommandW(INT hClient, LPCWSTR lpszCommand, LPCWSTR lpszParam)
{
    AnsiArgument command(lpszCommand);
    AnsiArgument param(lpszParam);
    if (!command.ok() || !param.ok())
        return FailWith(ERROR_SMTP_MEMORY);
    return SmtpCommandA(hClient, command.get(), param.get());
}

INT WINAPI SmtpGetResultCode(INT hClient)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return SMTP_ERROR;
    return GetResultCode(lpClient.get());
}

INT WINAPI SmtpGetResultStringA(INT hClient, LPSTR lpszMessage, INT cbMessage)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return 0;
    if (lpszMessage == nullptr || cbMessage < 1) {
        SmtpSetLastError(ERROR_SMTP_PARAMETER);
        return 0;
    }
    if (lpClient->bResultPending) {
        GetResultCode(lpClient.get());
        if (FailIfReleased(lpClient.get()))
            return 0;
    }
    size_t cbText = std::strlen(lpClient->szResultString);
    size_t cbCopy = cbText < static_cast<size_t>(cbMessage - 1) ? cbText : static_cast<size_t>(cbMessage - 1);
    std::memcpy(lpszMessage, lpClient->szResultString, cbCopy);
    lpszMessage[cbCopy] = '\0';
    return static_cast<INT>(cbCopy);
}
INT WINAPI SmtpGetResultStringW(INT hClient, LPWSTR lpszMessage, INT cbMessage)
{
    if (lpszMessage == nullptr || cbMessage < 1) {
        SmtpSetLastError(ERROR_SMTP_PARAMETER);
        return 0;
    }
    /* The text never exceeds the client's buffer, so a buffer of that size
     * holds whatever the 8-bit form can copy. */
    CHAR szText[SMTP_BUFFER_SIZE];
    szText[0] = '\0';
    INT cbText = cbMessage < SMTP_BUFFER_SIZE ? cbMessage : SMTP_BUFFER_SIZE;
    INT nResult = SmtpGetResultStringA(hClient, szText, cbText);
    AnsiToWide(szText, lpszMessage, cbMessage);
    return nResult;
}

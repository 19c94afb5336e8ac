// Fuzz target for the reply reader of a pipelined batch: the fuzzer's bytes
// are the server's answers to several commands at once, over a loopback
// connection that ends behind them, and the client reads reply after reply
// with a read-ahead attached, as a pipelined send does (the bytes of a block
// behind one reply's end are the start of the next). Each reply's outcome
// (result, last error, code, folded text, command event) must be that of a
// byte-at-a-time model that reads the replies one after another from the
// same bytes: a reply starts where the last one's last line ended, or, after
// a code that is no number, behind its first four bytes. Reading stops at
// the end of the stream.
#include "smtp/command.h"
#include "support/client.h"
#include "support/loopback.h"
#include "support/reply_model.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr std::size_t kMaxInput = 65536;
constexpr int kMaxReplies = 64;
constexpr INT kUntouchedError = 0x5EED;

bool IsDigit(std::uint8_t b)
{
    return b >= '0' && b <= '9';
}

// One reply of the model, read from lpData at nAt.
struct ModelStep {
    INT nResult = SMTP_ERROR;
    INT nError = 0;
    bool bEvent = false;
    DWORD dwEventError = 0;
    bool bCodeRead = false; // the code and the text were replaced
    INT nCode = 0;
    std::string text;
    std::size_t nNext = 0; // where the next reply starts
    bool bEnd = false;     // the stream ended inside this reply
    bool bLimitReachable = false;
};

ModelStep Step(const std::uint8_t *lpData, std::size_t cbData, std::size_t nAt)
{
    ModelStep step;
    if (cbData - nAt < 4) {
        step.nError = ERROR_SMTP_CLOSED;
        step.bEnd = true;
        return step;
    }
    const std::uint8_t *lpHead = lpData + nAt;
    if (!IsDigit(lpHead[0]) || !IsDigit(lpHead[1]) || !IsDigit(lpHead[2])) {
        step.nError = ERROR_SMTP_SERVER;
        step.bEvent = true;
        step.dwEventError = ERROR_SMTP_SERVER;
        step.nNext = nAt + 4;
        return step;
    }
    step.bCodeRead = true;
    step.nCode = (lpHead[0] - '0') * 100 + (lpHead[1] - '0') * 10 + (lpHead[2] - '0');
    fuzzsupport::FOLDEDREPLY folded =
        fuzzsupport::FoldModel(step.nCode, lpHead[3] == '-', lpHead + 4, cbData - nAt - 4);
    step.text = folded.text;
    step.bLimitReachable = folded.nLines >= 10000;
    if (!folded.bComplete) {
        step.nError = ERROR_SMTP_CLOSED;
        step.bEnd = true;
        return step;
    }
    step.nNext = nAt + 4 + folded.cbUsed;
    INT nError = fuzzsupport::ReplyCodeErrorModel(step.nCode);
    step.bEvent = true;
    step.dwEventError = static_cast<DWORD>(nError);
    if (nError != 0) {
        step.nError = nError;
    } else {
        step.nResult = step.nCode;
        step.nError = kUntouchedError;
    }
    return step;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *lpData, std::size_t cbData)
{
    if (cbData > kMaxInput)
        return -1;
    fuzzsupport::FUZZCLIENT &client = fuzzsupport::FuzzClient();
    LPSMTPCLIENT lpClient = client.lpClient;

    int nPeer = fuzzsupport::ConnectPeer(client);
    if (!fuzzsupport::WriteAll(nPeer, lpData, cbData))
        __builtin_trap();
    fuzzsupport::ShutdownWrite(nPeer);

    auto ahead = std::make_unique<REPLYREADAHEAD>();
    ahead->nNext = 0;
    ahead->cbHeld = 0;
    lpClient->lpReadAhead = ahead.get();
    lpClient->nTimeout = 10;
    lpClient->nResultCode = 0;
    lpClient->szResultString[0] = '\0';

    INT nCode = 0;
    std::string text;
    std::size_t nAt = 0;
    for (int nReply = 0; nReply < kMaxReplies; ++nReply) {
        lpClient->bResultPending = TRUE;
        client.events.Clear();
        SmtpSetLastError(kUntouchedError);
        INT nResult = SmtpGetResultCode(client.hClient);
        INT nError = SmtpGetLastError();

        ModelStep step = Step(lpData, cbData, nAt);
        if (step.bCodeRead) {
            nCode = step.nCode;
            text = step.text;
        }
        if (lpClient->nResultCode != nCode)
            __builtin_trap();
        // The line limit may end a reply of 10 000 lines early; the reading
        // then fails without an event and the connection is closed.
        if (step.bLimitReachable && nResult == SMTP_ERROR && nError == ERROR_SMTP_SERVER && client.events.nCount == 0 &&
            lpClient->hSocket == INVALID_SOCKET)
            break;
        if (nResult != step.nResult || nError != step.nError)
            __builtin_trap();
        if (text.size() >= sizeof(lpClient->szResultString) ||
            std::memcmp(lpClient->szResultString, text.c_str(), text.size() + 1) != 0)
            __builtin_trap();
        if (client.events.nCount != (step.bEvent ? 1 : 0) ||
            (step.bEvent &&
             (client.events.nLastEvent != SMTP_EVENT_COMMAND || client.events.dwLastError != step.dwEventError)))
            __builtin_trap();
        // The read-ahead never holds more than its room.
        if (ahead->cbHeld < 0 || ahead->nNext < 0 || ahead->nNext + ahead->cbHeld > SMTP_BUFFER_SIZE)
            __builtin_trap();
        if (step.bEnd)
            break;
        nAt = step.nNext;
    }

    lpClient->lpReadAhead = nullptr;
    fuzzsupport::ClosePeer(client, nPeer);
    return 0;
}

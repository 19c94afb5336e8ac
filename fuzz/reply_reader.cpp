// Fuzz target for the reply reader: the fuzzer's bytes are what the server
// sends, over a loopback connection that ends behind them. The outcome of
// SmtpGetResultCode (result, last error, reply code, folded text, the
// command event) is checked against a byte-at-a-time model of the reading
// rules, and the outcomes are checked against each other: the event carries
// the call's error, the text is what SmtpGetResultString copies, a failure
// before the code leaves the previous reply's code and text.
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
constexpr INT kPreviousCode = 777;
constexpr const char *kPreviousText = "previous reply ";
constexpr INT kUntouchedError = 0x5EED;

// The reading rules, one byte at a time.
struct ModelReply {
    INT nResult = SMTP_ERROR;
    INT nError = 0;  // the last error after the call (kUntouchedError: not set)
    int nEvents = 0; // command events raised
    DWORD dwEventError = 0;
    INT nCode = kPreviousCode;
    std::string text = kPreviousText;
    bool bLimitReachable = false; // so many lines that the line limit may end the reading
};

bool IsDigit(std::uint8_t b)
{
    return b >= '0' && b <= '9';
}

ModelReply Model(const std::uint8_t *lpData, std::size_t cbData)
{
    ModelReply model;
    if (cbData < 4) {
        model.nError = ERROR_SMTP_CLOSED;
        return model;
    }
    if (!IsDigit(lpData[0]) || !IsDigit(lpData[1]) || !IsDigit(lpData[2])) {
        model.nError = ERROR_SMTP_SERVER;
        model.nEvents = 1;
        model.dwEventError = ERROR_SMTP_SERVER;
        return model;
    }
    model.nCode = (lpData[0] - '0') * 100 + (lpData[1] - '0') * 10 + (lpData[2] - '0');
    fuzzsupport::FOLDEDREPLY folded = fuzzsupport::FoldModel(model.nCode, lpData[3] == '-', lpData + 4, cbData - 4);
    model.text = folded.text;
    // The reader stops a reply of 10 000 lines, checked between blocks.
    model.bLimitReachable = folded.nLines >= 10000;
    if (!folded.bComplete) {
        model.nError = ERROR_SMTP_CLOSED;
        return model;
    }
    INT nError = fuzzsupport::ReplyCodeErrorModel(model.nCode);
    model.nEvents = 1;
    model.dwEventError = static_cast<DWORD>(nError);
    if (nError != 0) {
        model.nError = nError;
    } else {
        model.nResult = model.nCode;
        model.nError = kUntouchedError;
    }
    return model;
}

// The library's answer was the line limit's: the reading failed without an
// event, with what was folded so far, and the connection is closed.
bool EndedByLimit(const fuzzsupport::FUZZCLIENT &client, INT nResult, INT nError)
{
    return nResult == SMTP_ERROR && nError == ERROR_SMTP_SERVER && client.events.nCount == 0 &&
           client.lpClient->hSocket == INVALID_SOCKET;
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

    lpClient->nTimeout = 10;
    lpClient->nResultCode = kPreviousCode;
    std::strcpy(lpClient->szResultString, kPreviousText);
    lpClient->bResultPending = TRUE;
    client.events.Clear();
    SmtpSetLastError(kUntouchedError);

    INT nResult = SmtpGetResultCode(client.hClient);
    INT nError = SmtpGetLastError();
    const ModelReply model = Model(lpData, cbData);

    // The text is always terminated inside its buffer. (A zero byte of the
    // reply is folded like any other, so the text as a string may end there.)
    const char *lpEnd =
        static_cast<const char *>(std::memchr(lpClient->szResultString, '\0', sizeof(lpClient->szResultString)));
    if (lpEnd == nullptr)
        __builtin_trap();
    std::string text(lpClient->szResultString, static_cast<std::size_t>(lpEnd - lpClient->szResultString));
    bool bFoldedAsModel = model.text.size() < sizeof(lpClient->szResultString) &&
                          std::memcmp(lpClient->szResultString, model.text.c_str(), model.text.size() + 1) == 0;

    if (lpClient->bResultPending || lpClient->bBlocking)
        __builtin_trap();
    if (lpClient->nResultCode != model.nCode)
        __builtin_trap();
    if (!(model.bLimitReachable && EndedByLimit(client, nResult, nError))) {
        if (nResult != model.nResult || nError != model.nError || !bFoldedAsModel)
            __builtin_trap();
        if (client.events.nCount != model.nEvents)
            __builtin_trap();
        if (model.nEvents == 1 &&
            (client.events.nLastEvent != SMTP_EVENT_COMMAND || client.events.dwLastError != model.dwEventError))
            __builtin_trap();
    }
    // The event and the call agree: an error event for a failed call, 0 for
    // a result.
    if (client.events.nCount == 1 && (nResult == SMTP_ERROR) != (client.events.dwLastError != 0))
        __builtin_trap();
    if (client.events.nCount == 1 && nResult == SMTP_ERROR && client.events.dwLastError != static_cast<DWORD>(nError))
        __builtin_trap();

    // With nothing outstanding, the code comes back without traffic and
    // without touching the last error.
    SmtpSetLastError(kUntouchedError);
    if (SmtpGetResultCode(client.hClient) != lpClient->nResultCode || SmtpGetLastError() != kUntouchedError)
        __builtin_trap();

    // SmtpGetResultString copies the same text, cut to the caller's size.
    CHAR szCopy[SMTP_BUFFER_SIZE];
    if (SmtpGetResultStringA(client.hClient, szCopy, sizeof(szCopy)) != static_cast<INT>(text.size()) || text != szCopy)
        __builtin_trap();
    // (Exactly the size given, so that a write past it is seen.)
    INT cbSmall = static_cast<INT>(cbData % 9) + 1;
    auto small = std::make_unique<CHAR[]>(static_cast<std::size_t>(cbSmall));
    INT nSmall = SmtpGetResultStringA(client.hClient, small.get(), cbSmall);
    std::size_t cbExpected = text.size() < static_cast<std::size_t>(cbSmall - 1) ? text.size() : cbSmall - 1;
    if (nSmall != static_cast<INT>(cbExpected) || small[cbExpected] != '\0' ||
        text.compare(0, cbExpected, small.get(), cbExpected) != 0)
        __builtin_trap();
    if (client.events.nCount > 1)
        __builtin_trap();

    fuzzsupport::ClosePeer(client, nPeer);
    return 0;
}

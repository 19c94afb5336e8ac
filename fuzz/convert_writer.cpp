// Differential fuzz target for the convert-mode writer. The message text is
// the fuzzer's bytes; the integers at the end of the input seed the choices
// of call boundaries, modes and staging room. Both the conversion routine on
// its own (every call into an output of chosen room, so that every emitted
// pair can be split between two fills) and the engine's write path over a
// loopback connection (SmtpWriteEx in raw, convert and 7-bit mode, the
// staged write with a staging area of chosen room, the end of the message)
// must produce, byte for byte, what a model of the line-state table that
// takes one step per emitted byte produces.
#include "smtp/data.h"
#include "smtp/engine.h"
#include "support/client.h"
#include "support/line_model.h"
#include "support/loopback.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMaxText = 65536;

// Call sizes: often tiny or a few words, often beyond a whole staging
// fill, sometimes the whole text.
std::size_t CallSize(fuzzsupport::Choices &choices, std::size_t nMax)
{
    return choices.Size(nMax, 64, SMTP_BUFFER_SIZE + 8);
}

// A copy of exactly n bytes on the heap, so that a read past a call's input
// is seen by the sanitizer.
std::unique_ptr<std::uint8_t[]> Exact(const std::uint8_t *lpData, std::size_t cbData)
{
    auto copy = std::make_unique<std::uint8_t[]>(cbData);
    std::memcpy(copy.get(), lpData, cbData);
    return copy;
}

// The conversion routine alone: calls of chosen sizes into outputs of chosen
// room.
void ConvertAlone(const std::vector<std::uint8_t> &text, fuzzsupport::Choices &choices)
{
    fuzzsupport::LineModel model;
    INT nState = LINE_STATE_START;
    std::string out;
    std::size_t nAt = 0;
    while (nAt < text.size()) {
        std::size_t cbCall = std::min(CallSize(choices, text.size()), text.size() - nAt);
        bool b7Bit = choices.Below(3) == 0;
        model.Convert(text.data() + nAt, cbCall, b7Bit);
        std::size_t cbLeft = cbCall;
        auto input = Exact(text.data() + nAt, cbCall);
        const std::uint8_t *lpIn = input.get();
        while (cbLeft > 0) {
            std::size_t cbRoom = CallSize(choices, 2 * SMTP_BUFFER_SIZE);
            auto output = std::make_unique<CHAR[]>(cbRoom);
            std::size_t cbConsumed = ~static_cast<std::size_t>(0);
            std::size_t cbOut = ConvertMessageData(lpIn, cbLeft, &cbConsumed, output.get(), cbRoom, &nState, b7Bit);
            // Every step emits one byte and consumes at most one.
            if (cbOut == 0 || cbOut > cbRoom || cbConsumed > cbLeft || cbConsumed > cbOut)
                __builtin_trap();
            if (nState != LINE_STATE_INSIDE && nState != LINE_STATE_START && nState != LINE_STATE_AFTER_CR)
                __builtin_trap();
            out.append(output.get(), cbOut);
            lpIn += cbConsumed;
            cbLeft -= cbConsumed;
        }
        nAt += cbCall;
        // The same bytes and the same state after every call.
        if (out != model.out || nState != model.nState)
            __builtin_trap();
    }
}

// The engine's write path: the client is in its data phase on a loopback
// connection whose peer (kept from one input to the next) collects what
// is sent.
int thePeer = -1;

void WriteThroughEngine(const std::vector<std::uint8_t> &text, fuzzsupport::Choices &choices)
{
    fuzzsupport::FUZZCLIENT &client = fuzzsupport::FuzzClient();
    thePeer = fuzzsupport::KeptPeer(client, thePeer);
    LPSMTPCLIENT lpClient = client.lpClient;
    lpClient->nTimeout = 10;
    // As after "354": a sender and a recipient accepted, the data phase open
    // at the start of a line.
    lpClient->bSenderAccepted = TRUE;
    lpClient->nRecipients = 1;
    lpClient->bDataMode = TRUE;
    lpClient->nLineState = LINE_STATE_START;

    fuzzsupport::LineModel model;
    std::vector<CHAR> staging(CallSize(choices, 2 * SMTP_BUFFER_SIZE));
    MESSAGESTAGING stage = {staging.data(), staging.size(), 0};
    std::size_t nAt = 0;
    while (nAt < text.size()) {
        std::size_t cbCall = std::min(CallSize(choices, text.size()), text.size() - nAt);
        auto input = Exact(text.data() + nAt, cbCall);
        std::size_t cbBefore = model.out.size();
        INT nResult;
        switch (choices.Below(5)) {
        case 0: // raw
            if (FlushStaged(lpClient, &stage) != 0)
                __builtin_trap();
            model.Raw(input.get(), cbCall);
            nResult = SmtpWriteEx(client.hClient, input.get(), static_cast<INT>(cbCall), DATA_MODE_RAW);
            break;
        case 1: // staged, as the message sources write
            model.Convert(input.get(), cbCall, false);
            nResult = WriteStaged(lpClient, input.get(), static_cast<INT>(cbCall), DATA_MODE_CONVERT, &stage);
            break;
        default: { // converted, 8-bit or 7-bit text (any mode but 0 converts)
            if (FlushStaged(lpClient, &stage) != 0)
                __builtin_trap();
            static const UINT kModes[] = {DATA_MODE_CONVERT, DATA_MODE_7BIT, DATA_MODE_7BIT | DATA_MODE_CONVERT, 8};
            UINT fuMode = kModes[choices.Below(4)];
            model.Convert(input.get(), cbCall, (fuMode & DATA_MODE_7BIT) != 0);
            nResult = SmtpWriteEx(client.hClient, input.get(), static_cast<INT>(cbCall), fuMode);
            break;
        }
        }
        // A write returns the bytes it emitted (a staged write: the bytes it
        // converted into the staging area).
        if (nResult != static_cast<INT>(model.out.size() - cbBefore) || lpClient->nLineState != model.nState)
            __builtin_trap();
        nAt += cbCall;
    }
    if (FlushStaged(lpClient, &stage) != 0)
        __builtin_trap();

    static const char kReply[] = "250 queued\r\n";
    if (!fuzzsupport::WriteAll(thePeer, kReply, sizeof(kReply) - 1))
        __builtin_trap();
    model.End();
    if (SmtpEndMessage(client.hClient) != 250 || lpClient->bDataMode)
        __builtin_trap();

    std::string received;
    if (!fuzzsupport::ReadUntil(thePeer, received, model.out.size(), 5000))
        __builtin_trap();
    fuzzsupport::ReadAvailable(thePeer, received);
    if (received != model.out)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *lpData, std::size_t cbData)
{
    FuzzedDataProvider provider(lpData, cbData);
    fuzzsupport::Choices choices(provider.ConsumeIntegral<std::uint64_t>());
    bool bEngine = provider.ConsumeBool();
    std::vector<std::uint8_t> text = provider.ConsumeRemainingBytes<std::uint8_t>();
    if (text.size() > kMaxText)
        return -1;
    if (text.empty())
        return 0;
    ConvertAlone(text, choices);
    if (bEngine)
        WriteThroughEngine(text, choices);
    return 0;
}

// Differential fuzz target for the chunk writer: message text in BDAT
// chunks. The text is the fuzzer's bytes, repeated as the first integer
// says (so that it spans the writer's 64 KiB slices and 256-byte steps);
// the second seeds the choices of call boundaries and modes. Written over a
// loopback connection (SmtpWriteEx in raw, convert and 7-bit mode, the
// staged write) and ended with SmtpEndMessage, the chunk the peer receives
// must hold, byte for byte, what a model of the line-state table that takes
// one step per emitted byte produces, with no period doubled.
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

// Below one chunk, so that the whole text goes as one BDAT n LAST that fits
// the peer's receive buffer before it is read.
constexpr std::size_t kMaxText = 300 * 1024;

// Call sizes: often tiny or around the writer's 256-byte steps, often
// across a 64 KiB slice, sometimes the whole text.
std::size_t CallSize(fuzzsupport::Choices &choices, std::size_t nMax)
{
    return choices.Size(nMax, 300, 70000);
}

// The peer of the loopback connection kept from one input to the next.
int thePeer = -1;

void WriteInChunks(const std::vector<std::uint8_t> &text, fuzzsupport::Choices &choices)
{
    fuzzsupport::FUZZCLIENT &client = fuzzsupport::FuzzClient();
    thePeer = fuzzsupport::KeptPeer(client, thePeer);
    LPSMTPCLIENT lpClient = client.lpClient;
    lpClient->nTimeout = 10;
    // As after an accepted envelope, to a server that offers CHUNKING, on
    // a client connected with SMTP_OPTION_BDAT: the first write opens the
    // chunks.
    lpClient->bExtended = TRUE;
    lpClient->dwExtendedOptions |= SMTP_OPTION_CHUNKING;
    lpClient->dwOptions |= SMTP_OPTION_BDAT;
    lpClient->bSenderAccepted = TRUE;
    lpClient->nRecipients = 1;
    lpClient->bDataMode = FALSE;

    fuzzsupport::LineModel model;
    model.bStuffPeriods = false;
    std::vector<CHAR> staging(1 + choices.Below(2 * SMTP_BUFFER_SIZE));
    MESSAGESTAGING stage = {staging.data(), staging.size(), 0};
    std::size_t nAt = 0;
    while (nAt < text.size()) {
        std::size_t cbCall = std::min(CallSize(choices, text.size()), text.size() - nAt);
        // A copy of exactly the call's bytes, so that a read past them is
        // seen by the sanitizer.
        auto input = std::make_unique<std::uint8_t[]>(cbCall);
        std::memcpy(input.get(), text.data() + nAt, cbCall);
        std::size_t cbBefore = model.out.size();
        INT nResult;
        switch (choices.Below(4)) {
        case 0:
            model.Raw(input.get(), cbCall);
            nResult = SmtpWriteEx(client.hClient, input.get(), static_cast<INT>(cbCall), DATA_MODE_RAW);
            break;
        case 1:
            model.Convert(input.get(), cbCall, false);
            nResult = WriteStaged(lpClient, input.get(), static_cast<INT>(cbCall), DATA_MODE_CONVERT, &stage);
            break;
        default: {
            static const UINT kModes[] = {DATA_MODE_CONVERT, DATA_MODE_7BIT, DATA_MODE_7BIT | DATA_MODE_CONVERT};
            UINT fuMode = kModes[choices.Below(3)];
            model.Convert(input.get(), cbCall, (fuMode & DATA_MODE_7BIT) != 0);
            nResult = SmtpWriteEx(client.hClient, input.get(), static_cast<INT>(cbCall), fuMode);
            break;
        }
        }
        // A write returns the bytes it emitted; the line stands as the
        // model's.
        if (nResult != static_cast<INT>(model.out.size() - cbBefore) || lpClient->nLineState != model.nState)
            __builtin_trap();
        nAt += cbCall;
    }

    static const char kReply[] = "250 queued\r\n";
    if (!fuzzsupport::WriteAll(thePeer, kReply, sizeof(kReply) - 1))
        __builtin_trap();
    model.End();
    if (SmtpEndMessage(client.hClient) != 250 || lpClient->bDataMode)
        __builtin_trap();

    // One chunk: its line, then exactly its bytes.
    std::string expected = "BDAT " + std::to_string(model.out.size()) + " LAST\r\n";
    expected.append(model.out);
    std::string received;
    if (!fuzzsupport::ReadUntil(thePeer, received, expected.size(), 5000))
        __builtin_trap();
    fuzzsupport::ReadAvailable(thePeer, received);
    if (received != expected)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *lpData, std::size_t cbData)
{
    FuzzedDataProvider provider(lpData, cbData);
    std::size_t nRepeat = 1 + provider.ConsumeIntegralInRange<std::size_t>(0, 400);
    fuzzsupport::Choices choices(provider.ConsumeIntegral<std::uint64_t>());
    std::vector<std::uint8_t> piece = provider.ConsumeRemainingBytes<std::uint8_t>();
    if (piece.empty())
        return 0;
    if (piece.size() * nRepeat > kMaxText)
        nRepeat = std::max<std::size_t>(1, kMaxText / piece.size());
    if (piece.size() > kMaxText)
        return -1;
    std::vector<std::uint8_t> text;
    text.reserve(piece.size() * nRepeat);
    for (std::size_t i = 0; i < nRepeat; ++i)
        text.insert(text.end(), piece.begin(), piece.end());
    WriteInChunks(text, choices);
    return 0;
}

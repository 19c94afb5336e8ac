// Fuzz target for the base64 encoder of the login exchange (the library
// has no decoder: nothing it receives is base64). Any bytes, any output
// capacity: the encoder must stay inside exactly the capacity it is given,
// refuse a capacity below its rule with ERROR_SMTP_MEMORY, and otherwise write the RFC 4648 text of exactly the
// expected length, terminated, that a strict decoder turns back into the bytes.
#include "smtp/auth.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

int Sextet(char ch)
{
    if (ch >= 'A' && ch <= 'Z')
        return ch - 'A';
    if (ch >= 'a' && ch <= 'z')
        return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9')
        return ch - '0' + 52;
    if (ch == '+')
        return 62;
    if (ch == '/')
        return 63;
    return -1;
}

// Strict RFC 4648 decoding: groups of four, padding only at the end, and
// the bits that padding leaves over zero (so each text has one decoding).
std::optional<std::vector<std::uint8_t>> Decode(const std::string &text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool bLast = i + 4 == text.size();
        int nPad = 0;
        if (bLast && text[i + 3] == '=')
            nPad = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t nGroup = 0;
        for (int j = 0; j < 4; ++j) {
            int n = j < 4 - nPad ? Sextet(text[i + j]) : 0;
            if (n < 0)
                return std::nullopt;
            nGroup = nGroup << 6 | static_cast<std::uint32_t>(n);
        }
        if ((nPad == 1 && (nGroup & 0xFF) != 0) || (nPad == 2 && (nGroup & 0xFFFF) != 0))
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(nGroup >> 16));
        if (nPad < 2)
            out.push_back(static_cast<std::uint8_t>(nGroup >> 8));
        if (nPad < 1)
            out.push_back(static_cast<std::uint8_t>(nGroup));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *lpData, std::size_t cbData)
{
    FuzzedDataProvider provider(lpData, cbData);
    // The capacity: the exchange's 255, just around the rule's limits, or
    // any.
    INT nPick = provider.ConsumeIntegralInRange<INT>(0, 3);
    INT nNudge = provider.ConsumeIntegralInRange<INT>(-2, 2);
    INT cchAny = provider.ConsumeIntegralInRange<INT>(1, 20000);
    std::vector<std::uint8_t> source = provider.ConsumeRemainingBytes<std::uint8_t>();
    INT cbSource = static_cast<INT>(source.size());
    INT cchEncoded = (cbSource + 2) / 3 * 4;
    INT cchRule = cbSource + cbSource / 2 + 1;
    INT cchNeeded = cchRule > cchEncoded + 1 ? cchRule : cchEncoded + 1;
    INT cchOutput = nPick == 0 ? 255 : nPick == 1 ? cchNeeded + nNudge : cchAny;
    if (cchOutput < 1)
        cchOutput = 1;

    // Exactly the capacity given, so that a write beyond it is seen.
    auto output = std::make_unique<CHAR[]>(static_cast<std::size_t>(cchOutput));
    std::memset(output.get(), '#', static_cast<std::size_t>(cchOutput));
    // A source that is not a copy of the input would hide a read beyond it.
    auto copy = std::make_unique<std::uint8_t[]>(source.size());
    if (!source.empty())
        std::memcpy(copy.get(), source.data(), source.size());
    SmtpSetLastError(0x5EED);
    INT nResult = EncodeBase64(copy.get(), cbSource, output.get(), cchOutput);
    INT nError = SmtpGetLastError();

    if (cbSource == 0) {
        if (nResult != 0 || nError != ERROR_SMTP_NONE || output[0] != '\0')
            __builtin_trap();
        return 0;
    }
    if (cchOutput < cchNeeded) {
        if (nResult != 0 || nError != ERROR_SMTP_MEMORY)
            __builtin_trap();
        return 0;
    }
    if (nResult != cchEncoded || output[nResult] != '\0' || nError != 0x5EED)
        __builtin_trap();
    std::string text(output.get(), static_cast<std::size_t>(nResult));
    std::optional<std::vector<std::uint8_t>> decoded = Decode(text);
    if (!decoded || *decoded != source)
        __builtin_trap();
    // Bad arguments fail cleanly.
    if (EncodeBase64(nullptr, cbSource, output.get(), cchOutput) != 0 || SmtpGetLastError() != ERROR_SMTP_PARAMETER ||
        EncodeBase64(copy.get(), -1, output.get(), cchOutput) != 0 || SmtpGetLastError() != ERROR_SMTP_PARAMETER ||
        EncodeBase64(copy.get(), cbSource, output.get(), 0) != 0 || SmtpGetLastError() != ERROR_SMTP_PARAMETER)
        __builtin_trap();
    return 0;
}

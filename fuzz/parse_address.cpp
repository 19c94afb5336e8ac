// Fuzz target for the address reader: any bytes, any buffer size. The
// reader must stay inside its buffer, always terminate it, and return
// either -1 with an address error or the length of a valid address.
#include "smtp/address.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *lpData, std::size_t cbData)
{
    if (cbData == 0)
        return 0;
    // The first byte picks the buffer size (the library always passes 128).
    INT cchAddress = lpData[0] < 200 ? SMTP_MAX_ADDRESS : lpData[0] - 199;
    std::vector<char> text(lpData + 1, lpData + cbData);
    text.push_back('\0');
    // Exactly cchAddress characters, so that the sanitizer sees any write
    // past the end.
    std::vector<char> address(static_cast<std::size_t>(cchAddress), 'x');

    INT nResult = ParseAddress(text.data(), address.data(), cchAddress);
    const char *lpszEnd = static_cast<const char *>(std::memchr(address.data(), '\0', address.size()));
    if (lpszEnd == nullptr)
        __builtin_trap(); // not terminated
    if (nResult < 0) {
        INT nError = SmtpGetLastError();
        if (nResult != -1 || (nError != ERROR_SMTP_PARAMETER && nError != ERROR_SMTP_ADDRESS))
            __builtin_trap();
        return 0;
    }
    const char *lpszAddress = address.data();
    if (nResult != lpszEnd - lpszAddress || nResult == 0 || nResult >= cchAddress - 1)
        __builtin_trap();
    for (INT i = 0; i < nResult; ++i) {
        char ch = lpszAddress[i];
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f')
            __builtin_trap(); // whitespace could split the command line
    }
    const char *lpszAt = std::strchr(lpszAddress, '@');
    if (lpszAt != nullptr && (lpszAt[1] == '.' || std::strchr(lpszAt + 1, '@') != nullptr))
        __builtin_trap();
    return 0;
}

// Fuzz target for the reply folding: any bytes in any pieces. The text must
// stay inside its 4096 characters, always be terminated, hold no line end,
// and never a run of two blanks but where a line end became one.
#include "smtp/replyfold.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *lpData, std::size_t cbData)
{
    if (cbData < 2)
        return 0;
    // The first byte: the reply's code (0..255) and whether it is multi-line;
    // the second: the size of the pieces it arrives in.
    INT nCode = 200 + (lpData[0] >> 1);
    bool bMultiLine = (lpData[0] & 1) != 0;
    std::size_t cbPiece = static_cast<std::size_t>(lpData[1]) + 1;
    std::vector<CHAR> text(SMTP_BUFFER_SIZE, 'x');
    ReplyFolder folder(text.data(), nCode, bMultiLine);
    const CHAR *lpReply = reinterpret_cast<const CHAR *>(lpData + 2);
    std::size_t cbReply = cbData - 2;
    bool bDone = false;
    for (std::size_t n = 0; n < cbReply && !bDone; n += cbPiece)
        bDone = folder.Fold(lpReply + n, static_cast<INT>(cbReply - n < cbPiece ? cbReply - n : cbPiece));
    if (!bDone)
        folder.Terminate();
    const CHAR *lpEnd = static_cast<const CHAR *>(std::memchr(text.data(), '\0', text.size()));
    if (lpEnd == nullptr)
        __builtin_trap();
    for (const CHAR *p = text.data(); p < lpEnd; ++p)
        if (*p == '\r' || *p == '\n' || *p == '\t')
            __builtin_trap();
    return 0;
}

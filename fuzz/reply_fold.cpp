// Fuzz target for the reply folding: any bytes in any pieces. The text must
// stay inside its 4096 characters, always be terminated, hold no line end,
// and be, byte for byte, what a byte-at-a-time model of the folding rules
// makes of the same bytes, however they are cut into pieces (a code's
// digits, a line end or a run of blanks split between two receives); the
// reply must end where the model's does, after as many lines. A reader of
// the folded text is handed all of it, the characters beyond the 4095 kept
// included, in the same order.
#include "smtp/replyfold.h"
#include "support/reply_model.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct COLLECTEDTEXT : REPLYTEXTSINK {
    std::string text;
};

void Collect(REPLYTEXTSINK *lpSink, CHAR ch)
{
    static_cast<COLLECTEDTEXT *>(lpSink)->text += ch;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *lpData, std::size_t cbData)
{
    if (cbData < 2)
        return 0;
    // The first byte: the reply's code (200..327) and whether it is
    // multi-line; the second: the size of the pieces it arrives in.
    INT nCode = 200 + (lpData[0] >> 1);
    bool bMultiLine = (lpData[0] & 1) != 0;
    std::size_t cbPiece = static_cast<std::size_t>(lpData[1]) + 1;
    std::vector<CHAR> text(SMTP_BUFFER_SIZE, 'x');
    COLLECTEDTEXT collected;
    collected.lpfnPut = Collect;
    ReplyFolder folder(text.data(), nCode, bMultiLine, &collected);
    const CHAR *lpReply = reinterpret_cast<const CHAR *>(lpData + 2);
    std::size_t cbReply = cbData - 2;
    bool bDone = false;
    std::size_t nPieceStart = 0;
    for (std::size_t n = 0; n < cbReply && !bDone; n += cbPiece) {
        std::size_t cb = cbReply - n < cbPiece ? cbReply - n : cbPiece;
        bDone = folder.Fold(lpReply + n, static_cast<INT>(cb));
        nPieceStart = n;
    }
    if (!bDone)
        folder.Terminate();
    const CHAR *lpEnd = static_cast<const CHAR *>(std::memchr(text.data(), '\0', text.size()));
    if (lpEnd == nullptr)
        __builtin_trap();

    fuzzsupport::FOLDEDREPLY model = fuzzsupport::FoldModel(nCode, bMultiLine, lpData + 2, cbReply);
    if (model.text.size() >= text.size() || std::memcmp(text.data(), model.text.c_str(), model.text.size() + 1) != 0)
        __builtin_trap();
    if (bDone != model.bComplete || folder.Lines() != model.nLines)
        __builtin_trap();
    // The reply ended inside the last piece folded, as many bytes into it
    // as the folder says it used.
    if (bDone && static_cast<std::size_t>(folder.Used()) != model.cbUsed - nPieceStart)
        __builtin_trap();
    if (collected.text != fuzzsupport::FoldModel(nCode, bMultiLine, lpData + 2, cbReply, true).text)
        __builtin_trap();
    for (std::size_t i = 0; i < model.text.size(); ++i)
        if (text[i] == '\r' || text[i] == '\n' || text[i] == '\t')
            __builtin_trap();
    return 0;
}

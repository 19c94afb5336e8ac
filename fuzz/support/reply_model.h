// reply_model.h - the reading rules of a reply's text, one byte at a time,
// for the fuzz targets that check the reply reader and its folding against
// them. FoldModel folds the bytes that follow a reply's first four (code
// nCode, multi-line when the fourth was "-"): a line feed becomes one space
// and ends a single-line reply; a line of a multi-line reply that begins with
// its own code and a space is its last; the code of any other line that
// begins with three digits and "-" is dropped; other held digits stay; a run
// of whitespace becomes one space, whitespace before the first visible
// character is dropped; the text keeps at most 4095 characters, or, with
// bUncut, all of them (the whole folded text that a reader of it is handed).
#ifndef FV_FUZZ_SUPPORT_REPLY_MODEL_H
#define FV_FUZZ_SUPPORT_REPLY_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport {

struct FOLDEDREPLY {
    std::string text; // without the terminator; zero bytes are folded too
    bool bComplete = false;
    std::size_t cbUsed = 0; // bytes up to the end of the last line (all when incomplete)
    int nLines = 0;         // line ends folded
};

FOLDEDREPLY FoldModel(int nCode, bool bMultiLine, const std::uint8_t *lpData, std::size_t cbData, bool bUncut = false);

// The error a complete reply's code gives (0 for a result).
int ReplyCodeErrorModel(int nCode);

} // namespace fuzzsupport

#endif

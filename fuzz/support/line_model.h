// The model of the data writers that the differential fuzz targets hold
// them to: the line-state table, one step per emitted byte (bare LF and CR
// become CR LF, a leading period is doubled where the text goes through
// DATA and not where it goes in BDAT chunks), raw writes taken as they
// are, and the end of the text; and the choices of call sizes, drawn from a
// seed so that a crash replays.
#ifndef FV_FUZZ_SUPPORT_LINE_MODEL_H
#define FV_FUZZ_SUPPORT_LINE_MODEL_H

#include "smtp/data.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport {

struct LineModel {
    bool bStuffPeriods = true; /* false for BDAT chunks */
    INT nState = LINE_STATE_START;
    std::string out;

    void Convert(const std::uint8_t *lpData, std::size_t cbData, bool b7Bit)
    {
        std::size_t i = 0;
        while (i < cbData) {
            std::uint8_t b = b7Bit ? lpData[i] & 0x7F : lpData[i];
            if (nState == LINE_STATE_AFTER_CR) {
                out += '\n';
                nState = LINE_STATE_START;
                if (b == '\n')
                    ++i;
            } else if (b == '\n') {
                out += '\r';
                nState = LINE_STATE_AFTER_CR;
            } else if (b == '\r') {
                out += '\r';
                nState = LINE_STATE_AFTER_CR;
                ++i;
            } else if (b == '.' && nState == LINE_STATE_START && bStuffPeriods) {
                out += '.';
                nState = LINE_STATE_INSIDE;
            } else {
                out += static_cast<char>(b);
                nState = LINE_STATE_INSIDE;
                ++i;
            }
        }
    }

    // A raw write: the bytes as they are; the line stands where they leave it.
    void Raw(const std::uint8_t *lpData, std::size_t cbData)
    {
        out.append(reinterpret_cast<const char *>(lpData), cbData);
        std::uint8_t bLast = lpData[cbData - 1];
        nState = bLast == '\n' ? LINE_STATE_START : bLast == '\r' ? LINE_STATE_AFTER_CR : LINE_STATE_INSIDE;
    }

    // The last line's end, from the bytes sent: a CR still owes its LF; text
    // whose last two bytes are not CR LF gets CR LF (nothing sent counts as
    // a line end). Through DATA the end-of-data marker follows.
    void End()
    {
        if (!out.empty() && out.back() == '\r')
            out += '\n';
        else if (!out.empty() && out.compare(out.size() - std::min<std::size_t>(2, out.size()), 2, "\r\n") != 0)
            out += "\r\n";
        if (bStuffPeriods)
            out += ".\r\n";
    }
};

class Choices {
public:
    explicit Choices(std::uint64_t nSeed) : nState(nSeed) {}

    std::uint64_t Next()
    {
        std::uint64_t z = (nState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }

    // A size up to nMax: often tiny (so that pairs split), often up to
    // nShort or nLong (the writer's own steps and fills), sometimes nMax.
    std::size_t Size(std::size_t nMax, std::size_t nShort, std::size_t nLong)
    {
        switch (Below(4)) {
        case 0:
            return 1 + Below(3);
        case 1:
            return 1 + Below(nShort);
        case 2:
            return 1 + Below(nLong);
        default:
            return 1 + Below(nMax);
        }
    }

private:
    std::uint64_t nState;
};

} // namespace fuzzsupport

#endif /* FV_FUZZ_SUPPORT_LINE_MODEL_H */

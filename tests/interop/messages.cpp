// messages.cpp - the test messages and their reference forms, written the
// plain way (whole strings, one pass each) so that they check the library's
// streaming conversion rather than restate it.
#include "messages.h"

#include <random>

namespace interop {

std::string ToCrlf(const std::string &text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string Stuff(const std::string &crlfText)
{
    std::string out;
    out.reserve(crlfText.size() + crlfText.size() / 32);
    bool lineStart = true;
    for (char c : crlfText) {
        if (lineStart && c == '.')
            out += '.';
        out += c;
        lineStart = c == '\n';
    }
    return out;
}

std::string Delivered(const std::string &crlfText)
{
    bool ended = crlfText.empty() || (crlfText.size() >= 2 && crlfText.compare(crlfText.size() - 2, 2, "\r\n") == 0);
    return ended ? crlfText : crlfText + "\r\n";
}

std::string ToLf(const std::string &crlfText)
{
    std::string out;
    out.reserve(crlfText.size());
    for (size_t i = 0; i < crlfText.size(); ++i) {
        if (crlfText[i] == '\r' && i + 1 < crlfText.size() && crlfText[i + 1] == '\n')
            continue;
        out += crlfText[i];
    }
    return out;
}

std::string LongText(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    auto below = [&random](unsigned n) { return static_cast<unsigned>(random() % n); };
    static const char *const kEnds[] = {"\n", "\r\n", "\r"};
    std::string text = "X-Case: long-" + std::to_string(seed) + "\r\nSubject: a long message\r\n\r\n";
    text.reserve(size + 256);
    while (text.size() < size) {
        unsigned kind = below(14);
        if (kind == 0) {
            text += ".";
        } else if (kind == 1) {
            text += "..";
        } else {
            if (kind == 2)
                text += ".";
            unsigned length = below(200);
            for (unsigned i = 0; i < length; ++i) {
                unsigned pick = below(64);
                char c;
                if (pick == 0)
                    c = '\0';
                else if (pick < 6)
                    c = static_cast<char>(0x80 + below(128)); // 8-bit
                else if (pick < 14)
                    c = ' ';
                else
                    c = static_cast<char>('!' + below(94)); // printable, '.' included
                text += c;
            }
        }
        text += kEnds[below(3)];
    }
    return text;
}

std::vector<Sample> SmallSamples()
{
    std::string eightBit = "X-Case: eight-bit\r\nSubject: bytes\r\n\r\n";
    for (int b = 0; b < 256; ++b) {
        if (b == '\r' || b == '\n')
            continue;
        eightBit += static_cast<char>(b);
        if (b % 32 == 31)
            eightBit += "\r\n";
    }
    eightBit += "\r\n";

    return {
        {"periods", "X-Case: periods\r\nSubject: dots\r\n\r\n.\r\n..\r\n...\r\n.leading\r\nin . the middle\r\n"
                    ".\r\nlast line\r\n"},
        {"period-at-end", "X-Case: period-at-end\r\n\r\nthe text ends in a lone period\r\n."},
        {"bare-line-ends", "X-Case: bare-line-ends\nSubject: ends\n\nLF line\n.LF dotted\nCR line\r.CR dotted\r"
                           "\n\rCR LF line\r\n.\n"},
        {"no-final-line-end", "X-Case: no-final-line-end\r\n\r\nlast line without its end"},
        {"eight-bit", eightBit},
        {"blank-lines", "X-Case: blank-lines\r\n\r\n\r\n\r\n\n\n\r\r.\r\n"},
    };
}

std::string CaseName(const std::string &stored)
{
    static const std::string kPrefix = "X-Case: ";
    if (stored.compare(0, kPrefix.size(), kPrefix) != 0)
        return {};
    size_t end = stored.find_first_of("\r\n", kPrefix.size());
    return stored.substr(kPrefix.size(), end == std::string::npos ? std::string::npos : end - kPrefix.size());
}

} // namespace interop

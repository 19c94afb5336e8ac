// The conversion of message text to SMTP form on its own: line ends, leading
// periods, the 7-bit mode, the line state carried between calls, and the
// fast copying of ordinary runs checked against a one-byte-at-a-time model
// for every way of cutting the output into staging fills.
#include "smtp/data.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace {

struct Converted {
    std::string text;
    INT nState;
};

// Converts the whole input through fills of at most cbRoom bytes.
Converted ConvertAll(std::string_view input, INT nState, bool b7Bit, size_t cbRoom = 4096)
{
    std::string out;
    std::string fill(cbRoom, '\0');
    const BYTE *lpInput = reinterpret_cast<const BYTE *>(input.data());
    size_t cbLeft = input.size();
    int nGuard = 0;
    while (cbLeft > 0 && ++nGuard < 1000000) {
        size_t cbConsumed = 99999;
        size_t cbOut = ConvertMessageData(lpInput, cbLeft, &cbConsumed, fill.data(), cbRoom, &nState, b7Bit);
        EXPECT_LE(cbOut, cbRoom);
        EXPECT_LE(cbConsumed, cbLeft);
        if (cbOut == 0)
            break;
        out.append(fill.data(), cbOut);
        lpInput += cbConsumed;
        cbLeft -= cbConsumed;
    }
    EXPECT_EQ(0u, cbLeft) << "the input was not used up";
    return {out, nState};
}

// The line-state machine, one step per emitted byte, as its table reads.
Converted Model(std::string_view input, INT nState, bool b7Bit)
{
    std::string out;
    size_t i = 0;
    while (i < input.size()) {
        unsigned char b = static_cast<unsigned char>(input[i]);
        if (b7Bit)
            b &= 0x7F;
        if (nState == 13) {
            out += '\n';
            nState = 10;
            if (b == '\n')
                ++i;
        } else if (b == '\n') {
            out += '\r';
            nState = 13;
        } else if (b == '\r') {
            out += '\r';
            nState = 13;
            ++i;
        } else if (nState == 10 && b == '.') {
            out += '.';
            nState = 0;
        } else {
            out += static_cast<char>(b);
            nState = 0;
            ++i;
        }
    }
    return {out, nState};
}

TEST(Conversion, TheCasesOfTheLineStateMachine)
{
    const struct {
        const char *lpszName;
        std::string input;
        INT nStateBefore;
        bool b7Bit;
        std::string expected;
        INT nStateAfter;
    } kCases[] = {
        {"bare LF", "a\nb", 10, false, "a\r\nb", 0},
        {"CR LF passes once", "a\r\n.b", 10, false, "a\r\n..b", 0},
        {"first byte a period", ".hidden", 10, false, "..hidden", 0},
        {"a period alone on a line", "a\n.\n", 10, false, "a\r\n..\r\n", 10},
        {"a period inside a line", "x.y.", 10, false, "x.y.", 0},
        {"bare CR", "a\rb", 10, false, "a\r\nb", 0},
        {"CR CR", "\r\r", 10, false, "\r\n\r", 13},
        {"LF LF", "\n\n", 10, false, "\r\n\r\n", 10},
        {"LF CR", "\n\r", 10, false, "\r\n\r", 13},
        {"zero bytes are data", std::string("a\0b", 3), 10, false, std::string("a\0b", 3), 0},
        {"CR left over from before, then LF", "\nb", 13, false, "\nb", 0},
        {"CR left over from before, then text", "b", 13, false, "\nb", 0},
        {"CR left over from before, then a period", ".b", 13, false, "\n..b", 0},
        {"inside a line a period is text", ".b", 0, false, ".b", 0},
        {"8-bit bytes pass unchanged", "\x8A\xAE\xC1", 10, false, "\x8A\xAE\xC1", 0},
        {"7-bit: 0x8A is a line feed",
         "a\x8A"
         "b",
         10, true, "a\r\nb", 0},
        {"7-bit: 0xAE at a line start is a period",
         "\xAE"
         "x",
         10, true, "..x", 0},
        {"7-bit: 0x8D 0x8A is CR LF", "a\x8D\x8A", 10, true, "a\r\n", 10},
        {"7-bit: bit 7 cleared in text", "\xC1\xE2\xFF", 10, true, "Ab\x7F", 0},
        {"7-bit: a long run is cleared too", std::string(20, '\xE1'), 0, true, std::string(20, 'a'), 0},
    };
    for (const auto &c : kCases) {
        Converted got = ConvertAll(c.input, c.nStateBefore, c.b7Bit);
        EXPECT_EQ(c.expected, got.text) << c.lpszName;
        EXPECT_EQ(c.nStateAfter, got.nState) << c.lpszName;
    }
}

TEST(Conversion, APairIsSplitAcrossAFullStagingBuffer)
{
    const BYTE *lpInput = reinterpret_cast<const BYTE *>("ab\n.c");
    CHAR out[3];
    INT nState = 10;
    size_t cbConsumed = 0;
    ASSERT_EQ(3u, ConvertMessageData(lpInput, 5, &cbConsumed, out, 3, &nState, false));
    EXPECT_EQ("ab\r", std::string(out, 3)) << "the CR fills the buffer";
    EXPECT_EQ(2u, cbConsumed) << "the LF has not been used yet";
    EXPECT_EQ(13, nState);

    ASSERT_EQ(3u, ConvertMessageData(lpInput + 2, 3, &cbConsumed, out, 3, &nState, false));
    EXPECT_EQ("\n..", std::string(out, 3));
    EXPECT_EQ(2u, cbConsumed) << "the LF, and the period that is emitted twice";
    EXPECT_EQ(0, nState);
}

TEST(Conversion, EmptyInputOrNoRoomEmitsNothing)
{
    CHAR out[4];
    INT nState = 13;
    size_t cbConsumed = 7;
    EXPECT_EQ(0u, ConvertMessageData(reinterpret_cast<const BYTE *>("x"), 0, &cbConsumed, out, 4, &nState, false));
    EXPECT_EQ(0u, cbConsumed);
    EXPECT_EQ(13, nState) << "a CR at the end of the text waits for what comes next";
    EXPECT_EQ(0u, ConvertMessageData(reinterpret_cast<const BYTE *>("x"), 1, &cbConsumed, out, 0, &nState, false));
    EXPECT_EQ(0u, cbConsumed);
}

// Text of CR LF lines, some of which begin with a period and some end with
// a bare CR or LF instead, the lines of random length (short ones included,
// so that line ends fall at every place of a 16-byte block).
std::string Lines(std::mt19937 &random, size_t cbAbout)
{
    std::uniform_int_distribution<int> kind(0, 15);
    std::uniform_int_distribution<size_t> length(0, 40);
    std::string text;
    while (text.size() < cbAbout) {
        int nKind = kind(random);
        if (nKind == 0)
            text += '.';
        text.append(length(random), nKind == 1 ? '\xAE' : 'x');
        text += nKind == 2 ? "\r" : nKind == 3 ? "\n" : nKind == 4 ? "\r\r\n" : "\r\n";
    }
    return text;
}

// Inputs dense in special bytes, inputs of long ordinary runs and text of
// CR LF lines, cut into fills of every small size and of the real size, in
// both modes and from every line state: the result is the model's.
TEST(Conversion, AgreesWithTheModelForAnyFillSize)
{
    std::mt19937 random(20240611);
    const std::string kDense = std::string("a.\r\n\x8A\x8D\xAE", 7) + std::string(1, '\0');
    const std::string kSparse = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx.\n\r\xAE\x8A";
    const size_t kRooms[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 64, 4096};
    for (int nRound = 0; nRound < 600; ++nRound) {
        std::string input;
        if (nRound % 3 == 2) {
            input = Lines(random, 1 + static_cast<size_t>(nRound) * 3);
        } else {
            const std::string &alphabet = nRound % 3 ? kDense : kSparse;
            std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
            std::uniform_int_distribution<size_t> length(0, nRound % 3 ? 64 : 700);
            input.assign(length(random), '\0');
            for (char &ch : input)
                ch = alphabet[pick(random)];
        }
        bool b7Bit = nRound % 4 >= 2;
        INT nStart = (nRound / 4) % 3 == 0 ? 0 : (nRound / 4) % 3 == 1 ? 10 : 13;
        Converted expected = Model(input, nStart, b7Bit);
        for (size_t cbRoom : kRooms) {
            Converted got = ConvertAll(input, nStart, b7Bit, cbRoom);
            ASSERT_EQ(expected.text, got.text) << "round " << nRound << ", fills of " << cbRoom;
            ASSERT_EQ(expected.nState, got.nState) << "round " << nRound << ", fills of " << cbRoom;
        }
    }
}

// Each pattern of line ends and periods at every place of an ordinary run
// (so at every place of the blocks that runs are looked at in, the last
// ones before the end of the input or the room included), with the text
// going on after it or ending there.
TEST(Conversion, AgreesWithTheModelWhereverALineEndFalls)
{
    const std::string kPatterns[] = {"\r\n.", "\r\n\r\n.", "\r.", "\n.", "\r\r\n", "\r\n\n", "\r\nx", "\r"};
    const size_t kRooms[] = {64, 65, 127, 4096};
    for (const std::string &pattern : kPatterns) {
        for (size_t nPlace = 1; nPlace < 200; ++nPlace) {
            for (size_t cbAfter : {size_t{0}, size_t{1}, size_t{70}}) {
                std::string input = std::string(nPlace, 'x') + pattern + std::string(cbAfter, 'y');
                Converted expected = Model(input, LINE_STATE_START, false);
                for (size_t cbRoom : kRooms) {
                    Converted got = ConvertAll(input, LINE_STATE_START, false, cbRoom);
                    ASSERT_EQ(expected.text, got.text)
                        << "pattern at " << nPlace << ", " << cbAfter << " bytes after, fills of " << cbRoom;
                    ASSERT_EQ(expected.nState, got.nState) << "pattern at " << nPlace << ", fills of " << cbRoom;
                }
            }
        }
    }
}

} // namespace

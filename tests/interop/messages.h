// messages.h - the message texts the interoperability tests send, and the
// forms a server should store them in: line ends made CR LF, transparency
// periods added (what goes on the wire) or removed (what a server keeps).
#ifndef FV_TESTS_INTEROP_MESSAGES_H
#define FV_TESTS_INTEROP_MESSAGES_H

#include <cstddef>
#include <string>
#include <vector>

namespace interop {

// Every line end (CR LF, bare LF, bare CR) as CR LF.
std::string ToCrlf(const std::string &text);
// CR LF text with a period doubled at the start of each line: what a client
// must send of it inside DATA.
std::string Stuff(const std::string &crlfText);
// What a server keeps of CR LF text sent whole: the text, with the CR LF
// that ends its last line where it has none (an empty text stays empty).
std::string Delivered(const std::string &crlfText);
// CR LF text with every CR LF as LF (smtp-sink's dump files).
std::string ToLf(const std::string &crlfText);

// A text of about `size` bytes in lines of up to 200 bytes: printable,
// 8-bit and zero bytes, a period at the start of every seventh line or so
// (some lines only "." or ".."), line ends LF, CR LF or CR at random.
std::string LongText(size_t size, unsigned seed);

struct Sample {
    const char *szName;
    std::string text; // starts with an "X-Case: <name>" header line
};

// The small messages: periods at line starts, bare LF and CR line ends,
// 8-bit and zero bytes, a text without a final line end.
std::vector<Sample> SmallSamples();

// The case name of a stored message: the value of its first line,
// "X-Case: <name>"; empty when it has none.
std::string CaseName(const std::string &stored);

} // namespace interop

#endif

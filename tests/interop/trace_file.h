// trace_file.h - reading the trace file that the trace component WIRELOG32
// writes: the data of its hex dumps, so that a test can look for bytes
// whatever dump lines they were split across.
#ifndef FV_TESTS_INTEROP_TRACE_FILE_H
#define FV_TESTS_INTEROP_TRACE_FILE_H

#include <cctype>
#include <sstream>
#include <string>

namespace interop {

// The bytes of every data dump in a trace file, in order. A dump line is
// four spaces, a hex offset, two spaces, then 16 columns of "xx " (an extra
// space after the eighth; blank columns past the end of the data) and the
// text column, which is not read: it may hold anything.
inline std::string DumpedBytes(const std::string &trace)
{
    std::string bytes;
    std::istringstream in(trace);
    std::string line;
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    while (std::getline(in, line)) {
        if (line.rfind("    ", 0) != 0 || line.size() < 8 || !hex(line[4]))
            continue;
        size_t offsetEnd = 4;
        while (offsetEnd < line.size() && hex(line[offsetEnd]))
            ++offsetEnd;
        if (line.compare(offsetEnd, 2, "  ") != 0)
            continue;
        size_t first = offsetEnd + 2;
        for (size_t i = 0; i < 16; ++i) {
            size_t at = first + i * 3 + (i >= 8 ? 1 : 0);
            if (at + 1 >= line.size() || !hex(line[at]) || !hex(line[at + 1]))
                break;
            bytes += static_cast<char>(std::stoi(line.substr(at, 2), nullptr, 16));
        }
    }
    return bytes;
}

} // namespace interop

#endif

// trace_file.cpp - the reader of trace files for the tests.
#include "trace_file.h"

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

namespace {

const std::regex kEventLine(R"(^(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d\.\d{3}) T(\d+) ([IWE]) (.*)$)");
// "    0010  68 65 ...  |he..|": the offset, up to 16 hex pairs, the text.
const std::regex kDumpLine(R"(^    ([0-9a-f]{4,})  ((?:[0-9a-f]{2} {1,2}){1,16}) *\|(.{1,16})\|$)");

bool AppendDump(const std::smatch &m, std::string &data)
{
    if (std::stoul(m[1].str(), nullptr, 16) != data.size())
        return false;
    std::istringstream pairs(m[2].str());
    std::string pair;
    size_t n = 0;
    while (pairs >> pair) {
        data += static_cast<char>(std::stoi(pair, nullptr, 16));
        ++n;
    }
    return static_cast<std::ptrdiff_t>(n) == m[3].length();
}

} // namespace

std::vector<TraceEvent> ReadTrace(const std::filesystem::path &file, std::vector<std::string> *lpBad)
{
    std::vector<TraceEvent> events;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, kEventLine)) {
            TraceEvent event;
            event.date = m[1];
            event.time = m[2];
            event.thread = std::stoul(m[3].str());
            event.level = m[4].str()[0];
            event.text = m[5];
            events.push_back(event);
        } else if (!events.empty() && std::regex_match(line, m, kDumpLine) && AppendDump(m, events.back().data)) {
        } else if (lpBad != nullptr) {
            lpBad->push_back(line);
        }
    }
    return events;
}

std::string ReadFile(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<TraceEvent> Starting(const std::vector<TraceEvent> &events, const std::string &prefix)
{
    std::vector<TraceEvent> found;
    for (const TraceEvent &event : events)
        if (event.text.compare(0, prefix.size(), prefix) == 0)
            found.push_back(event);
    return found;
}

TempFolder::TempFolder()
{
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("fvtrace-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder()
{
    std::error_code error;
    std::filesystem::remove_all(path_, error);
}

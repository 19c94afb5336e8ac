// trace_file.h - reads a trace file of the trace component back: its event
// lines (date, time, thread, level, text) and the data of each event
// reassembled from its dump lines; and a temporary folder for trace files.
#ifndef FV_TESTS_TRACE_TRACE_FILE_H
#define FV_TESTS_TRACE_TRACE_FILE_H

#include <filesystem>
#include <string>
#include <vector>

struct TraceEvent {
    std::string date;         // 2026-12-24
    std::string time;         // 21:01:02.345
    unsigned long thread = 0; // after "T"
    char level = 0;           // 'I', 'W' or 'E'
    std::string text;         // the event
    std::string data;         // the bytes of its dump lines
};

// The events of the file; every line that is neither an event nor a dump
// line that continues the one before it goes to *lpBad.
std::vector<TraceEvent> ReadTrace(const std::filesystem::path &file, std::vector<std::string> *lpBad);

// The whole file as it is.
std::string ReadFile(const std::filesystem::path &file);

// The events whose text starts with prefix.
std::vector<TraceEvent> Starting(const std::vector<TraceEvent> &events, const std::string &prefix);

// A fresh folder under the system's temporary folder, removed with its
// contents at the end of the scope.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(const char *name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

#endif

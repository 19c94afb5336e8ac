// maillog.h - fvsend's log of what it sent: one line per message with the
// time, the account, the server, the sender, the recipients, the size, the
// server's last reply and the exit status, appended to a file or given to
// the system log (facility mail). No secret is ever part of it.
#ifndef FVSEND_MAILLOG_H
#define FVSEND_MAILLOG_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace fvsend {

struct LogRecord {
    std::string account; // empty: no account
    std::string server;
    int port = 0;
    std::string from;
    std::vector<std::string> to;
    std::uint64_t size = 0; // bytes of the message as sent
    int reply_code = 0;     // the server's last reply; 0: none
    std::string reply_text; // on one line
    int status = 0;         // the exit status
};

// The record as one line, without the time: key=value words, the reply in
// double quotes (with its quotes and backslashes escaped).
std::string formatRecord(const LogRecord &record);

// Appends "<time> <record>" to `path` (time in ISO 8601 with the zone
// offset), or gives the record to the system log when `path` is "-".
// False with *error when the file cannot be written.
bool writeLog(const std::string &path, const LogRecord &record, std::time_t when, std::string *error);

} // namespace fvsend

#endif

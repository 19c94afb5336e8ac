// maillog.cpp - the log line of a sent (or refused) message, and where it
// goes: appended to the log file with one write, or to syslog.
#include "maillog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace fvsend {
namespace {

// A value of the line: control characters become blanks, so that the
// record stays one line whatever the server or the message said.
std::string clean(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += static_cast<unsigned char>(c) < 32 || c == 127 ? ' ' : c;
    return out;
}

std::string quoted(const std::string &text)
{
    std::string out = "\"";
    for (char c : clean(text)) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

std::string formatRecord(const LogRecord &record)
{
    std::string line = "account=" + (record.account.empty() ? std::string("-") : clean(record.account));
    line += " server=" + clean(record.server) + ":" + std::to_string(record.port);
    line += " from=<" + clean(record.from) + ">";
    line += " to=";
    for (std::size_t i = 0; i < record.to.size(); ++i)
        line += (i > 0 ? ",<" : "<") + clean(record.to[i]) + ">";
    line += " size=" + std::to_string(record.size);
    line += " reply=" + (record.reply_code == 0 && record.reply_text.empty()
                             ? std::string("-")
                             : quoted(std::to_string(record.reply_code) + " " + record.reply_text));
    line += " exit=" + std::to_string(record.status);
    return line;
}

bool writeLog(const std::string &path, const LogRecord &record, std::time_t when, std::string *error)
{
    std::string line = formatRecord(record);
    if (path == "-") {
        ::openlog("fvsend", LOG_PID, LOG_MAIL);
        ::syslog(record.status == 0 ? LOG_INFO : LOG_ERR, "%s", line.c_str());
        ::closelog();
        return true;
    }
    std::tm local{};
    char stamp[40] = "";
    if (::localtime_r(&when, &local) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &local);
    line = std::string(stamp) + " " + line + "\n";
    // One write of the whole line with O_APPEND, so that lines of fvsend
    // runs at the same time do not mix.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0)
        *error = std::strerror(errno);
    else if (static_cast<std::size_t>(n) != line.size())
        *error = "short write";
    ::close(fd);
    return n >= 0 && static_cast<std::size_t>(n) == line.size();
}

} // namespace fvsend

// conversation.cpp - the socket trace's events and hex dumps read back
// into the lines each side sent: socket data until the connection turns to
// TLS (its first record, a handshake, starts with byte 22), then the plain
// text of the secure channel's buffers.
#include "conversation.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace fvsend {
namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 32) : text[i];
        if (a != prefix[i])
            return false;
    }
    return true;
}

// A line as text for the terminal: control bytes shown as "?".
std::string printable(std::string_view line)
{
    std::string out;
    for (char c : line)
        out += static_cast<unsigned char>(c) < 32 || c == 127 ? '?' : c;
    return out;
}

// The number in "... of N bytes".
long bytesOf(std::string_view text)
{
    std::size_t of = text.find(" of ");
    return of == std::string_view::npos ? 0 : std::strtol(std::string(text.substr(of + 4)).c_str(), nullptr, 10);
}

} // namespace

void TraceReader::feed(std::string_view text, std::vector<std::string> *lines)
{
    partial_.append(text);
    std::size_t start = 0;
    for (std::size_t lf; (lf = partial_.find('\n', start)) != std::string::npos; start = lf + 1) {
        std::string_view line = std::string_view(partial_).substr(start, lf - start);
        if (line.rfind("    ", 0) == 0) {
            dump(line, lines);
            continue;
        }
        // "2026-12-24 21:01:02.345 T4711 I text": the text after the level.
        std::size_t at = 0;
        for (int blanks = 0; blanks < 4 && at != std::string_view::npos; ++blanks)
            at = line.find(' ', at == 0 ? 0 : at + 1);
        event(at == std::string_view::npos ? std::string_view() : line.substr(at + 1), lines);
    }
    partial_.erase(0, start);
}

void TraceReader::event(std::string_view text, std::vector<std::string> *lines)
{
    // A secure buffer's bytes follow as an event of their own.
    if (text.rfind("data of ", 0) == 0 && (target_ == Target::ClientPlain || target_ == Target::ServerPlain)) {
        owed_credentials_ = -1;
        return;
    }
    if (owed_credentials_ >= 0) {
        // A secure buffer of credentials is traced without its dump.
        lines->push_back("--> (credentials, " + std::to_string(owed_credentials_) + " bytes)");
        owed_credentials_ = -1;
    }
    target_ = Target::None;
    if (text.rfind("send(", 0) == 0 && text.find("credentials of ") != std::string_view::npos) {
        lines->push_back("--> (credentials, " + std::to_string(bytesOf(text.substr(text.find("credentials")))) +
                         " bytes)");
    } else if (text.rfind("send(", 0) == 0) {
        target_ = socket_tls_ ? Target::None : Target::ClientSocket;
        chunk_start_ = true;
    } else if (text.rfind("recv(", 0) == 0) {
        target_ = socket_tls_ ? Target::None : Target::ServerSocket;
    } else if (text.rfind("Encrypted buffer of ", 0) == 0) {
        target_ = Target::ClientPlain;
        owed_credentials_ = bytesOf(text);
    } else if (text.rfind("Decrypted buffer of ", 0) == 0) {
        target_ = Target::ServerPlain;
    }
}

void TraceReader::dump(std::string_view text, std::vector<std::string> *lines)
{
    if (target_ == Target::None)
        return;
    // "    0010  45 48 4c 4f 20 ...  |EHLO ...|": the hex pairs after the
    // offset, up to the text column.
    std::size_t at = text.find_first_not_of(' ');
    at = at == std::string_view::npos ? text.size() : text.find(' ', at);
    std::string data;
    while (at != std::string_view::npos && at + 2 < text.size()) {
        at = text.find_first_not_of(' ', at);
        if (at == std::string_view::npos || text[at] == '|' || at + 1 >= text.size())
            break;
        int high = hexValue(text[at]), low = hexValue(text[at + 1]);
        if (high < 0 || low < 0)
            break;
        data += static_cast<char>(high * 16 + low);
        at += 2;
    }
    if (target_ == Target::ClientSocket && chunk_start_ && !data.empty() && data.front() == 22) {
        socket_tls_ = true; // a TLS handshake: the plain text comes from the buffers now
        target_ = Target::None;
        return;
    }
    chunk_start_ = false;
    if (target_ == Target::ClientPlain)
        owed_credentials_ = -1;
    bytes(target_ == Target::ClientSocket || target_ == Target::ClientPlain, data, lines);
}

void TraceReader::bytes(bool client, std::string_view data, std::vector<std::string> *lines)
{
    std::string &buffer = client ? client_ : server_;
    buffer.append(data);
    std::size_t start = 0;
    for (std::size_t lf; (lf = buffer.find('\n', start)) != std::string::npos; start = lf + 1) {
        std::string line = buffer.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (client) {
            clientLine(std::move(line), lines);
            continue;
        }
        if (data_asked_) {
            in_data_ = line.rfind("354", 0) == 0;
            data_asked_ = line.size() > 3 && line[3] == '-'; // the last line of the reply decides
            in_data_ = in_data_ && !data_asked_;
        }
        lines->push_back("<-- " + printable(line));
    }
    buffer.erase(0, start);
}

void TraceReader::clientLine(std::string line, std::vector<std::string> *lines)
{
    if (in_data_) {
        if (line != ".") {
            ++data_lines_;
            data_bytes_ += line.size() + 2;
            return;
        }
        lines->push_back("--> (message text, " + std::to_string(data_lines_) + " lines, " +
                         std::to_string(data_bytes_) + " bytes)");
        in_data_ = false;
        data_lines_ = data_bytes_ = 0;
        lines->push_back("--> .");
        return;
    }
    if (startsWithNoCase(line, "AUTH ") || startsWithNoCase(line, "AUTH")) {
        lines->push_back("--> (AUTH command, " + std::to_string(line.size()) + " bytes)");
        return;
    }
    data_asked_ = startsWithNoCase(line, "DATA") && line.size() == 4;
    lines->push_back("--> " + printable(line));
}

Conversation::~Conversation()
{
    if (!private_path_.empty())
        ::unlink(private_path_.c_str());
    if (fd_ >= 0)
        ::close(fd_);
}

bool Conversation::createPrivate(std::string *path, std::string *error)
{
    const char *folder = std::getenv("TMPDIR");
    std::string name = std::string(folder != nullptr && folder[0] == '/' ? folder : "/tmp") + "/fvsend-debug-XXXXXX";
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) {
        *error = std::strerror(errno);
        return false;
    }
    private_path_ = name;
    *path = name;
    return true;
}

void Conversation::forget()
{
    if (!private_path_.empty())
        ::unlink(private_path_.c_str());
    private_path_.clear();
}

bool Conversation::follow(const std::string &path, std::string *error)
{
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || ::lseek(fd_, 0, SEEK_END) < 0) {
        *error = std::strerror(errno);
        return false;
    }
    return true;
}

void Conversation::show()
{
    for (const std::string &line : take())
        std::fprintf(stderr, "%s\n", line.c_str());
}

std::vector<std::string> Conversation::take()
{
    std::vector<std::string> lines;
    if (fd_ < 0)
        return lines;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)), &lines);
    }
    return lines;
}

} // namespace fvsend

// system.cpp - fvsend's POSIX side: files and standard input read with their
// errors as text, the password prompt on the controlling terminal with echo
// off (restored on every path, signals included), the terminal width.
#include "system.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace fvsend {
namespace {

std::string lastSystemError()
{
    return std::strerror(errno);
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads up to `room` bytes, retrying after signals; -1 on failure.
ssize_t readSome(int fd, char *buffer, std::size_t room)
{
    for (;;) {
        ssize_t n = ::read(fd, buffer, room);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// The terminal settings to put back if a signal ends the prompt. Written
// before the handlers are installed, read only by them.
int g_tty = -1;
struct termios g_saved_tty;

const int kPromptSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

void restoreTerminalOnSignal(int signo)
{
    if (g_tty >= 0)
        ::tcsetattr(g_tty, TCSAFLUSH, &g_saved_tty);
    ::signal(signo, SIG_DFL);
    ::raise(signo);
}

} // namespace

bool stderrIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

int stderrColumns()
{
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

bool readStandardInput(std::string *out, std::string *error)
{
    out->clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = readSome(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            *error = lastSystemError();
            return false;
        }
        out->append(buffer, static_cast<std::size_t>(n));
    }
}

bool readFileStart(const std::string &path, std::size_t limit, std::string *start, std::uint64_t *size, bool *whole,
                   std::string *error)
{
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        *error = lastSystemError();
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        *error = "not a regular file";
        return false;
    }
    *size = static_cast<std::uint64_t>(status.st_size);
    start->clear();
    *whole = false;
    char buffer[8192];
    while (start->size() < limit) {
        ssize_t n = readSome(fd.get(), buffer, std::min(sizeof buffer, limit - start->size()));
        if (n < 0) {
            *error = lastSystemError();
            return false;
        }
        if (n == 0) {
            *whole = true;
            break;
        }
        // Look for the empty line from a little before the new bytes, so a
        // line end split between two reads is found too.
        std::size_t from = start->size() < 3 ? 0 : start->size() - 3;
        start->append(buffer, static_cast<std::size_t>(n));
        std::string_view tail = std::string_view(*start).substr(from);
        if (tail.find("\n\n") != std::string_view::npos || tail.find("\n\r\n") != std::string_view::npos ||
            start->front() == '\n' || start->compare(0, 2, "\r\n") == 0)
            break;
    }
    return true;
}

bool readFile(const std::string &path, std::string *out, std::string *error)
{
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        *error = lastSystemError();
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        *error = "not a regular file";
        return false;
    }
    out->clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = readSome(fd.get(), buffer, sizeof buffer);
        if (n == 0)
            return true;
        if (n < 0) {
            *error = lastSystemError();
            return false;
        }
        out->append(buffer, static_cast<std::size_t>(n));
    }
}

bool readFirstLine(const std::string &path, std::string *line, std::string *error)
{
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        *error = lastSystemError();
        return false;
    }
    line->clear();
    char buffer[512];
    for (;;) {
        ssize_t n = readSome(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            *error = lastSystemError();
            wipe(line);
            return false;
        }
        std::string_view got(buffer, static_cast<std::size_t>(n));
        std::size_t lf = got.find('\n');
        line->append(got.substr(0, lf));
        bool done = n == 0 || lf != std::string_view::npos;
        ::explicit_bzero(buffer, sizeof buffer);
        if (done)
            break;
        if (line->size() > 4096) {
            *error = "first line too long";
            wipe(line);
            return false;
        }
    }
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    if (line->empty()) {
        *error = "the first line is empty";
        return false;
    }
    return true;
}

bool askPassword(const std::string &prompt, std::string *password, std::string *error)
{
    Descriptor tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    struct termios saved {};
    if (tty.get() < 0 || ::tcgetattr(tty.get(), &saved) != 0) {
        *error = "no terminal to ask on";
        return false;
    }

    g_saved_tty = saved;
    g_tty = tty.get();
    struct sigaction action {
    }, previous[std::size(kPromptSignals)];
    action.sa_handler = restoreTerminalOnSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i)
        ::sigaction(kPromptSignals[i], &action, &previous[i]);

    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL; // the user still sees the line end
    bool ok = ::tcsetattr(tty.get(), TCSAFLUSH, &quiet) == 0;
    if (!ok)
        *error = lastSystemError();

    password->clear();
    if (ok && ::write(tty.get(), prompt.data(), prompt.size()) < 0) {
        *error = lastSystemError();
        ok = false;
    }
    while (ok) {
        char c = 0;
        ssize_t n = readSome(tty.get(), &c, 1);
        if (n < 0) {
            *error = lastSystemError();
            ok = false;
        } else if (n == 0 || c == '\n') {
            break;
        } else if (password->size() >= 4096) {
            *error = "password too long";
            ok = false;
        } else {
            password->push_back(c);
        }
    }
    if (ok && !password->empty() && password->back() == '\r')
        password->pop_back();

    ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i)
        ::sigaction(kPromptSignals[i], &previous[i], nullptr);
    g_tty = -1;

    if (ok && password->empty()) {
        *error = "no password given";
        ok = false;
    }
    if (!ok)
        wipe(password);
    return ok;
}

void wipe(std::string *secret)
{
    if (!secret->empty())
        ::explicit_bzero(secret->data(), secret->size());
    secret->clear();
}

bool useTrustFile(const std::string &path)
{
    // FVMAIL_CA_FILE makes the file the certificate module's only source of
    // trust: the system's certificate file and folder are not read.
    return ::access(path.c_str(), R_OK) == 0 && ::setenv("FVMAIL_CA_FILE", path.c_str(), 1) == 0;
}

} // namespace fvsend

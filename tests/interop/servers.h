// servers.h - the real mail servers of the interoperability tests, started
// as child processes on 127.0.0.1: Postfix's smtp-sink and aiosmtpd (through
// our aiosmtpd_server.py), with temporary folders and file helpers.
// POSIX only: kept apart from the library's Winsock declarations.
#ifndef FV_TESTS_INTEROP_SERVERS_H
#define FV_TESTS_INTEROP_SERVERS_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace interop {

// Where a program lives: the first of `dirs`, then PATH, that holds an
// executable `name`; empty when there is none.
std::string FindProgram(const std::string &name, const std::vector<std::string> &dirs = {});

std::string ReadFile(const std::string &path);
bool WriteFile(const std::string &path, const std::string &bytes);

// A folder of its own under the temporary folder, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return m_path; }
    // Lets every user write here (a server that drops root privileges).
    void openToAll() const;
    // The names of the regular files in the folder, sorted.
    std::vector<std::string> files() const;

private:
    std::string m_path;
};

// A child process under coreutils' `timeout`, so that it ends by itself after
// `lifetime` even if the test never stops it; it also ends when the test
// process dies. Its standard input is a pipe the parent holds open, its
// standard output a pipe the parent reads, its standard error a file.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    bool start(const std::vector<std::string> &argv, const std::string &stderrPath, std::chrono::seconds lifetime);
    // One line of the child's standard output, without its line end; false
    // when none came within `limit` or the output ended.
    bool readLine(std::string &line, std::chrono::milliseconds limit);
    // Writes all of `bytes` to the child's standard input; false when the
    // child is gone.
    bool write(const std::string &bytes);
    bool exited();
    // Ends the child (and what it started): closes its input, sends SIGTERM,
    // and after a bounded wait SIGKILL; reaps it.
    void stop();

private:
    int m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_pending;
};

// Runs a program to its end under coreutils' `timeout` (killed after
// `limit`), standard input from /dev/null, standard output and error into
// the two files. Returns its exit status, or -1 when it could not run or
// was killed.
int RunProgram(const std::vector<std::string> &argv, const std::string &stdoutPath, const std::string &stderrPath,
               std::chrono::seconds limit);

// A free loopback port at the moment of the call.
std::uint16_t FreeLoopbackPort();
// Polls until something accepts connections on 127.0.0.1:port; false when
// `limit` passed or the process ended first.
bool WaitForListener(std::uint16_t port, ServerProcess &process, std::chrono::milliseconds limit);
// Polls `done` every 20 ms until it holds or `limit` passed.
template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds limit);
void SleepFor(std::chrono::milliseconds duration);

// Postfix's smtp-sink on 127.0.0.1 with the given options. With a dump
// folder, each message is written there (-d); its conversation is logged
// (-v) to a file of its own.
class SmtpSink {
public:
    // The program, or empty when Postfix is not installed.
    static std::string Program();

    bool start(const std::vector<std::string> &options, const std::string &dumpDir = {});
    std::uint16_t port() const { return m_port; }
    // What smtp-sink logged so far: one line per command it received.
    std::string log() const;
    const std::string &failure() const { return m_failure; }

private:
    ServerProcess m_process;
    TempDir m_logDir;
    std::uint16_t m_port = 0;
    std::string m_failure;
};

// aiosmtpd through aiosmtpd_server.py: AUTH LOGIN for alice/s3cret without
// TLS, every message stored in `folder` as NNNN.eml and NNNN.json.
class Aiosmtpd {
public:
    // The Python interpreter that can import aiosmtpd (Debian's, where
    // python3-aiosmtpd installs it), or empty when there is none.
    static std::string Interpreter();

    bool start(const std::string &folder, const std::vector<std::string> &options = {});
    std::uint16_t port() const { return m_port; }
    const std::string &failure() const { return m_failure; }

private:
    ServerProcess m_process;
    TempDir m_logDir;
    std::uint16_t m_port = 0;
    std::string m_failure;
};

template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        SleepFor(std::chrono::milliseconds(20));
    }
}

} // namespace interop

#endif

// servers.cpp - starting, waiting for and stopping the real mail servers of
// the interoperability tests, all on 127.0.0.1 and bounded in time; the
// temporary folders and file helpers they use.
#include "servers.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef FV_INTEROP_DIR
#error "FV_INTEROP_DIR names the folder of aiosmtpd_server.py"
#endif

namespace interop {

namespace fs = std::filesystem;

std::string FindProgram(const std::string &name, const std::vector<std::string> &dirs)
{
    std::vector<std::string> search = dirs;
    if (const char *path = std::getenv("PATH")) {
        std::stringstream in(path);
        std::string dir;
        while (std::getline(in, dir, ':'))
            if (!dir.empty())
                search.push_back(dir);
    }
    for (const std::string &dir : search) {
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "fv-interop-XXXXXX").string();
    if (::mkdtemp(pattern.data()))
        m_path = pattern;
}

TempDir::~TempDir()
{
    if (!m_path.empty()) {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
}

void TempDir::openToAll() const
{
    ::chmod(m_path.c_str(), 0777);
}

std::vector<std::string> TempDir::files() const
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(m_path, ec))
        if (entry.is_regular_file(ec))
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void SleepFor(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

ServerProcess::~ServerProcess()
{
    stop();
}

bool ServerProcess::start(const std::vector<std::string> &argv, const std::string &stderrPath,
                          std::chrono::seconds lifetime)
{
    std::string timeoutProgram = FindProgram("timeout", {"/usr/bin", "/bin"});
    if (timeoutProgram.empty() || argv.empty())
        return false;

    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> full = {timeoutProgram, "-k", "5", std::to_string(lifetime.count())};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char *> args;
    for (std::string &arg : full)
        args.push_back(arg.data());
    args.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    int err =
        ::open(stderrPath.empty() ? "/dev/null" : stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // `timeout` passes SIGTERM on to the server; the server itself may
        // change its user, which would clear a death signal of its own.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        if (err >= 0)
            ::dup2(err, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (err >= 0)
        ::close(err);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        return false;
    }
    m_pid = pid;
    m_stdin = in[1];
    m_stdout = out[0];
    m_pending.clear();
    return true;
}

bool ServerProcess::readLine(std::string &line, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (m_stdout < 0 || left.count() <= 0)
            return false;
        pollfd p{m_stdout, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[512];
        ssize_t n = ::read(m_stdout, chunk, sizeof(chunk));
        if (n <= 0)
            return false;
        m_pending.append(chunk, static_cast<size_t>(n));
    }
}

bool ServerProcess::write(const std::string &bytes)
{
    // A child that has gone must fail the write, not end the test.
    static const bool kPipeSignalIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)kPipeSignalIgnored;
    size_t done = 0;
    while (done < bytes.size()) {
        if (m_stdin < 0)
            return false;
        ssize_t n = ::write(m_stdin, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ServerProcess::exited()
{
    if (m_pid < 0)
        return true;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return true;
    }
    return false;
}

void ServerProcess::stop()
{
    if (m_stdin >= 0) {
        ::close(m_stdin);
        m_stdin = -1;
    }
    if (m_pid > 0) {
        // `timeout` leads a process group of its own with the server in it.
        ::kill(-m_pid, SIGTERM);
        ::kill(m_pid, SIGTERM);
        if (!WaitUntil([this] { return exited(); }, std::chrono::seconds(5))) {
            ::kill(-m_pid, SIGKILL);
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }
    if (m_stdout >= 0) {
        ::close(m_stdout);
        m_stdout = -1;
    }
}

int RunProgram(const std::vector<std::string> &argv, const std::string &stdoutPath, const std::string &stderrPath,
               std::chrono::seconds limit)
{
    std::string timeoutProgram = FindProgram("timeout", {"/usr/bin", "/bin"});
    if (timeoutProgram.empty() || argv.empty())
        return -1;
    std::vector<std::string> full = {timeoutProgram, "-k", "5", std::to_string(limit.count())};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char *> args;
    for (std::string &arg : full)
        args.push_back(arg.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) != 124 ? WEXITSTATUS(status) : -1;
}

std::uint16_t FreeLoopbackPort()
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    std::uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(s);
    return port;
}

static bool Accepts(std::uint16_t port)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(s);
    return ok;
}

bool WaitForListener(std::uint16_t port, ServerProcess &process, std::chrono::milliseconds limit)
{
    bool gone = false;
    bool up = WaitUntil(
        [&] {
            if (process.exited()) {
                gone = true;
                return true;
            }
            return Accepts(port);
        },
        limit);
    return up && !gone;
}

/* ---- smtp-sink ---- */

std::string SmtpSink::Program()
{
    return FindProgram("smtp-sink", {"/usr/sbin", "/usr/local/sbin"});
}

bool SmtpSink::start(const std::vector<std::string> &options, const std::string &dumpDir)
{
    std::string program = Program();
    if (program.empty()) {
        m_failure = "smtp-sink is not installed";
        return false;
    }
    // A free port can be taken by someone else before smtp-sink binds it:
    // try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = FreeLoopbackPort();
        std::vector<std::string> argv = {program, "-v"};
        if (::geteuid() == 0) { // smtp-sink refuses to run as root
            argv.push_back("-u");
            argv.push_back("nobody");
        }
        if (!dumpDir.empty()) {
            argv.push_back("-d");
            argv.push_back(dumpDir + "/m.");
        }
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("127.0.0.1:" + std::to_string(m_port));
        argv.push_back("16");
        if (!m_process.start(argv, m_logDir.path() + "/sink.log", std::chrono::seconds(240))) {
            m_failure = "cannot start " + program;
            return false;
        }
        if (WaitForListener(m_port, m_process, std::chrono::seconds(10)))
            return true;
        m_process.stop();
    }
    m_failure = "smtp-sink did not start listening: " + log();
    return false;
}

std::string SmtpSink::log() const
{
    return ReadFile(m_logDir.path() + "/sink.log");
}

/* ---- aiosmtpd ---- */

std::string Aiosmtpd::Interpreter()
{
    static const std::string interpreter = [] {
        // Debian's interpreter, where python3-aiosmtpd installs the module;
        // another python3 on PATH (a pyenv one) may not see it.
        for (const std::string &candidate : {std::string("/usr/bin/python3"), FindProgram("python3")}) {
            if (candidate.empty() || ::access(candidate.c_str(), X_OK) != 0)
                continue;
            std::string command = candidate + " -c 'import aiosmtpd' >/dev/null 2>&1";
            if (std::system(command.c_str()) == 0)
                return candidate;
        }
        return std::string();
    }();
    return interpreter;
}

bool Aiosmtpd::start(const std::string &folder, const std::vector<std::string> &options)
{
    std::string interpreter = Interpreter();
    if (interpreter.empty()) {
        m_failure = "no Python interpreter with aiosmtpd";
        return false;
    }
    std::vector<std::string> argv = {
        interpreter, std::string(FV_INTEROP_DIR) + "/aiosmtpd_server.py", "--folder", folder, "--lifetime", "230"};
    argv.insert(argv.end(), options.begin(), options.end());
    std::string errPath = m_logDir.path() + "/aiosmtpd.log";
    if (!m_process.start(argv, errPath, std::chrono::seconds(240))) {
        m_failure = "cannot start " + interpreter;
        return false;
    }
    std::string line;
    if (!m_process.readLine(line, std::chrono::seconds(20)) || line.rfind("PORT ", 0) != 0) {
        m_failure = "aiosmtpd_server.py did not start: " + line + " " + ReadFile(errPath);
        m_process.stop();
        return false;
    }
    m_port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    return true;
}

} // namespace interop

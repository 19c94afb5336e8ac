// dante.cpp - a private danted (dante.h): the configuration written to a
// temporary folder (listen on 127.0.0.1 at a free port, connect out from
// 127.0.0.1 to 127.0.0.0/8 only, no login, the log in the folder), run in the
// foreground under ServerProcess, whose stop ends it and its workers.
#include "dante.h"

#include <pwd.h>
#include <unistd.h>

namespace interop {

namespace {

std::string UserName(uid_t uid)
{
    const struct passwd *entry = ::getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "nobody";
}

} // namespace

std::string Dante::Program()
{
    return FindProgram("danted", {"/usr/sbin", "/usr/local/sbin"});
}

std::string Dante::url() const
{
    return "socks5://127.0.0.1:" + std::to_string(m_port);
}

std::string Dante::log() const
{
    return ReadFile(m_dir.path() + "/danted.log");
}

bool Dante::start()
{
    std::string program = Program();
    if (program.empty()) {
        m_failure = "danted is not installed (dante-server)";
        return false;
    }
    // As root danted drops to an unprivileged user for its workers; as
    // anyone else it stays that user.
    std::string privileged = UserName(::geteuid());
    std::string unprivileged = ::geteuid() == 0 ? "nobody" : privileged;
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = FreeLoopbackPort();
        std::string config = "logoutput: " + m_dir.path() +
                             "/danted.log\n"
                             "internal: 127.0.0.1 port = " +
                             std::to_string(m_port) +
                             "\n"
                             "external: 127.0.0.1\n"
                             "clientmethod: none\n"
                             "socksmethod: none\n"
                             "user.privileged: " +
                             privileged +
                             "\n"
                             "user.unprivileged: " +
                             unprivileged +
                             "\n"
                             "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error\n}\n"
                             "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n"
                             "  log: connect error\n}\n"
                             "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: connect error\n}\n";
        std::string configPath = m_dir.path() + "/danted.conf";
        if (!WriteFile(configPath, config)) {
            m_failure = "cannot write " + configPath;
            return false;
        }
        std::vector<std::string> argv = {program, "-f", configPath, "-p", m_dir.path() + "/danted.pid", "-N", "1"};
        if (!m_process.start(argv, m_dir.path() + "/danted.err", std::chrono::seconds(240))) {
            m_failure = "cannot start " + program;
            return false;
        }
        if (WaitForListener(m_port, m_process, std::chrono::seconds(10)))
            return true;
        m_process.stop();
    }
    m_failure = "danted did not start: " + ReadFile(m_dir.path() + "/danted.err") + log();
    return false;
}

} // namespace interop

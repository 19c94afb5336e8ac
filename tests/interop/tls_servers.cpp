// tls_servers.cpp - starting and stopping OpenSSL's s_server and the private
// Postfix smtpd instance, all on 127.0.0.1 and bounded in time.
#include "tls_servers.h"

#include <string>
#include <vector>

namespace interop {

/* ---- openssl s_server ---- */

std::string OpensslServer::Program()
{
    return FindProgram("openssl", {"/usr/bin"});
}

bool OpensslServer::start(const std::string &certFile, const std::string &keyFile, const std::string &tlsVersion)
{
    std::string program = Program();
    if (program.empty()) {
        m_failure = "openssl is not installed";
        return false;
    }
    // A free port can be taken by someone else before s_server binds it:
    // try a few. The readiness probe is a connection that s_server sees
    // fail its handshake; it then waits for the next one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = FreeLoopbackPort();
        std::vector<std::string> argv = {
            program, "s_server", "-accept", "127.0.0.1:" + std::to_string(m_port),      "-cert", certFile,
            "-key",  keyFile,    "-quiet",  tlsVersion == "1.2" ? "-tls1_2" : "-tls1_3"};
        if (!m_process.start(argv, m_logDir.path() + "/s_server.log", std::chrono::seconds(120))) {
            m_failure = "cannot start " + program;
            return false;
        }
        if (WaitForListener(m_port, m_process, std::chrono::seconds(10)))
            return true;
        m_process.stop();
    }
    m_failure = "s_server did not start listening: " + log();
    return false;
}

bool OpensslServer::readLine(std::string &line, std::chrono::milliseconds limit)
{
    if (!m_process.readLine(line, limit))
        return false;
    line += '\n';
    return true;
}

std::string OpensslServer::log() const
{
    return ReadFile(m_logDir.path() + "/s_server.log");
}

/* ---- Postfix smtpd ---- */

std::string PostfixSmtpd::Interpreter()
{
    // The script needs Python's standard library only; Debian's first.
    return FindProgram("python3", {"/usr/bin"});
}

bool PostfixSmtpd::start(std::uint16_t filterPort, const std::string &certFile, const std::string &keyFile,
                         const std::string &tlsVersion, const std::vector<std::string> &settings,
                         const std::string &cyrusConfig)
{
    std::string interpreter = Interpreter();
    if (interpreter.empty()) {
        m_skipReason = "no python3 to run postfix_server.py";
        return false;
    }
    // The daemons drop to the postfix account and open files below here.
    m_dir.openToAll();
    std::vector<std::string> argv = {interpreter,     std::string(FV_INTEROP_DIR) + "/postfix_server.py",
                                     "--dir",         m_dir.path(),
                                     "--filter-port", std::to_string(filterPort),
                                     "--tls-cert",    certFile,
                                     "--tls-key",     keyFile,
                                     "--tls-version", tlsVersion,
                                     "--lifetime",    "110"};
    if (!cyrusConfig.empty()) {
        argv.push_back("--cyrus-config");
        argv.push_back(cyrusConfig);
    }
    for (const std::string &setting : settings) {
        argv.push_back("--set");
        argv.push_back(setting);
    }
    std::string errPath = m_dir.path() + "/postfix_server.err";
    if (!m_process.start(argv, errPath, std::chrono::seconds(120))) {
        m_failure = "cannot start " + interpreter;
        return false;
    }
    std::string line;
    if (!m_process.readLine(line, std::chrono::seconds(20))) {
        m_failure = "postfix_server.py did not start: " + ReadFile(errPath);
        m_process.stop();
        return false;
    }
    if (line == "NOROOT") {
        m_skipReason = "Postfix's daemons must be started as root (they drop to the postfix account "
                       "themselves, and tlsmgr changes its effective user to open its files); "
                       "this test runs as another user";
        return false;
    }
    if (line == "NOPOSTFIX") {
        m_skipReason = "Postfix's smtpd, tlsmgr and trivial-rewrite are missing (Debian package postfix)";
        return false;
    }
    if (line.rfind("PORT ", 0) != 0) {
        m_failure = "postfix_server.py did not start: " + line + " " + ReadFile(errPath);
        m_process.stop();
        return false;
    }
    m_port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    return true;
}

std::string PostfixSmtpd::maillog() const
{
    return ReadFile(m_dir.path() + "/maillog");
}

} // namespace interop

// gsasl_front.cpp - starting the scripts of the channel-binding tests (the
// GNU SASL front and the relay) and reading the port each one listens on.
#include "gsasl_front.h"

#include <unistd.h>

namespace interop {

namespace {

// The system's own python3 is preferred to the one FindProgram() finds.
std::string Python()
{
    for (const std::string &candidate : {std::string("/usr/bin/python3"), FindProgram("python3")}) {
        if (!candidate.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

} // namespace

// The first line the script prints decides the outcome: "PORT 40123" sets the port, `noWord`
// becomes a skip, and anything else, or no line within 20 seconds, is a failure.
bool PortScript::start(const std::string &script, const std::vector<std::string> &args, const std::string &noWord,
                       const std::string &skipReason)
{
    std::string python = Python();
    if (python.empty()) {
        m_skipReason = "python3 is not installed";
        return false;
    }
    std::vector<std::string> argv = {python, std::string(FV_INTEROP_DIR) + "/" + script, "--lifetime", "170"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!m_process.start(argv, m_dir.path() + "/stderr", std::chrono::seconds(180))) {
        m_failure = "cannot start " + script;
        return false;
    }
    std::string line;
    if (!m_process.readLine(line, std::chrono::seconds(20)) || line.rfind("PORT ", 0) != 0) {
        // The check for an empty `noWord` matters to TlsRelay, which passes "": without it, a
        // script that printed nothing would match and be taken for a skip.
        if (!noWord.empty() && line == noWord)
            m_skipReason = skipReason;
        else
            m_failure = script + " did not start: " + line + " " + log();
        m_process.stop();
        return false;
    }
    // The number starts after the five characters of "PORT ". std::stoi throws if no number
    // follows, so the script must print one.
    m_port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    return true;
}

std::string PortScript::log() const
{
    return ReadFile(m_dir.path() + "/stderr");
}

// The users go to the script in a file, one "name:password" line each, so that only the file's
// path appears among its arguments.
bool GsaslFront::start(const std::vector<std::pair<std::string, std::string>> &users, const std::string &certFile,
                       const std::string &keyFile, const std::string &tlsVersion)
{
    std::string lines;
    for (const auto &[name, password] : users)
        lines.append(name).append(":").append(password).append("\n");
    std::string usersFile = dir() + "/users";
    if (!WriteFile(usersFile, lines))
        return false;
    return PortScript::start(
        "gsasl_smtp_server.py",
        {"--users", usersFile, "--tls-cert", certFile, "--tls-key", keyFile, "--tls-version", tlsVersion}, "NOGSASL",
        "GNU SASL's library is not installed (Debian package libgsasl18)");
}

// With no `noWord`, a relay that does not come up is reported through failure(); only a missing
// python3 sets skipReason().
bool TlsRelay::start(std::uint16_t serverPort, const std::string &certFile, const std::string &keyFile,
                     const std::string &caFile, const std::string &tlsVersion, bool stripPlus)
{
    std::vector<std::string> args = {"--server-port", std::to_string(serverPort),
                                     "--tls-cert",    certFile,
                                     "--tls-key",     keyFile,
                                     "--ca",          caFile,
                                     "--tls-version", tlsVersion};
    if (stripPlus)
        args.push_back("--strip-plus");
    return PortScript::start("tls_relay.py", args, "", "");
}

} // namespace interop

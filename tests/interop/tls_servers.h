// tls_servers.h - the TLS servers of the interoperability tests, started as
// child processes on 127.0.0.1: OpenSSL's s_server, which the test itself
// answers line by line (implicit TLS), and a private Postfix smtpd instance
// (STARTTLS) through postfix_server.py, which hands every message to a store.
// POSIX only: kept apart from the library's Winsock declarations.
#ifndef FV_TESTS_INTEROP_TLS_SERVERS_H
#define FV_TESTS_INTEROP_TLS_SERVERS_H

#include "servers.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace interop {

// `openssl s_server` with implicit TLS on 127.0.0.1, one TLS version only.
// With -quiet it prints nothing of its own: the client's decrypted bytes
// come out of its standard output and what the test writes to its standard
// input goes to the client, so the test plays the SMTP server.
class OpensslServer {
public:
    // The program, or empty when OpenSSL's command line is not installed.
    static std::string Program();

    // tlsVersion: "1.2" or "1.3".
    bool start(const std::string &certFile, const std::string &keyFile, const std::string &tlsVersion);
    std::uint16_t port() const { return m_port; }
    // One line from the client, with its LF (and the CR before it, if any);
    // false when none came within `limit`.
    bool readLine(std::string &line, std::chrono::milliseconds limit);
    bool send(const std::string &bytes) { return m_process.write(bytes); }
    // What s_server wrote to its standard error.
    std::string log() const;
    const std::string &failure() const { return m_failure; }

private:
    ServerProcess m_process;
    TempDir m_logDir;
    std::uint16_t m_port = 0;
    std::string m_failure;
};

// Postfix's own smtpd(8) through postfix_server.py: a configuration, queue
// and log of its own in a temporary folder, STARTTLS with the given
// certificate (one TLS version, or any), and every message handed before
// queueing to the SMTP server at 127.0.0.1:filterPort, which stores it.
class PostfixSmtpd {
public:
    // The Python interpreter that runs postfix_server.py, or empty.
    static std::string Interpreter();

    // False when it could not start; skipReason() then says whether this
    // machine cannot run it at all (not root, Postfix's daemons missing).
    // `settings` ("name=value") are added to main.cf or replace its own;
    // `cyrusConfig`, when given, is Cyrus SASL's smtpd.conf for smtpd.
    bool start(std::uint16_t filterPort, const std::string &certFile, const std::string &keyFile,
               const std::string &tlsVersion, const std::vector<std::string> &settings = {},
               const std::string &cyrusConfig = {});
    std::uint16_t port() const { return m_port; }
    const std::string &skipReason() const { return m_skipReason; }
    const std::string &failure() const { return m_failure; }
    // What the daemons logged so far (their postlog lines).
    std::string maillog() const;

private:
    ServerProcess m_process;
    TempDir m_dir;
    std::uint16_t m_port = 0;
    std::string m_skipReason;
    std::string m_failure;
};

} // namespace interop

#endif

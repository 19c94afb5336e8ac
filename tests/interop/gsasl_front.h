// gsasl_front.h - the servers of the channel-binding tests, each a script of
// this folder run as a child process on 127.0.0.1: an SMTP front for GNU
// SASL's server side (gsasl_smtp_server.py) and a TLS-terminating relay
// that may strip -PLUS mechanisms from the server's offer (tls_relay.py).
// POSIX only: kept apart from the library's Winsock declarations.
#ifndef FV_TESTS_INTEROP_GSASL_FRONT_H
#define FV_TESTS_INTEROP_GSASL_FRONT_H

#include "servers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace interop {

// A Python script of this folder that prints "PORT n" once it listens, or
// a word of its own and exit status 3 when this machine cannot run it.
class PortScript {
public:
    // False when it did not start; skipReason() then says why this machine
    // cannot run it at all (`noWord`, printed by the script, maps to
    // `skipReason`).
    bool start(const std::string &script, const std::vector<std::string> &args, const std::string &noWord,
               const std::string &skipReason);
    std::uint16_t port() const { return m_port; }
    // What the script wrote to its standard error.
    std::string log() const;
    const std::string &skipReason() const { return m_skipReason; }
    const std::string &failure() const { return m_failure; }
    const std::string &dir() const { return m_dir.path(); }

private:
    ServerProcess m_process;
    TempDir m_dir;
    std::uint16_t m_port = 0;
    std::string m_skipReason;
    std::string m_failure;
};

// GNU SASL's SCRAM-SHA-256 and SCRAM-SHA-256-PLUS behind a small SMTP
// server: the users given, STARTTLS with the certificate (one TLS version,
// or "any"), -PLUS offered only over TLS. Its log has one line per login:
// "AUTH mech=M gs2=H result=R".
class GsaslFront : public PortScript {
public:
    bool start(const std::vector<std::pair<std::string, std::string>> &users, const std::string &certFile,
               const std::string &keyFile, const std::string &tlsVersion);
};

// A man in the middle between the client and 127.0.0.1:serverPort that
// answers the client's STARTTLS with its own certificate and, with
// `stripPlus`, removes the -PLUS mechanisms from the EHLO reply.
class TlsRelay : public PortScript {
public:
    bool start(std::uint16_t serverPort, const std::string &certFile, const std::string &keyFile,
               const std::string &caFile, const std::string &tlsVersion, bool stripPlus);
};

} // namespace interop

#endif

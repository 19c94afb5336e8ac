// exim_server.h - Debian's Exim (exim4-daemon-heavy, unpacked by
// scripts/fetch-exim.sh rather than installed) as a private daemon on
// 127.0.0.1: a configuration, spool and log of its own in a temporary
// folder, STARTTLS over GnuTLS with the given certificate, and logins by
// Cyrus SASL's SCRAM-SHA-256 (a private sasldb) and by Exim's own plaintext
// PLAIN with a server_condition. Stopped by its process id.
// POSIX only: kept apart from the library's Winsock declarations.
#ifndef FV_TESTS_INTEROP_EXIM_SERVER_H
#define FV_TESTS_INTEROP_EXIM_SERVER_H

#include "servers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace interop {

class EximServer {
public:
    // The unpacked exim4, or empty when scripts/fetch-exim.sh has not put
    // it in $FV_INTEROP_CACHE/exim4 (default ~/.cache/fvmail-interop).
    static std::string Program();

    // One user, known to both authenticators. tlsVersion: "1.2", "1.3" or
    // "any". `extraAuthenticators` is added to the configuration's
    // authenticators section as it is. False when it could not start;
    // skipReason() then says why this machine cannot run it at all.
    bool start(const std::string &user, const std::string &password, const std::string &certFile,
               const std::string &keyFile, const std::string &tlsVersion, const std::string &extraAuthenticators = {});
    std::uint16_t port() const { return m_port; }
    // Exim's main, reject and panic logs as they are now.
    std::string log() const;
    // Its main log alone: a line per refused login among others.
    std::string mainLog() const;
    const std::string &skipReason() const { return m_skipReason; }
    const std::string &failure() const { return m_failure; }

private:
    bool writeSasldb(const std::string &user, const std::string &password);

    ServerProcess m_process;
    TempDir m_dir;
    std::uint16_t m_port = 0;
    std::string m_skipReason;
    std::string m_failure;
};

} // namespace interop

#endif

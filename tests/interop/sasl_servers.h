// sasl_servers.h - the SASL servers behind the private Postfix smtpd of the
// login tests: Dovecot's auth service, run privately with a configuration,
// users and socket of its own, and a Cyrus SASL configuration with a sasldb
// of its own; test users with passwords made at run time.
// POSIX only: kept apart from the library's Winsock declarations.
#ifndef FV_TESTS_INTEROP_SASL_SERVERS_H
#define FV_TESTS_INTEROP_SASL_SERVERS_H

#include "servers.h"

#include <string>
#include <vector>

namespace interop {

// A user of a SASL server; `scheme` is how Dovecot stores the password
// ("PLAIN" or "SCRAM-SHA-256"; Cyrus's sasldb keeps it as given).
struct SaslUser {
    std::string name;
    std::string password;
    std::string scheme;
};

// A password of 20 letters and digits, new at each call.
std::string MakeTestPassword();

// `dovecot -F` with a configuration in a temporary folder: no mail
// protocols, only the auth service, its client socket at socketPath() for
// Postfix's smtpd_sasl_path, a passwd-file of the given users, and the
// mechanisms PLAIN LOGIN CRAM-MD5 SCRAM-SHA-256 (the installed version
// offers no SCRAM-SHA-256-PLUS). Stopped by its process id.
class DovecotAuth {
public:
    // The program, or empty when Dovecot is not installed.
    static std::string Program();

    // False when it could not start; skipReason() says when this machine
    // cannot run it at all.
    bool start(const std::vector<SaslUser> &users);
    std::string socketPath() const { return m_dir.path() + "/auth-client"; }
    // Its log: failures, and with auth_debug each AUTH request's mechanism
    // (responses are hidden by Dovecot).
    std::string log() const;
    const std::string &skipReason() const { return m_skipReason; }
    const std::string &failure() const { return m_failure; }

private:
    bool writeUsers(const std::vector<SaslUser> &users);

    ServerProcess m_process;
    TempDir m_dir;
    std::string m_skipReason;
    std::string m_failure;
};

// A Cyrus SASL configuration for Postfix's smtpd (smtpd.conf in
// configDir()) with the auxprop sasldb of the
// given users in realm `realm`, written by saslpasswd2.
class CyrusSasldb {
public:
    // saslpasswd2, or empty when sasl2-bin is not installed.
    static std::string Saslpasswd();
    // True when Cyrus's SCRAM and CRAM-MD5 plugins are installed.
    static bool HasPlugins();

    bool create(const std::vector<SaslUser> &users, const std::string &realm, const std::string &mechanisms);
    const std::string &configDir() const { return m_dir.path(); }
    const std::string &failure() const { return m_failure; }

private:
    TempDir m_dir;
    std::string m_failure;
};

} // namespace interop

#endif

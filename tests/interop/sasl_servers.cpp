// sasl_servers.cpp - Dovecot's auth service in a private instance and a
// private Cyrus SASL sasldb for the Postfix smtpd of the login tests: their
// configurations, users and sockets in temporary folders.
#include "sasl_servers.h"

#include <chrono>
#include <pwd.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace interop {

std::string MakeTestPassword()
{
    static const char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device source;
    std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
    std::string password;
    for (int i = 0; i < 20; ++i)
        password.push_back(kAlphabet[pick(source)]);
    return password;
}

/* ---- Dovecot ---- */

std::string DovecotAuth::Program()
{
    return FindProgram("dovecot", {"/usr/sbin", "/usr/local/sbin"});
}

bool DovecotAuth::writeUsers(const std::vector<SaslUser> &users)
{
    std::string doveadm = FindProgram("doveadm", {"/usr/bin", "/usr/local/bin"});
    std::string lines;
    for (const SaslUser &user : users) {
        std::string stored = "{PLAIN}" + user.password;
        if (user.scheme != "PLAIN") {
            // Dovecot's own encoding of the scheme (salt, iterations, keys).
            std::string out = m_dir.path() + "/pw.out";
            std::string err = m_dir.path() + "/pw.err";
            if (doveadm.empty() || RunProgram({doveadm, "-c", m_dir.path() + "/dovecot.conf", "pw", "-s", user.scheme,
                                               "-p", user.password},
                                              out, err, std::chrono::seconds(20)) != 0) {
                m_failure = "doveadm pw failed: " + ReadFile(err);
                return false;
            }
            stored = ReadFile(out);
            while (!stored.empty() && (stored.back() == '\n' || stored.back() == '\r'))
                stored.pop_back();
        }
        lines.append(user.name).append(":").append(stored).append("\n");
    }
    return WriteFile(m_dir.path() + "/users", lines);
}

bool DovecotAuth::start(const std::vector<SaslUser> &users)
{
    std::string program = Program();
    if (program.empty()) {
        m_skipReason = "Dovecot is not installed (Debian package dovecot-core)";
        return false;
    }
    if (::geteuid() != 0) {
        m_skipReason = "Dovecot's master must start as root to run its auth service as the dovecot account";
        return false;
    }
    // Postfix's smtpd, as the postfix account, connects to the socket here.
    ::chmod(m_dir.path().c_str(), 0755);
    const std::string &dir = m_dir.path();
    std::string config = "base_dir = " + dir + "/run\n";
    config.append("state_dir = ").append(dir).append("/state\n");
    config.append("log_path = ").append(dir).append("/dovecot.log\n");
    config.append("protocols =\n"
                  "ssl = no\n"
                  "disable_plaintext_auth = no\n"
                  "auth_mechanisms = plain login cram-md5 scram-sha-256\n"
                  "auth_verbose = yes\n"
                  "auth_failure_delay = 0\n"
                  "auth_debug = yes\n"
                  "auth_debug_passwords = no\n"
                  "passdb {\n  driver = passwd-file\n  args = ");
    config.append(dir).append("/users\n}\n");
    config.append("userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=/nonexistent\n}\n"
                  "service auth {\n  unix_listener ");
    config.append(socketPath()).append(" {\n    mode = 0666\n  }\n}\n");
    if (!WriteFile(dir + "/dovecot.conf", config) || !writeUsers(users)) {
        if (m_failure.empty())
            m_failure = "cannot write Dovecot's configuration";
        return false;
    }
    std::string errPath = dir + "/dovecot.err";
    if (!m_process.start({program, "-F", "-c", dir + "/dovecot.conf"}, errPath, std::chrono::seconds(120))) {
        m_failure = "cannot start " + program;
        return false;
    }
    bool gone = false;
    bool up = WaitUntil(
        [&] {
            if (m_process.exited()) {
                gone = true;
                return true;
            }
            struct stat st {};
            return ::stat(socketPath().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        },
        std::chrono::seconds(15));
    if (!up || gone) {
        m_failure = "Dovecot did not start: " + ReadFile(errPath) + log();
        m_process.stop();
        return false;
    }
    return true;
}

std::string DovecotAuth::log() const
{
    return ReadFile(m_dir.path() + "/dovecot.log");
}

/* ---- Cyrus SASL ---- */

std::string CyrusSasldb::Saslpasswd()
{
    return FindProgram("saslpasswd2", {"/usr/sbin", "/usr/local/sbin"});
}

bool CyrusSasldb::HasPlugins()
{
    for (const char *szDir : {"/usr/lib/x86_64-linux-gnu/sasl2", "/usr/lib/i386-linux-gnu/sasl2",
                              "/usr/lib/aarch64-linux-gnu/sasl2", "/usr/lib/sasl2"}) {
        std::string dir = szDir;
        if (::access((dir + "/libscram.so").c_str(), R_OK) == 0 &&
            ::access((dir + "/libcrammd5.so").c_str(), R_OK) == 0)
            return true;
    }
    return false;
}

bool CyrusSasldb::create(const std::vector<SaslUser> &users, const std::string &realm, const std::string &mechanisms)
{
    std::string program = Saslpasswd();
    std::string shell = FindProgram("sh", {"/bin", "/usr/bin"});
    if (program.empty() || shell.empty()) {
        m_failure = "saslpasswd2 is not installed (Debian package sasl2-bin)";
        return false;
    }
    const std::string &dir = m_dir.path();
    std::string db = dir + "/sasldb2";
    for (const SaslUser &user : users) {
        // -p: the password on standard input, not in the argument list.
        std::string out = dir + "/saslpasswd.out";
        std::string err = dir + "/saslpasswd.err";
        if (RunProgram({shell, "-c", "printf %s \"$1\" | \"$2\" -f \"$3\" -c -p -u \"$4\" \"$5\"", "sh", user.password,
                        program, db, realm, user.name},
                       out, err, std::chrono::seconds(20)) != 0) {
            m_failure = "saslpasswd2 failed: " + ReadFile(err);
            return false;
        }
    }
    // smtpd reads the database as the postfix account.
    if (const passwd *owner = ::getpwnam("postfix")) {
        if (::chown(db.c_str(), owner->pw_uid, owner->pw_gid) != 0) {
            m_failure = "cannot hand the sasldb to the postfix account";
            return false;
        }
    }
    ::chmod(dir.c_str(), 0755);
    std::string config = "pwcheck_method: auxprop\nauxprop_plugin: sasldb\n";
    config.append("sasldb_path: ").append(db).append("\n");
    config.append("mech_list: ").append(mechanisms).append("\n");
    if (!WriteFile(dir + "/smtpd.conf", config)) {
        m_failure = "cannot write smtpd.conf";
        return false;
    }
    return true;
}

} // namespace interop

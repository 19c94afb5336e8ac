// exim_server.cpp - the private Exim daemon of the login tests: its
// configuration, the accounts it runs as (through nss_wrapper, since the
// unpacked binary names an account the machine need not have), its sasldb,
// and its start and stop.
#include "exim_server.h"

#include "sasl_servers.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace interop {

namespace {

// An environment variable set to an empty string counts as unset. With neither the variable nor
// HOME set, the result is "/root/.cache/fvmail-interop".
std::string CacheDir()
{
    if (const char *szCache = std::getenv("FV_INTEROP_CACHE"); szCache != nullptr && *szCache != '\0')
        return szCache;
    const char *szHome = std::getenv("HOME");
    return std::string(szHome != nullptr ? szHome : "/root") + "/.cache/fvmail-interop";
}

// The first readable path wins. An empty result makes start() report a skip rather than a failure.
std::string NssWrapper()
{
    for (const char *szPath :
         {"/usr/lib/x86_64-linux-gnu/libnss_wrapper.so", "/usr/lib/i386-linux-gnu/libnss_wrapper.so",
          "/usr/lib/aarch64-linux-gnu/libnss_wrapper.so", "/usr/lib/libnss_wrapper.so"})
        if (::access(szPath, R_OK) == 0)
            return szPath;
    return {};
}

// GnuTLS's priority string for one TLS version, or its default.
std::string Priority(const std::string &tlsVersion)
{
    // Removing all versions before adding one leaves a single version to negotiate: "1.3" gives
    // "NORMAL:-VERS-ALL:+VERS-TLS1.3". Any other text, "any" included, falls through to the
    // default.
    if (tlsVersion == "1.2" || tlsVersion == "1.3")
        return "NORMAL:-VERS-ALL:+VERS-TLS" + tlsVersion;
    return "NORMAL";
}

} // namespace

std::string EximServer::Program()
{
    std::string path = CacheDir() + "/exim4/usr/sbin/exim4";
    return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// Puts the user into a new sasldb under the realm exim.test, which must equal the server_realm
// that start() gives the scram authenticator, or the lookup finds no such user. A saslpasswd2
// failure sets m_failure; a failed write of exim.conf only returns false, and start() supplies the
// message.
bool EximServer::writeSasldb(const std::string &user, const std::string &password)
{
    std::string program = CyrusSasldb::Saslpasswd();
    // The shell is there for the pipe. Password, program, database and user arrive as $1 to $4
    // (the extra "sh" fills $0), so the shell never parses their text as commands, and printf %s
    // adds no newline to the password.
    std::string shell = FindProgram("sh", {"/bin", "/usr/bin"});
    const std::string &dir = m_dir.path();
    std::string out = dir + "/saslpasswd.out";
    std::string err = dir + "/saslpasswd.err";
    // -p: the password on standard input, not in the argument list.
    if (program.empty() || shell.empty() ||
        RunProgram({shell, "-c", "printf %s \"$1\" | \"$2\" -f \"$3\" -c -p -u exim.test \"$4\"", "sh", password,
                    program, dir + "/sasldb2", user},
                   out, err, std::chrono::seconds(20)) != 0) {
        m_failure = "saslpasswd2 failed: " + ReadFile(err);
        return false;
    }
    // SCRAM needs the stored secret itself, so Cyrus SASL is pointed at the sasldb through
    // auxprop. Listing -PLUS here does not offer it to clients: Exim advertises the public_name of
    // its authenticators, and start() writes none for -PLUS.
    std::string config = "pwcheck_method: auxprop\nauxprop_plugin: sasldb\n";
    config.append("sasldb_path: ").append(dir).append("/sasldb2\n");
    config.append("mech_list: SCRAM-SHA-256 SCRAM-SHA-256-PLUS\n");
    // Cyrus SASL reads the configuration named after the application.
    return WriteFile(dir + "/exim.conf", config);
}

// The checks for missing programs come before any file is written and set m_skipReason; later
// errors set m_failure, and the tests skip or fail accordingly. The order after that matters:
// files first, then their ownership, then the configuration, then the process.
bool EximServer::start(const std::string &user, const std::string &password, const std::string &certFile,
                       const std::string &keyFile, const std::string &tlsVersion,
                       const std::string &extraAuthenticators)
{
    std::string program = Program();
    if (program.empty()) {
        m_skipReason = "exim4 is not unpacked in " + CacheDir() + " (scripts/fetch-exim.sh fetches it)";
        return false;
    }
    std::string wrapper = NssWrapper();
    if (wrapper.empty()) {
        m_skipReason = "nss_wrapper is not installed (Debian package libnss-wrapper)";
        return false;
    }
    if (CyrusSasldb::Saslpasswd().empty() || !CyrusSasldb::HasPlugins()) {
        m_skipReason = "Cyrus SASL's saslpasswd2 or SCRAM plugin is missing (sasl2-bin, libsasl2-modules)";
        return false;
    }
    // Exim refuses to run its own account as root: as root, it runs as
    // nobody; otherwise as the invoking user.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (uid == 0) {
        const passwd *nobody = ::getpwnam("nobody");
        if (nobody == nullptr) {
            m_skipReason = "no nobody account to run Exim as";
            return false;
        }
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
    }
    const std::string &dir = m_dir.path();
    m_dir.openToAll();
    std::string ids = std::to_string(uid) + ":" + std::to_string(gid);
    // The added line stands first, so a lookup of Debian-exim finds it before any entry of that
    // name on the machine. With uid and gid 1000 it begins "Debian-exim:x:1000:1000:". The real
    // file follows because nss_wrapper answers from this copy instead of /etc/passwd, and other
    // names must still resolve.
    std::string passwdLines = "Debian-exim:x:" + ids + ":Exim:/nonexistent:/usr/sbin/nologin\n";
    passwdLines.append(ReadFile("/etc/passwd"));
    std::string groupLines = "Debian-exim:x:" + std::to_string(gid) + ":\n";
    groupLines.append(ReadFile("/etc/group"));
    // The key and the sasldb go to Exim's account alone.
    std::string cert = ReadFile(certFile);
    std::string key = ReadFile(keyFile);
    if (!WriteFile(dir + "/passwd", passwdLines) || !WriteFile(dir + "/group", groupLines) ||
        !WriteFile(dir + "/cert.pem", cert) || !WriteFile(dir + "/key.pem", key) || !writeSasldb(user, password)) {
        // writeSasldb() may already have left a more exact reason, which is kept.
        if (m_failure.empty())
            m_failure = "cannot write Exim's files";
        return false;
    }
    // This has to follow writeSasldb(), which creates sasldb2. Without root the uid is the
    // caller's own, so chown changes nothing and succeeds.
    for (const char *szFile : {"/key.pem", "/sasldb2"}) {
        std::string path = dir + szFile;
        if (::chown(path.c_str(), uid, gid) != 0 || ::chmod(path.c_str(), 0600) != 0) {
            m_failure = "cannot hand " + path + " to Exim's account";
            return false;
        }
    }
    // Exim writes here under its own account, hence the chown. mkdir fails on an existing folder,
    // so one object cannot get past this point twice.
    for (const char *szSub : {"/spool", "/log"}) {
        std::string path = dir + szSub;
        if (::mkdir(path.c_str(), 0750) != 0 || ::chown(path.c_str(), uid, gid) != 0) {
            m_failure = "cannot make " + path;
            return false;
        }
    }
    m_port = FreeLoopbackPort();
    std::string config = "primary_hostname = exim.test\nqualify_domain = exim.test\n";
    config.append("spool_directory = ").append(dir).append("/spool\n");
    // Exim replaces %s with main, reject or panic, which gives the file names that mainLog() and
    // log() read.
    config.append("log_file_path = ").append(dir).append("/log/%slog\n");
    config.append("local_interfaces = 127.0.0.1\n"
                  // Exim empties its environment; Cyrus SASL finds its
                  // configuration, and Exim its account, through these.
                  "keep_environment = SASL_CONF_PATH : NSS_WRAPPER_PASSWD : NSS_WRAPPER_GROUP : LD_PRELOAD\n"
                  "host_lookup =\n"
                  "rfc1413_hosts =\n"
                  "rfc1413_query_timeout = 0s\n"
                  "log_selector = +tls_cipher +smtp_protocol_error\n"
                  "tls_advertise_hosts = *\n");
    config.append("tls_certificate = ").append(dir).append("/cert.pem\n");
    config.append("tls_privatekey = ").append(dir).append("/key.pem\n");
    config.append("tls_require_ciphers = ").append(Priority(tlsVersion)).append("\n");
    // Advertising AUTH to all hosts, with no condition on TLS, is what lets the tests log in on a
    // plain connection. For PLAIN, Exim splits the client's response at its NUL bytes, so $auth2
    // is the user and $auth3 the password. For erin and abc the condition below reads ${if and
    // {{eq{$auth2}{erin}}{eq{$auth3}{abc}}}}.
    config.append("auth_advertise_hosts = *\n"
                  "\nbegin authenticators\n\n"
                  "scram:\n"
                  "  driver = cyrus_sasl\n"
                  "  public_name = SCRAM-SHA-256\n"
                  "  server_mech = SCRAM-SHA-256\n"
                  "  server_realm = exim.test\n"
                  "  server_set_id = $auth1\n\n"
                  "plain:\n"
                  "  driver = plaintext\n"
                  "  public_name = PLAIN\n"
                  "  server_prompts = :\n");
    // The user and password are made by the test of letters and digits:
    // nothing in them that Exim's expansion would read.
    config.append("  server_condition = ${if and {{eq{$auth2}{")
        .append(user)
        .append("}}{eq{$auth3}{")
        .append(password)
        .append("}}}}\n  server_set_id = $auth2\n\n");
    // Added last, while the authenticators section is still open, so the text needs no "begin"
    // line of its own.
    config.append(extraAuthenticators);
    std::string configPath = dir + "/exim4.conf";
    // Exim reads a configuration owned by root or by its account and not
    // writable by others.
    if (!WriteFile(configPath, config) || ::chmod(configPath.c_str(), 0644) != 0) {
        m_failure = "cannot write Exim's configuration";
        return false;
    }
    std::string errPath = dir + "/exim.err";
    // env sets the variables for Exim alone, leaving the test process without the preload, and
    // then becomes Exim by exec. With -bdf the daemon stays in the foreground, so m_process holds
    // the daemon itself and can stop it.
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "SASL_CONF_PATH=" + dir,
                                     "NSS_WRAPPER_PASSWD=" + dir + "/passwd",
                                     "NSS_WRAPPER_GROUP=" + dir + "/group",
                                     "LD_PRELOAD=" + wrapper,
                                     program,
                                     "-C",
                                     configPath,
                                     "-bdf",
                                     "-oX",
                                     std::to_string(m_port),
                                     "-oP",
                                     dir + "/exim.pid"};
    if (!m_process.start(argv, errPath, std::chrono::seconds(180))) {
        m_failure = "cannot start " + program;
        return false;
    }
    // A started process does not yet mean a usable server: a configuration error shows up only
    // now. The error output and logs are gathered into m_failure before the process is stopped.
    if (!WaitForListener(m_port, m_process, std::chrono::seconds(15))) {
        m_failure = "Exim did not start: " + ReadFile(errPath) + log();
        m_process.stop();
        return false;
    }
    return true;
}

// Read afresh on each call, so a test can count refusals before and after a login and compare.
std::string EximServer::mainLog() const
{
    return ReadFile(m_dir.path() + "/log/mainlog");
}

// Each log with content gets a heading such as "mainlog:"; empty ones are left out.
std::string EximServer::log() const
{
    std::string text;
    for (const char *szLog : {"main", "reject", "panic"}) {
        std::string lines = ReadFile(m_dir.path() + "/log/" + szLog + "log");
        if (!lines.empty())
            text.append(szLog).append("log:\n").append(lines);
    }
    return text;
}

} // namespace interop

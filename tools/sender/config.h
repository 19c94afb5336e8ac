// config.h - fvsend's accounts: the configuration file that names, for each
// account, the server and how to reach it, the login and where its password
// comes from, and the sender, so that a program calling fvsend the way it
// calls sendmail needs to pass none of them.
//
// The file is lines of "key value"; "#" starts a comment line. A line
// "account NAME" begins an account, "account NAME : OTHER" one that starts
// with the settings of the account OTHER defined above it. The account
// "default" is the one used when none is asked for. Keys: host, port,
// tls (off, starttls, tls), user, password, password-file,
// password-command, from, auth, helo, timeout, ca-file, auth-in-clear
// (on, off), logfile, aliases, proxy (socks5://[user@]host:port),
// proxy-password-file, proxy-password-command. A value in double
// quotes keeps its blanks. Of password, password-file and password-command
// the last one given counts.
#ifndef FVSEND_CONFIG_H
#define FVSEND_CONFIG_H

#include <string>
#include <string_view>
#include <vector>

namespace fvsend {

enum class TlsMode { Unset, Off, StartTls, Tls };

struct Account {
    std::string name;
    std::string host;
    int port = 0; // 0: not set
    TlsMode tls = TlsMode::Unset;
    std::string user;
    std::string password; // the secret itself (key "password")
    std::string password_file;
    std::string password_command;
    std::string from;
    std::string auth; // login, plain, xoauth2 or auto; empty: not set
    std::string helo;
    int timeout = 0; // 0: not set
    std::string ca_file;
    bool auth_in_clear = false;
    std::string logfile; // "-": the system log
    std::string aliases;
    std::string proxy; // socks5://[user[:password]@]host:port
    std::string proxy_password_file;
    std::string proxy_password_command;
};

struct Configuration {
    std::vector<Account> accounts;
    bool holds_password = false; // some account has a "password" key
};

// Reads the text of a configuration file. Relative file names (password
// file, CA file) are taken from `folder`, the folder of the file, and "~/"
// from the home folder. False with *error ("line N: ...") on a line that
// is not understood.
bool parseConfiguration(std::string_view text, const std::string &folder, Configuration *config, std::string *error);

// Reads and parses the file at `path`. False with *error when it cannot be
// read, is not a regular file, does not parse, or holds a password while
// its group or others may read it. *missing is set when it does not exist.
bool loadConfiguration(const std::string &path, Configuration *config, bool *missing, std::string *error);

// Where the user's configuration file is when --config does not say:
// $XDG_CONFIG_HOME/fvsend/config, else ~/.config/fvsend/config, the home
// folder from HOME or, without it, from the password database; empty when
// no home folder is known.
std::string defaultConfigurationPath();

// The system's configuration file, read when the user has none:
// $FVSEND_SYSTEM_CONFIG when set, else /etc/fvsendrc.
std::string systemConfigurationPath();

// The user's home folder: HOME, else the password database's entry for
// the real user; empty when neither knows it.
std::string homeFolder();

// The account named `name`, or nullptr.
const Account *findAccount(const Configuration &config, std::string_view name);

// Wipes every password the configuration holds.
void wipeConfiguration(Configuration *config);

} // namespace fvsend

#endif

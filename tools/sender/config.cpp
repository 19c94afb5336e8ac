// config.cpp - the accounts file of fvsend: read line by line into
// accounts, file names made absolute, and refused when it holds a password
// that its group or others could read.
#include "config.h"

#include "mechanisms.h"
#include "proxy.h"
#include "system.h"
#include "textlines.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fvsend {
namespace {

bool parseInt(std::string_view text, int low, int high, int *value)
{
    if (text.empty() || text.size() > 6)
        return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high)
        return false;
    *value = v;
    return true;
}

// A file name from the file: "~/" is the home folder, a relative name is
// taken from the configuration file's folder.
std::string resolvePath(std::string_view value, const std::string &folder)
{
    if (value.rfind("~/", 0) == 0)
        return homeFolder() + std::string(value.substr(1));
    if (!value.empty() && value.front() != '/' && !folder.empty())
        return folder + "/" + std::string(value);
    return std::string(value);
}

// Sets one key of the account; false with *error when the key or its value
// is not known.
bool setKey(Account *account, std::string_view key, std::string_view value, const std::string &folder,
            bool *is_password, std::string *error)
{
    *is_password = false;
    int n = 0;
    if (key == "host") {
        account->host = value;
    } else if (key == "port") {
        if (!parseInt(value, 1, 65535, &n)) {
            *error = "port needs a number from 1 to 65535";
            return false;
        }
        account->port = n;
    } else if (key == "tls") {
        if (value == "off")
            account->tls = TlsMode::Off;
        else if (value == "starttls")
            account->tls = TlsMode::StartTls;
        else if (value == "tls")
            account->tls = TlsMode::Tls;
        else {
            *error = "tls needs off, starttls or tls";
            return false;
        }
    } else if (key == "user") {
        account->user = value;
    } else if (key == "password" || key == "password-file" || key == "password-command") {
        // One source of the password: the last one given.
        wipe(&account->password);
        account->password_file.clear();
        account->password_command.clear();
        if (key == "password") {
            account->password = value;
            *is_password = true;
        } else if (key == "password-file") {
            account->password_file = resolvePath(value, folder);
        } else {
            account->password_command = value;
        }
    } else if (key == "from") {
        account->from = value;
    } else if (key == "auth") {
        DWORD mechanism = 0;
        if (!MechanismByName(value, &mechanism)) {
            *error = std::string("auth needs ").append(kMechanismNames);
            return false;
        }
        account->auth = value;
    } else if (key == "helo") {
        account->helo = value;
    } else if (key == "timeout") {
        if (!parseInt(value, 1, 600, &n)) {
            *error = "timeout needs seconds from 1 to 600";
            return false;
        }
        account->timeout = n;
    } else if (key == "ca-file") {
        account->ca_file = resolvePath(value, folder);
    } else if (key == "auth-in-clear") {
        if (value != "on" && value != "off") {
            *error = "auth-in-clear needs on or off";
            return false;
        }
        account->auth_in_clear = value == "on";
    } else if (key == "logfile") {
        account->logfile = value == "-" ? std::string(value) : resolvePath(value, folder);
    } else if (key == "aliases") {
        account->aliases = resolvePath(value, folder);
    } else if (key == "proxy") {
        wipe(&account->proxy);
        account->proxy = value;
        // A password in the proxy's text is a password of the file.
        *is_password = proxyHasPassword(value);
    } else if (key == "proxy-password-file" || key == "proxy-password-command") {
        account->proxy_password_file.clear();
        account->proxy_password_command.clear();
        if (key == "proxy-password-file")
            account->proxy_password_file = resolvePath(value, folder);
        else
            account->proxy_password_command = value;
    } else {
        *error = "unknown key " + std::string(key);
        return false;
    }
    if (value.empty()) {
        *error = std::string(key) + " needs a value";
        return false;
    }
    return true;
}

} // namespace

bool parseConfiguration(std::string_view text, const std::string &folder, Configuration *config, std::string *error)
{
    Account *current = nullptr;
    int number = 0;
    std::string_view line;
    while (nextLine(text, &number, &line)) {
        std::size_t gap = line.find_first_of(" \t");
        std::string_view key = line.substr(0, gap);
        std::string_view value = gap == std::string_view::npos ? std::string_view() : trim(line.substr(gap));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        std::string problem;
        if (key == "account") {
            std::string_view name = value, base;
            if (std::size_t colon = value.find(':'); colon != std::string_view::npos) {
                name = trim(value.substr(0, colon));
                base = trim(value.substr(colon + 1));
            }
            if (name.empty() || name.find_first_of(" \t\"") != std::string_view::npos)
                problem = "account needs a name";
            else if (findAccount(*config, name) != nullptr)
                problem = "account " + std::string(name) + " is defined twice";
            else if (!base.empty() && findAccount(*config, base) == nullptr)
                problem = "account " + std::string(base) + " is not defined above";
            if (problem.empty()) {
                Account account = base.empty() ? Account() : *findAccount(*config, base);
                if (!account.password.empty() || proxyHasPassword(account.proxy))
                    config->holds_password = true;
                account.name = name;
                config->accounts.push_back(std::move(account));
                current = &config->accounts.back();
            }
        } else if (current == nullptr) {
            problem = std::string(key) + " comes before any account line";
        } else {
            bool is_password = false;
            if (setKey(current, key, value, folder, &is_password, &problem) && is_password)
                config->holds_password = true;
        }
        if (!problem.empty()) {
            *error = "line " + std::to_string(number) + ": " + problem;
            return false;
        }
    }
    return true;
}

bool loadConfiguration(const std::string &path, Configuration *config, bool *missing, std::string *error)
{
    *missing = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *missing = errno == ENOENT;
        *error = std::strerror(errno);
        return false;
    }
    struct stat status {};
    std::string text;
    bool ok = ::fstat(fd, &status) == 0;
    if (!ok)
        *error = std::strerror(errno);
    else if (!S_ISREG(status.st_mode)) {
        *error = "not a regular file";
        ok = false;
    } else if (status.st_size > (1 << 20)) {
        *error = "larger than 1 MiB";
        ok = false;
    }
    char buffer[4096];
    while (ok) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = std::strerror(errno);
            ok = false;
        }
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::explicit_bzero(buffer, sizeof buffer);
    ::close(fd);
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    ok = ok && parseConfiguration(text, folder, config, error);
    wipe(&text);
    if (ok && config->holds_password && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        *error = "it holds a password and others can read it (chmod 600 " + path +
                 ", or use password-file or password-command)";
        ok = false;
    }
    if (!ok)
        wipeConfiguration(config);
    return ok;
}

std::string homeFolder()
{
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return home;
    // A program that starts fvsend with a cleaned environment (a mail
    // reader, cron) may leave HOME out; the password database still knows.
    struct passwd entry {};
    struct passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

std::string defaultConfigurationPath()
{
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/fvsend/config";
    std::string home = homeFolder();
    return home.empty() ? std::string() : home + "/.config/fvsend/config";
}

std::string systemConfigurationPath()
{
    const char *path = std::getenv("FVSEND_SYSTEM_CONFIG");
    return path != nullptr && path[0] != '\0' ? path : "/etc/fvsendrc";
}

const Account *findAccount(const Configuration &config, std::string_view name)
{
    for (const Account &account : config.accounts)
        if (account.name == name)
            return &account;
    return nullptr;
}

void wipeConfiguration(Configuration *config)
{
    for (Account &account : config->accounts) {
        wipe(&account.password);
        wipe(&account.proxy);
    }
    config->accounts.clear();
}

} // namespace fvsend

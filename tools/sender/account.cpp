// account.cpp - the account's settings merged under the command line's, and
// the password fetched: a command run without a shell, the account file's
// own password, a password file, or the terminal without echo.
#include "account.h"

#include "config.h"
#include "mechanisms.h"
#include "exitcodes.h"
#include "password.h"
#include "system.h"

#include <cstdio>
#include <vector>

namespace fvsend {
namespace {

// One line on standard error, and the status to end with.
int failWith(int status, const std::string &problem)
{
    std::fprintf(stderr, "fvsend: %s\n", problem.c_str());
    return status;
}

int usageError(const std::string &problem)
{
    std::fprintf(stderr, "fvsend: %s\nTry 'fvsend --help'.\n", problem.c_str());
    return kExitUsage;
}

} // namespace

int applyConfiguration(Options *options)
{
    bool asked = !options->config.empty() || !options->account.empty();
    if (!asked && !options->server.empty())
        return -1;
    Configuration config;
    struct Wiper {
        Configuration *config;
        ~Wiper() { wipeConfiguration(config); }
    } wiper{&config};
    bool missing = false;
    std::string error;
    // The user's own file, else the system's; --config names the one file.
    std::string path = options->config.empty() ? defaultConfigurationPath() : options->config;
    bool loaded = !path.empty() && loadConfiguration(path, &config, &missing, &error);
    if (!loaded && (path.empty() || missing) && options->config.empty()) {
        std::string user_path = path;
        path = systemConfigurationPath();
        loaded = loadConfiguration(path, &config, &missing, &error);
        if (!loaded && missing && !asked)
            return failWith(kExitConfig, "no --server given and no configuration file " +
                                             (user_path.empty() ? std::string() : user_path + " or ") + path);
    }
    if (!loaded) {
        if (missing && !asked)
            return failWith(kExitConfig, "no --server given and no configuration file " + path);
        return failWith(kExitConfig, "configuration file " + path + ": " + error);
    }
    std::string name = options->account.empty() ? "default" : options->account;
    const Account *account = findAccount(config, name);
    if (account == nullptr && options->account.empty() && !options->server.empty())
        return -1; // --config and --server without a default account: nothing to add
    if (account == nullptr)
        return failWith(kExitConfig, "no account " + name + " in " + path);
    if (account->host.empty() && options->server.empty())
        return failWith(kExitConfig, "account " + name + " in " + path + " has no host");

    if (options->server.empty())
        options->server = account->host;
    if (options->port == 0)
        options->port = account->port;
    if (!options->secure && !options->starttls) {
        options->secure = account->tls == TlsMode::Tls;
        options->starttls = account->tls == TlsMode::StartTls;
    }
    if (options->user.empty())
        options->user = account->user;
    if (options->helo.empty())
        options->helo = account->helo;
    if (options->timeout == 0)
        options->timeout = account->timeout;
    if (options->ca_file.empty())
        options->ca_file = account->ca_file;
    if (options->from.empty())
        options->from = account->from;
    options->auth_in_clear = options->auth_in_clear || account->auth_in_clear;
    if (options->logfile.empty())
        options->logfile = account->logfile;
    if (options->aliases.empty())
        options->aliases = account->aliases;
    if (options->proxy.empty()) {
        options->proxy = account->proxy;
        options->proxy_from_config = !options->proxy.empty();
    }
    // The account's proxy password goes with its proxy unless the command
    // line names a file of its own.
    if (options->proxy_password_file.empty()) {
        options->proxy_password_file = account->proxy_password_file;
        options->proxy_password_command = account->proxy_password_command;
        options->proxy_secret_from_config =
            !options->proxy_password_file.empty() || !options->proxy_password_command.empty();
    }
    options->account_name = account->name;
    const bool account_auth = !options->auth_given && !account->auth.empty();
    if (account_auth) {
        if (!MechanismByName(account->auth, &options->auth))
            options->auth = SMTP_AUTH_LOGIN;
        options->auth_given = true;
    }
    // The account's password goes with its login unless the command line
    // names a password or token file of its own.
    if (options->password_file.empty() && options->token_file.empty()) {
        options->password_file = account->password_file;
        options->password = account->password;
        options->password_command = account->password_command;
        options->secret_from_config =
            !options->password_file.empty() || !options->password.empty() || !options->password_command.empty();
    }
    if ((options->secret_from_config || account_auth) && options->user.empty())
        return failWith(kExitConfig, "account " + name + " in " + path + " has a password or auth but no user");
    return -1;
}

int obtainPassword(const Options &options, std::string *password)
{
    // EXTERNAL logs in by the client certificate: there is no password.
    if (options.auth == SMTP_AUTH_EXTERNAL) {
        password->clear();
        return -1;
    }
    std::string error;
    const int config_or = options.secret_from_config ? kExitConfig : 0;
    if (!options.password_command.empty()) {
        std::vector<std::string> args;
        if (!splitCommand(options.password_command, &args, &error))
            return failWith(kExitConfig, error);
        switch (runPasswordCommand(args, password, &error)) {
        case CommandOutcome::Password:
            return -1;
        case CommandOutcome::CannotRun:
            return failWith(kExitConfig, "password command: " + error);
        case CommandOutcome::Failed:
            break;
        }
        return failWith(kExitUnavailable, error);
    }
    if (!options.password.empty()) {
        *password = options.password;
        return -1;
    }
    // With XOAUTH2 the "password" is the access token from its file.
    const std::string &secret_file = options.token_file.empty() ? options.password_file : options.token_file;
    if (secret_file.empty()) {
        if (askPassword("Password for " + options.user + ": ", password, &error))
            return -1;
        std::string problem = "cannot ask for the password (" + error + "); use --password-file";
        return config_or != 0 ? failWith(config_or, problem) : usageError(problem);
    }
    if (readFirstLine(secret_file, password, &error))
        return -1;
    return failWith(config_or != 0 ? config_or : kExitNoInput, std::string("cannot read the ") +
                                                                   (options.token_file.empty() ? "password" : "token") +
                                                                   " file " + secret_file + ": " + error);
}

} // namespace fvsend

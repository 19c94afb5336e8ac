// options.h - what fvsend's command line, and the account it names, say
// about one send: the server and how to reach it, the login and its
// secret's source, the envelope, the message and the sendmail-style flags.
#ifndef FVSEND_OPTIONS_H
#define FVSEND_OPTIONS_H

#include <cstddef>
#include <string>
#include <vector>

#include <fvmail32.h>

namespace fvsend {

// A field left empty, 0 or false was not given; the account may fill it in.
struct Options {
    std::string config;  // --config; empty: the default file
    std::string account; // --account; empty: "default"
    std::string server;
    INT port = 0;
    INT timeout = 0; // 0: not given (60)
    std::string helo;
    bool secure = false;
    bool starttls = false;
    bool require_tls = false;
    bool accept_unverified = false;
    std::string ca_file;
    bool verbose = false;
    bool no_chunking = false; // DATA even where the server offers CHUNKING
    std::string trace;        // the trace file; empty: no trace
    std::string user;
    std::string password_file;
    DWORD auth = SMTP_AUTH_LOGIN;
    bool auth_given = false;
    std::string token_file;                // --oauth-token-file: XOAUTH2
    std::string password;                  // from the account's "password" key
    std::string password_command;          // from the account
    bool secret_from_config = false;       // the password's source is the account
    std::string proxy;                     // --proxy, or the account's "proxy": socks5://[user@]host:port
    std::string proxy_password_file;       // --proxy-password-file, or the account's
    std::string proxy_password_command;    // from the account
    bool proxy_secret_from_config = false; // the proxy password's source is the account
    bool proxy_from_config = false;        // the proxy is the account's
    std::string from;
    std::vector<std::string> to;
    std::size_t to_from_message = static_cast<std::size_t>(-1); // first recipient found by -t
    std::vector<std::string> arguments;                         // recipients, or with --to the message file
    bool extract = false;                                       // -t
    std::string full_name;                                      // -F
    bool full_name_given = false;
    std::string message; // empty: standard input
    bool quiet = false;
    bool sendmail_mode = false;      // called as sendmail is: success prints nothing
    bool auth_in_clear = false;      // a login may go over an unencrypted connection
    bool read_envelope_from = false; // the sender is the message's From address
    bool debug = false;              // show the SMTP conversation on standard error
    bool serverinfo = false;         // show what the server offers, send nothing
    bool version = false;
    std::string logfile;      // one line per message; "-": the system log
    std::string aliases;      // local names to addresses
    std::string account_name; // the account used, for the log; empty: none
};

} // namespace fvsend

#endif

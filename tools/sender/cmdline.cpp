// cmdline.cpp - fvsend's options read from the command line (--name value,
// --name=value, and the sendmail flags), checked for what they need of each
// other, and the text of --help.
#include "cmdline.h"

#include "exitcodes.h"
#include "headers.h"
#include "mechanisms.h"
#include "proxy.h"
#include "sendmail.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fvsend {
namespace {

const char kUsageText[] = "usage: fvsend [options] --server HOST --from ADDRESS --to ADDRESS... [MESSAGE]\n"
                          "       fvsend [options] [-a ACCOUNT] [-f ADDRESS] [-t] [--] [RECIPIENT...] < MESSAGE\n"
                          "Sends one message through an SMTP server. MESSAGE is a file holding the\n"
                          "message (header lines, an empty line, the body); without it, or with \"-\",\n"
                          "the message is read from standard input. A Date header is added when the\n"
                          "message's header section has none.\n"
                          "Without --to, the arguments are recipients and the message comes from\n"
                          "standard input, as with sendmail; the server, login and sender can then\n"
                          "come from an account of the configuration file (see fvsend(1)).\n"
                          "\n"
                          "  --config FILE, -C FILE  the configuration file (default\n"
                          "                        $XDG_CONFIG_HOME/fvsend/config or\n"
                          "                        ~/.config/fvsend/config); read when --server is not\n"
                          "                        given, or when this option or --account is\n"
                          "  --account NAME, -a NAME  the account to use (default: the account\n"
                          "                        \"default\"); the options given override its settings\n"
                          "  --server HOST         the mail server (host name or dotted address)\n"
                          "  --port N              its port (default 25, or 465 with --tls)\n"
                          "  --helo DOMAIN         the name to greet the server with (default: this\n"
                          "                        host's name)\n"
                          "  --timeout SECONDS     limit of each wait for the server, 1 to 600 (default 60)\n"
                          "  --tls                 TLS from the start of the connection (implicit TLS;\n"
                          "                        --secure is the same)\n"
                          "  --starttls            upgrade the connection with STARTTLS, and stop if the\n"
                          "                        server does not offer it\n"
                          "  --require-tls         stop before any login or envelope unless the\n"
                          "                        connection is encrypted (alone: with --starttls)\n"
                          "  --accept-unverified   go on when the server's certificate fails validation\n"
                          "                        (the reason is shown); the default refuses it\n"
                          "  --ca-file FILE        trust the certificate authorities in FILE (PEM) for\n"
                          "                        the server's certificate instead of the system's\n"
                          "                        (TLS needs the library's security provider; where it\n"
                          "                        is not available, the TLS options fail at connect)\n"
                          "  --trace FILE          record the socket traffic in FILE, appended, with hex\n"
                          "                        dumps of the data; the user name and password show\n"
                          "                        by their length only\n"
                          "  --user NAME           log in as NAME (AUTH LOGIN, or as --auth says)\n"
                          "  --password-file FILE  the password is the first line of FILE; without this\n"
                          "                        option it is asked for on the terminal, without echo.\n"
                          "                        A password is never taken from the command line.\n"
                          "  --proxy socks5://[USER@]HOST:PORT  connect through this SOCKS5 proxy; the\n"
                          "                        server's name is resolved by the proxy\n"
                          "  --proxy-password-file FILE  the proxy's password (with USER) is the first\n"
                          "                        line of FILE\n"
                          "  --auth MECH           the login mechanism: login (the default), plain,\n"
                          "                        xoauth2, cram-md5, scram-sha-256, scram-sha-256-plus,\n"
                          "                        oauthbearer, external, or auto (the strongest offered:\n"
                          "                        SCRAM first, never PLAIN or LOGIN in the clear where\n"
                          "                        a challenge-response mechanism is offered)\n"
                          "  --oauth-token-file FILE  log in with XOAUTH2 with the OAuth 2.0 access token\n"
                          "                        on the first line of FILE (implies --auth xoauth2)\n"
                          "  --from ADDRESS, -f ADDRESS  the return address (MAIL FROM); -r is the same\n"
                          "  --to ADDRESS          a recipient; repeat for more. When the server refuses\n"
                          "                        any recipient, the message is sent to none.\n"
                          "  -t                    also send to the addresses of the message's To, Cc and\n"
                          "                        Bcc fields; the Bcc fields are taken out of the message\n"
                          "  -F NAME               the full name for a From field \"NAME <sender>\", added\n"
                          "                        when the message has no From field\n"
                          "  -i, -oi               accepted: a line holding only a period never ends the\n"
                          "                        message, which always runs to the end of the input\n"
                          "  -bm, -oX, -eX, -B TYPE, -h N  accepted and ignored, as sendmail callers\n"
                          "                        pass them\n"
                          "  -v, --verbose         show the negotiated protocol, the cipher and the\n"
                          "                        server certificate's subject\n"
                          "                        and, called as sendmail is, the line on success\n"
                          "                        and how the message goes (BDAT chunks or DATA,\n"
                          "                        BODY=8BITMIME, SMTPUTF8)\n"
                          "  --no-chunking         send the message after DATA even where the server\n"
                          "                        offers CHUNKING (BDAT chunks are used by default)\n"
                          "  -q, --quiet           no progress bar and no line on success\n"
                          "  --auth-in-clear       allow the login over a connection that is not\n"
                          "                        encrypted (refused by default, loopback included)\n"
                          "  --read-envelope-from  the return address is the message's From address\n"
                          "  --logfile FILE        append one line per message to FILE (\"-\": the\n"
                          "                        system log, facility mail)\n"
                          "  --debug               show the SMTP conversation on standard error; the\n"
                          "                        login lines show by their length only\n"
                          "  --serverinfo          connect, greet and show what the server offers (its\n"
                          "                        greeting, extensions, TLS and certificate); no mail\n"
                          "  --version             show the versions of fvsend and the library\n"
                          "  -h, --help            show this text\n"
                          "\n"
                          "On a terminal, a progress bar on standard error follows a long message.\n"
                          "\n"
                          "Exit status (as sysexits.h defines it):\n"
                          "  0   sent: the server accepted the message\n"
                          "  64  usage: a missing or bad option or command-line address\n"
                          "  65  data: the message refused for good (5xx), or a bad address in its header\n"
                          "  66  no input: the message, password, token or CA file cannot be opened\n"
                          "  67  no user: the server refused a recipient for good (5xx)\n"
                          "  68  no host: the server's name is not known\n"
                          "  69  unavailable: the server refuses service, offers no login or STARTTLS,\n"
                          "      TLS fails, or the password command fails\n"
                          "  70  software: the library failed\n"
                          "  71  system: out of memory\n"
                          "  73  cannot create: the trace file\n"
                          "  74  I/O error: reading the message failed\n"
                          "  75  temporary failure: a 4xx reply, or the connection failed or timed out;\n"
                          "      try again later\n"
                          "  76  protocol: the server's reply is not SMTP or not the expected one\n"
                          "  77  no permission: the login or the sender refused\n"
                          "  78  configuration: the configuration file or the account\n";

bool parseNumber(const std::string &text, long low, long high, long *value)
{
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < low || v > high)
        return false;
    *value = v;
    return true;
}

// sendmail's -h N: a number of hops, one to four digits.
bool isHopCount(const std::string &text)
{
    return !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

int usageError(const std::string &problem)
{
    std::fprintf(stderr, "fvsend: %s\nTry 'fvsend --help'.\n", problem.c_str());
    return kExitUsage;
}

int parseOptions(int argc, char **argv, Options *options)
{
    // Called by the name sendmail (a link to fvsend), it behaves as one.
    std::string_view called = argv[0] != nullptr ? argv[0] : "";
    if (called.substr(called.rfind('/') + 1) == "sendmail")
        options->sendmail_mode = true;
    int dashes = 0; // "-" arguments: the message from standard input
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!options_end && arg == "--") {
            options_end = true;
            continue;
        }
        if (options_end) {
            options->arguments.push_back(arg);
            continue;
        }
        std::string value;
        bool has_value = false;
        // --name=value and --name value are both accepted.
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            value = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
            has_value = true;
        }
        auto take = [&]() -> bool {
            if (has_value)
                return true;
            if (i + 1 >= argc)
                return false;
            value = argv[++i];
            return true;
        };
        long n = 0;
        if (arg == "-h" && i + 1 < argc && isHopCount(argv[i + 1])) {
            ++i; // sendmail's hop count: nothing to do with it here
        } else if (arg.size() > 2 && arg.compare(0, 2, "-h") == 0 && isHopCount(arg.substr(2))) {
            // the hop count attached to its flag
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsageText, stdout);
            return kExitSent;
        } else if (arg == "-q" || arg == "--quiet") {
            options->quiet = true;
        } else if (arg == "--secure" || arg == "--tls") {
            options->secure = true;
        } else if (arg == "--starttls") {
            options->starttls = true;
        } else if (arg == "--require-tls") {
            options->require_tls = true;
        } else if (arg == "--accept-unverified") {
            options->accept_unverified = true;
        } else if (arg == "-v" || arg == "--verbose") {
            options->verbose = true;
        } else if (arg == "--no-chunking") {
            options->no_chunking = true;
        } else if (arg == "--auth-in-clear") {
            options->auth_in_clear = true;
        } else if (arg == "--read-envelope-from") {
            options->read_envelope_from = true;
        } else if (arg == "--debug") {
            options->debug = true;
        } else if (arg == "--serverinfo") {
            options->serverinfo = true;
        } else if (arg == "--version") {
            options->version = true;
        } else if (arg == "--logfile") {
            if (!take() || value.empty())
                return usageError("--logfile needs a file, or - for the system log");
            options->logfile = value;
        } else if (arg == "--ca-file") {
            if (!take() || value.empty())
                return usageError("--ca-file needs a file");
            options->ca_file = value;
        } else if (arg == "--config") {
            if (!take() || value.empty())
                return usageError("--config needs a file");
            options->config = value;
        } else if (arg == "--account") {
            if (!take() || value.empty())
                return usageError("--account needs a name");
            options->account = value;
        } else if (arg == "--server") {
            if (!take() || value.empty())
                return usageError("--server needs a host");
            options->server = value;
        } else if (arg == "--port") {
            if (!take() || !parseNumber(value, 1, 65535, &n))
                return usageError("--port needs a port number");
            options->port = static_cast<INT>(n);
        } else if (arg == "--timeout") {
            if (!take() || !parseNumber(value, 1, 600, &n))
                return usageError("--timeout needs seconds from 1 to 600");
            options->timeout = static_cast<INT>(n);
        } else if (arg == "--helo") {
            if (!take() || value.empty())
                return usageError("--helo needs a domain");
            options->helo = value;
        } else if (arg == "--user") {
            if (!take() || value.empty())
                return usageError("--user needs a name");
            options->user = value;
        } else if (arg == "--trace") {
            if (!take() || value.empty())
                return usageError("--trace needs a file");
            options->trace = value;
        } else if (arg == "--password-file") {
            if (!take() || value.empty())
                return usageError("--password-file needs a file");
            options->password_file = value;
        } else if (arg == "--proxy") {
            if (!take() || value.empty())
                return usageError("--proxy needs socks5://[user@]host:port");
            // Another user could read it from the process list.
            if (proxyHasPassword(value))
                return usageError("a proxy password is not taken from the command line; use --proxy-password-file");
            options->proxy = value;
        } else if (arg == "--proxy-password-file") {
            if (!take() || value.empty())
                return usageError("--proxy-password-file needs a file");
            options->proxy_password_file = value;
        } else if (arg == "--auth") {
            if (!take() || !MechanismByName(value, &options->auth))
                return usageError(std::string("--auth needs ").append(kMechanismNames));
            options->auth_given = true;
        } else if (arg == "--oauth-token-file") {
            if (!take() || value.empty())
                return usageError("--oauth-token-file needs a file");
            options->token_file = value;
        } else if (arg == "--password" || arg == "-p") {
            return usageError("a password is not taken from the command line; use --password-file");
        } else if (arg == "--from") {
            if (!take() || value.empty())
                return usageError("--from needs an address");
            options->from = value;
        } else if (arg == "--to") {
            if (!take() || value.empty())
                return usageError("--to needs an address");
            options->to.push_back(value);
        } else if (arg.size() > 1 && arg[0] == '-') {
            SendmailFlag flag = readSendmailFlag(argc, argv, &i);
            switch (flag.kind) {
            case SendmailFlag::NotOurs:
                return usageError("unknown option " + arg);
            case SendmailFlag::Bad:
                return usageError(flag.problem);
            case SendmailFlag::Ignored:
                if (arg == "-i" || arg == "-oi")
                    options->sendmail_mode = true;
                break;
            case SendmailFlag::Sender:
                options->from = flag.value;
                break;
            case SendmailFlag::FullName:
                options->full_name = flag.value;
                options->full_name_given = true;
                break;
            case SendmailFlag::Account:
                options->account = flag.value;
                break;
            case SendmailFlag::Config:
                options->config = flag.value;
                break;
            case SendmailFlag::ExtractRecipients:
                options->extract = true;
                options->sendmail_mode = true;
                break;
            }
        } else if (arg == "-") {
            ++dashes;
        } else {
            options->arguments.push_back(arg);
        }
    }
    // With --to the one argument is the message file; without, the
    // arguments are the recipients and the message is standard input, as
    // sendmail takes them.
    if (!options->to.empty()) {
        if (options->arguments.size() + static_cast<std::size_t>(dashes) > 1)
            return usageError("only one message file");
        if (!options->arguments.empty())
            options->message = options->arguments.front();
    } else {
        options->to = options->arguments;
        if (!options->to.empty())
            options->sendmail_mode = true;
    }
    return -1;
}

int validateOptions(Options *options)
{
    if (options->server.empty())
        return usageError("--server is missing");
    if (options->serverinfo)
        return -1; // no envelope and no login: only the greeting and what follows
    if (options->from.empty() && !options->read_envelope_from)
        return usageError("no sender: give --from or -f, or from in the account");
    if (options->to.empty() && !options->extract)
        return usageError("no recipient: give --to, recipients as arguments, or -t");
    if (options->full_name_given && !options->from.empty() && fromField(options->full_name, options->from).empty())
        return usageError("-F: the name and the sender may not hold control characters");
    if (options->timeout == 0)
        options->timeout = 60;
    if (options->secure && options->starttls)
        return usageError("--tls and --starttls exclude each other");
    if (options->require_tls && !options->secure)
        options->starttls = true;
    if (!options->password_file.empty() && options->user.empty())
        return usageError("--password-file needs --user");
    if (!options->token_file.empty()) {
        if (options->auth_given && options->auth != SMTP_AUTH_XOAUTH2)
            return usageError("--oauth-token-file goes with --auth xoauth2");
        if (!options->password_file.empty())
            return usageError("--oauth-token-file and --password-file exclude each other");
        options->auth = SMTP_AUTH_XOAUTH2;
    }
    if (options->auth == SMTP_AUTH_XOAUTH2 && (options->user.empty() || options->token_file.empty()))
        return usageError("--auth xoauth2 needs --user and --oauth-token-file");
    if (options->auth_given && options->user.empty())
        return usageError("--auth needs --user");
    return -1;
}

} // namespace fvsend

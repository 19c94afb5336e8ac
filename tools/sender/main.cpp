// main.cpp - fvsend: sends one message through the library the way a person
// does from a shell: connect, greet, log in, envelope, message text, end.
// Each failure is one line on standard error; the exit status names the step.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "account.h"
#include "exitcodes.h"
#include "headers.h"
#include "message.h"
#include "options.h"
#include "progress.h"
#include "reasons.h"
#include "sendmail.h"
#include "system.h"
#include "tlsinfo.h"

#include <fvmail32.h>

namespace {

using fvsend::Options;
using fvsend::Stage;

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
                          "  --auth MECH           the login mechanism: login (the default), plain,\n"
                          "                        xoauth2, or auto (PLAIN when offered, else LOGIN)\n"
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
                          "  -bm, -oX, -eX, -B TYPE  accepted and ignored, as sendmail callers pass them\n"
                          "  -v, --verbose         show the negotiated protocol, the cipher and the\n"
                          "                        server certificate's subject\n"
                          "  -q, --quiet           no progress bar and no line on success\n"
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

// One reply of the server, as its command event reports it.
struct Reply {
    INT code = 0;     // 0 when the reply was not SMTP at all
    std::string text; // folded text, without the code
    DWORD error = 0;  // the library's error for this reply; 0 for success
};

// What the callbacks share with the send: the replies of the current step
// and the progress bar of the message text.
struct Session {
    INT client = INVALID_CLIENT;
    std::vector<Reply> replies; // since the current step began
    fvsend::Progress *progress = nullptr;

    const Reply *lastRefusal() const
    {
        for (auto it = replies.rbegin(); it != replies.rend(); ++it)
            if (it->error != 0)
                return &*it;
        return nullptr;
    }
    int accepted() const
    {
        int n = 0;
        for (const Reply &r : replies)
            n += r.error == 0 ? 1 : 0;
        return n;
    }
};

// A reply text made fit for one line of output.
std::string oneLine(const char *text, std::size_t limit)
{
    std::string out;
    for (const char *p = text; *p && out.size() < limit; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        out += c < 32 || c == 127 ? ' ' : static_cast<char>(c);
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

void CALLBACK onCommand(INT hClient, UINT, DWORD dwError, DWORD_PTR dwParam)
{
    auto *session = reinterpret_cast<Session *>(dwParam);
    Reply reply;
    reply.error = dwError;
    if (dwError != ERROR_SMTP_SERVER) {
        reply.code = SmtpGetResultCode(hClient);
        char text[512];
        if (SmtpGetResultStringA(hClient, text, sizeof text) > 0)
            reply.text = oneLine(text, 300);
    }
    session->replies.push_back(std::move(reply));
}

void CALLBACK onProgress(INT hClient, UINT, DWORD, DWORD_PTR dwParam)
{
    auto *session = reinterpret_cast<Session *>(dwParam);
    INT copied = SmtpGetMessageBytesCopied(hClient, nullptr);
    if (session->progress != nullptr && copied >= 0)
        session->progress->update(static_cast<std::uint64_t>(copied));
}

std::string errorText(INT error)
{
    char text[256];
    INT n = SmtpGetErrorStringA(error, text, sizeof text);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : "error " + std::to_string(error);
}

// Writes the one-line report of a failed step ("<subject> refused" when the
// server's reply is what the error is about, with that reply; else
// "<subject> failed") and returns the step's exit status.
int fail(const Session &session, Stage stage, const std::string &subject, INT error, bool from_message = false)
{
    const Reply *refusal = session.lastRefusal();
    bool about_reply = refusal != nullptr && static_cast<INT>(refusal->error) == error;
    std::string line = "fvsend: " + subject + (about_reply ? " refused: " : " failed: ") + errorText(error);
    if (about_reply && refusal->code != 0) {
        line += " (server: " + std::to_string(refusal->code);
        if (!refusal->text.empty())
            line += " " + refusal->text;
        line += ")";
    }
    if (error == ERROR_SMTP_SECURE_INITIALIZE)
        line += " (TLS is not available here: the library could not load its security provider)";
    if (session.progress != nullptr)
        session.progress->finish();
    std::fprintf(stderr, "%s\n", line.c_str());
    return fvsend::exitStatusFor(stage, error, about_reply ? refusal->code : 0, from_message);
}

int usageError(const std::string &problem)
{
    std::fprintf(stderr, "fvsend: %s\nTry 'fvsend --help'.\n", problem.c_str());
    return fvsend::kExitUsage;
}

// One line on standard error, and the status to end with.
int failWith(int status, const std::string &problem)
{
    std::fprintf(stderr, "fvsend: %s\n", problem.c_str());
    return status;
}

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

// Parses the command line; returns -1 to go on, else the exit status.
int parseOptions(int argc, char **argv, Options *options)
{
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
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsageText, stdout);
            return fvsend::kExitSent;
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
        } else if (arg == "--auth") {
            static const struct {
                const char *name;
                DWORD mechanism;
            } kMechanisms[] = {{"login", SMTP_AUTH_LOGIN},
                               {"plain", SMTP_AUTH_PLAIN},
                               {"xoauth2", SMTP_AUTH_XOAUTH2},
                               {"auto", SMTP_AUTH_AUTO}};
            bool known = false;
            if (take())
                for (const auto &m : kMechanisms)
                    if (value == m.name) {
                        options->auth = m.mechanism;
                        known = true;
                    }
            if (!known)
                return usageError("--auth needs login, plain, xoauth2 or auto");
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
            fvsend::SendmailFlag flag = fvsend::readSendmailFlag(argc, argv, &i);
            switch (flag.kind) {
            case fvsend::SendmailFlag::NotOurs:
                return usageError("unknown option " + arg);
            case fvsend::SendmailFlag::Bad:
                return usageError(flag.problem);
            case fvsend::SendmailFlag::Ignored:
                break;
            case fvsend::SendmailFlag::Sender:
                options->from = flag.value;
                break;
            case fvsend::SendmailFlag::FullName:
                options->full_name = flag.value;
                options->full_name_given = true;
                break;
            case fvsend::SendmailFlag::Account:
                options->account = flag.value;
                break;
            case fvsend::SendmailFlag::Config:
                options->config = flag.value;
                break;
            case fvsend::SendmailFlag::ExtractRecipients:
                options->extract = true;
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
    }
    return -1;
}

// Checks the options once the account has filled in what they left open;
// returns -1 to go on, else the exit status.
int validateOptions(Options *options)
{
    if (options->server.empty())
        return usageError("--server is missing");
    if (options->from.empty())
        return usageError("no sender: give --from or -f, or from in the account");
    if (options->to.empty() && !options->extract)
        return usageError("no recipient: give --to, recipients as arguments, or -t");
    if (options->full_name_given && fvsend::fromField(options->full_name, options->from).empty())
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

// The library for the length of main: started once, stopped on every path.
// Stopping releases a client still open without sending anything.
class Library {
public:
    Library() : started_(SmtpInitializeA(nullptr, nullptr) != 0) {}
    ~Library()
    {
        if (started_)
            SmtpUninitialize();
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    bool started() const { return started_; }

private:
    bool started_;
};

// The connection: every path ends it with QUIT while it is still there.
// A write that gives up inside the data phase has already closed it (the
// library drops a connection rather than end a cut-off message), and then
// there is nothing to send; the library's release frees the client.
class Connection {
public:
    explicit Connection(INT client) : client_(client) {}
    ~Connection()
    {
        if (client_ != INVALID_CLIENT && SmtpGetSocket(client_) != INVALID_SOCKET)
            SmtpDisconnect(client_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

private:
    INT client_;
};

// What the connection's security allows after the greeting: -1 to go on,
// else the exit status. An unverified certificate that the options accept
// is named on standard error; --require-tls stops a plain connection before
// anything about the user or the message is sent.
int checkSecurity(const Options &options, INT client)
{
    SECURITYINFOA info = {};
    info.dwSize = sizeof(info);
    bool secure = SmtpGetSecurityInformationA(client, &info) && info.dwProtocol != SECURITY_PROTOCOL_NONE;
    if (secure && info.dwCertStatus != SECURITY_CERTIFICATE_VALID)
        std::fprintf(stderr, "fvsend: warning: the server's certificate is %s; going on as --accept-unverified asks\n",
                     fvsend::certificateVerdict(info.dwCertStatus));
    if (secure && options.verbose) {
        std::fprintf(stderr, "fvsend: secured with %s\n", fvsend::describeConnection(info).c_str());
        std::fprintf(stderr, "fvsend: server certificate: %s (issuer: %s; %s)\n",
                     info.lpszCertSubject != nullptr ? oneLine(info.lpszCertSubject, 300).c_str() : "(none)",
                     info.lpszCertIssuer != nullptr ? oneLine(info.lpszCertIssuer, 300).c_str() : "(none)",
                     fvsend::certificateVerdict(info.dwCertStatus));
    }
    if (!secure && options.verbose)
        std::fprintf(stderr, "fvsend: the connection is not encrypted\n");
    if (!secure && options.require_tls) {
        std::fprintf(stderr, "fvsend: the connection to %s is not encrypted; stopped before login and mail\n",
                     options.server.c_str());
        return fvsend::kExitUnavailable;
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    struct Wiper {
        std::string *secret;
        ~Wiper() { fvsend::wipe(secret); }
    } account_password{&options.password};
    if (int status = parseOptions(argc, argv, &options); status >= 0)
        return status;
    if (int status = fvsend::applyConfiguration(&options); status >= 0)
        return status;
    if (int status = validateOptions(&options); status >= 0)
        return status;

    // Everything local first, so that nothing reaches the server before the
    // message and the password are known to be there.
    std::string text; // the message from standard input, or all of it for -t
    fvsend::HeaderScan scan;
    std::uint64_t source_size = 0;
    std::string error;
    if (options.message.empty() || options.extract) {
        if (options.message.empty() && !fvsend::readStandardInput(&text, &error))
            return failWith(fvsend::kExitIoErr, "cannot read the message from standard input: " + error);
        if (!options.message.empty() && !fvsend::readFile(options.message, &text, &error))
            return failWith(fvsend::kExitNoInput, "cannot read the message " + options.message + ": " + error);
        if (options.extract) {
            // The header's recipients join those of the command line, and
            // the message leaves without its Bcc fields, from memory.
            std::vector<std::string> recipients = options.to;
            if (!fvsend::headerRecipients(text, &recipients, &error))
                return failWith(fvsend::kExitDataErr, "cannot read the recipients of the message: " + error);
            options.to_from_message = options.to.size();
            options.to = std::move(recipients);
            if (options.to.empty())
                return failWith(fvsend::kExitDataErr, "no recipient: the message has no To, Cc or Bcc address");
            text = fvsend::withoutBcc(text);
            options.message.clear();
        }
        scan = fvsend::scanHeader(text, true);
        source_size = text.size();
    } else {
        std::string start;
        bool whole = false;
        if (!fvsend::readFileStart(options.message, 1 << 20, &start, &source_size, &whole, &error))
            return failWith(fvsend::kExitNoInput, "cannot read the message " + options.message + ": " + error);
        scan = fvsend::scanHeader(start, whole);
    }

    std::string password;
    if (!options.user.empty()) {
        if (int status = fvsend::obtainPassword(options, &password); status >= 0) {
            fvsend::wipe(&password);
            return status;
        }
        fvsend::wipe(&options.password);
    }
    // AUTH LOGIN takes at most 169 bytes of each credential (the other
    // mechanisms have their own limit, which the library checks).
    if (options.auth == SMTP_AUTH_LOGIN && (options.user.size() > 169 || password.size() > 169)) {
        fvsend::wipe(&password);
        return usageError("the user name and the password may have at most 169 bytes each");
    }
    Wiper wiper{&password};

    // The session outlives the library, whose callbacks point to it.
    Session session;
    Library library;
    if (!library.started())
        return fail(session, Stage::Connect, "starting the library", SmtpGetLastError());
    // The library's last uninitialisation turns the trace off again.
    if (!options.trace.empty() && SmtpEnableTraceA(options.trace.c_str(), TRACE_HEXDUMP) == 0)
        return failWith(fvsend::kExitCantCreat, "cannot start the trace in " + options.trace);

    DWORD connect_options = 0;
    if (options.secure)
        connect_options = SMTP_OPTION_SECURE | SMTP_OPTION_SECURE_NOEXT;
    if (options.starttls)
        connect_options = SMTP_OPTION_SECURE;
    if (options.accept_unverified)
        connect_options |= SMTP_OPTION_ACCEPT_UNVERIFIED;
    // With --require-tls the library itself refuses to send anything of the
    // user's or the message before the connection is encrypted.
    if (options.require_tls)
        connect_options |= SMTP_OPTION_SECURE_REQUIRED;
    // The library judges the server's certificate against the process's
    // trust store, which SSL_CERT_FILE names.
    if (!options.ca_file.empty() && !fvsend::useTrustFile(options.ca_file))
        return failWith(fvsend::kExitNoInput, "cannot read the CA file " + options.ca_file);
    INT port = options.port != 0 ? options.port : (options.secure ? 465 : 25);
    session.client = SmtpConnectExA(options.server.c_str(), port, options.timeout, connect_options);
    if (session.client == INVALID_CLIENT) {
        INT error = SmtpGetLastError();
        if (std::string reason = fvsend::failureReason(options.server, port); !reason.empty())
            return failWith(fvsend::exitStatusFor(Stage::Connect, error, 0, false), reason);
        return fail(session, Stage::Connect, "connection to " + options.server + " port " + std::to_string(port),
                    error);
    }
    Connection connection(session.client);
    const INT client = session.client;
    SmtpRegisterEvent(client, SMTP_EVENT_COMMAND, onCommand, reinterpret_cast<DWORD_PTR>(&session));
    SmtpRegisterEvent(client, SMTP_EVENT_PROGRESS, onProgress, reinterpret_cast<DWORD_PTR>(&session));

    session.replies.clear();
    if (SmtpHelloA(client, options.helo.empty() ? nullptr : options.helo.c_str()) == SMTP_ERROR) {
        INT error = SmtpGetLastError();
        if (std::string reason = fvsend::failureReason(options.server, port); !reason.empty())
            return failWith(fvsend::exitStatusFor(Stage::Hello, error, 0, false), reason);
        return fail(session, Stage::Hello, "greeting", error);
    }
    // The library upgrades when the first EHLO reply offers STARTTLS; without
    // the offer the connection stays plain, which --starttls does not allow.
    if (options.starttls &&
        (session.replies.empty() || session.replies.front().text.find("STARTTLS") == std::string::npos)) {
        std::fprintf(stderr, "fvsend: %s does not offer STARTTLS; stopped before login and mail\n",
                     options.server.c_str());
        return fvsend::kExitUnavailable;
    }
    if (int status = checkSecurity(options, client); status >= 0)
        return status;

    if (!options.user.empty()) {
        session.replies.clear();
        INT result = options.auth == SMTP_AUTH_LOGIN
                         ? SmtpAuthenticateUserA(client, options.user.c_str(), password.c_str())
                         : SmtpAuthenticateUserExA(client, options.user.c_str(), password.c_str(), options.auth);
        fvsend::wipe(&password);
        if (result == SMTP_ERROR)
            return fail(session, Stage::Login, "login as " + options.user, SmtpGetLastError());
    }

    char date[64] = "";
    if (SmtpGetCurrentDateA(date, sizeof date) <= 0 && !scan.has_date)
        std::fprintf(stderr, "fvsend: cannot form the date; the message goes without a Date header\n");
    // The fields the message lacks: its Date, and with -F its From.
    std::string fields = date[0] != '\0' && !scan.has_date ? "Date: " + std::string(date) + "\r\n" : std::string();
    if (options.full_name_given && !scan.has_from)
        fields += fvsend::fromField(options.full_name, options.from);
    std::string prefix = fvsend::fieldsPrefix(scan, fields);
    std::uint64_t total = prefix.size() + source_size;
    DWORD declared = total <= 0xFFFFFFFFu ? static_cast<DWORD>(total) : 0; // 0: no size declared

    session.replies.clear();
    if (SmtpBeginMessageExA(client, options.from.c_str(), declared) == SMTP_ERROR)
        return fail(session, Stage::Sender, "sender " + options.from, SmtpGetLastError());

    int accepted = 0;
    for (std::size_t n = 0; n < options.to.size(); ++n) {
        const std::string &to = options.to[n];
        session.replies.clear();
        INT result = SmtpAddRecipientA(client, to.c_str());
        const Reply *refusal = session.lastRefusal();
        if (result == SMTP_ERROR || refusal != nullptr)
            return fail(session, Stage::Recipient, "recipient " + to,
                        refusal != nullptr ? static_cast<INT>(refusal->error) : SmtpGetLastError(),
                        n >= options.to_from_message);
        accepted += session.accepted();
    }

    session.replies.clear();
    if (!prefix.empty() && SmtpWriteEx(client, prefix.data(), static_cast<INT>(prefix.size()), 1) == SMTP_ERROR)
        return fail(session, Stage::Data, "message", SmtpGetLastError());
    {
        fvsend::Progress progress(source_size, !options.quiet);
        session.progress = &progress;
        if (!options.message.empty()) {
            if (SmtpAppendMessageA(client, options.message.c_str()) == SMTP_ERROR)
                return fail(session, Stage::Data, "message " + options.message, SmtpGetLastError());
        } else {
            constexpr std::size_t kChunk = 64 * 1024;
            for (std::size_t at = 0; at < text.size(); at += kChunk) {
                std::size_t n = std::min(kChunk, text.size() - at);
                if (SmtpWriteEx(client, text.data() + at, static_cast<INT>(n), 1) == SMTP_ERROR)
                    return fail(session, Stage::Data, "message", SmtpGetLastError());
                progress.update(at + n);
            }
        }
        progress.finish();
        session.progress = nullptr;
    }
    if (SmtpEndMessage(client) == SMTP_ERROR)
        return fail(session, Stage::Data, "message", SmtpGetLastError());

    if (!options.quiet) {
        char reply[512] = "";
        SmtpGetResultStringA(client, reply, sizeof reply);
        std::printf("sent to %d recipient%s: %d %s\n", accepted, accepted == 1 ? "" : "s", SmtpGetResultCode(client),
                    oneLine(reply, 300).c_str());
    }
    return fvsend::kExitSent;
}

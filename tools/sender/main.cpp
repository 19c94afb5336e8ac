// main.cpp - fvsend: sends one message through the library the way a person
// does from a shell: connect, greet, log in, envelope, message text, end.
// Each failure is one line on standard error; the exit status names the step.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "account.h"
#include "aliases.h"
#include "cmdline.h"
#include "conversation.h"
#include "exitcodes.h"
#include "headers.h"
#include "maillog.h"
#include "message.h"
#include "options.h"
#include "progress.h"
#include "proxy.h"
#include "reasons.h"
#include "sendmail.h"
#include "serverinfo.h"
#include "system.h"
#include "tlsinfo.h"

#include <fvmail32.h>

namespace {

using fvsend::Options;
using fvsend::Stage;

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
    INT timeout = 0;            // the seconds each wait for the server may last
    std::vector<Reply> replies; // since the current step began
    fvsend::Progress *progress = nullptr;
    fvsend::LogRecord *record = nullptr;          // takes the reply that decides the outcome
    bool record_done = false;                     // a refusal, or the message's reply: QUIT's is not it
    fvsend::Conversation *conversation = nullptr; // the trace read back, for --debug and --serverinfo
    bool show_conversation = false;               // --debug
    std::vector<std::string> heard;               // the conversation's lines so far

    // Reads what the trace gained: shown for --debug, kept for --serverinfo.
    void listen()
    {
        if (conversation == nullptr)
            return;
        for (std::string &line : conversation->take()) {
            if (show_conversation)
                std::fprintf(stderr, "%s\n", line.c_str());
            heard.push_back(std::move(line));
        }
    }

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
    if (session->record != nullptr && !session->record_done) {
        session->record->reply_code = reply.code;
        session->record->reply_text = reply.text;
        session->record_done = dwError != 0;
    }
    session->replies.push_back(std::move(reply));
    session->listen();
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

// "1 second", "10 seconds".
std::string seconds(INT n)
{
    std::string text = std::to_string(n);
    text.append(n == 1 ? " second" : " seconds");
    return text;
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
    if (error == ERROR_SMTP_TIMEOUT && session.timeout > 0)
        line.append(" (no reply within ").append(seconds(session.timeout)).append(")");
    if (session.progress != nullptr)
        session.progress->finish();
    std::fprintf(stderr, "%s\n", line.c_str());
    return fvsend::exitStatusFor(stage, error, about_reply ? refusal->code : 0, from_message);
}

// One line on standard error, and the status to end with.
int failWith(int status, const std::string &problem)
{
    std::fprintf(stderr, "fvsend: %s\n", problem.c_str());
    return status;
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
bool hasEightBit(std::string_view bytes)
{
    for (char ch : bytes)
        if (static_cast<unsigned char>(ch) > 127)
            return true;
    return false;
}

// The message holds bytes above 127: the text from standard input, or the
// whole file.
bool messageHasEightBit(const Options &options, const std::string &text)
{
    if (options.message.empty())
        return hasEightBit(text);
    std::ifstream in(options.message, std::ios::binary);
    char block[65536];
    while (in.read(block, sizeof block) || in.gcount() > 0)
        if (hasEightBit(std::string_view(block, static_cast<std::size_t>(in.gcount()))))
            return true;
    return false;
}

// BODY=8BITMIME for a message with 8-bit bytes where the server offers it;
// with --verbose, how the message goes: in BDAT chunks or after DATA, with
// BODY=8BITMIME, and with SMTPUTF8 for non-ASCII addresses.
void announceTransfer(const Options &options, INT client, const std::string &text)
{
    DWORD offered = 0;
    if (!SmtpGetExtendedOptions(client, &offered))
        offered = 0;
    bool eight_bit = (offered & SMTP_OPTION_8BITMIME) && messageHasEightBit(options, text);
    // A recipient that needs SMTPUTF8 behind an ASCII sender: MAIL must ask
    // for it up front, or the library passes that recipient over.
    bool utf8 = hasEightBit(options.from);
    for (const std::string &to : options.to)
        utf8 = utf8 || hasEightBit(to);
    bool utf8_mail = utf8 && (offered & SMTP_OPTION_SMTPUTF8);
    DWORD delivery = 0;
    if ((eight_bit || utf8_mail) && SmtpGetDeliveryOptions(client, &delivery))
        SmtpSetDeliveryOptions(client, delivery | (eight_bit ? SMTP_DELIVER_8BITMIME : 0) |
                                           (utf8_mail ? SMTP_DELIVER_SMTPUTF8 : 0));
    if (!options.verbose)
        return;
    bool chunks = !options.no_chunking && (offered & SMTP_OPTION_CHUNKING);
    std::fprintf(stderr, "fvsend: the message goes %s\n",
                 chunks ? "in BDAT chunks (the server offers CHUNKING)" : "after DATA");
    if (eight_bit)
        std::fprintf(stderr, "fvsend: MAIL carries BODY=8BITMIME (the message holds 8-bit bytes)\n");
    if (utf8_mail)
        std::fprintf(stderr, "fvsend: the addresses go as UTF-8 (SMTPUTF8)\n");
}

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

// Overwrites a secret when it goes out of scope.
struct Wiper {
    std::string *secret;
    ~Wiper() { fvsend::wipe(secret); }
};

// The versions, for --version: the library's from its start.
int showVersion()
{
    INITDATAA data = {};
    data.dwSize = sizeof(data);
    if (SmtpInitializeA(nullptr, &data) == 0)
        return failWith(fvsend::kExitSoftware, "cannot start the library: " + errorText(SmtpGetLastError()));
    fvsend::printVersion(data);
    SmtpUninitialize();
    return fvsend::kExitSent;
}

// The recipients with their local names replaced through the aliases
// file; those of the command line stay ahead of those of the message.
int resolveAliases(Options *options)
{
    std::string text, error;
    fvsend::Aliases aliases;
    if (!fvsend::readFile(options->aliases, &text, &error))
        return failWith(fvsend::kExitConfig, "cannot read the aliases file " + options->aliases + ": " + error);
    if (!fvsend::parseAliases(text, &aliases, &error))
        return failWith(fvsend::kExitConfig, "aliases file " + options->aliases + ": " + error);
    std::size_t split = std::min(options->to_from_message, options->to.size());
    std::vector<std::string> given(options->to.begin(), options->to.begin() + static_cast<std::ptrdiff_t>(split));
    std::vector<std::string> found(options->to.begin() + static_cast<std::ptrdiff_t>(split), options->to.end());
    std::vector<std::string> to = fvsend::applyAliases(aliases, given);
    std::size_t from_message = to.size();
    for (std::string &address : fvsend::applyAliases(aliases, found))
        if (std::find(to.begin(), to.end(), address) == to.end())
            to.push_back(std::move(address));
    if (options->to_from_message != static_cast<std::size_t>(-1))
        options->to_from_message = from_message;
    options->to = std::move(to);
    return -1;
}

// The login goes only over an encrypted connection unless the user allows
// it in the clear; returns -1 to go on, else the exit status.
int refuseLoginInTheClear(const Options &options)
{
    return failWith(fvsend::kExitNoPerm,
                    "not sending the login of " + options.user + " to " + options.server +
                        " over an unencrypted connection; use --starttls or --tls, or allow it with "
                        "--auth-in-clear (account key: auth-in-clear on)");
}

// Sends the message as the options say; returns the exit status. *record
// gets what the log line tells of it.
int send(Options &options, fvsend::LogRecord *record)
{
    record->account = options.account_name;
    record->server = options.server;
    record->port = options.port != 0 ? options.port : (options.secure ? 465 : 25);
    record->from = options.from;
    record->to = options.to;

    // Everything local first, so that nothing reaches the server before the
    // message and the password are known to be there.
    std::string text; // the message from standard input, or all of it for -t
    fvsend::HeaderScan scan;
    std::uint64_t source_size = 0;
    std::string error;
    if (options.serverinfo) {
        // Nothing to send: the message is not read.
    } else if (options.message.empty() || options.extract || options.read_envelope_from) {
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
        }
        // A Bcc field would show its recipients to all the others: it never
        // leaves with -t or when called as sendmail is.
        if (options.extract || options.sendmail_mode)
            text = fvsend::withoutBcc(text);
        if (options.read_envelope_from) {
            std::string sender = fvsend::headerSender(text, &error);
            if (!error.empty())
                return failWith(fvsend::kExitDataErr, "cannot read the sender of the message: " + error);
            if (!sender.empty())
                options.from = sender;
            if (options.from.empty())
                return failWith(fvsend::kExitDataErr, "no sender: the message has no From address");
            record->from = options.from;
        }
        options.message.clear();
        scan = fvsend::scanHeader(text, true);
        source_size = text.size();
        record->to = options.to;
    } else {
        std::string start;
        bool whole = false;
        if (!fvsend::readFileStart(options.message, 1 << 20, &start, &source_size, &whole, &error))
            return failWith(fvsend::kExitNoInput, "cannot read the message " + options.message + ": " + error);
        scan = fvsend::scanHeader(start, whole);
    }

    if (!options.aliases.empty()) {
        if (int status = resolveAliases(&options); status >= 0)
            return status;
        record->to = options.to;
    }
    if (!options.user.empty() && !options.secure && !options.starttls && !options.auth_in_clear && !options.serverinfo)
        return refuseLoginInTheClear(options);

    std::string password;
    if (!options.user.empty() && !options.serverinfo) {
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
        return fvsend::usageError("the user name and the password may have at most 169 bytes each");
    }
    Wiper wiper{&password};

    // The session outlives the library, whose callbacks point to it.
    Session session;
    session.record = record;
    session.timeout = options.timeout;
    fvsend::Conversation conversation;
    Library library;
    if (!library.started())
        return fail(session, Stage::Connect, "starting the library", SmtpGetLastError());
    // The library's last uninitialisation turns the trace off again.
    if (!options.trace.empty() && SmtpEnableTraceA(options.trace.c_str(), TRACE_HEXDUMP) == 0)
        return failWith(fvsend::kExitCantCreat, "cannot start the trace in " + options.trace);
    // The conversation is read back from the trace: the user's, or a
    // private one whose name is gone as soon as the library has it open.
    if (options.debug || options.serverinfo) {
        std::string path;
        if (!options.trace.empty()
                ? !conversation.follow(options.trace, &error)
                : !conversation.createPrivate(&path, &error) || SmtpEnableTraceA(path.c_str(), TRACE_HEXDUMP) == 0)
            return failWith(fvsend::kExitCantCreat,
                            "cannot follow the conversation: " +
                                (error.empty() ? std::string("the trace does not start") : error));
        conversation.forget();
        session.conversation = &conversation;
        session.show_conversation = options.debug;
    }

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
    // BDAT chunks where the server offers CHUNKING: no dot-stuffing.
    if (!options.no_chunking)
        connect_options |= SMTP_OPTION_BDAT;
    // The library judges the server's certificate against the process's
    // trust store, which --ca-file replaces.
    if (!options.ca_file.empty() && !fvsend::useTrustFile(options.ca_file))
        return failWith(fvsend::kExitNoInput, "cannot read the CA file " + options.ca_file);
    INT port = options.port != 0 ? options.port : (options.secure ? 465 : 25);
    if (!options.proxy.empty()) {
        std::string proxy;
        if (int status = fvsend::proxyForLibrary(options, &proxy); status >= 0)
            return status;
        INT set = SmtpSetProxyA(proxy.c_str());
        fvsend::wipe(&proxy);
        if (set != 0)
            return failWith(options.proxy_from_config ? fvsend::kExitConfig : fvsend::kExitUsage,
                            "not a SOCKS5 proxy (socks5://[user@]host:port, port 1 to 65535): " +
                                fvsend::redactedProxy(options.proxy));
    }
    session.client = SmtpConnectExA(options.server.c_str(), port, options.timeout, connect_options);
    if (session.client == INVALID_CLIENT) {
        INT error = SmtpGetLastError();
        int status = fvsend::exitStatusFor(Stage::Connect, error, 0, false);
        std::string where = options.server;
        where.append(" port ").append(std::to_string(port));
        DWORD kind = SMTP_REASON_NONE;
        if (std::string reason = fvsend::failureReason(options.server, port, options.timeout, &kind); !reason.empty())
            // Whatever the closing QUIT met, a server that does not speak
            // SMTP is a protocol failure.
            return failWith(kind == SMTP_REASON_GREETING ? fvsend::kExitProtocol : status, reason);
        // Without a reason of the library's: a name that did not resolve,
        // or a server that took the connection and then said nothing.
        if (error == ERROR_SMTP_HOSTNAME)
            return failWith(status, "cannot find the server " + options.server +
                                        ": the name does not resolve to an "
                                        "address");
        if (error == ERROR_SMTP_TIMEOUT)
            return failWith(status,
                            where + " took the connection but did not answer within " + seconds(options.timeout));
        return fail(session, Stage::Connect, "connection to " + where, error);
    }
    Connection connection(session.client);
    const INT client = session.client;
    SmtpRegisterEvent(client, SMTP_EVENT_COMMAND, onCommand, reinterpret_cast<DWORD_PTR>(&session));
    SmtpRegisterEvent(client, SMTP_EVENT_PROGRESS, onProgress, reinterpret_cast<DWORD_PTR>(&session));

    session.replies.clear();
    if (SmtpHelloA(client, options.helo.empty() ? nullptr : options.helo.c_str()) == SMTP_ERROR) {
        INT error = SmtpGetLastError();
        DWORD kind = SMTP_REASON_NONE;
        if (std::string reason = fvsend::failureReason(options.server, port, options.timeout, &kind); !reason.empty())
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
    if (options.serverinfo) {
        session.listen();
        fvsend::printServerInfo(client, options.server, port, session.heard);
        return fvsend::kExitSent;
    }
    SECURITYINFOA security = {};
    security.dwSize = sizeof(security);
    if (!options.user.empty() && !options.auth_in_clear &&
        (!SmtpGetSecurityInformationA(client, &security) || security.dwProtocol == SECURITY_PROTOCOL_NONE))
        return refuseLoginInTheClear(options);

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
    record->size = total;
    DWORD declared = total <= 0xFFFFFFFFu ? static_cast<DWORD>(total) : 0; // 0: no size declared

    announceTransfer(options, client, text);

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
    session.record_done = true;

    // Called as sendmail is, success is silent: cron and the like mail any
    // output to the user.
    if (!options.quiet && (!options.sendmail_mode || options.verbose)) {
        char reply[512] = "";
        SmtpGetResultStringA(client, reply, sizeof reply);
        std::printf("sent to %d recipient%s: %d %s\n", accepted, accepted == 1 ? "" : "s", SmtpGetResultCode(client),
                    oneLine(reply, 300).c_str());
    }
    return fvsend::kExitSent;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    Wiper account_password{&options.password};
    if (int status = fvsend::parseOptions(argc, argv, &options); status >= 0)
        return status;
    if (options.version)
        return showVersion();
    if (int status = fvsend::applyConfiguration(&options); status >= 0)
        return status;
    if (int status = fvsend::validateOptions(&options); status >= 0)
        return status;

    fvsend::LogRecord record;
    int status = send(options, &record);
    if (!options.logfile.empty() && !options.serverinfo) {
        record.status = status;
        std::string error;
        if (!fvsend::writeLog(options.logfile, record, std::time(nullptr), &error))
            std::fprintf(stderr, "fvsend: cannot write the log file %s: %s\n", options.logfile.c_str(), error.c_str());
    }
    return status;
}

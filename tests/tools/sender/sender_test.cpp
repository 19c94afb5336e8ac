// sender_test.cpp - fvsend run as a process against the scripted server: a
// message sent with login and the Date header added, a message from standard
// input that keeps its own date, a refused recipient, a wrong password, and
// the failures that stop it before it connects.
#include <gtest/gtest.h>

// First, so that <regex> comes in with the warning settings script.h gives it.
#include "script.h"
#include "script_server.h"
#include "sender_fixture.h"
#include "test_certs.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fvtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One message from a@localhost to b@localhost, its end answered by `final`,
// then QUIT.
Script oneMessage(const std::string &final)
{
    return greeted("250 8BITMIME")
        .expect("RSET")
        .reply("250 ok")
        .expect("MAIL FROM:<a@localhost>")
        .reply("250 ok")
        .expect("RCPT TO:<b@localhost>")
        .reply("250 ok")
        .expect("DATA")
        .reply("354 go ahead")
        .data()
        .reply(final)
        .quit()
        .close();
}

TEST_F(SenderTest, SendsFileWithLoginAndAddsDate)
{
    // The file has bare LF line ends and a line that starts with a period.
    const std::string text = "Subject: hello\nFrom: Demo <demo@localhost>\n\nfirst line\n.starts with a period\n";
    const std::string sent = "Subject: hello\r\nFrom: Demo <demo@localhost>\r\n\r\nfirst line\r\n"
                             ".starts with a period\r\n";
    ScriptServer server(greeted("250-SIZE 1000000\r\n250 AUTH LOGIN")
                            .expect("AUTH LOGIN")
                            .reply("334 VXNlcm5hbWU6")
                            .expectExact("ZGVtbw==")
                            .reply("334 UGFzc3dvcmQ6") // "demo"
                            .expectExact("czNjcmV0IHBhc3M=")
                            .reply("235 2.7.0 ok") // "s3cret pass"
                            .expect("RSET")
                            .reply("250 ok")
                            .expectRegex("MAIL FROM:<demo@localhost> SIZE=[0-9]+")
                            .reply("250 ok")
                            .expect("RCPT TO:<a@localhost>")
                            .reply("250 ok")
                            .expect("RCPT TO:<b@localhost>")
                            .reply("250 ok")
                            .expect("DATA")
                            .reply("354 go ahead")
                            .data()
                            .reply("250 2.0.0 queued as 42")
                            .quit()
                            .close());
    ASSERT_NE(server.port(), 0) << server.report();
    fs::path message = file("message.eml", text);
    fs::path password = file("password", "s3cret pass\n");

    Outcome r =
        run(basics(server.port()) + std::vector<std::string>{"--auth-in-clear", "--user", "demo", "--password-file",
                                                             password.string(), "--from", "demo@localhost", "--to",
                                                             "a@localhost", "--to", "b@localhost", message.string()});
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(server.errors().empty()) << server.report();
    EXPECT_EQ(r.out, "sent to 2 recipients: 250 2.0.0 queued as 42\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);

    // The Date line comes first; the text follows with CR LF line ends, as
    // it was given.
    auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u) << server.report();
    std::smatch date;
    const std::regex date_line("^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                               "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                               "[0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}\r\n");
    ASSERT_TRUE(std::regex_search(messages[0], date, date_line)) << quote(messages[0]);
    EXPECT_EQ(messages[0].substr(date.length(0)), sent);
    // On the wire the period was doubled; the declared size is the date line
    // and the file.
    std::string received = server.received();
    EXPECT_NE(received.find("\r\n..starts with a period\r\n"), std::string::npos);
    EXPECT_NE(received.find("SIZE=" + std::to_string(date.length(0) + text.size()) + "\r\n"), std::string::npos)
        << quote(received);
}

TEST_F(SenderTest, StandardInputKeepsItsOwnDate)
{
    const std::string text = "From: a@localhost\r\ndate: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
                             "Subject: x\r\n\r\nbody\r\n";
    ScriptServer server(greeted("250 SIZE 1000000")
                            .expect("RSET")
                            .reply("250 ok")
                            .expectExact("MAIL FROM:<a@localhost> SIZE=" + std::to_string(text.size()))
                            .reply("250 ok")
                            .expect("RCPT TO:<b@localhost>")
                            .reply("250 ok")
                            .expect("DATA")
                            .reply("354 go ahead")
                            .data()
                            .reply("250 ok")
                            .quit()
                            .close());
    ASSERT_NE(server.port(), 0) << server.report();

    Outcome r = run(basics(server.port()) +
                        std::vector<std::string>{"--quiet", "--from", "a@localhost", "--to", "b@localhost", "-"},
                    text);
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(server.errors().empty()) << server.report();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(server.messages(), std::vector<std::string>{text});
}

TEST_F(SenderTest, RefusedRecipientStopsTheMessage)
{
    // The first recipient is accepted, the second refused: nothing is sent.
    ScriptServer server(greeted("250 8BITMIME")
                            .expect("RSET")
                            .reply("250 ok")
                            .expect("MAIL FROM:<a@localhost>")
                            .reply("250 ok")
                            .expect("RCPT TO:<b@localhost>")
                            .reply("250 ok")
                            .expect("RCPT TO:<nobody@localhost>")
                            .reply("550 5.1.1 <nobody@localhost>: Recipient address rejected")
                            .quit()
                            .close());
    ASSERT_NE(server.port(), 0) << server.report();
    fs::path message = file("message.eml", "Subject: x\n\nbody\n");

    Outcome r = run(basics(server.port()) + std::vector<std::string>{"--from", "a@localhost", "--to", "b@localhost",
                                                                     "--to", "nobody@localhost", message.string()});
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_EQ(r.status, 67) << r.err; // EX_NOUSER
    EXPECT_TRUE(server.errors().empty()) << server.report();
    EXPECT_TRUE(isOneLine(r.err)) << r.err;
    EXPECT_NE(r.err.find("recipient nobody@localhost refused"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(server: 550 5.1.1 <nobody@localhost>: Recipient address rejected)"), std::string::npos)
        << r.err;
    EXPECT_EQ(server.received().find("DATA"), std::string::npos);
}

// A message refused at its end still ends the conversation with QUIT; a
// file whose text ends in CR reaches the server with that line completed.
TEST_F(SenderTest, ARefusedMessageEndsWithQuit)
{
    ScriptServer server(oneMessage("554 5.7.1 message refused"));
    ASSERT_NE(server.port(), 0) << server.report();
    fs::path message = file("message.eml", "Date: Thu, 24 Dec 2026 10:00:00 +0000\rSubject: x\r\rbody\r");

    Outcome r = run(basics(server.port()) +
                    std::vector<std::string>{"--from", "a@localhost", "--to", "b@localhost", message.string()});
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_EQ(r.status, 65) << r.err; // EX_DATAERR
    EXPECT_TRUE(server.errors().empty()) << server.report();
    EXPECT_NE(r.err.find("554 5.7.1 message refused"), std::string::npos) << r.err;
    std::string received = server.received();
    EXPECT_NE(received.find("\r\n\r\nbody\r\n.\r\nQUIT\r\n"), std::string::npos) << received;
}

TEST_F(SenderTest, WrongPasswordIsALoginFailure)
{
    ScriptServer server(greeted("250 AUTH LOGIN PLAIN")
                            .expect("AUTH LOGIN")
                            .reply("334 VXNlcm5hbWU6")
                            .expect("*")
                            .reply("334 UGFzc3dvcmQ6")
                            .expect("*")
                            .reply("535 5.7.8 Authentication credentials invalid")
                            .quit()
                            .close());
    ASSERT_NE(server.port(), 0) << server.report();
    fs::path message = file("message.eml", "Subject: x\n\nbody\n");
    fs::path password = file("password", "wrong\n");

    Outcome r = run(basics(server.port()) +
                    std::vector<std::string>{"--auth-in-clear", "--user", "demo", "--password-file", password.string(),
                                             "--from", "a@localhost", "--to", "b@localhost", message.string()});
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_EQ(r.status, 77) << r.err; // EX_NOPERM
    EXPECT_TRUE(server.errors().empty()) << server.report();
    EXPECT_TRUE(isOneLine(r.err)) << r.err;
    EXPECT_NE(r.err.find("login as demo refused"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(server: 535 5.7.8 Authentication credentials invalid)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("wrong"), std::string::npos) << r.err;
}

// A pseudo-terminal whose output is collected on a thread of its own while
// the program runs, so the program never blocks on a full terminal buffer.
class Terminal {
public:
    Terminal()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            return;
        const char *name = ::ptsname(master_);
        if (name != nullptr)
            slave_ = name;
        // Held open here too, so reads see no hang-up before the child opens it.
        held_ = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        reader_ = std::thread([this] {
            char buffer[4096];
            for (;;) {
                pollfd p{master_, POLLIN, 0};
                if (stop_ || ::poll(&p, 1, 100) < 0)
                    break;
                if (p.revents == 0)
                    continue;
                ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                std::lock_guard lock(mutex_);
                output_.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    ~Terminal()
    {
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
        if (held_ >= 0)
            ::close(held_);
        if (master_ >= 0)
            ::close(master_);
    }
    const char *path() const { return slave_.c_str(); }
    bool ready() const { return held_ >= 0; }

    // The output so far, once no more arrived for a moment (bounded).
    std::string output()
    {
        std::size_t seen = static_cast<std::size_t>(-1);
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(50ms);
            std::lock_guard lock(mutex_);
            if (output_.size() == seen)
                break;
            seen = output_.size();
        }
        std::lock_guard lock(mutex_);
        return output_;
    }

private:
    int master_ = -1, held_ = -1;
    std::string slave_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string output_;
    std::thread reader_;
};

TEST_F(SenderTest, ProgressBarOnATerminal)
{
    ScriptServer server(oneMessage("250 ok"));
    ASSERT_NE(server.port(), 0) << server.report();
    std::string text = "Subject: long\n\n";
    while (text.size() < 300 * 1024)
        text += std::string(70, 'x') + "\n";
    fs::path message = file("message.eml", text);
    Terminal terminal;
    ASSERT_TRUE(terminal.ready());

    Outcome r = run(basics(server.port()) +
                        std::vector<std::string>{"--from", "a@localhost", "--to", "b@localhost", message.string()},
                    "", terminal.path());
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(server.errors().empty()) << server.report();
    // The bar is redrawn in place on its own line up to 100% and cleared at
    // the end; the success line goes to standard output.
    std::string shown = terminal.output();
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(shown.rfind("\rsending   0% [", 0), 0u) << quote(shown);
    EXPECT_NE(shown.find("\rsending 100% [#"), std::string::npos) << quote(shown);
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << quote(shown);
    EXPECT_EQ(shown.find('\n'), std::string::npos) << quote(shown);
    EXPECT_EQ(r.out, "sent to 1 recipient: 250 ok\n");
}

TEST_F(SenderTest, LocalProblemsStopBeforeConnecting)
{
    // A port that nobody listens on: a run that got as far as connecting
    // would end with the connection's status 75 (EX_TEMPFAIL) instead.
    std::uint16_t port = 0;
    {
        ScriptServer gone(Script().greet("220 hi"));
        port = gone.port();
        gone.stop();
    }
    ASSERT_NE(port, 0);
    const std::string message = file("message.eml", "Subject: x\n\nbody\n").string();
    const std::string missing = (dir_ / "missing").string();
    const std::vector<std::string> envelope = {"--from", "a@localhost", "--to", "b@localhost"};
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {"password file missing",
         envelope + std::vector<std::string>{"--auth-in-clear", "--user", "demo", "--password-file", missing, message},
         66, "cannot read the password file " + missing + ": No such file or directory"},
        {"no password file and no terminal",
         envelope + std::vector<std::string>{"--auth-in-clear", "--user", "demo", message}, 64,
         "cannot ask for the password"},
        {"message file missing", envelope + std::vector<std::string>{missing}, 66,
         "cannot read the message " + missing},
        {"no recipient", {"--from", "a@localhost"}, 64, "--to"},
        {"password on the command line", envelope + std::vector<std::string>{"--password", "x", message}, 64,
         "--password-file"},
        {"nothing listening", envelope + std::vector<std::string>{message}, 75,
         "fvsend: cannot connect to 127.0.0.1 port " + std::to_string(port) + ": Connection refused\n"},
    };
    for (const Case &c : cases) {
        Outcome r = run(basics(port) + c.args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
    }
}

// TLS: a server with the test CA's certificate for 127.0.0.1, implicit or
// after STARTTLS.
ServerOptions tlsServer(bool implicit)
{
    const TestCertificates &certs = GetTestCertificates();
    ServerOptions options;
    options.tls = TlsOptions{};
    options.tls->cert_file = certs.server127.cert;
    options.tls->key_file = certs.server127.key;
    options.implicit_tls = implicit;
    return options;
}

// One message over a connection that is already greeted.
Script &messageAndQuit(Script &script)
{
    return script.expect("RSET")
        .reply("250 ok")
        .expect("MAIL FROM:<a@localhost>")
        .reply("250 ok")
        .expect("RCPT TO:<b@localhost>")
        .reply("250 ok")
        .expect("DATA")
        .reply("354 go ahead")
        .data()
        .reply("250 ok")
        .quit()
        .close();
}

const std::vector<std::string> kEnvelope = {"--quiet", "--from", "a@localhost", "--to", "b@localhost", "-"};
const std::string kText = "Subject: tls\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n\r\nbody\r\n";

TEST_F(SenderTest, SendsOverImplicitTlsAndShowsWhatWasNegotiated)
{
    Script script = greeted("250 8BITMIME");
    ScriptServer server(messageAndQuit(script), tlsServer(true));
    Outcome r =
        run(basics(server.port()) +
                std::vector<std::string>{"--tls", "--ca-file", GetTestCertificates().caCert, "--verbose"} + kEnvelope,
            kText);
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(server.errors().empty()) << server.report();
    EXPECT_EQ(server.messages(), std::vector<std::string>{kText});
    EXPECT_TRUE(server.tls().handshake_done);
    EXPECT_NE(
        r.err.find(
            "fvsend: secured with TLS 1.3, cipher AES-256 (256 bits), hash SHA-384 (384 bits), key exchange ECDHE"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("server certificate: O=fvtest, CN=127.0.0.1 (issuer: O=fvtest, CN=fvtest CA; valid)"),
              std::string::npos)
        << r.err;
}

TEST_F(SenderTest, StartTlsUpgradesBeforeTheMessage)
{
    Script script = greeted("250 STARTTLS");
    script.expect("STARTTLS").reply("220 go ahead").startTls().expect("EHLO localhost").reply("250 secure");
    ScriptServer server(messageAndQuit(script), tlsServer(false));
    Outcome r =
        run(basics(server.port()) +
                std::vector<std::string>{"--starttls", "--require-tls", "--ca-file", GetTestCertificates().caCert} +
                kEnvelope,
            kText);
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(server.errors().empty()) << server.report();
    EXPECT_EQ(server.messages(), std::vector<std::string>{kText});
    EXPECT_EQ(r.err, "");
}

TEST_F(SenderTest, RequireTlsStopsAPlainConnectionBeforeLoginAndMail)
{
    ScriptServer server(greeted("250 AUTH LOGIN").quit().close());
    fs::path password = file("password", "secret\n");
    Outcome r =
        run(basics(server.port()) +
                std::vector<std::string>{"--require-tls", "--user", "demo", "--password-file", password.string()} +
                kEnvelope,
            kText);
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_EQ(r.status, 69) << r.err; // EX_UNAVAILABLE
    EXPECT_TRUE(isOneLine(r.err)) << r.err;
    EXPECT_TRUE(server.errors().empty()) << server.report();
    EXPECT_EQ(server.received(), "EHLO localhost\r\nQUIT\r\n");
}

TEST_F(SenderTest, AnUntrustedCertificateStopsUnlessAccepted)
{
    // Without --ca-file the test CA is not trusted.
    Script refused = Script().greet("220 localhost").readToClose();
    Script accepted = greeted("250 8BITMIME");
    ScriptServer server({refused, messageAndQuit(accepted)}, tlsServer(true));
    Outcome r = run(basics(server.port()) + std::vector<std::string>{"--tls"} + kEnvelope, kText);
    EXPECT_EQ(r.status, 69) << r.err; // EX_UNAVAILABLE
    EXPECT_EQ(r.err.rfind("fvsend: server certificate for 127.0.0.1 not trusted: issued by \"fvtest CA\", which is "
                          "not trusted (fingerprint ",
                          0),
              0u)
        << r.err;

    r = run(basics(server.port()) + std::vector<std::string>{"--tls", "--accept-unverified"} + kEnvelope, kText);
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "fvsend: warning: the server's certificate is not issued by a trusted authority; going on as "
                     "--accept-unverified asks\n");
    EXPECT_EQ(server.messages(1), std::vector<std::string>{kText});
}

// An OpenSSL hashed folder (SSL_CERT_DIR style) that trusts the certificate
// authority of caFile.
fs::path hashedFolder(const fs::path &folder, const std::string &caFile)
{
    fs::create_directories(folder);
    BIO *bio = BIO_new_file(caFile.c_str(), "r");
    X509 *ca = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    char name[16] = "none";
    if (ca != nullptr)
        std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    fs::copy_file(caFile, folder / name, fs::copy_options::overwrite_existing);
    return folder;
}

// --ca-file is the run's only source of trust: a server whose certificate
// another authority issued is refused although the system's certificate
// folder or file (here those the environment names) trusts that authority.
TEST_F(SenderTest, ACaFileReplacesTheSystemsAuthorities)
{
    const TestCertificates &certs = GetTestCertificates();
    const fvtest::TestKeyPair foreign = fvtest::MakeTestCertificate({.file = "foreign127",
                                                                     .cn = "127.0.0.1",
                                                                     .san = "IP:127.0.0.1",
                                                                     .issuerCert = certs.otherCaCert,
                                                                     .issuerKey = certs.otherCaKey});
    ServerOptions options;
    options.tls = TlsOptions{};
    options.tls->cert_file = foreign.cert;
    options.tls->key_file = foreign.key;
    options.implicit_tls = true;
    fs::path folder = hashedFolder(dir_ / "system-certs", certs.otherCaCert);
    const std::vector<std::vector<std::string>> systems = {
        {"SSL_CERT_DIR=" + folder.string(), "SSL_CERT_FILE=" + (dir_ / "no-such-file.pem").string()},
        {"SSL_CERT_FILE=" + certs.otherCaCert, "SSL_CERT_DIR=" + (dir_ / "no-such-folder").string()},
    };
    for (const std::vector<std::string> &system : systems) {
        SCOPED_TRACE(system[0]);
        // The system's authorities alone deliver: the other CA is trusted.
        Script accepted = greeted("250 8BITMIME");
        Script refused = Script().greet("220 localhost").readToClose();
        ScriptServer server({messageAndQuit(accepted), refused}, options);
        Outcome r = run(basics(server.port()) + std::vector<std::string>{"--tls"} + kEnvelope, kText, nullptr, system);
        EXPECT_EQ(r.status, 0) << r.err;
        // With --ca-file naming the test CA, they no longer count.
        r = run(basics(server.port()) + std::vector<std::string>{"--tls", "--ca-file", certs.caCert} + kEnvelope, kText,
                nullptr, system);
        EXPECT_EQ(r.status, 69) << r.err; // EX_UNAVAILABLE
        EXPECT_NE(r.err.find("server certificate for 127.0.0.1 not trusted"), std::string::npos) << r.err;
        ASSERT_TRUE(server.waitDone(10s));
        EXPECT_EQ(server.messages(0), std::vector<std::string>{kText});
        EXPECT_TRUE(server.messages(1).empty());
    }
}

TEST_F(SenderTest, TraceRecordsTheConversationAndTheCredentialsByLengthOnly)
{
    Script script = greeted("250 AUTH LOGIN")
                        .expect("AUTH LOGIN")
                        .reply("334 VXNlcm5hbWU6")
                        .expectExact("ZGVtbw==") // "demo"
                        .reply("334 UGFzc3dvcmQ6")
                        .expectExact("czNjcmV0IHBhc3M=") // "s3cret pass"
                        .reply("235 2.7.0 ok");
    ScriptServer server(messageAndQuit(script));
    fs::path password = file("password", "s3cret pass\n");
    fs::path trace = dir_ / "trace.log";
    Outcome r = run(basics(server.port()) +
                        std::vector<std::string>{"--trace", trace.string(), "--auth-in-clear", "--user", "demo",
                                                 "--password-file", password.string()} +
                        kEnvelope,
                    kText);
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string text = slurp(trace);
    EXPECT_NE(text.find(", credentials of 10 bytes) = 10\n"), std::string::npos) << text;
    EXPECT_NE(text.find(", credentials of 18 bytes) = 18\n"), std::string::npos) << text;
    for (const char *secret : {"demo", "s3cret", "ZGVtbw", "czNjcmV0", "64 65 6d 6f", "73 33 63 72 65 74"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // The rest of the conversation is there in full, dumped: QUIT and RCPT
    // are sends of their own.
    EXPECT_NE(text.find("    0000  51 55 49 54 0d 0a"), std::string::npos) << text;
    EXPECT_NE(text.find("|RCPT TO:<b@local|"), std::string::npos) << text;

    r = run(basics(server.port()) + std::vector<std::string>{"--trace", (dir_ / "no" / "such" / "t.log").string()} +
                kEnvelope,
            kText);
    EXPECT_EQ(r.status, 73) << "a trace that cannot start is refused before anything is sent"; // EX_CANTCREAT
    EXPECT_NE(r.err.find("cannot start the trace"), std::string::npos) << r.err;
}

// --auth chooses the mechanism; --oauth-token-file logs in with XOAUTH2 and
// the token from its file. Each credential goes out in the mechanism's form.
TEST_F(SenderTest, AuthChoosesTheMechanism)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
        Script login;
        int status;
    } cases[] = {
        {"--auth plain",
         {"--auth", "plain", "--password-file", "PASSWORD"},
         greeted("250 AUTH LOGIN PLAIN").expectExact("AUTH PLAIN AGRlbW8AczNjcmV0IHBhc3M=").reply("235 2.7.0 ok"),
         0},
        {"--auth auto",
         {"--auth", "auto", "--password-file", "PASSWORD"},
         greeted("250 AUTH LOGIN PLAIN").expectExact("AUTH PLAIN AGRlbW8AczNjcmV0IHBhc3M=").reply("235 2.7.0 ok"),
         0},
        {"--oauth-token-file",
         {"--oauth-token-file", "TOKEN"},
         greeted("250 AUTH LOGIN XOAUTH2")
             .expectExact("AUTH XOAUTH2 dXNlcj1kZW1vAWF1dGg9QmVhcmVyIHlhMjkuYTBBZgEB")
             .reply("235 2.7.0 ok"),
         0},
        {"a refused token",
         {"--auth", "xoauth2", "--oauth-token-file", "TOKEN"},
         greeted("250 AUTH XOAUTH2")
             .expect("AUTH XOAUTH2 *")
             .reply("334 eyJzdGF0dXMiOiI0MDEifQ==")
             .expectExact("")
             .reply("535 5.7.8 Username and Password not accepted"),
         77},
        {"a mechanism not offered", {"--auth", "plain", "--password-file", "PASSWORD"}, greeted("250 AUTH LOGIN"), 69},
        // No password is asked for (there is no terminal here to ask on).
        {"--auth external",
         {"--auth", "external"},
         greeted("250 AUTH EXTERNAL PLAIN").expectExact("AUTH EXTERNAL ZGVtbw==").reply("235 2.7.0 ok"),
         0},
    };
    fs::path password = file("password", "s3cret pass\n");
    fs::path token = file("token", "ya29.a0Af\n");
    fs::path message = file("message.eml", "Subject: x\n\nbody\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Script script = c.login;
        if (c.status == 0)
            script.expect("RSET")
                .reply("250 ok")
                .expect("MAIL FROM:<demo@localhost>")
                .reply("250 ok")
                .expect("RCPT TO:<b@localhost>")
                .reply("250 ok")
                .expect("DATA")
                .reply("354 go ahead")
                .data()
                .reply("250 queued");
        ScriptServer server(script.quit().close());
        ASSERT_NE(server.port(), 0) << server.report();
        std::vector<std::string> args =
            basics(server.port()) + std::vector<std::string>{"--auth-in-clear", "--user", "demo"};
        for (const std::string &arg : c.args)
            args.push_back(arg == "PASSWORD" ? password.string() : arg == "TOKEN" ? token.string() : arg);
        Outcome r =
            run(args + std::vector<std::string>{"--from", "demo@localhost", "--to", "b@localhost", message.string()});
        ASSERT_TRUE(server.waitDone(10s));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(server.errors().empty()) << server.report();
        EXPECT_EQ(r.err.find("ya29"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
        if (c.status != 0) {
            EXPECT_TRUE(isOneLine(r.err)) << r.err;
            EXPECT_NE(r.err.find("login as demo"), std::string::npos) << r.err;
        }
    }
}

TEST_F(SenderTest, AuthOptionsThatDoNotFitAreUsageErrors)
{
    fs::path token = file("token", "ya29.a0Af\n");
    fs::path password = file("password", "pw\n");
    const std::vector<std::string> envelope = {"--from", "a@localhost", "--to", "b@localhost"};
    const std::vector<std::vector<std::string>> cases = {
        {"--user", "demo", "--auth", "digest-md5"},
        {"--user", "demo", "--auth"},
        {"--auth", "plain"},
        {"--user", "demo", "--auth", "xoauth2", "--password-file", password.string()},
        {"--user", "demo", "--auth", "plain", "--oauth-token-file", token.string()},
        {"--user", "demo", "--oauth-token-file", token.string(), "--password-file", password.string()},
        {"--oauth-token-file", token.string()},
    };
    for (const std::vector<std::string> &c : cases) {
        Outcome r = run(basics(1) + c + envelope);
        EXPECT_EQ(r.status, 64) << c[c.size() - 1] << ": " << r.err;
        EXPECT_NE(r.err.find("fvsend: "), std::string::npos) << r.err;
    }
}

} // namespace
} // namespace fvtest

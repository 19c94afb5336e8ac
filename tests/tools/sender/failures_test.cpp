// failures_test.cpp - what fvsend says when a send fails, as a table: for
// each way a connection, a greeting, a certificate, a login, a recipient or
// the message file can fail, the exact first line of standard error and the
// sysexits.h status, against the scripted server, a loopback listener that
// never answers, names the resolver rejects by themselves and the tests'
// certificates.
#include <gtest/gtest.h>

// First, so that <regex> comes in with the warning settings script.h gives it.
#include "script.h"
#include "cert_facts.h"
#include "no_answer_listener.h"
#include "script_server.h"
#include "sender_fixture.h"
#include "test_certs.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fvtest {
namespace {

using namespace std::chrono_literals;

// A server with `pair`'s certificate for implicit TLS.
ServerOptions tlsWith(const TestKeyPair &pair)
{
    ServerOptions options;
    options.tls = TlsOptions{};
    options.tls->cert_file = pair.cert;
    options.tls->key_file = pair.key;
    options.implicit_tls = true;
    return options;
}

// The start of every case's command line: the server, a short time-out
// and the envelope; the message comes from standard input unless a case
// names a file.
std::vector<std::string> to(const std::string &server, std::uint16_t port)
{
    return {"--server",  server, "--port", std::to_string(port), "--helo", "localhost",
            "--timeout", "2",    "--from", "a@localhost",        "--to",   "b@localhost"};
}

std::string untrusted(const TestKeyPair &pair, const std::string &why)
{
    CertFacts facts = certFacts(pair.cert);
    std::string line = "fvsend: server certificate for 127.0.0.1 not trusted: ";
    line.append(why).append(" (fingerprint ").append(facts.sha256).append(")\n");
    return line;
}

// The first line of a text, with its line end.
std::string firstLine(const std::string &text)
{
    std::size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end + 1);
}

TEST_F(SenderTest, EachFailureSaysWhatWentWrong)
{
    const TestCertificates &certs = GetTestCertificates();
    const std::string text = "Subject: x\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n\r\nbody\r\n";
    const std::filesystem::path password = file("password", "wrong pass\n");

    // A port that nobody listens on any more.
    std::uint16_t closed = 0;
    {
        ScriptServer gone(Script().greet("220 hi"));
        closed = gone.port();
        gone.stop();
    }
    ASSERT_NE(closed, 0);
    NoAnswerListener quiet;
    ASSERT_TRUE(quiet.ready()) << quiet.error();

    const std::string long_line = "\x16\x03\x01\"\\" + std::string(100, 'A') + "\r\n";
    struct Case {
        const char *name;
        std::optional<Script> script; // none: no server
        ServerOptions server;
        std::vector<std::string> args; // after to(); "PORT" and "HOST" are replaced
        std::string line;              // the first line of standard error; "PORT" is replaced
        int status;
    };
    std::vector<Case> cases;
    cases.push_back({"refused port",
                     std::nullopt,
                     {},
                     {"-", "PORT=closed"},
                     "fvsend: cannot connect to 127.0.0.1 port PORT: Connection refused\n",
                     75});
    cases.push_back({"unreachable host",
                     std::nullopt,
                     {},
                     {"-", "PORT=quiet"},
                     "fvsend: cannot connect to 127.0.0.1 port PORT: Connection timed out after 2 seconds\n",
                     75});
    cases.push_back({"name with an empty label",
                     std::nullopt,
                     {},
                     {"-", "HOST=no..such"},
                     "fvsend: cannot find the server no..such: the name does not resolve to an address\n",
                     68});
    const std::string long_label = std::string(64, 'x') + ".example";
    cases.push_back({"name with a label over 63 characters",
                     std::nullopt,
                     {},
                     {"-", "HOST=" + long_label},
                     "fvsend: cannot find the server " + long_label + ": the name does not resolve to an address\n",
                     68});
    cases.push_back({"silent server",
                     Script().silent(),
                     {},
                     {"-"},
                     "fvsend: 127.0.0.1 port PORT took the connection but did not answer within 2 seconds\n",
                     75});
    cases.push_back({"SSH server",
                     Script().send("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n").close(),
                     {},
                     {"-"},
                     "fvsend: 127.0.0.1 port PORT is not an SMTP server: it sent \"SSH-2.0-OpenSSH_9.2p1 "
                     "Debian-2\"\n",
                     76});
    cases.push_back({"HTTP server",
                     Script().send("HTTP/1.1 400 Bad Request\r\nServer: x\r\n\r\n").close(),
                     {},
                     {"-"},
                     "fvsend: 127.0.0.1 port PORT is not an SMTP server: it sent \"HTTP/1.1 400 Bad Request\"\n",
                     76});
    cases.push_back({"binary answer, cut short",
                     Script().send(long_line).close(),
                     {},
                     {"-"},
                     "fvsend: 127.0.0.1 port PORT is not an SMTP server: it sent \"\\x16\\x03\\x01\\\"\\\\" +
                         std::string(55, 'A') + "...\"\n",
                     76});
    cases.push_back({"expired certificate",
                     Script().greet("220 hi").readToClose(),
                     tlsWith(certs.expired),
                     {"--tls", "--ca-file", certs.caCert, "-"},
                     untrusted(certs.expired, "expired on " + certFacts(certs.expired.cert).not_after),
                     69});
    cases.push_back({"certificate for another name",
                     Script().greet("220 hi").readToClose(),
                     tlsWith(certs.otherName),
                     {"--tls", "--ca-file", certs.caCert, "-"},
                     untrusted(certs.otherName, "issued for other.invalid, not for 127.0.0.1"),
                     69});
    cases.push_back({"self-signed certificate",
                     Script().greet("220 hi").readToClose(),
                     tlsWith(certs.selfSigned),
                     {"--tls", "--ca-file", certs.caCert, "-"},
                     untrusted(certs.selfSigned, "self-signed, and not trusted"),
                     69});
    cases.push_back({"certificate of an unknown issuer",
                     Script().greet("220 hi").readToClose(),
                     tlsWith(certs.server127),
                     {"--tls", "-"},
                     untrusted(certs.server127, "issued by \"fvtest CA\", which is not trusted"),
                     69});
    cases.push_back({"wrong password",
                     greeted("250 AUTH LOGIN")
                         .expect("AUTH LOGIN")
                         .reply("334 VXNlcm5hbWU6")
                         .expect("*")
                         .reply("334 UGFzc3dvcmQ6")
                         .expect("*")
                         .reply("535 5.7.8 Authentication credentials invalid")
                         .quit()
                         .close(),
                     {},
                     {"--auth-in-clear", "--user", "demo", "--password-file", password.string(), "-"},
                     "fvsend: login as demo refused: User authentication failed (server: 535 5.7.8 Authentication "
                     "credentials invalid)\n",
                     77});
    cases.push_back({"refused recipient",
                     greeted("250 8BITMIME")
                         .expect("RSET")
                         .reply("250 ok")
                         .expect("MAIL FROM:<a@localhost>")
                         .reply("250 ok")
                         .expect("RCPT TO:<b@localhost>")
                         .reply("550 5.1.1 <b@localhost>: Recipient address rejected")
                         .quit()
                         .close(),
                     {},
                     {"-"},
                     "fvsend: recipient b@localhost refused: Mailbox is invalid or unavailable (server: 550 5.1.1 "
                     "<b@localhost>: Recipient "
                     "address rejected)\n",
                     67});
    cases.push_back({"message file that is a folder",
                     std::nullopt,
                     {},
                     {dir_.string(), "PORT=closed"},
                     "fvsend: cannot read the message " + dir_.string() + ": not a regular file\n",
                     66});

    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ScriptServer> server;
        std::uint16_t port = 0;
        std::string host = "127.0.0.1";
        std::vector<std::string> rest;
        for (const std::string &arg : c.args) {
            if (arg == "PORT=closed")
                port = closed;
            else if (arg == "PORT=quiet")
                port = quiet.port();
            else if (arg.rfind("HOST=", 0) == 0)
                host = arg.substr(5);
            else
                rest.push_back(arg);
        }
        if (c.script) {
            server = std::make_unique<ScriptServer>(*c.script, c.server);
            ASSERT_NE(server->port(), 0) << server->report();
            port = server->port();
        }
        std::string expected = c.line;
        for (std::size_t at; (at = expected.find("PORT")) != std::string::npos;)
            expected.replace(at, 4, std::to_string(port));
        Outcome r = run(to(host, port == 0 ? 25 : port) + rest, text);
        if (server) {
            EXPECT_TRUE(server->waitDone(10s)) << server->report();
        }
        EXPECT_EQ(firstLine(r.err), expected);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find("wrong pass"), std::string::npos) << "no password in a message";
    }
}

} // namespace
} // namespace fvtest

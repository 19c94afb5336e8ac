// tools_test.cpp - fvsend's daily tools: the conversation of --debug with
// the login by length only, the log line of each message, --serverinfo and
// --version; the aliases file and where the configuration comes from.
#include <gtest/gtest.h>

// First, so that <regex> comes in with the warning settings script.h gives it.
#include "script.h"
#include "script_server.h"
#include "sender_fixture.h"
#include "cert_facts.h"
#include "test_certs.h"

#include "aliases.h"
#include "config.h"
#include "maillog.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <regex>
#include <string>
#include <vector>

namespace fvtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SenderTools : public SenderTest {};

const char kMessage[] = "Date: Thu, 24 Dec 2026 10:00:00 +0000\r\nSubject: tools\r\n\r\none\r\n.\r\n";

Script loginAndDeliver(const std::string &rcpt_reply)
{
    Script s = greeted("250-SIZE 1000\r\n250 AUTH LOGIN");
    s.expect("AUTH LOGIN")
        .reply("334 VXNlcm5hbWU6")
        .expectExact("ZGVtbw==")
        .reply("334 UGFzc3dvcmQ6")
        .expectExact("czNjcmV0IHBhc3M=")
        .reply("235 2.7.0 ok")
        .expect("RSET")
        .reply("250 ok")
        .expect("MAIL FROM:<demo@localhost>*")
        .reply("250 ok")
        .expect("RCPT TO:<b@localhost>")
        .reply(rcpt_reply);
    if (rcpt_reply[0] == '2')
        s.expect("DATA").reply("354 go").data().reply("250 2.0.0 queued as 7");
    return s.quit().close();
}

// --debug shows each line of both sides as it goes, the login by its
// length only and the message text by its size; with --trace as well, the
// same conversation comes from the user's trace file.
TEST_F(SenderTools, DebugShowsTheConversationWithoutTheSecrets)
{
    fs::path password = file("password", "s3cret pass\n");
    const std::vector<std::string> login = {"--auth-in-clear", "--user", "demo",           "--password-file",
                                            password.string(), "-f",     "demo@localhost", "b@localhost"};
    const std::vector<std::string> expected = {
        "<-- 220 localhost ESMTP test",
        "--> EHLO localhost",
        "<-- 250-localhost",
        "<-- 250-SIZE 1000",
        "<-- 250 AUTH LOGIN",
        "--> (AUTH command, 10 bytes)",
        "<-- 334 VXNlcm5hbWU6",
        "--> (credentials, 10 bytes)",
        "<-- 334 UGFzc3dvcmQ6",
        "--> (credentials, 18 bytes)",
        "<-- 235 2.7.0 ok",
        "--> RSET",
        "<-- 250 ok",
    };
    for (bool with_trace : {false, true}) {
        SCOPED_TRACE(with_trace ? "with --trace" : "alone");
        ScriptServer server(loginAndDeliver("250 ok"));
        ASSERT_NE(server.port(), 0) << server.report();
        std::vector<std::string> args = basics(server.port()) + std::vector<std::string>{"--debug"};
        if (with_trace)
            args = args + std::vector<std::string>{"--trace", (dir_ / "trace.log").string()};
        Outcome r = run(args + login, kMessage);
        ASSERT_TRUE(server.waitDone(10s)) << server.report();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        std::vector<std::string> lines;
        for (std::size_t at = 0, lf; (lf = r.err.find('\n', at)) != std::string::npos; at = lf + 1)
            lines.push_back(r.err.substr(at, lf - at));
        ASSERT_GE(lines.size(), expected.size()) << r.err;
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected) << r.err;
        EXPECT_TRUE(std::regex_search(r.err, std::regex("--> MAIL FROM:<demo@localhost> SIZE=[0-9]+\n"))) << r.err;
        EXPECT_NE(r.err.find("--> DATA\n<-- 354 go\n--> (message text, 5 lines, 66 bytes)\n--> .\n"
                             "<-- 250 2.0.0 queued as 7\n--> QUIT\n<-- 221 bye\n"),
                  std::string::npos)
            << r.err;
        for (const char *secret : {"s3cret", "czNjcmV0", "ZGVtbw", "demo\n"})
            EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
    }
}

// One line per message in the log file, on success and on failure; the
// time first, then the account, server, envelope, size, reply and status.
TEST_F(SenderTools, LogFileHasOneLinePerMessage)
{
    fs::path password = file("password", "s3cret pass\n");
    fs::path log = dir_ / "fvsend.log";
    const struct {
        const char *name;
        const char *rcpt_reply;
        int status;
        std::string reply;
    } cases[] = {
        {"sent", "250 ok", 0, "reply=\"250 2.0.0 queued as 7\" exit=0"},
        {"refused", "550 5.1.1 \"no\" such user", 67, "reply=\"550 5.1.1 \\\"no\\\" such user\" exit=67"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        ScriptServer server(loginAndDeliver(c.rcpt_reply));
        ASSERT_NE(server.port(), 0) << server.report();
        Outcome r =
            run(basics(server.port()) + std::vector<std::string>{"--logfile", log.string(), "--auth-in-clear", "--user",
                                                                 "demo", "--password-file", password.string(), "-f",
                                                                 "demo@localhost", "b@localhost"},
                kMessage);
        ASSERT_TRUE(server.waitDone(10s)) << server.report();
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string line = slurp(log);
        EXPECT_TRUE(std::regex_match(line, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}[-+][0-9]{4} account=- "
                                                      "server=127\\.0\\.0\\.1:[0-9]+ from=<demo@localhost> "
                                                      "to=<b@localhost> size=[0-9]+ .*\n")))
            << line;
        EXPECT_NE(line.find(c.reply + "\n"), std::string::npos) << line << r.err;
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    }
    fvsend::LogRecord record;
    record.server = "mail";
    record.port = 25;
    record.to = {"a@x", "b@x"};
    record.reply_code = 250;
    record.reply_text = "ok\r\nnext";
    EXPECT_EQ(fvsend::formatRecord(record), "account=- server=mail:25 from=<> to=<a@x>,<b@x> size=0 "
                                            "reply=\"250 ok  next\" exit=0");
}

// --serverinfo connects, greets and reports; nothing of a message or a
// login is sent, and standard input is not read.
TEST_F(SenderTools, ServerInfoShowsTheGreetingAndTheExtensions)
{
    ScriptServer server(greeted("250-SIZE 1000\r\n250 AUTH LOGIN PLAIN").quit().close());
    ASSERT_NE(server.port(), 0) << server.report();
    Outcome r = run(basics(server.port()) + std::vector<std::string>{"--serverinfo", "--user", "demo"});
    ASSERT_TRUE(server.waitDone(10s)) << server.report();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "server: 127.0.0.1 port " + std::to_string(server.port()) +
                         "\ngreeting: 220 localhost ESMTP test\nhello: localhost\nextension: SIZE 1000\n"
                         "extension: AUTH LOGIN PLAIN\ntls: none (the connection is not encrypted)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(server.errors().empty()) << server.report();
    EXPECT_EQ(server.received(), "EHLO localhost\r\nQUIT\r\n");

    r = run({"--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^fvsend [0-9]+\\.[0-9]+\\.[0-9]+\nlibrary: 3\\.60\\.3640, .+\n"
                                                    "TLS provider: .+\n$")))
        << r.out;
}

// Over TLS the report ends with the certificate: its names, validity and
// the fingerprints that OpenSSL computes from the same file.
TEST_F(SenderTools, ServerInfoShowsTheCertificateAndItsFingerprints)
{
    const TestCertificates &certs = GetTestCertificates();
    ServerOptions options;
    options.tls = TlsOptions{};
    options.tls->cert_file = certs.server127.cert;
    options.tls->key_file = certs.server127.key;
    options.implicit_tls = true;
    ScriptServer server(greeted("250 SIZE 1000").quit().close(), options);
    ASSERT_NE(server.port(), 0) << server.report();
    Outcome r =
        run(basics(server.port()) + std::vector<std::string>{"--serverinfo", "--tls", "--ca-file", certs.caCert});
    ASSERT_TRUE(server.waitDone(10s)) << server.report();
    EXPECT_EQ(r.status, 0) << r.err;
    const CertFacts facts = certFacts(certs.server127.cert);
    ASSERT_FALSE(facts.sha256.empty());
    const std::string tail = "certificate: valid\n"
                             "certificate subject: O=fvtest, CN=127.0.0.1\n"
                             "certificate issuer: O=fvtest, CN=fvtest CA\n";
    EXPECT_NE(r.out.find(tail), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("certificate valid until: " + facts.not_after + "\n"), std::string::npos) << r.out;
    const std::string end =
        "certificate SHA-256 fingerprint: " + facts.sha256 + "\ncertificate SHA-1 fingerprint: " + facts.sha1 + "\n";
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << r.out;
}

TEST_F(SenderTools, AliasesMapLocalNames)
{
    fvsend::Aliases aliases;
    std::string error;
    ASSERT_TRUE(fvsend::parseAliases("# comment\n\nroot: Admin <admin@x>, ops@x\r\npostmaster: root@x\n"
                                     "default: catchall@x\n",
                                     &aliases, &error))
        << error;
    const struct {
        std::vector<std::string> in, out;
    } cases[] = {
        {{"root"}, {"admin@x", "ops@x"}},
        {{"ROOT", "ops@x"}, {"admin@x", "ops@x"}}, // names without regard to case, each address once
        {{"postmaster"}, {"root@x"}},              // one level only
        {{"nobody"}, {"catchall@x"}},              // default for a local name not listed
        {{"someone@y"}, {"someone@y"}},            // a full address stays
    };
    for (const auto &c : cases)
        EXPECT_EQ(fvsend::applyAliases(aliases, c.in), c.out) << c.in.front();
    EXPECT_EQ(fvsend::applyAliases({}, {"root"}), std::vector<std::string>{"root"});

    const struct {
        const char *text, *says;
    } bad[] = {
        {"root admin@x\n", "line 1: a line needs \"name: address\""},
        {"ok: a@x\nroot:\n", "line 2: root: no address"},
        {"a@b: c@d\n", "line 1: a line needs"},
    };
    for (const auto &c : bad) {
        fvsend::Aliases some;
        EXPECT_FALSE(fvsend::parseAliases(c.text, &some, &error)) << c.text;
        EXPECT_EQ(error.rfind(c.says, 0), 0u) << error;
    }
}

// The user's file, else the system's; the account's aliases, log file and
// auth-in-clear keys; the home folder from the password database when
// HOME is not set.
TEST_F(SenderTools, ConfigurationFromTheSystemFileWhenTheUserHasNone)
{
    ScriptServer server(greeted("250 8BITMIME")
                            .expect("RSET")
                            .reply("250 ok")
                            .expect("MAIL FROM:<sys@localhost>*")
                            .reply("250 ok")
                            .expect("RCPT TO:<admin@localhost>")
                            .reply("250 ok")
                            .expect("DATA")
                            .reply("354 go")
                            .data()
                            .reply("250 ok")
                            .quit()
                            .close());
    ASSERT_NE(server.port(), 0) << server.report();
    file("aliases", "root: admin@localhost\n");
    fs::path system = file("fvsendrc", "account default\nhost 127.0.0.1\nport " + std::to_string(server.port()) +
                                           "\nhelo localhost\ntimeout 10\nfrom sys@localhost\naliases aliases\n"
                                           "logfile sent.log\n");
    Outcome r = run({"-i", "root"}, kMessage, nullptr,
                    {"XDG_CONFIG_HOME=" + (dir_ / "empty").string(), "FVSEND_SYSTEM_CONFIG=" + system.string()});
    ASSERT_TRUE(server.waitDone(10s)) << server.report();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_NE(slurp(dir_ / "sent.log").find(" account=default server=127.0.0.1:"), std::string::npos);

    fvsend::Configuration config;
    std::string error;
    EXPECT_FALSE(fvsend::parseConfiguration("account a\nauth-in-clear yes\n", "/", &config, &error));
    EXPECT_EQ(error, "line 2: auth-in-clear needs on or off");

    const char *home = std::getenv("HOME");
    std::string saved = home != nullptr ? home : "";
    ::unsetenv("HOME");
    struct passwd *entry = ::getpwuid(::getuid());
    std::string found = fvsend::homeFolder();
    if (home != nullptr)
        ::setenv("HOME", saved.c_str(), 1);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(found, entry->pw_dir);
}

} // namespace
} // namespace fvtest

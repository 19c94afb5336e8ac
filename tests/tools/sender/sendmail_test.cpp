// sendmail_test.cpp - fvsend called the way mail programs call sendmail:
// recipients from the header with -t (Bcc taken out), git send-email's
// "-i -f sender recipients..." and a mail reader's "-oi -oem -f ... --",
// cron's -F for a From field, the sendmail flags that change nothing, and
// exit codes as sysexits.h has them.
#include <gtest/gtest.h>

// First, so that <regex> comes in with the warning settings script.h gives it.
#include "script.h"
#include "script_server.h"
#include "sender_fixture.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace fvtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class SendmailTest : public SenderTest {};

const char kDate[] = "Date: Thu, 24 Dec 2026 10:00:00 +0000\r\n";

// One message from `from` to each of `to`, accepted.
Script delivery(const std::string &from, const std::vector<std::string> &to)
{
    Script s = greeted("250 8BITMIME");
    s.expect("RSET").reply("250 ok").expectExact("MAIL FROM:<" + from + ">").reply("250 ok");
    for (const std::string &rcpt : to)
        s.expectExact("RCPT TO:<" + rcpt + ">").reply("250 ok");
    s.expect("DATA").reply("354 go ahead").data().reply("250 2.0.0 queued").quit().close();
    return s;
}

TEST_F(SendmailTest, RecipientsFromTheHeaderAndBccTakenOut)
{
    // Display names, a quoted comma, a comment, a group, a folded Cc and a
    // folded Bcc; bob is also named on the command line and gets one RCPT.
    const std::string head = std::string(kDate) + "From: Alice <alice@localhost>\r\n"
                                                  "To: Bob <bob@localhost>, \"Doe, Carol\" <carol@localhost>\r\n"
                                                  "Cc: dave@localhost (Dave, the boss),\r\n"
                                                  "\tteam: erin@localhost, Frank <frank@localhost>;\r\n";
    const std::string bcc = "Bcc: grace@localhost,\r\n"
                            "  Heidi <heidi@localhost>\r\n";
    const std::string rest = "Subject: -t\r\n\r\nTo: body@localhost is body text\r\n";
    const std::vector<std::string> all = {"bob@localhost",   "carol@localhost", "dave@localhost", "erin@localhost",
                                          "frank@localhost", "grace@localhost", "heidi@localhost"};
    ScriptServer server({delivery("alice@localhost", all), delivery("alice@localhost", all)});
    ASSERT_NE(server.port(), 0) << server.report();

    Outcome r = run(basics(server.port()) + std::vector<std::string>{"-t", "-f", "alice@localhost", "bob@localhost"},
                    head + bcc + rest);
    EXPECT_EQ(r.status, 0) << r.err;
    // Called as sendmail is, success says nothing.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The same from a message file, in the form with --to.
    fs::path message = file("message.eml", head + bcc + rest);
    r = run(basics(server.port()) + std::vector<std::string>{"--quiet", "--from", "alice@localhost", "--to",
                                                             "bob@localhost", "-t", message.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_TRUE(server.errors().empty()) << server.report();
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(server.messages(i), std::vector<std::string>{head + rest}) << i;
}

// git send-email --sendmail-cmd="fvsend ..." runs "CMD -i -f FROM RCPT..."
// with the message on standard input; a mail reader runs "-oi -oem -f FROM
// -- RCPT...". A line with a single period is text, doubled on the wire.
TEST_F(SendmailTest, GitSendEmailAndMailReaderInvocations)
{
    const std::string text = std::string(kDate) + "From: Alice <alice@localhost>\n"
                                                  "Subject: [PATCH] fix\n\n"
                                                  "body\n.\n..two\nend\n";
    const std::string stored = std::string(kDate) + "From: Alice <alice@localhost>\r\n"
                                                    "Subject: [PATCH] fix\r\n\r\n"
                                                    "body\r\n.\r\n..two\r\nend\r\n";
    ScriptServer server({delivery("alice@localhost", {"bob@localhost", "carol@localhost"}),
                         delivery("alice@localhost", {"bob@localhost"})});
    ASSERT_NE(server.port(), 0) << server.report();

    Outcome r = run(basics(server.port()) +
                        std::vector<std::string>{"-i", "-f", "alice@localhost", "bob@localhost", "carol@localhost"},
                    text);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    r = run(basics(server.port()) + std::vector<std::string>{"-oi", "-oem", "-falice@localhost", "--", "bob@localhost"},
            text);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_TRUE(server.errors().empty()) << server.report();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(server.messages(i), std::vector<std::string>{stored}) << i;
        EXPECT_NE(server.received(i).find("\r\nbody\r\n..\r\n...two\r\nend\r\n.\r\n"), std::string::npos) << i;
    }
}

// Cron runs "sendmail -FCronDaemon -i -B8BITMIME -oem user" with a message
// that may lack a From field: -F supplies one with the sender's address.
TEST_F(SendmailTest, FullNameAddsAFromFieldWhereTheMessageHasNone)
{
    const std::string body = "Subject: cron\r\n\r\nout\r\n";
    ScriptServer server({delivery("root@localhost", {"bob@localhost"}), delivery("root@localhost", {"bob@localhost"})});
    ASSERT_NE(server.port(), 0) << server.report();

    Outcome r = run(basics(server.port()) + std::vector<std::string>{"-FCron Daemon", "-i", "-B8BITMIME", "-oem", "-bm",
                                                                     "-f", "root@localhost", "bob@localhost"},
                    std::string(kDate) + body);
    EXPECT_EQ(r.status, 0) << r.err;
    // A message with its own From keeps it.
    const std::string own = std::string(kDate) + "From: root@localhost\r\n" + body;
    r = run(basics(server.port()) +
                std::vector<std::string>{"-F", "Cron Daemon", "-f", "root@localhost", "bob@localhost"},
            own);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_TRUE(server.errors().empty()) << server.report();
    EXPECT_EQ(server.messages(0),
              std::vector<std::string>{"From: Cron Daemon <root@localhost>\r\n" + std::string(kDate) + body});
    EXPECT_EQ(server.messages(1), std::vector<std::string>{own});
}

// The exit status tells a mail program what to do with the message: keep
// it and try again (75), or give up with the reason.
TEST_F(SendmailTest, ExitStatusFollowsSysexits)
{
    auto upTo = [](const std::string &mail_reply) {
        return greeted("250 8BITMIME")
            .expect("RSET")
            .reply("250 ok")
            .expect("MAIL FROM:<a@localhost>")
            .reply(mail_reply);
    };
    const struct {
        const char *name;
        Script script;
        int status;
    } cases[] = {
        {"a recipient refused for now",
         upTo("250 ok").expect("RCPT TO:<b@localhost>").reply("451 4.3.0 try later").quit(), 75},
        {"the sender refused for good", upTo("553 5.7.1 not yours").quit(), 77},
        {"the sender refused for now", upTo("421 4.3.2 closing").quit(), 75},
        {"the message refused for now",
         upTo("250 ok")
             .expect("RCPT TO:<b@localhost>")
             .reply("250 ok")
             .expect("DATA")
             .reply("354 go")
             .data()
             .reply("452 4.3.1 full")
             .quit(),
         75},
        {"the greeting refused", Script().greet("554 5.3.2 no service").quit(), 69},
        {"not SMTP", Script().send("HTTP/1.1 400 Bad Request\r\n\r\n"), 76},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Script script = c.script;
        ScriptServer server(script.readToClose());
        ASSERT_NE(server.port(), 0) << server.report();
        Outcome r = run(basics(server.port()) + std::vector<std::string>{"-f", "a@localhost", "b@localhost"},
                        std::string(kDate) + "\r\nbody\r\n");
        ASSERT_TRUE(server.waitDone(10s)) << server.report();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(isOneLine(r.err)) << r.err;
        EXPECT_EQ(server.connectionCount(), 1u);
    }
}

// What is wrong with the command line or the message stops fvsend before
// it connects (the port has no listener: connecting would give 75).
TEST_F(SendmailTest, LocalProblemsHaveTheirOwnStatus)
{
    std::uint16_t port = 0;
    {
        ScriptServer gone(Script().greet("220 hi"));
        port = gone.port();
        gone.stop();
    }
    ASSERT_NE(port, 0);
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string says;
    } cases[] = {
        {"-t and no recipient anywhere",
         {"-t", "-f", "a@localhost"},
         "Subject: x\r\n\r\nTo: b@localhost\r\n",
         65,
         "no recipient"},
        {"-t and a To without an address",
         {"-t", "-f", "a@localhost"},
         "To: Bob Smith\r\n\r\nbody\r\n",
         65,
         "To field: no address in \"Bob Smith\""},
        {"-t and an unclosed quote", {"-t", "-f", "a@localhost"}, "Cc: \"Bob <b@localhost>\r\n\r\n", 65, "unclosed"},
        {"no sender", {"b@localhost"}, "", 64, "no sender"},
        {"a mode other than sending", {"-bp"}, "", 64, "-bp is not supported"},
        {"-f without its address", {"b@localhost", "-f"}, "", 64, "-f needs an address"},
        {"-F with a line break", {"-F", "a\nBcc: x@y", "-f", "a@localhost", "b@localhost"}, "", 64, "-F"},
        // The resolver refuses an empty label without asking anyone.
        {"a server name that is not known",
         {"--server", "no..such", "-f", "a@localhost", "b@localhost"},
         "",
         68,
         "cannot find the server no..such"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = run(basics(port) + c.args, c.input);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// The accounts file and the aliases of a machine whose programs hand their
// mail to fvsend: the server, the sender, root's real address.
class CompatibilityTest : public SendmailTest {
protected:
    std::vector<std::string> setUp(std::uint16_t port, const std::string &extra = "")
    {
        fs::create_directories(dir_ / "xdg" / "fvsend");
        file("aliases", "# local names\nroot: admin@localhost\n");
        file("xdg/fvsend/config", "account default\nhost 127.0.0.1\nport " + std::to_string(port) +
                                      "\nhelo localhost\ntimeout 10\nfrom cron@localhost\naliases " +
                                      (dir_ / "aliases").string() + "\n" + extra);
        return {"XDG_CONFIG_HOME=" + (dir_ / "xdg").string(), "HOME=/nonexistent",
                "FVSEND_SYSTEM_CONFIG=" + (dir_ / "no-system-file").string()};
    }
};

// Programs run fvsend as they run sendmail, and read only its exit status:
// success says nothing on either stream (cron would mail it), a Bcc field
// never reaches the server, a line holding a single period stays text.
TEST_F(CompatibilityTest, ProgramsCallItAsTheyCallSendmail)
{
    const std::string text = std::string(kDate) + "From: Cron <cron@localhost>\n"
                                                  "To: Bob <bob@localhost>\n"
                                                  "Bcc: secret@localhost\n"
                                                  "Subject: report\n\n"
                                                  "line\n.\nend\n";
    const std::string sent = std::string(kDate) + "From: Cron <cron@localhost>\r\n"
                                                  "To: Bob <bob@localhost>\r\n"
                                                  "Subject: report\r\n\r\n"
                                                  "line\r\n.\r\nend\r\n";
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string from;
        std::vector<std::string> to;
    } cases[] = {
        // cron: "sendmail -FCronDaemon -i -B8BITMIME -oem root"; root is an alias.
        {"cron", {"-FCronDaemon", "-i", "-B8BITMIME", "-oem", "root"}, "cron@localhost", {"admin@localhost"}},
        // git send-email: "sendmail -i -f FROM RCPT..."
        {"git send-email",
         {"-i", "-f", "alice@localhost", "bob@localhost", "carol@localhost"},
         "alice@localhost",
         {"bob@localhost", "carol@localhost"}},
        // a mail reader: "sendmail -oi -t", the recipients in the header.
        {"a mail reader", {"-oi", "-t"}, "cron@localhost", {"bob@localhost", "secret@localhost"}},
        // the flags of other callers that mean nothing here
        {"flags without meaning here",
         {"-odi", "-oem", "-B8BITMIME", "-h", "3", "-i", "bob@localhost"},
         "cron@localhost",
         {"bob@localhost"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(delivery(c.from, c.to));
        ASSERT_NE(server.port(), 0) << server.report();
        Outcome r = run(c.args, text, nullptr, setUp(server.port()));
        ASSERT_TRUE(server.waitDone(10s)) << server.report();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(server.errors().empty()) << server.report();
        EXPECT_EQ(server.messages(), std::vector<std::string>{sent});
        EXPECT_EQ(server.received().find("secret@localhost>\r\n\r\n"), std::string::npos);
    }

    // Python's idiom, subprocess.run([sendmail, "-t", "-oi"], input=...),
    // through a link named sendmail: the exit status is all it looks at.
    fs::create_symlink(FVSEND_PATH, dir_ / "sendmail");
    fs::path script = file("send.py", "import subprocess, sys\n"
                                      "message = sys.stdin.buffer.read()\n"
                                      "done = subprocess.run([sys.argv[1], '-t', '-oi'], input=message)\n"
                                      "sys.exit(done.returncode)\n");
    ScriptServer server(delivery("cron@localhost", {"bob@localhost", "secret@localhost"}));
    ASSERT_NE(server.port(), 0) << server.report();
    std::vector<std::string> env = setUp(server.port());
    // The fixture runs fvsend; here it runs Python, which runs fvsend.
    Outcome r = runProgram({"/usr/bin/python3", script.string(), (dir_ / "sendmail").string()}, text, env);
    ASSERT_TRUE(server.waitDone(10s)) << server.report();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(server.messages(), std::vector<std::string>{sent});
}

// The exit status of each failure a calling program must tell apart: give
// up on a recipient (67), keep the message and try again (75), fix the
// permission (77) - a refused sender, and a login that would go out in
// the clear, of which nothing reaches the server.
TEST_F(CompatibilityTest, ExitStatusTellsTheCallerWhatToDo)
{
    auto upToRecipient = [](const std::string &rcpt_reply) {
        return greeted("250 AUTH LOGIN")
            .expect("RSET")
            .reply("250 ok")
            .expect("MAIL FROM:<alice@localhost>")
            .reply("250 ok")
            .expect("RCPT TO:<bob@localhost>")
            .reply(rcpt_reply)
            .quit();
    };
    const std::string login = "user demo\npassword-file " + file("password", "s3cret\n").string() + "\n";
    const struct {
        const char *name;
        Script script;
        std::string account; // more account keys
        int status;
        std::string says;
    } cases[] = {
        {"a recipient refused for good", upToRecipient("550 5.1.1 no such user"), "", 67, "recipient bob@localhost"},
        {"a recipient refused for now", upToRecipient("451 4.3.0 try later"), "", 75, "recipient bob@localhost"},
        {"the server gone for now", Script().greet("421 4.3.2 shutting down").readToClose(), "", 75, "127.0.0.1 port"},
        {"the sender refused",
         greeted("250 8BITMIME")
             .expect("RSET")
             .reply("250 ok")
             .expect("MAIL FROM:*")
             .reply("553 5.7.1 not yours")
             .quit(),
         "", 77, "sender alice@localhost"},
        {"a login over a plain connection", Script().readToClose(), login, 77, "--auth-in-clear"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Script script = c.script;
        ScriptServer server(script);
        ASSERT_NE(server.port(), 0) << server.report();
        Outcome r = run({"-i", "-f", "alice@localhost", "bob@localhost"}, std::string(kDate) + "\nbody\n", nullptr,
                        setUp(server.port(), c.account));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(isOneLine(r.err)) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
        server.stop();
        EXPECT_EQ(server.received().find("AUTH"), std::string::npos) << server.received();
    }
    // Allowed for the account, the same login goes out.
    ScriptServer server(greeted("250 AUTH LOGIN")
                            .expect("AUTH LOGIN")
                            .reply("334 VXNlcm5hbWU6")
                            .expectExact("ZGVtbw==")
                            .reply("334 UGFzc3dvcmQ6")
                            .expectExact("czNjcmV0")
                            .reply("235 2.7.0 ok")
                            .expect("RSET")
                            .reply("250 ok")
                            .expect("MAIL FROM:<alice@localhost>")
                            .reply("250 ok")
                            .expect("RCPT TO:<bob@localhost>")
                            .reply("250 ok")
                            .expect("DATA")
                            .reply("354 go")
                            .data()
                            .reply("250 ok")
                            .quit());
    Outcome r = run({"-i", "-f", "alice@localhost", "bob@localhost"}, std::string(kDate) + "\nbody\n", nullptr,
                    setUp(server.port(), login + "auth-in-clear on\n"));
    ASSERT_TRUE(server.waitDone(10s)) << server.report();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(server.errors().empty()) << server.report();
}

} // namespace
} // namespace fvtest

// config_test.cpp - fvsend's accounts: the configuration file read on its
// own (keys, inheritance, file names, mistakes), the password command split
// and run, and fvsend run with an account against the scripted server: the
// default file and account, -a, the password from a file, the file itself
// or a command, and a file that others could read refused.
#include <gtest/gtest.h>

// First, so that <regex> comes in with the warning settings script.h gives it.
#include "script.h"
#include "script_server.h"
#include "sender_fixture.h"

#include "config.h"
#include "password.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fvtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SenderConfig, AccountsInheritAndTakeFileNamesFromTheirFolder)
{
    const char *text = "# mail accounts\n"
                       "account work\n"
                       "  host   smtp.example.org\n"
                       "port 587\r\n"
                       "tls starttls\n"
                       "user alice\n"
                       "password-file secrets/work\n"
                       "from alice@example.org\n"
                       "\n"
                       "account default : work\n"
                       "password-command pass show mail\n"
                       "ca-file /etc/ca.pem\n"
                       "account home\n"
                       "host 127.0.0.1\n"
                       "tls tls\n"
                       "password \"  two blanks  \"\n"
                       "auth plain\n"
                       "timeout 30\n"
                       "helo me.example\n";
    fvsend::Configuration config;
    std::string error;
    ASSERT_TRUE(fvsend::parseConfiguration(text, "/home/alice/.config/fvsend", &config, &error)) << error;
    ASSERT_EQ(config.accounts.size(), 3u);
    const fvsend::Account *work = fvsend::findAccount(config, "work");
    ASSERT_NE(work, nullptr);
    EXPECT_EQ(work->host, "smtp.example.org");
    EXPECT_EQ(work->port, 587);
    EXPECT_EQ(work->tls, fvsend::TlsMode::StartTls);
    EXPECT_EQ(work->password_file, "/home/alice/.config/fvsend/secrets/work");
    const fvsend::Account *def = fvsend::findAccount(config, "default");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->host, "smtp.example.org");
    EXPECT_EQ(def->user, "alice");
    EXPECT_EQ(def->from, "alice@example.org");
    EXPECT_EQ(def->password_file, "") << "the later password source replaces the inherited one";
    EXPECT_EQ(def->password_command, "pass show mail");
    EXPECT_EQ(def->ca_file, "/etc/ca.pem");
    const fvsend::Account *home = fvsend::findAccount(config, "home");
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(home->tls, fvsend::TlsMode::Tls);
    EXPECT_EQ(home->password, "  two blanks  ");
    EXPECT_EQ(home->auth, "plain");
    EXPECT_EQ(home->timeout, 30);
    EXPECT_EQ(home->helo, "me.example");
    EXPECT_EQ(home->port, 0);
    EXPECT_TRUE(config.holds_password);
    EXPECT_EQ(fvsend::findAccount(config, "none"), nullptr);
}

TEST(SenderConfig, MistakesNameTheirLine)
{
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"host x\n", "line 1: host comes before any account line"},
        {"account a\nhostname x\n", "line 2: unknown key hostname"},
        {"account a\nport 0\n", "line 2: port needs a number from 1 to 65535"},
        {"account a\nport 25x\n", "line 2: port needs a number from 1 to 65535"},
        {"account a\n\ntls yes\n", "line 3: tls needs off, starttls or tls"},
        {"account a\nauth digest-md5\n", "line 2: auth needs login, plain, xoauth2, cram-md5, scram-sha-256, "
                                         "scram-sha-256-plus, oauthbearer, external or auto"},
        {"account a\ntimeout 601\n", "line 2: timeout needs seconds from 1 to 600"},
        {"account a\nuser\n", "line 2: user needs a value"},
        {"account a\naccount a\n", "line 2: account a is defined twice"},
        {"account b : a\n", "line 1: account a is not defined above"},
        {"account\n", "line 1: account needs a name"},
        // The value of a password never shows in the error.
        {"account a\npassword s3cret\npasswd s3cret\n", "line 3: unknown key passwd"},
    };
    for (const auto &c : cases) {
        fvsend::Configuration config;
        std::string error;
        EXPECT_FALSE(fvsend::parseConfiguration(c.text, "/f", &config, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(SenderConfig, PasswordCommandIsSplitLikeASimpleShellCommand)
{
    const struct {
        const char *command;
        std::vector<std::string> args;
    } cases[] = {
        {"pass show mail/work", {"pass", "show", "mail/work"}},
        {"  gpg  -q\t--decrypt ~/.pw.gpg ", {"gpg", "-q", "--decrypt", "~/.pw.gpg"}},
        {"cat '/my files/pw' \"a \\\"b\\\"\" c\\ d", {"cat", "/my files/pw", "a \"b\"", "c d"}},
        {"echo $HOME;rm -rf x", {"echo", "$HOME;rm", "-rf", "x"}},
        {"a''b \"\"", {"ab", ""}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args;
        std::string error;
        EXPECT_TRUE(fvsend::splitCommand(c.command, &args, &error)) << c.command << ": " << error;
        EXPECT_EQ(args, c.args) << c.command;
    }
    for (const char *bad : {"", "   ", "cat 'open", "cat \"open\\\""}) {
        std::vector<std::string> args;
        std::string error;
        EXPECT_FALSE(fvsend::splitCommand(bad, &args, &error)) << bad;
    }
}

TEST(SenderConfig, PasswordCommandOutcomes)
{
    std::string password, error;
    EXPECT_EQ(fvsend::runPasswordCommand({"printf", "s3cret pass\\r\\nsecond line\\n"}, &password, &error),
              fvsend::CommandOutcome::Password)
        << error;
    EXPECT_EQ(password, "s3cret pass");
    // No shell runs the text: the semicolon is an argument of echo.
    EXPECT_EQ(fvsend::runPasswordCommand({"echo", "pw;", "false"}, &password, &error),
              fvsend::CommandOutcome::Password);
    EXPECT_EQ(password, "pw; false");

    const struct {
        std::vector<std::string> args;
        fvsend::CommandOutcome outcome;
        const char *error;
    } failures[] = {
        {{"false"}, fvsend::CommandOutcome::Failed, "the password command exited with status 1"},
        {{"printf", "\\nlater\\n"}, fvsend::CommandOutcome::Failed, "the password command printed no password"},
        {{"sh", "-c", "echo pw; kill -9 $$"},
         fvsend::CommandOutcome::Failed,
         "the password command was ended by signal 9"},
        {{"/nonexistent/fvsend-helper"},
         fvsend::CommandOutcome::CannotRun,
         "cannot run /nonexistent/fvsend-helper: No such file or directory"},
    };
    for (const auto &f : failures) {
        password = "stale";
        EXPECT_EQ(fvsend::runPasswordCommand(f.args, &password, &error), f.outcome) << f.args[0];
        EXPECT_EQ(error, f.error);
        EXPECT_EQ(password, "");
    }
}

class AccountTest : public SenderTest {
protected:
    // Writes the configuration file with the given mode; the default one
    // lives under XDG_CONFIG_HOME = <dir>/xdg.
    fs::path config(const std::string &text, fs::perms mode, const std::string &name = "xdg/fvsend/config")
    {
        fs::create_directories((dir_ / name).parent_path());
        fs::path path = file(name, text);
        fs::permissions(path, mode);
        return path;
    }
    // The user's folder in the scratch folder, and no system file.
    std::vector<std::string> xdg() const
    {
        return {"XDG_CONFIG_HOME=" + (dir_ / "xdg").string(), "HOME=/nonexistent",
                "FVSEND_SYSTEM_CONFIG=" + (dir_ / "no-system-file").string()};
    }
};

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms kAllRead = kOwnerOnly | fs::perms::group_read | fs::perms::others_read;

const char kMessage[] = "Date: Thu, 24 Dec 2026 10:00:00 +0000\r\nSubject: account\r\n\r\nbody\r\n";

// Log in as demo with "s3cret pass" and send one message from demo.
Script loginAndSend(const std::string &to = "b@localhost")
{
    return greeted("250 AUTH LOGIN")
        .expect("AUTH LOGIN")
        .reply("334 VXNlcm5hbWU6")
        .expectExact("ZGVtbw==") // "demo"
        .reply("334 UGFzc3dvcmQ6")
        .expectExact("czNjcmV0IHBhc3M=") // "s3cret pass"
        .reply("235 2.7.0 ok")
        .expect("RSET")
        .reply("250 ok")
        .expect("MAIL FROM:<demo@localhost>")
        .reply("250 ok")
        .expectExact("RCPT TO:<" + to + ">")
        .reply("250 ok")
        .expect("DATA")
        .reply("354 go ahead")
        .data()
        .reply("250 queued")
        .quit()
        .close();
}

std::string account(const std::string &name, std::uint16_t port, const std::string &secret)
{
    return "account " + name + "\nhost 127.0.0.1\nport " + std::to_string(port) +
           "\ntls off\nhelo localhost\ntimeout 10\nuser demo\nauth-in-clear on\nfrom demo@localhost\n" + secret + "\n";
}

TEST_F(AccountTest, TheDefaultAccountAndANamedOneCarryServerLoginAndSender)
{
    ScriptServer server({loginAndSend(), loginAndSend("c@localhost")});
    ASSERT_NE(server.port(), 0) << server.report();
    // The default file, its default account, the password file next to it;
    // readable by all, since it holds no password itself.
    config(account("default", server.port(), "password-file pw"), kAllRead);
    file("xdg/fvsend/pw", "s3cret pass\n");
    // A named account in a file given with -C, the password in the file.
    fs::path other = config("account x\nhost no..such\n" + account("work", server.port(), "password \"s3cret pass\""),
                            kOwnerOnly, "elsewhere");

    Outcome r = run({"-i", "b@localhost"}, kMessage, nullptr, xdg());
    EXPECT_EQ(r.status, 0) << r.err;
    r = run({"-C", other.string(), "-a", "work", "--quiet", "c@localhost"}, kMessage, nullptr, xdg());
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_TRUE(server.errors().empty()) << server.report();
    EXPECT_EQ(server.messages(0), std::vector<std::string>{std::string(kMessage)});
    EXPECT_EQ(server.messages(1), std::vector<std::string>{std::string(kMessage)});
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
}

TEST_F(AccountTest, PasswordCommandGivesTheLogin)
{
    ScriptServer server(loginAndSend());
    ASSERT_NE(server.port(), 0) << server.report();
    config(account("default", server.port(), "password-command printf 's3cret pass\\nignored\\n'"), kAllRead);
    Outcome r = run({"-f", "demo@localhost", "b@localhost"}, kMessage, nullptr, xdg());
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(server.errors().empty()) << server.report();
    EXPECT_EQ(server.messages(), std::vector<std::string>{std::string(kMessage)});
}

// Each of these stops before connecting: the account's port has no
// listener, so a run that connected would end with 75 instead.
TEST_F(AccountTest, ConfigurationProblemsStopBeforeConnecting)
{
    std::uint16_t port = 0;
    {
        ScriptServer gone(Script().greet("220 hi"));
        port = gone.port();
        gone.stop();
    }
    ASSERT_NE(port, 0);
    const fs::perms kGroupRead = kOwnerOnly | fs::perms::group_read;
    const struct {
        const char *name;
        std::string text;
        fs::perms mode;
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {"a password others can read",
         account("default", port, "password s3cret"),
         kAllRead,
         {"b@localhost"},
         78,
         "holds a password and others can read it"},
        {"a password the group can read",
         account("default", port, "password s3cret"),
         kGroupRead,
         {"b@localhost"},
         78,
         "holds a password and others can read it"},
        {"a password in another account",
         account("default", port, "") + "account x\npassword s3cret\n",
         kAllRead,
         {"b@localhost"},
         78,
         "holds a password and others can read it"},
        {"no such account",
         account("default", port, ""),
         kOwnerOnly,
         {"-a", "work", "b@localhost"},
         78,
         "no account work in "},
        {"no default account", account("work", port, ""), kOwnerOnly, {"b@localhost"}, 78, "no account default"},
        {"a line not understood",
         "account default\nserver x\n",
         kOwnerOnly,
         {"b@localhost"},
         78,
         "line 2: unknown key server"},
        {"a password command that fails",
         account("default", port, "password-command false"),
         kAllRead,
         {"b@localhost"},
         69,
         "exited with status 1"},
        {"a password command not there",
         account("default", port, "password-command /nonexistent/pw"),
         kAllRead,
         {"b@localhost"},
         78,
         "cannot run /nonexistent/pw"},
        {"a password file not there",
         account("default", port, "password-file missing"),
         kAllRead,
         {"b@localhost"},
         78,
         "cannot read the password file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        config(c.text, c.mode);
        Outcome r = run(c.args, kMessage, nullptr, xdg());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(isOneLine(r.err)) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    }
    // Without --server and without the file there is nothing to send with.
    fs::remove(dir_ / "xdg" / "fvsend" / "config");
    Outcome r = run({"b@localhost"}, kMessage, nullptr, xdg());
    EXPECT_EQ(r.status, 78) << r.err;
    EXPECT_NE(r.err.find("no --server given and no configuration file " + (dir_ / "xdg/fvsend/config").string()),
              std::string::npos)
        << r.err;
    r = run({"--config", (dir_ / "missing").string(), "b@localhost"}, kMessage, nullptr, xdg());
    EXPECT_EQ(r.status, 78) << r.err;
}

} // namespace
} // namespace fvtest

// asyncsend_test.cpp - fvasyncsend run as a process against the scripted
// server: a message sent from its message loop (the connect line first,
// then the conversation, the progress line, the server's answer), a refused
// recipient, a port where nothing listens, and a usage error.
#include <gtest/gtest.h>

// First, so that <regex> comes in with the warning settings script.h gives it.
#include "script.h"
#include "script_server.h"
#include "tests/smtp/loopback.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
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

std::string Slurp(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Outcome {
    int status = -1; // exit status; -1 when it had to be killed or did not start
    std::string out;
    std::string err;
};

class AsyncSendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("fvasyncsend-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path File(const std::string &name, const std::string &bytes)
    {
        fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Runs fvasyncsend with `args`, killed after 60 seconds.
    Outcome Run(std::vector<std::string> args)
    {
        fs::path out = dir_ / "stdout", err = dir_ / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        args.insert(args.begin(), FVASYNCSEND_PATH);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);

        Outcome outcome;
        if (spawned != 0)
            return outcome;
        auto end = std::chrono::steady_clock::now() + 60s;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        outcome.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = Slurp(out);
        outcome.err = Slurp(err);
        return outcome;
    }

    static std::vector<std::string> Basics(std::uint16_t port)
    {
        return {"--server", "127.0.0.1",   "--port", std::to_string(port), "--timeout", "10",
                "--from",   "a@localhost", "--to",   "b@localhost"};
    }

    fs::path dir_;
};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Script Envelope(const std::string &recipientReply)
{
    return Script()
        .greet("220 localhost ESMTP test")
        .expect("EHLO localhost")
        .reply("250-localhost\r\n250 8BITMIME")
        .expect("RSET")
        .reply("250 ok")
        .expect("MAIL FROM:<a@localhost>")
        .reply("250 ok")
        .expect("RCPT TO:<b@localhost>")
        .reply(recipientReply);
}

TEST_F(AsyncSendTest, SendsTheMessageFromItsMessageLoop)
{
    std::string text = "Subject: async\r\n\r\n";
    while (text.size() < 1500)
        text += "a line of the message body\r\n";
    ScriptServer server(
        Envelope("250 ok").expect("DATA").reply("354 go ahead").data().reply("250 2.0.0 queued as 9").quit().close());
    ASSERT_NE(server.port(), 0) << server.report();

    Outcome r = Run(Basics(server.port()) + std::vector<std::string>{File("message.eml", text).string()});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("connected: localhost ESMTP test\nsent: 2.0.0 queued as 9\n", r.out) << "the connect event comes first";
    std::string total = std::to_string(text.size());
    EXPECT_NE(std::string::npos, r.err.find("message text: 512 of " + total + " bytes")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("message text: " + total + " of " + total + " bytes\n")) << r.err;
    ASSERT_TRUE(server.waitDone(5s)) << server.report();
    EXPECT_TRUE(server.errors().empty()) << server.report();
    ASSERT_EQ(1u, server.messages().size());
    EXPECT_EQ(text, server.messages()[0]);
}

TEST_F(AsyncSendTest, ARefusedRecipientStopsWithQuit)
{
    ScriptServer server(Envelope("550 5.1.1 no such user").quit().close());
    Outcome r = Run(Basics(server.port()) + std::vector<std::string>{File("message.eml", "Subject: x\r\n\r\nx\r\n")});
    EXPECT_EQ(4, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("RCPT failed")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("no such user")) << r.err;
    ASSERT_TRUE(server.waitDone(5s)) << server.report();
    EXPECT_TRUE(server.errors().empty()) << server.report();
}

TEST_F(AsyncSendTest, ANoConnectionAndABadCommandLineFailWithTheirStatus)
{
    Outcome r = Run(Basics(ClosedLoopbackPort()) + std::vector<std::string>{File("message.eml", "x\r\n")});
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("connect failed")) << r.err;
    EXPECT_EQ("", r.out);

    r = Run({"--server", "127.0.0.1"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("usage:")) << r.err;

    r = Run(Basics(ClosedLoopbackPort()) + std::vector<std::string>{(dir_ / "missing.eml").string()});
    EXPECT_EQ(5, r.status) << r.err;
}

} // namespace
} // namespace fvtest

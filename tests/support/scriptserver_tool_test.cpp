// scriptserver_tool_test.cpp - the stand-alone fvscriptserver program: port on
// its first line, the built-in conversation with --once --print, a script file
// with --save, exit by itself after the idle time-out, and TLS (the built-in
// conversation with STARTTLS, and implicit TLS).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "raw_client.h"
#include "test_certs.h"
#include "tls_client.h"

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawn so that the
// child gets the same environment as the test.
extern char **environ;

namespace fvtest {
namespace {

using namespace std::chrono_literals;
constexpr Millis kWait = 5s;

// The program under test with its standard output on a pipe. Bounded: reads
// poll with a limit, and a child that has not ended within `finish` is killed.
class Tool {
public:
    explicit Tool(std::vector<std::string> args)
    {
        int fds[2];
        // With O_CLOEXEC both pipe ends close by themselves when the child program starts, and
        // just the copy made as its standard output stays open. If no pipe can be made, pid_ and
        // out_ keep their -1 and started() reports false.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char *> argv;
        // The program's path has to go in before the pointers are collected, since inserting may
        // move the strings. argv points into args, which lives until the constructor returns, long
        // enough for the spawn.
        args.insert(args.begin(), FVTEST_SCRIPTSERVER);
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        // The parent must also give up its own write end after the spawn. While it stayed open,
        // reading would not see the end of the output when the child exits, and rest() would run
        // into its time-out.
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    // A limit of 0 still collects a child that has already ended and kills one that is running, so
    // a test that stops at a failed ASSERT leaves no process behind.
    ~Tool()
    {
        if (pid_ > 0)
            finish(0ms);
        if (out_ >= 0)
            ::close(out_);
    }

    // Output up to and including the first line break ("" if none in time).
    std::string firstLine()
    {
        // A read may bring more than the first line. What follows the line break stays in buffer_
        // and is returned later by rest().
        while (buffer_.find('\n') == std::string::npos)
            if (!readSome())
                return {};
        std::size_t nl = buffer_.find('\n');
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
    }

    // The rest of the output, up to its end.
    std::string rest()
    {
        // This stops at the end of the output, but also when nothing arrives for the length of
        // kWait, so a child that hangs cannot block the test for good.
        while (readSome()) {
        }
        return std::exchange(buffer_, std::string());
    }

    // The exit status, or -1 if the child had to be killed.
    int finish(Millis limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            // WNOHANG makes the call return 0 at once while the child is running, which turns the
            // loop into a poll every 20 ms.
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // Clearing pid_ keeps the destructor from waiting for, or killing, a process that
                // has already been collected.
                pid_ = -1;
                // A child ended by a signal has no exit status and also gives -1.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                pid_ = -1;
                return -1;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    bool started() const { return pid_ > 0 && out_ >= 0; }

private:
    // Adds one chunk to buffer_. A time-out, a read error and the end of the output all give
    // false, and the callers treat them alike.
    bool readSome()
    {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kWait.count())) <= 0)
            return false;
        char chunk[4096];
        ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

std::uint16_t portOf(const std::string &line)
{
    int port = std::atoi(line.c_str());
    // Turning the number back into text rejects what atoi lets pass: "8080x" reads as 8080, but
    // "8080" differs from the line, so the result is 0. Port 0 therefore stands for an unusable
    // line.
    return port > 0 && port < 65536 && std::to_string(port) == line ? static_cast<std::uint16_t>(port) : 0;
}

TEST(ScriptServerTool, BuiltInConversationOncePrinted)
{
    Tool tool({"--once", "--print", "--idle-timeout", "10"});
    ASSERT_TRUE(tool.started());
    std::uint16_t port = portOf(tool.firstLine());
    ASSERT_NE(port, 0);

    RawClient client(port);
    // Commands and replies are paired by index. The fifth entry is the whole message with its
    // marker, which gets a single reply.
    const std::string lines[] = {"EHLO me\r\n", "MAIL FROM:<a@example.org>\r\n",   "RCPT TO:<b@example.org>\r\n",
                                 "DATA\r\n",    "Subject: t\r\n\r\n..hi\r\n.\r\n", "QUIT\r\n"};
    const char *replies[] = {"250 8BITMIME\r\n", "250 ", "250 ", "354 ", "250 ", "221 "};
    EXPECT_EQ(client.receiveUntil("\r\n", kWait).substr(0, 4), "220 ");
    std::string sent;
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        ASSERT_TRUE(client.send(lines[i]));
        sent += lines[i];
        // The EHLO reply has several lines. This read takes the first of them, and the extra read
        // for i == 0 takes the rest up to the last line, so the next command does not find
        // leftovers.
        std::string reply = client.receiveUntil("\r\n", kWait);
        if (i == 0)
            reply = client.receiveUntil("250 8BITMIME\r\n", kWait);
        EXPECT_NE(reply.find(replies[i]), std::string::npos) << lines[i] << " got " << reply;
    }
    client.close();

    // The output is drained before waiting for the exit. A child that still had to write into a
    // full pipe could not end.
    std::string out = tool.rest();
    EXPECT_EQ(tool.finish(kWait), 0);
    const std::string message = "Subject: t\r\n\r\n.hi\r\n";
    // The first block repeats the bytes as sent, with "..hi" and the marker. The message block has
    // ".hi" and no marker, which makes it 19 bytes.
    EXPECT_EQ(out, "--- connection 0 received " + std::to_string(sent.size()) + " bytes ---\n" + sent +
                       "\n--- connection 0 message 0: " + std::to_string(message.size()) + " bytes ---\n" + message +
                       "\n--- connection 0 end ---\n");
}

TEST(ScriptServerTool, ScriptFileSavedAndIdleExit)
{
    // The process number keeps test runs at the same time apart, and clearing the directory first
    // removes files left by an earlier run with the same number.
    auto dir = std::filesystem::temp_directory_path() / ("fvscriptserver-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        // The inner block closes the stream, so the script is completely written before the
        // program opens it.
        std::ofstream script(dir / "script.txt");
        script << "greet 220 hi\nexpect DATA\nreply 354 go\ndata\nreply 250 ok\n"
                  "expect QUIT\nreply 221 bye\nclose\n";
    }
    Tool tool({"--save", (dir / "out").string(), "--idle-timeout", "1", (dir / "script.txt").string()});
    ASSERT_TRUE(tool.started());
    std::uint16_t port = portOf(tool.firstLine());
    ASSERT_NE(port, 0);
    {
        RawClient client(port);
        EXPECT_EQ(client.receiveUntil("\r\n", kWait), "220 hi\r\n");
        // The whole conversation goes out in one send; the server still has to take it apart into
        // a command, a message and a second command.
        ASSERT_TRUE(client.send("DATA\r\nbody\r\n.\r\nQUIT\r\n"));
        EXPECT_EQ(client.receiveAll(kWait), "354 go\r\n250 ok\r\n221 bye\r\n");
    }
    // Without --once it serves on, until a second passes with no connection.
    EXPECT_EQ(tool.finish(kWait), 0);
    // Binary mode keeps the CR LF pairs as they are. A missing file gives an empty string, so the
    // comparisons below fail instead of the helper.
    auto slurp = [](const std::filesystem::path &p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(slurp(dir / "out" / "connection-0.received"), "DATA\r\nbody\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(slurp(dir / "out" / "connection-0-message-0.eml"), "body\r\n");
    std::filesystem::remove_all(dir);
}

TEST(ScriptServerTool, SpeaksTls)
{
    const TestCertificates &t = GetTestCertificates();
    for (bool implicit : {false, true}) {
        SCOPED_TRACE(implicit ? "implicit TLS 1.2" : "STARTTLS");
        std::vector<std::string> args{"--once",     "--print",        "--idle-timeout", "10",
                                      "--tls-cert", t.server127.cert, "--tls-key",      t.server127.key};
        if (implicit)
            args.insert(args.end(), {"--implicit-tls", "--tls-max", "1.2"});
        Tool tool(args);
        ASSERT_TRUE(tool.started());
        std::uint16_t port = portOf(tool.firstLine());
        ASSERT_NE(port, 0);

        RawClient raw(port);
        TlsClientOptions options;
        options.ca_file = t.caCert;
        options.host = "127.0.0.1";
        TlsClient client(raw, options);
        std::string sent;
        // With STARTTLS the greeting and the first EHLO are plain text, and the handshake may
        // start only after the 220 reply to the command. With implicit TLS the handshake comes
        // first, and even the greeting is read through the TLS client.
        if (!implicit) {
            EXPECT_EQ(raw.receiveUntil("\r\n", kWait).substr(0, 4), "220 ");
            raw.send("EHLO plain\r\n");
            EXPECT_NE(raw.receiveUntil("250 8BITMIME\r\n", kWait).find("250-STARTTLS\r\n"), std::string::npos);
            raw.send("STARTTLS\r\n");
            EXPECT_EQ(raw.receiveUntil("\r\n", kWait).substr(0, 4), "220 ");
            sent = "EHLO plain\r\nSTARTTLS\r\n";
            ASSERT_TRUE(client.handshake()) << client.error();
        } else {
            ASSERT_TRUE(client.handshake()) << client.error();
            EXPECT_EQ(client.readUntil("\r\n").substr(0, 4), "220 ");
        }
        ASSERT_TRUE(client.send("EHLO secure\r\n"));
        std::string ehlo = client.readUntil("250 8BITMIME\r\n");
        // This check gives the next one its meaning: an empty reply would not contain STARTTLS
        // either. Once the connection is encrypted, the offer must be gone from the EHLO reply.
        EXPECT_NE(ehlo, "");
        EXPECT_EQ(ehlo.find("STARTTLS"), std::string::npos);
        ASSERT_TRUE(client.send("QUIT\r\n"));
        EXPECT_EQ(client.readUntil("\r\n").substr(0, 4), "221 ");
        client.close(true);
        raw.close();
        sent += "EHLO secure\r\nQUIT\r\n";

        std::string out = tool.rest();
        EXPECT_EQ(tool.finish(kWait), 0) << out;
        // The report has to begin with the protocol version: 1.2 where --tls-max caps it, 1.3 in
        // the run without a cap.
        EXPECT_EQ(out.rfind(std::string("--- connection 0 TLS ") + (implicit ? "TLSv1.2 " : "TLSv1.3 "), 0), 0u) << out;
        // The recording holds the decrypted commands and, for STARTTLS, the plain ones before them
        // as one continuous text. Handshake bytes are not part of the count.
        EXPECT_NE(out.find("--- connection 0 received " + std::to_string(sent.size()) + " bytes ---\n" + sent),
                  std::string::npos)
            << out;
    }
}

} // namespace
} // namespace fvtest

// The one-call send pipelined against real servers: Postfix's smtp-sink
// (which offers PIPELINING) accepting or refusing each step, with the
// outcome compared to the step by step send; aiosmtpd offering PIPELINING,
// which stores what it received byte for byte; and a server that does not
// offer it (smtp-sink -p, aiosmtpd as it comes), where nothing changes.
#include "client.h"
#include "servers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using interop::Client;
using namespace std::chrono_literals;

const char kText[] = "X-Case: pipelined\r\n\r\n.a line that starts with a period\r\nlast line\r\n";

// A message file for SmtpSendMessage.
class MessageFile {
public:
    MessageFile() : m_path(m_dir.path() + "/message.txt") { interop::WriteFile(m_path, kText); }
    const char *path() const { return m_path.c_str(); }

private:
    interop::TempDir m_dir;
    std::string m_path;
};

struct Sent {
    INT nResult = 0;
    INT nError = 0;
    INT nResultCode = 0;
};

// Connects with dwOptions, greets, sends one message to lpszTo from the
// file, and disconnects.
Sent SendOne(std::uint16_t port, DWORD dwOptions, LPCSTR lpszTo, const MessageFile &file)
{
    Sent sent;
    Client client(port, 20, dwOptions);
    EXPECT_TRUE(client.connected()) << client.connectError();
    if (!client.connected())
        return sent;
    EXPECT_EQ(250, SmtpHelloA(client.handle(), "client.test"));
    SmtpSetLastError(0);
    sent.nResult = SmtpSendMessageA(client.handle(), "sender@client.test", lpszTo, file.path());
    sent.nError = SmtpGetLastError();
    sent.nResultCode = SmtpGetResultCode(client.handle());
    EXPECT_EQ(0, client.disconnect());
    return sent;
}

std::string Join(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

class SinkPipelining : public interop::LibraryTest {
protected:
    void SetUp() override
    {
        if (interop::SmtpSink::Program().empty())
            GTEST_SKIP() << "smtp-sink is missing (Debian package postfix)";
        interop::LibraryTest::SetUp();
    }
    MessageFile m_file;
};

TEST_F(SinkPipelining, EachRefusalGivesTheStepByStepOutcome)
{
    const struct {
        std::vector<std::string> options;
        INT nResult;
        INT nError;
    } kCases[] = {
        {{}, 250, 0},
        {{"-f", "RSET"}, 250, ERROR_SMTP_COMMAND},
        {{"-f", "MAIL"}, SMTP_ERROR, ERROR_SMTP_COMMAND},
        {{"-r", "MAIL"}, SMTP_ERROR, ERROR_SMTP_MAILBOX},
        {{"-Q", "MAIL"}, SMTP_ERROR, ERROR_SMTP_UNAVAILABLE},
        {{"-f", "RCPT"}, SMTP_ERROR, ERROR_SMTP_RECIPIENT},
        {{"-f", "DATA"}, SMTP_ERROR, ERROR_SMTP_COMMAND},
        {{"-f", "DATA", "-B", "554 5.7.1 No data"}, SMTP_ERROR, ERROR_SMTP_FAILED},
        {{"-f", "."}, SMTP_ERROR, ERROR_SMTP_COMMAND},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE("smtp-sink " + Join(c.options));
        Sent pipelined, stepwise;
        for (DWORD dwOptions : {static_cast<DWORD>(SMTP_OPTION_PIPELINE), DWORD{0}}) {
            interop::SmtpSink sink;
            ASSERT_TRUE(sink.start(c.options)) << sink.failure();
            (dwOptions ? pipelined : stepwise) =
                SendOne(sink.port(), dwOptions, "a@server.test, b@server.test", m_file);
        }
        EXPECT_EQ(c.nResult, pipelined.nResult);
        EXPECT_EQ(c.nError, pipelined.nError);
        EXPECT_EQ(stepwise.nResult, pipelined.nResult);
        EXPECT_EQ(stepwise.nError, pipelined.nError);
        EXPECT_EQ(stepwise.nResultCode, pipelined.nResultCode);
    }
}

TEST_F(SinkPipelining, ManyMessagesOnOneConnection)
{
    for (const std::vector<std::string> &options : {std::vector<std::string>{}, {"-p"}}) {
        SCOPED_TRACE("smtp-sink " + Join(options));
        interop::TempDir dumps;
        dumps.openToAll(); // smtp-sink writes as nobody
        interop::SmtpSink sink;
        ASSERT_TRUE(sink.start(options, dumps.path())) << sink.failure();
        Client client(sink.port(), 20, SMTP_OPTION_PIPELINE);
        ASSERT_TRUE(client.connected()) << client.connectError();
        ASSERT_EQ(250, SmtpHelloA(client.handle(), "client.test"));
        DWORD dwOptions = 0;
        ASSERT_TRUE(SmtpGetExtendedOptions(client.handle(), &dwOptions));
        EXPECT_EQ(options.empty(), (dwOptions & SMTP_OPTION_PIPELINING) != 0);
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(250, SmtpSendMessageA(client.handle(), "sender@client.test", "a@server.test, b@server.test",
                                            m_file.path()))
                << i << ": " << SmtpGetLastError();
        EXPECT_EQ(0, client.disconnect());
        // smtp-sink keeps each message with LF line ends and one empty line.
        ASSERT_TRUE(interop::WaitUntil([&] { return dumps.files().size() == 20; }, 5s)) << dumps.files().size();
        for (const std::string &name : dumps.files()) {
            std::string dump = interop::ReadFile(dumps.path() + "/" + name);
            EXPECT_NE(std::string::npos,
                      dump.find("X-Case: pipelined\n\n.a line that starts with a period\nlast line\n"))
                << dump;
        }
    }
}

class AiosmtpdPipelining : public interop::LibraryTest {
protected:
    void SetUp() override
    {
        if (interop::Aiosmtpd::Interpreter().empty())
            GTEST_SKIP() << "no Python interpreter that can import aiosmtpd (Debian package python3-aiosmtpd)";
        interop::LibraryTest::SetUp();
    }

    std::string Stored(const interop::TempDir &store, int n, const char *szSuffix) const
    {
        char szName[16];
        std::snprintf(szName, sizeof(szName), "/%04d", n);
        return interop::ReadFile(store.path() + szName + szSuffix);
    }

    MessageFile m_file;
};

TEST_F(AiosmtpdPipelining, StoresTheMessageWithEveryRecipient)
{
    for (bool bOffered : {true, false}) {
        SCOPED_TRACE(bOffered ? "PIPELINING offered" : "not offered");
        interop::TempDir store;
        interop::Aiosmtpd server;
        ASSERT_TRUE(server.start(store.path(),
                                 bOffered ? std::vector<std::string>{"--pipelining"} : std::vector<std::string>{}))
            << server.failure();
        Client client(server.port(), 20, SMTP_OPTION_PIPELINE);
        ASSERT_TRUE(client.connected()) << client.connectError();
        ASSERT_EQ(250, SmtpHelloA(client.handle(), "client.test"));
        DWORD dwOptions = 0;
        ASSERT_TRUE(SmtpGetExtendedOptions(client.handle(), &dwOptions));
        EXPECT_EQ(bOffered, (dwOptions & SMTP_OPTION_PIPELINING) != 0);
        for (int n = 1; n <= 3; ++n) {
            ASSERT_EQ(250,
                      SmtpSendMessageA(client.handle(), "sender@client.test",
                                       "first@server.test, \"Second, Person\" <second@server.test>", m_file.path()))
                << SmtpGetLastError();
            EXPECT_EQ(kText, Stored(store, n, ".eml"));
            std::string envelope = Stored(store, n, ".json");
            EXPECT_NE(std::string::npos, envelope.find("\"rcpt_tos\": [\"first@server.test\", \"second@server.test\"]"))
                << envelope;
        }
        EXPECT_EQ(0, client.disconnect());
    }
}

} // namespace

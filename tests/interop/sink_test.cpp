// The library against Postfix's smtp-sink: the extension bits it learns from
// a real EHLO reply, the fall-back to HELO, every step refused on purpose
// (-f, -r, -q, -Q), and messages whose dumped copies match what was written.
#include "client.h"
#include "messages.h"
#include "servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using interop::Client;
using interop::Delivery;
using interop::SendText;
using namespace std::chrono_literals;

class SmtpSink : public interop::LibraryTest {
protected:
    void SetUp() override
    {
        if (interop::SmtpSink::Program().empty())
            GTEST_SKIP() << "smtp-sink is missing (Debian package postfix)";
        interop::LibraryTest::SetUp();
    }

    // The commands smtp-sink logged, once it has logged `last` (bounded wait).
    static std::string LogUpTo(const interop::SmtpSink &sink, const std::string &last)
    {
        interop::WaitUntil([&] { return sink.log().find(last) != std::string::npos; }, 5s);
        return sink.log();
    }

    // True when `log` holds each of `lines` as a logged command, in order.
    static bool LoggedInOrder(const std::string &log, const std::vector<std::string> &lines)
    {
        size_t at = 0;
        for (const std::string &line : lines) {
            at = log.find(": " + line + "\n", at);
            if (at == std::string::npos)
                return false;
        }
        return true;
    }
};

std::string Join(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

TEST_F(SmtpSink, ExtensionBitsMatchWhatItAdvertises)
{
    // smtp-sink offers PIPELINING unless told otherwise (-p), AUTH with
    // PLAIN and LOGIN, and always ENHANCEDSTATUSCODES.
    const DWORD kAuth = SMTP_OPTION_AUTHLOGIN | SMTP_OPTION_AUTHPLAIN;
    const DWORD kEnhanced = SMTP_OPTION_ENHANCEDSTATUSCODES;
    const DWORD kDefault = SMTP_OPTION_DSN | SMTP_OPTION_8BITMIME | kAuth | SMTP_OPTION_PIPELINING | kEnhanced;
    const struct {
        std::vector<std::string> options;
        DWORD dwExpected;
    } kCases[] = {
        {{}, kDefault},
        {{"-8"}, SMTP_OPTION_DSN | kAuth | SMTP_OPTION_PIPELINING | kEnhanced},
        {{"-a"}, SMTP_OPTION_DSN | SMTP_OPTION_8BITMIME | SMTP_OPTION_PIPELINING | kEnhanced},
        {{"-N"}, SMTP_OPTION_8BITMIME | kAuth | SMTP_OPTION_PIPELINING | kEnhanced},
        {{"-p"}, SMTP_OPTION_DSN | SMTP_OPTION_8BITMIME | kAuth | kEnhanced},
        {{"-8", "-a", "-N", "-p"}, kEnhanced},
        // The keywords are looked for in the whole reply, its first line (the
        // server's name) included.
        {{"-h", "SIZE.ETRN.test"}, kDefault | SMTP_OPTION_SIZE | SMTP_OPTION_ETRN},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE("smtp-sink " + Join(c.options));
        interop::SmtpSink sink;
        ASSERT_TRUE(sink.start(c.options)) << sink.failure();
        Client client(sink.port());
        ASSERT_TRUE(client.connected()) << client.connectError();
        ASSERT_EQ(250, SmtpHelloA(client.handle(), "client.test"));
        DWORD dwOptions = 0xFFFFFFFF;
        ASSERT_TRUE(SmtpGetExtendedOptions(client.handle(), &dwOptions));
        EXPECT_EQ(c.dwExpected, dwOptions) << client.resultString();
        EXPECT_EQ(0, client.disconnect());
        EXPECT_TRUE(LoggedInOrder(LogUpTo(sink, ": QUIT\n"), {"EHLO client.test", "QUIT"})) << sink.log();
    }
}

TEST_F(SmtpSink, RefusedEhloFallsBackToHelo)
{
    for (const std::vector<std::string> &options : {std::vector<std::string>{"-f", "EHLO"}, {"-e"}}) {
        SCOPED_TRACE("smtp-sink " + Join(options));
        interop::SmtpSink sink;
        ASSERT_TRUE(sink.start(options)) << sink.failure();
        Client client(sink.port());
        ASSERT_TRUE(client.connected()) << client.connectError();
        EXPECT_EQ(250, SmtpHelloA(client.handle(), "client.test"));
        DWORD dwOptions = 0xFFFFFFFF;
        EXPECT_FALSE(SmtpGetExtendedOptions(client.handle(), &dwOptions));
        EXPECT_EQ(ERROR_SMTP_NOSUPPORT, SmtpGetLastError());
        EXPECT_EQ(0u, dwOptions);

        std::string text = "X-Case: helo\r\n\r\nsent after HELO\r\n";
        Delivery d = SendText(client.handle(), "sender@client.test", "rcpt@server.test", text, 1, text.size(), 999);
        EXPECT_EQ("", d.failedStep) << d.nError;
        EXPECT_EQ(250, d.nFinalReply);
        EXPECT_EQ(0, client.disconnect());
        // Without EHLO no SIZE parameter goes out.
        EXPECT_TRUE(LoggedInOrder(LogUpTo(sink, ": QUIT\n"), {"EHLO client.test", "RSET", "HELO client.test", "RSET",
                                                              "MAIL FROM:<sender@client.test>", "QUIT"}))
            << sink.log();
    }
}

// One conversation up to the final reply; which step failed and how.
struct Outcome {
    std::string step;
    INT nError = 0;
};

Outcome Converse(std::uint16_t port)
{
    Client client(port, 10);
    if (!client.connected())
        return {"connect", client.connectError()};
    if (SmtpHelloA(client.handle(), "client.test") == SMTP_ERROR)
        return {"EHLO", SmtpGetLastError()};
    std::string text = "X-Case: refusal\r\n\r\nbody\r\n";
    Delivery d = SendText(client.handle(), "sender@client.test", "rcpt@server.test", text, 1, text.size());
    EXPECT_EQ(0, client.disconnect());
    return {d.failedStep, d.nError};
}

TEST_F(SmtpSink, RefusalsOfEachStepGiveTheirErrors)
{
    const struct {
        std::vector<std::string> options;
        const char *szStep;
        INT nError;
        std::vector<INT> otherErrors = {};
    } kCases[] = {
        // -f answers 500 (or the reply of -B), -r answers 450, -Q answers
        // 421 and hangs up, -q hangs up without a reply.
        {{"-f", "CONNECT"}, "connect", ERROR_SMTP_COMMAND},
        // A refused greeting is followed by QUIT, whose failure on the closed
        // connection replaces the greeting's error.
        {{"-Q", "CONNECT"}, "connect", ERROR_SMTP_UNAVAILABLE, {ERROR_SMTP_CLOSED, ERROR_SMTP_READ}},
        {{"-f", "EHLO,HELO"}, "EHLO", ERROR_SMTP_COMMAND},
        {{"-f", "RSET"}, "", 0}, // the RSET before MAIL may fail
        {{"-f", "MAIL"}, "MAIL", ERROR_SMTP_COMMAND},
        {{"-f", "MAIL", "-B", "550 5.1.8 Sender refused"}, "MAIL", ERROR_SMTP_MAILBOX},
        {{"-r", "MAIL"}, "MAIL", ERROR_SMTP_MAILBOX},
        {{"-Q", "MAIL"}, "MAIL", ERROR_SMTP_UNAVAILABLE},
        {{"-f", "RCPT"}, "RCPT", ERROR_SMTP_RECIPIENT},
        {{"-r", "RCPT"}, "RCPT", ERROR_SMTP_RECIPIENT},
        {{"-f", "DATA"}, "write", ERROR_SMTP_COMMAND},
        {{"-f", "DATA", "-B", "554 5.7.1 No data"}, "write", ERROR_SMTP_FAILED},
        {{"-f", "."}, "end of data", ERROR_SMTP_COMMAND},
        {{"-f", ".", "-B", "554 5.7.1 Rejected"}, "end of data", ERROR_SMTP_FAILED},
        {{"-r", "."}, "end of data", ERROR_SMTP_MAILBOX},
        {{"-Q", "."}, "end of data", ERROR_SMTP_UNAVAILABLE},
        {{"-q", "."}, "end of data", ERROR_SMTP_CLOSED},
        {{"-f", "QUIT"}, "", 0},
        {{"-q", "QUIT"}, "", 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE("smtp-sink " + Join(c.options));
        interop::SmtpSink sink;
        ASSERT_TRUE(sink.start(c.options)) << sink.failure();
        Outcome outcome = Converse(sink.port());
        EXPECT_EQ(c.szStep, outcome.step);
        if (std::find(c.otherErrors.begin(), c.otherErrors.end(), outcome.nError) == c.otherErrors.end()) {
            EXPECT_EQ(c.nError, outcome.nError);
        }
    }
}

TEST_F(SmtpSink, AuthLoginAnsweredWithSuccessAtOnceIsUnexpected)
{
    // smtp-sink only pretends to know AUTH: it answers "AUTH LOGIN" with 250
    // instead of a prompt.
    interop::SmtpSink sink;
    ASSERT_TRUE(sink.start({})) << sink.failure();
    Client client(sink.port());
    ASSERT_TRUE(client.connected()) << client.connectError();
    ASSERT_EQ(250, SmtpHelloA(client.handle(), "client.test"));
    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserA(client.handle(), "alice", "s3cret"));
    EXPECT_EQ(ERROR_SMTP_UNEXPECTED, SmtpGetLastError());
    EXPECT_EQ(250, SmtpGetResultCode(client.handle()));
    EXPECT_EQ(0, client.disconnect());
    std::string log = LogUpTo(sink, ": QUIT\n");
    EXPECT_TRUE(LoggedInOrder(log, {"AUTH LOGIN", "QUIT"})) << log;
    EXPECT_EQ(std::string::npos, log.find("YWxpY2U")) << "no credential is sent without a prompt";
}

// The body of one of smtp-sink's dump files: what follows its own header
// lines (the last is the date line of its Received header).
std::string DumpedBody(const std::string &dump)
{
    size_t at = dump.find("(smtp-sink) with ");
    if (at == std::string::npos)
        return {};
    at = dump.find('\n', at);
    at = at == std::string::npos ? at : dump.find('\n', at + 1);
    return at == std::string::npos ? std::string() : dump.substr(at + 1);
}

TEST_F(SmtpSink, MessagesArriveAsWritten)
{
    interop::TempDir dumps;
    dumps.openToAll(); // smtp-sink writes as nobody
    interop::SmtpSink sink;
    ASSERT_TRUE(sink.start({}, dumps.path())) << sink.failure();

    std::vector<interop::Sample> samples = interop::SmallSamples();
    samples.push_back({"long", interop::LongText(3 * 1024 * 1024, 2)});
    std::map<std::string, std::string> expected;

    Client client(sink.port(), 60);
    ASSERT_TRUE(client.connected()) << client.connectError();
    ASSERT_EQ(250, SmtpHelloA(client.handle(), "client.test"));
    for (const interop::Sample &sample : samples) {
        SCOPED_TRACE(sample.szName);
        Delivery d = SendText(client.handle(), "sender@client.test", "rcpt@server.test", sample.text, 1, 4099);
        ASSERT_EQ("", d.failedStep) << d.nError;
        EXPECT_EQ(250, d.nFinalReply);
        std::string name = interop::CaseName(sample.text);
        // The dump keeps each line with LF and adds one empty line.
        expected[name] = interop::ToLf(interop::Delivered(interop::ToCrlf(sample.text))) + "\n";
    }
    EXPECT_EQ(0, client.disconnect());
    std::string log = LogUpTo(sink, ": QUIT\n");
    EXPECT_TRUE(LoggedInOrder(log, {"EHLO client.test", "RSET", "MAIL FROM:<sender@client.test>",
                                    "RCPT TO:<rcpt@server.test>", "DATA", ".", "QUIT"}))
        << log;

    std::map<std::string, std::string> dumped;
    interop::WaitUntil(
        [&] {
            dumped.clear();
            for (const std::string &file : dumps.files()) {
                std::string body = DumpedBody(interop::ReadFile(dumps.path() + "/" + file));
                dumped[interop::CaseName(body)] = body;
            }
            return dumped == expected;
        },
        5s);
    ASSERT_EQ(expected.size(), dumped.size());
    for (const auto &[name, body] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(body.size(), dumped[name].size());
        EXPECT_TRUE(body == dumped[name]);
    }
}

} // namespace

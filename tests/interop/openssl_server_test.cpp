// The library against OpenSSL's s_server with implicit TLS (the handshake
// before the greeting), TLS 1.2 and TLS 1.3: the test answers the SMTP
// conversation through s_server and checks the data phase byte for byte as
// it arrived, transparency periods and the end-of-data marker included, and
// that the library closes the session with a close-notify.
#include "messages.h"
#include "secure_client.h"
#include "tls_servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using interop::Client;
using interop::Delivery;
using interop::SendText;
using namespace std::chrono_literals;

// The server's half of the conversation, run on a thread of its own: a
// greeting, a reply to every command, each data phase collected whole.
class Conversation {
public:
    explicit Conversation(interop::OpensslServer &server) : m_server(server) {}
    ~Conversation()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    void start()
    {
        m_thread = std::thread([this] { run(); });
    }
    // Waits for the client's QUIT (bounded); false when it did not come.
    bool finish()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_bQuit;
    }

    const std::string &commands() const { return m_commands; }
    const std::vector<std::string> &messages() const { return m_messages; }
    const std::string &error() const { return m_error; }

private:
    void run()
    {
        if (!m_server.send("220 openssl.test ESMTP\r\n"))
            return fail("greeting not sent");
        std::string line;
        while (m_server.readLine(line, 20s)) {
            m_commands += line;
            std::string verb = line.substr(0, 4);
            std::transform(verb.begin(), verb.end(), verb.begin(), ::toupper);
            std::string reply = "250 ok\r\n";
            if (verb == "EHLO")
                reply = "250-openssl.test\r\n250 8BITMIME\r\n";
            else if (verb == "QUIT")
                reply = "221 bye\r\n";
            else if (verb == "DATA")
                reply = "354 go ahead\r\n";
            if (!m_server.send(reply))
                return fail("reply not sent");
            if (verb == "QUIT") {
                m_bQuit = true;
                return;
            }
            if (verb == "DATA" && !readData())
                return;
        }
        fail("the client went quiet before QUIT");
    }

    // Everything up to and including the line ".", as it came.
    bool readData()
    {
        std::string data, line;
        while (m_server.readLine(line, 20s)) {
            data += line;
            if (line == ".\r\n") {
                m_messages.push_back(data);
                if (!m_server.send("250 stored\r\n")) {
                    fail("final reply not sent");
                    return false;
                }
                return true;
            }
        }
        fail("the data phase did not end");
        return false;
    }

    void fail(const char *szWhat) { m_error = szWhat; }

    interop::OpensslServer &m_server;
    std::thread m_thread;
    std::string m_commands;
    std::vector<std::string> m_messages;
    std::string m_error;
    std::atomic<bool> m_bQuit{false};
};

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class OpensslImplicitTls : public interop::SecureLibraryTest, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override
    {
        if (interop::OpensslServer::Program().empty())
            GTEST_SKIP() << "openssl is missing (Debian package openssl)";
        interop::SecureLibraryTest::SetUp();
    }
};

TEST_P(OpensslImplicitTls, WholeMessagesArriveAsSent)
{
    const std::string version = GetParam();
    interop::OpensslServer server;
    ASSERT_TRUE(server.start(certs().server127.cert, certs().server127.key, version)) << server.failure();
    // The readiness probe, a connection closed without a handshake, leaves
    // a complaint of its own in the log; only new ones count below.
    interop::WaitUntil([&] { return Count(server.log(), "unexpected eof") > 0; }, 2s);
    size_t nEofsBefore = Count(server.log(), "unexpected eof");

    Conversation conversation(server);
    conversation.start();
    Client client(server.port(), 30, SMTP_OPTION_SECURE | SMTP_OPTION_SECURE_NOEXT);
    ASSERT_TRUE(client.connected()) << "connect error " << client.connectError() << "; " << server.log();
    interop::SecurityFacts facts = interop::QuerySecurity(client.handle());
    ASSERT_TRUE(facts.bQueried) << SmtpGetLastError();
    EXPECT_EQ(interop::ProtocolOf(version), facts.dwProtocol);
    EXPECT_EQ(static_cast<DWORD>(SECURITY_CERTIFICATE_VALID), facts.dwCertStatus);
    ASSERT_EQ(250, SmtpHelloA(client.handle(), "client.test")) << SmtpGetLastError();

    std::string text = interop::LongText(768 * 1024 + 11, 5);
    std::string crlf = interop::ToCrlf(text);
    Delivery first = SendText(client.handle(), "sender@client.test", "rcpt@server.test", text, 1, 4093);
    EXPECT_EQ("", first.failedStep) << first.nError;
    EXPECT_EQ(250, first.nFinalReply);
    std::vector<interop::Sample> samples = interop::SmallSamples();
    std::string small = interop::Stuff(interop::ToCrlf(samples[0].text));
    Delivery second = SendText(client.handle(), "sender@client.test", "rcpt@server.test", small, 0, 3);
    EXPECT_EQ("", second.failedStep) << second.nError;
    EXPECT_EQ(0, client.disconnect());

    ASSERT_TRUE(conversation.finish()) << conversation.error() << "; " << server.log();
    const std::string kTransaction = "RSET\r\nMAIL FROM:<sender@client.test>\r\nRCPT TO:<rcpt@server.test>\r\nDATA\r\n";
    EXPECT_EQ("EHLO client.test\r\n" + kTransaction + kTransaction + "QUIT\r\n", conversation.commands());
    ASSERT_EQ(2u, conversation.messages().size());
    // What a client must send: periods doubled, and after the text's own
    // last line end the period line alone.
    std::string expected = interop::Stuff(interop::Delivered(crlf)) + ".\r\n";
    const std::string &got = conversation.messages()[0];
    EXPECT_EQ(expected.size(), got.size());
    EXPECT_TRUE(expected == got) << "first difference at byte "
                                 << std::mismatch(expected.begin(), expected.end(), got.begin(), got.end()).first -
                                        expected.begin();
    EXPECT_EQ(interop::Delivered(small) + ".\r\n", conversation.messages()[1]);

    // A session that ends without a close-notify makes s_server complain of
    // an unexpected end of file.
    interop::WaitUntil([&] { return Count(server.log(), "unexpected eof") > nEofsBefore; }, 1s);
    EXPECT_EQ(nEofsBefore, Count(server.log(), "unexpected eof")) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Versions, OpensslImplicitTls, ::testing::Values("1.2", "1.3"));

} // namespace

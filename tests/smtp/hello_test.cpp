// Greeting the server: EHLO with its extensions, the fall-back to HELO, the
// default domain, and the extension report.
#include "fixture.h"
#include "tests/support/wide.h"

#include "net/socketapi.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

class Hello : public ConversationTest {};

struct ExtensionCase {
    const char *szName;
    const char *szEhloReply;
    DWORD dwOptions;
};

const ExtensionCase kExtensions[] = {
    {"AUTH PLAIN LOGIN", "250-mail.test\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME",
     SMTP_OPTION_AUTHLOGIN | SMTP_OPTION_AUTHPLAIN | SMTP_OPTION_8BITMIME},
    {"AUTH=LOGIN", "250-mail.test\r\n250 AUTH=LOGIN", SMTP_OPTION_AUTHLOGIN},
    {"AUTH PLAIN alone", "250-mail.test\r\n250 AUTH PLAIN", SMTP_OPTION_AUTHPLAIN},
    {"lower case", "250-mail.test\r\n250-size 100\r\n250-auth login\r\n250 starttls", 0},
    {"keyword in the server's name", "250-SIZEMASTER.test\r\n250 HELP", SMTP_OPTION_SIZE},
    {"all of them", "250-x\r\n250-EXPN\r\n250-VRFY\r\n250-DSN\r\n250-SIZE 1000\r\n250-ETRN\r\n250 STARTTLS",
     SMTP_OPTION_EXPN | SMTP_OPTION_VRFY | SMTP_OPTION_DSN | SMTP_OPTION_SIZE | SMTP_OPTION_ETRN |
         SMTP_OPTION_STARTTLS},
};

TEST_F(Hello, ExtensionsAreLearntFromTheFoldedReply)
{
    for (const ExtensionCase &c : kExtensions) {
        SCOPED_TRACE(c.szName);
        ScriptServer server(ConversationTest::Greeted(c.szEhloReply).quit());
        INT hClient = Connect(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        EXPECT_EQ(250, SmtpHelloA(hClient, "client.test"));
        DWORD dwOptions = 0xFFFF;
        EXPECT_TRUE(SmtpGetExtendedOptions(hClient, &dwOptions));
        EXPECT_EQ(c.dwOptions, dwOptions);
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
    }
}

// Every line of the EHLO reply is searched, however long the reply; the
// text kept is the first 4095 characters as ever.
// A server that answers the TLS handshake in plain text fails the secure
// channel at once, not at the end of the time-out (the client allows 20 s,
// the server keeps the connection open for 30 s): implicitly from the greeting on,
// and after STARTTLS with required TLS (the server answers once the
// ClientHello is likely there: bytes that come with the 220 reply are
// dropped, as a reply to STARTTLS must stand alone).
TEST_F(Hello, APlainTextAnswerToTheHandshakeIsASecureChannelFailure)
{
    {
        SCOPED_TRACE("implicit TLS");
        ScriptServer server(Script().greet("220 plain text is no handshake").timeout(30s).readToClose());
        SmtpSetLastError(0);
        EXPECT_EQ(INVALID_CLIENT,
                  SmtpConnectExA("127.0.0.1", server.port(), 20, SMTP_OPTION_SECURE | SMTP_OPTION_SECURE_NOEXT));
        EXPECT_EQ(ERROR_SMTP_SECURE_CONTEXT, SmtpGetLastError());
        server.stop();
    }
    {
        SCOPED_TRACE("STARTTLS, required");
        ScriptServer server(ConversationTest::Greeted("250-plain.test\r\n250 STARTTLS")
                                .expect("STARTTLS")
                                .reply("220 go ahead")
                                .silent(300ms)
                                .reply("554 this server speaks no TLS")
                                .timeout(30s)
                                .readToClose());
        INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 20, SMTP_OPTION_SECURE | SMTP_OPTION_SECURE_REQUIRED);
        ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
        EXPECT_EQ(SMTP_ERROR, SmtpHelloExA(hClient, "client.test", TRUE));
        EXPECT_EQ(ERROR_SMTP_SECURE_CONTEXT, SmtpGetLastError());
        EXPECT_EQ(0, SmtpDisconnect(hClient));
        server.stop();
    }
}

TEST_F(Hello, ExtensionsAfterTheFirst4KiBOfTheReplyAreLearnt)
{
    std::string filler;
    for (int i = 0; filler.size() < 6000; ++i)
        filler += "250-X-FILLER-" + std::to_string(i) + " " + std::string(60, 'f') + "\r\n";
    ScriptServer server(
        ConversationTest::Greeted("250-mail.test\r\n" + filler + "250-SIZE 1000\r\n250-AUTH PLAIN\r\n250 PIPELINING")
            .expect("NOOP")
            .reply("250 next")
            .quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(250, SmtpHelloA(hClient, "client.test"));
    DWORD dwOptions = 0;
    EXPECT_TRUE(SmtpGetExtendedOptions(hClient, &dwOptions));
    EXPECT_EQ(static_cast<DWORD>(SMTP_OPTION_SIZE | SMTP_OPTION_AUTHPLAIN | SMTP_OPTION_PIPELINING), dwOptions);
    std::string text = ResultString(hClient);
    EXPECT_EQ(4095u, text.size());
    EXPECT_EQ(0u, text.find("mail.test  X-FILLER-0 fff"));
    EXPECT_EQ(std::string::npos, text.find("SIZE"));
    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr)) << "the whole reply was read";
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

TEST_F(Hello, BitsFromAnEarlierEhloStay)
{
    ScriptServer server(Script()
                            .greet("220 hi")
                            .expect("EHLO a")
                            .reply("250-x\r\n250 SIZE")
                            .expect("EHLO b")
                            .reply("250-x\r\n250 DSN")
                            .quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(250, SmtpHelloA(hClient, "a"));
    EXPECT_EQ(250, SmtpHelloW(hClient, FV_WIDE("b")));
    DWORD dwOptions = 0;
    EXPECT_TRUE(SmtpGetExtendedOptions(hClient, &dwOptions));
    EXPECT_EQ(static_cast<DWORD>(SMTP_OPTION_SIZE | SMTP_OPTION_DSN), dwOptions);
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

TEST_F(Hello, ARejectedEhloFallsBackToRsetAndHelo)
{
    ScriptServer server(ConversationTest::Greeted("500 unknown command")
                            .expect("RSET")
                            .reply("250 reset")
                            .expect("HELO client.test")
                            .reply("250 hello")
                            .quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(250, SmtpHelloExA(hClient, "client.test", TRUE));
    EXPECT_EQ(ERROR_SMTP_COMMAND, SmtpGetLastError()) << "the EHLO failure stays the last error";
    DWORD dwOptions = 7;
    EXPECT_FALSE(SmtpGetExtendedOptions(hClient, &dwOptions));
    EXPECT_EQ(ERROR_SMTP_NOSUPPORT, SmtpGetLastError());
    EXPECT_EQ(0u, dwOptions);
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

TEST_F(Hello, HeloOnlyAndTheExtensionReportBeforeAnyGreeting)
{
    ScriptServer server(Script().greet("220 hi").expect("HELO client.test").reply("250 hello").quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_FALSE(SmtpGetExtendedOptions(hClient, nullptr));
    EXPECT_EQ(ERROR_SMTP_NOSUPPORT, SmtpGetLastError());
    EXPECT_EQ(250, SmtpHelloExW(hClient, FV_WIDE("client.test"), FALSE));
    EXPECT_FALSE(SmtpGetExtendedOptions(hClient, nullptr));
    EXPECT_EQ(ERROR_SMTP_NOSUPPORT, SmtpGetLastError());
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
    EXPECT_EQ("HELO client.test\r\nQUIT\r\n", server.received());

    DWORD dwOptions = 9;
    EXPECT_FALSE(SmtpGetExtendedOptions(hClient, &dwOptions));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    EXPECT_EQ(0u, dwOptions);
    EXPECT_EQ(SMTP_ERROR, SmtpHelloA(hClient, "x"));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
}

// The official name of this machine as /etc/hosts gives it, or empty when
// the machine's name is not there (its lookup could then ask a DNS server).
std::string OfficialNameFromHostsFile()
{
    char szHost[256] = {};
    if (gethostname(szHost, sizeof(szHost) - 1) != 0)
        return "";
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string address, official, name;
        if (!(fields >> address >> official) || address.find(':') != std::string::npos)
            continue;
        if (official == szHost)
            return official;
        while (fields >> name)
            if (name == szHost)
                return official;
    }
    return "";
}

TEST_F(Hello, AnEmptyDomainUsesTheLocalHostName)
{
    std::string official = OfficialNameFromHostsFile();
    if (official.empty())
        GTEST_SKIP() << "this machine's name is not in /etc/hosts";
    ScriptServer server(Script()
                            .greet("220 hi")
                            .expectExact("EHLO " + official)
                            .reply("250 hi")
                            .expectExact("EHLO " + official)
                            .reply("250 hi")
                            .quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(250, SmtpHelloA(hClient, ""));
    EXPECT_EQ(250, SmtpHelloA(hClient, nullptr));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

TEST_F(Hello, ADomainThatCannotBeHadSendsNoArgument)
{
    ScriptServer server(Script().greet("220 hi").expectExact("EHLO").reply("250 hi").quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    // A socket library whose name lookup fails.
    LPFN_GETHOSTBYNAME lpfnSaved = SocketApi.gethostbyname;
    SocketApi.gethostbyname = nullptr;
    EXPECT_EQ(250, SmtpHelloA(hClient, nullptr));
    SocketApi.gethostbyname = lpfnSaved;
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

} // namespace

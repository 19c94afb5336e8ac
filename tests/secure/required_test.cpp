// required_test.cpp - a client that requires TLS: while it is in the clear,
// nothing of the user's (login, envelope, address checks, message text)
// leaves it, whichever export asks; once encrypted it works as any other.
#include "secure_fixture.h"

#include <functional>
#include <string>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

class RequiredTls : public SecureTest {
protected:
    static INT ConnectRequired(const ScriptServer &server, DWORD dwMore = 0)
    {
        return SmtpConnectExA(FV_TLS_HOST, server.port(), 5, SMTP_OPTION_SECURE | SMTP_OPTION_SECURE_REQUIRED | dwMore);
    }

    // Every export that would send something of the user's, each refused
    // with ERROR_SMTP_SECURE_CONTEXT.
    static void ExpectEveryUserCommandRefused(INT hClient)
    {
        CHAR szBuffer[256];
        const struct Attempt {
            const char *szName;
            std::function<INT()> call;
        } attempts[] = {
            {"SmtpAuthenticateUserA", [&] { return SmtpAuthenticateUserA(hClient, "user", "secret"); }},
            {"SmtpAuthenticateUserExA PLAIN",
             [&] { return SmtpAuthenticateUserExA(hClient, "user", "secret", SMTP_AUTH_PLAIN); }},
            {"SmtpBeginMessageA", [&] { return SmtpBeginMessageA(hClient, "a@example.com"); }},
            {"SmtpAddRecipientA", [&] { return SmtpAddRecipientA(hClient, "b@example.com"); }},
            {"SmtpVerifyAddressA",
             [&] { return SmtpVerifyAddressA(hClient, "b@example.com", szBuffer, sizeof(szBuffer)); }},
            {"SmtpExpandAddressA",
             [&] { return SmtpExpandAddressA(hClient, "list@example.com", szBuffer, sizeof(szBuffer)); }},
            {"SmtpCommandA MAIL", [&] { return SmtpCommandA(hClient, "MAIL", "FROM:<a@example.com>"); }},
            {"SmtpCommandA mail", [&] { return SmtpCommandA(hClient, "mail from:<a@example.com>", nullptr); }},
            {"SmtpCommandA STARTTLSX", [&] { return SmtpCommandA(hClient, "STARTTLSX", nullptr); }},
        };
        for (const Attempt &attempt : attempts) {
            SCOPED_TRACE(attempt.szName);
            SmtpSetLastError(0);
            EXPECT_EQ(SMTP_ERROR, attempt.call());
            EXPECT_EQ(ERROR_SMTP_SECURE_CONTEXT, SmtpGetLastError());
        }
    }

    static void ExpectNothingOfTheUsers(const std::string &received)
    {
        for (const char *szWord : {"AUTH", "MAIL", "RCPT", "VRFY", "EXPN", "DATA", "user", "secret"})
            EXPECT_EQ(std::string::npos, received.find(szWord)) << szWord << " reached the server:\n" << received;
    }
};

TEST_F(RequiredTls, AHelloThatCannotUpgradeFailsAndNothingOfTheUsersIsSent)
{
    struct Case {
        const char *szName;
        Script script;
    } cases[] = {
        {"no STARTTLS offered", Greeted("250-plain.test\r\n250 SIZE 1000").expect("noop").reply("250 ok").quit()},
        {"STARTTLS refused", Greeted("250-plain.test\r\n250 STARTTLS")
                                 .expect("STARTTLS")
                                 .reply("454 TLS not available")
                                 .expect("noop")
                                 .reply("250 ok")
                                 .quit()},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.szName);
        ScriptServer server(c.script, Tls(Certs().server127, false));
        INT hClient = ConnectRequired(server);
        ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
        EXPECT_EQ(SMTP_ERROR, SmtpHelloExA(hClient, "client.test", TRUE));
        EXPECT_EQ(ERROR_SMTP_SECURE_CONTEXT, SmtpGetLastError());
        EXPECT_NE(INVALID_SOCKET, SmtpGetSocket(hClient)) << "left connected for the application to end";
        ExpectEveryUserCommandRefused(hClient);
        // A command that carries nothing of the user's still goes, in any case.
        EXPECT_EQ(250, SmtpCommandA(hClient, "noop", nullptr));
        EXPECT_EQ(0, SmtpDisconnect(hClient));
        ExpectScriptPlayed(server);
        ExpectNothingOfTheUsers(server.received());
    }
}

TEST_F(RequiredTls, AServerThatDropsTheConnectionAtStartTlsGetsNothingOfTheUsers)
{
    ScriptServer server(Greeted("250-plain.test\r\n250 STARTTLS").expect("STARTTLS").close(),
                        Tls(Certs().server127, false));
    INT hClient = ConnectRequired(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    EXPECT_EQ(SMTP_ERROR, SmtpHelloExA(hClient, "client.test", TRUE));
    ExpectEveryUserCommandRefused(hClient);
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    ExpectNothingOfTheUsers(server.received());
}

TEST_F(RequiredTls, OnceEncryptedEverythingGoesAsBefore)
{
    Script script = Greeted("250-plain.test\r\n250 STARTTLS");
    script.expect("STARTTLS").reply("220 go ahead").startTls();
    script.expect("EHLO client.test").reply("250-secure.test\r\n250 VRFY");
    script.expect("RSET").reply("250 reset").expect("MAIL FROM:<a@example.com>").reply("250 ok");
    script.expect("VRFY b@example.com").reply("250 <b@example.com>").quit();
    ScriptServer server(script, Tls(Certs().server127, false));
    INT hClient = ConnectRequired(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    EXPECT_EQ(250, SmtpHelloExA(hClient, "client.test", TRUE)) << SmtpGetLastError() << server.report();
    EXPECT_EQ(250, SmtpBeginMessageA(hClient, "a@example.com")) << SmtpGetLastError();
    CHAR szBuffer[256];
    EXPECT_GT(SmtpVerifyAddressA(hClient, "b@example.com", szBuffer, sizeof(szBuffer)), 0) << SmtpGetLastError();
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
}

TEST_F(RequiredTls, ImplicitTlsIsEncryptedFromTheStart)
{
    ScriptServer server(Greeted("250 secure.test")
                            .expect("RSET")
                            .reply("250 reset")
                            .expect("MAIL FROM:<a@example.com>")
                            .reply("250 ok")
                            .quit(),
                        Tls(Certs().server127));
    INT hClient = ConnectImplicit(server, SMTP_OPTION_SECURE_REQUIRED);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    EXPECT_EQ(250, SmtpHelloExA(hClient, "client.test", TRUE));
    EXPECT_EQ(250, SmtpBeginMessageA(hClient, "a@example.com")) << SmtpGetLastError();
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
}

} // namespace

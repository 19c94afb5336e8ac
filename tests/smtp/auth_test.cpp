// Logging in with AUTH LOGIN, and the base64 encoder it uses.
#include "fixture.h"
#include "tests/support/wide.h"

#include "smtp/auth.h"

#include <cstring>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

class Auth : public ConversationTest {
protected:
    // A server that greets, offers `ehloReply`, then plays `rest`.
    static Script Greeted(const std::string &ehloReply) { return ConversationTest::Greeted(ehloReply, "c"); }
};

TEST(Base64, EncodesGroupsAndPadding)
{
    const struct {
        const char *szSource;
        const char *szEncoded;
    } kCases[] = {{"a", "YQ=="},
                  {"ab", "YWI="},
                  {"abc", "YWJj"},
                  {"user@example.org", "dXNlckBleGFtcGxlLm9yZw=="},
                  {"\xff\xfe\x80", "//6A"}};
    for (auto c : kCases) {
        CHAR szOut[64];
        INT n = EncodeBase64(reinterpret_cast<const BYTE *>(c.szSource), static_cast<INT>(std::strlen(c.szSource)),
                             szOut, sizeof(szOut));
        EXPECT_EQ(static_cast<INT>(std::strlen(c.szEncoded)), n) << c.szSource;
        EXPECT_STREQ(c.szEncoded, szOut);
    }
}

TEST(Base64, RefusesBadArgumentsAndShortBuffers)
{
    const BYTE source[170] = {};
    CHAR szOut[300];
    SmtpSetLastError(0);
    EXPECT_EQ(0, EncodeBase64(nullptr, 1, szOut, 10));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(0, EncodeBase64(source, -1, szOut, 10));
    EXPECT_EQ(0, EncodeBase64(source, 1, nullptr, 10));
    EXPECT_EQ(0, EncodeBase64(source, 1, szOut, 0));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());

    szOut[0] = 'x';
    EXPECT_EQ(0, EncodeBase64(source, 0, szOut, 10));
    EXPECT_EQ('\0', szOut[0]);
    EXPECT_EQ(ERROR_SMTP_NONE, SmtpGetLastError());

    EXPECT_EQ(228, EncodeBase64(source, 169, szOut, 255)) << "169 bytes fit the exchange's capacity";
    EXPECT_EQ(0, EncodeBase64(source, 170, szOut, 255));
    EXPECT_EQ(ERROR_SMTP_MEMORY, SmtpGetLastError());
    EXPECT_EQ(0, EncodeBase64(source, 3, szOut, 4)) << "no room for the terminator";
    EXPECT_EQ(ERROR_SMTP_MEMORY, SmtpGetLastError());
}

TEST_F(Auth, LoginSendsBothCredentialsInBase64)
{
    ScriptServer server(Greeted("250-x\r\n250 AUTH PLAIN LOGIN")
                            .expect("AUTH LOGIN")
                            .reply("334 VXNlcm5hbWU6")
                            .expectExact("dXNlcg==")
                            .reply("334 UGFzc3dvcmQ6")
                            .expectExact("c2VjcmV0")
                            .reply("235 2.7.0 Authentication successful")
                            .quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
    EXPECT_EQ(235, SmtpAuthenticateUserW(hClient, FV_WIDE("user"), FV_WIDE("secret")));
    EXPECT_FALSE(LookupClient(hClient)->bCredentialData);
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

TEST_F(Auth, AWrongPasswordIsAnAuthenticationFailure)
{
    ScriptServer server(Greeted("250 AUTH LOGIN")
                            .expect("AUTH LOGIN")
                            .reply("334 VXNlcm5hbWU6")
                            .expect("*")
                            .reply("334 UGFzc3dvcmQ6")
                            .expect("*")
                            .reply("535 5.7.8 bad credentials")
                            .quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserA(hClient, "user", "wrong"));
    EXPECT_EQ(ERROR_SMTP_AUTHFAILED, SmtpGetLastError());
    EXPECT_EQ(535, SmtpGetResultCode(hClient));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

TEST_F(Auth, UnexpectedCodesInTheExchange)
{
    const struct {
        const char *szName;
        Script script;
        INT nError;
    } kCases[] = {
        {"2xx to AUTH LOGIN", Greeted("250 AUTH LOGIN").expect("AUTH LOGIN").reply("250 fine"), ERROR_SMTP_UNEXPECTED},
        {"2xx to the user name",
         Greeted("250 AUTH LOGIN").expect("AUTH LOGIN").reply("334 x").expect("*").reply("235 early"),
         ERROR_SMTP_UNEXPECTED},
        {"a further prompt after the password",
         Greeted("250 AUTH LOGIN")
             .expect("AUTH LOGIN")
             .reply("334 x")
             .expect("*")
             .reply("334 y")
             .expect("*")
             .reply("334 more")
             .expectExact("*")
             .reply("501 5.0.0 canceled"),
         ERROR_SMTP_AUTHFAILED},
        {"504 to AUTH LOGIN", Greeted("250 AUTH LOGIN").expect("AUTH LOGIN").reply("504 no"), ERROR_SMTP_COMMAND},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szName);
        Script script = c.script;
        ScriptServer server(script.quit());
        INT hClient = Connect(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
        EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserA(hClient, "user", "pw"));
        EXPECT_EQ(c.nError, SmtpGetLastError());
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
    }
}

TEST_F(Auth, CredentialLengthLimit)
{
    std::string user169(169, 'u');
    std::string user170(170, 'u');
    ScriptServer server(Greeted("250 AUTH LOGIN")
                            .expect("AUTH LOGIN")
                            .reply("334 VXNlcm5hbWU6")
                            .expect("*")
                            .reply("334 UGFzc3dvcmQ6")
                            .expect("*")
                            .reply("235 ok")
                            .expect("AUTH LOGIN")
                            .reply("334 VXNlcm5hbWU6")
                            .expectExact("*")
                            .reply("501 cancelled")
                            .quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
    EXPECT_EQ(235, SmtpAuthenticateUserA(hClient, user169.c_str(), "pw"));
    // Too long after the prompt: the exchange is cancelled with "*".
    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserA(hClient, user170.c_str(), "pw"));
    EXPECT_EQ(ERROR_SMTP_MEMORY, SmtpGetLastError());
    EXPECT_EQ(501, SmtpGetResultCode(hClient)) << "the cancel's reply was read";
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

TEST_F(Auth, NothingIsSentWithoutTheMechanism)
{
    ScriptServer server(
        Script().greet("220 hi").expect("HELO c").reply("250 hi").expect("EHLO c").reply("250 AUTH PLAIN").quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserA(hClient, "u", "p"));
    EXPECT_EQ(ERROR_SMTP_NOSUPPORT, SmtpGetLastError()) << "not greeted at all";
    ASSERT_EQ(250, SmtpHelloExA(hClient, "c", FALSE));
    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserA(hClient, "u", "p"));
    EXPECT_EQ(ERROR_SMTP_NOSUPPORT, SmtpGetLastError());
    ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserA(hClient, "u", "p"));
    EXPECT_EQ(ERROR_SMTP_OPTION, SmtpGetLastError());
    for (auto args : {std::pair<LPCSTR, LPCSTR>{nullptr, "p"}, {"u", nullptr}, {"", "p"}, {"u", ""}}) {
        EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserA(hClient, args.first, args.second));
        EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    }
    LookupClient(hClient)->bDataMode = TRUE;
    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserA(hClient, "u", "p"));
    EXPECT_EQ(ERROR_SMTP_DATA, SmtpGetLastError());
    LookupClient(hClient)->bDataMode = FALSE;
    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserA(hClient + 1, "u", "p"));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
    EXPECT_EQ("HELO c\r\nEHLO c\r\nQUIT\r\n", server.received());
}

} // namespace

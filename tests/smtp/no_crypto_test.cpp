// Logins when the cryptography module cannot be bound (a module without its
// functions first on the search path): the mechanisms that need hashing or
// random bytes fail with ERROR_SMTP_SECURE_INITIALIZE before AUTH is sent,
// and those that do not still log in; the automatic choice takes PLAIN or
// LOGIN over TLS and, in the clear, sends no password while a
// challenge-response mechanism is offered.
#include "fixture.h"
#include "tests/support/test_certs.h"

#include <string>

namespace {

using fvtest::Script;
using fvtest::ScriptServer;

class NoCrypto : public ConversationTest {};

TEST_F(NoCrypto, MechanismsNeedingCryptographyFailWithNothingSent)
{
    const DWORD kNeedCrypto[] = {SMTP_AUTH_SCRAMSHA256, SMTP_AUTH_CRAMMD5, SMTP_AUTH_AUTO};
    for (DWORD dwMechanism : kNeedCrypto) {
        SCOPED_TRACE(dwMechanism);
        // After EHLO the server expects QUIT alone: an AUTH line would break
        // the script.
        Script script = ConversationTest::Greeted("250 AUTH SCRAM-SHA-256 CRAM-MD5 PLAIN", "c").quit();
        ScriptServer server(script);
        INT hClient = Connect(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
        SmtpSetLastError(0);
        EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "user", "pencil", dwMechanism));
        EXPECT_EQ(ERROR_SMTP_SECURE_INITIALIZE, SmtpGetLastError());
        EXPECT_FALSE(LookupClient(hClient)->bCredentialData);
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
    }
    // PLAIN needs no cryptography.
    Script script = ConversationTest::Greeted("250 AUTH SCRAM-SHA-256 CRAM-MD5 PLAIN", "c")
                        .expect("AUTH PLAIN *")
                        .reply("235 ok")
                        .quit();
    ScriptServer server(script);
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
    EXPECT_EQ(235, SmtpAuthenticateUserExA(hClient, "user", "pencil", SMTP_AUTH_PLAIN));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

// The automatic choice without cryptography: over TLS the password may go
// as it is, so PLAIN (or LOGIN) logs in whatever else is offered; in the
// clear it goes only where the server offers nothing better, and otherwise
// nothing is sent.
TEST_F(NoCrypto, TheAutomaticChoiceFallsBackOverTlsAndSendsNoPasswordInTheClear)
{
    struct Case {
        const char *szName;
        bool bTls;
        const char *szOffer;
        const char *szSent; // the login the server expects; null for none
        INT nResult;
        INT nError;
    };
    const Case kCases[] = {
        {"TLS, everything offered", true, "250 AUTH SCRAM-SHA-256-PLUS SCRAM-SHA-256 CRAM-MD5 PLAIN LOGIN",
         "AUTH PLAIN AHVzZXIAcGVuY2ls", 235, 0},
        {"TLS, SCRAM or LOGIN", true, "250 AUTH SCRAM-SHA-256 LOGIN", "AUTH LOGIN", 235, 0},
        {"clear, SCRAM offered", false, "250 AUTH SCRAM-SHA-256 PLAIN LOGIN", nullptr, SMTP_ERROR,
         ERROR_SMTP_SECURE_INITIALIZE},
        {"clear, CRAM-MD5 offered", false, "250 AUTH CRAM-MD5 LOGIN", nullptr, SMTP_ERROR,
         ERROR_SMTP_SECURE_INITIALIZE},
        {"clear, only -PLUS beside PLAIN", false, "250 AUTH SCRAM-SHA-256-PLUS PLAIN", nullptr, SMTP_ERROR,
         ERROR_SMTP_SECURE_CONTEXT},
        // Nothing better offered: PLAIN in the clear, as without the module.
        {"clear, only PLAIN and LOGIN", false, "250 AUTH PLAIN LOGIN", "AUTH PLAIN AHVzZXIAcGVuY2ls", 235, 0},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.szName);
        Script script = ConversationTest::Greeted(c.szOffer, "c");
        if (c.szSent != nullptr && std::string(c.szSent) == "AUTH LOGIN") {
            script.expectExact("AUTH LOGIN")
                .reply("334 VXNlcm5hbWU6")
                .expectExact("dXNlcg==")
                .reply("334 UGFzc3dvcmQ6")
                .expectExact("cGVuY2ls")
                .reply("235 ok");
        } else if (c.szSent != nullptr) {
            script.expectExact(c.szSent).reply("235 ok");
        }
        script.quit();
        fvtest::ServerOptions options;
        DWORD dwOptions = 0;
        if (c.bTls) {
            options.tls = fvtest::TlsOptions{};
            options.tls->cert_file = fvtest::GetTestCertificates().server127.cert;
            options.tls->key_file = fvtest::GetTestCertificates().server127.key;
            options.implicit_tls = true;
            dwOptions = SMTP_OPTION_SECURE | SMTP_OPTION_SECURE_NOEXT | SMTP_OPTION_ACCEPT_UNVERIFIED;
        }
        ScriptServer server(script, options);
        INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 5, dwOptions);
        ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
        ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
        SmtpSetLastError(0);
        EXPECT_EQ(c.nResult, SmtpAuthenticateUserExA(hClient, "user", "pencil", SMTP_AUTH_AUTO));
        EXPECT_EQ(c.nError, SmtpGetLastError());
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
    }
}

} // namespace

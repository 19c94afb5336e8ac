// Logins when the cryptography module cannot be bound (a module without its
// functions first on the search path): the mechanisms that need hashing or
// random bytes fail with ERROR_SMTP_SECURE_INITIALIZE before AUTH is sent,
// and those that do not still log in.
#include "fixture.h"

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

} // namespace

// SCRAM logins when the normalization module cannot be bound (a module
// without NormalizeString first on the search path): ASCII texts need no
// normalizing and still log in (RFC 7677's example); a name or password
// that is not ASCII after the mapping fails with
// ERROR_SMTP_SECURE_INITIALIZE before AUTH is sent, never unprepared.
#include "fixture.h"

#include "smtp/normalize.h"
#include "smtp/sasl.h"

#include <string>

namespace {

using fvtest::Script;
using fvtest::ScriptServer;

// RFC 7677 section 3, in base64 as sent.
const char kClientNonce[] = "rOprNGfwEbeRWgbNEkqO";

class NoNormalize : public ConversationTest {
protected:
    void SetUp() override
    {
        ConversationTest::SetUp();
        SaslSetTestNonce(kClientNonce);
    }
    void TearDown() override
    {
        SaslSetTestNonce(nullptr);
        ConversationTest::TearDown();
    }
};

TEST_F(NoNormalize, AsciiLogsInAndOtherTextFailsWithNothingSent)
{
    ASSERT_FALSE(NormalizeAvailable());
    // n,,n=user,r=rOprNGfwEbeRWgbNEkqO; r=...,s=...,i=4096; the client
    // final message and the server's, from RFC 7677.
    Script ascii =
        ConversationTest::Greeted("250 AUTH SCRAM-SHA-256", "c")
            .expectExact("AUTH SCRAM-SHA-256 biwsbj11c2VyLHI9ck9wck5HZndFYmVSV2diTkVrcU8=")
            .reply(
                "334 cj1yT3ByTkdmd0ViZVJXZ2JORWtxTyVodllEcFdVYTJSYVRDQWZ1eEZJbGopaE5sRiRrMCxzPVcyMlphSjBTTlk3c29Fc1VFa"
                "mI2Z1E9PSxpPTQwOTY=")
            .expectExact(
                "Yz1iaXdzLHI9ck9wck5HZndFYmVSV2diTkVrcU8laHZZRHBXVWEyUmFUQ0FmdXhGSWxqKWhObEYkazAscD1kSHpiWmFwV0lr"
                "NGpVaE4rVXRlOXl0YWc5empmTUhnc3FtbWl6N0FuZFZRPQ==")
            .reply("334 dj02cnJpVFJCaTIzV3BSUi93dHVwK21NaFVaVW4vZEI1bkxUSlJzamw5NUc0PQ==")
            .expectExact("")
            .reply("235 2.7.0 ok")
            .quit();
    {
        ScriptServer server(ascii);
        INT hClient = Connect(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
        // The soft hyphen is mapped to nothing, which leaves ASCII.
        EXPECT_EQ(235, SmtpAuthenticateUserExA(hClient, "user",
                                               "pen\xc2\xad"
                                               "cil",
                                               SMTP_AUTH_SCRAMSHA256));
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
    }

    // After EHLO the server expects QUIT alone: an AUTH line would break
    // the script.
    const struct {
        const char *szUser;
        const char *szPassword;
    } kCases[] = {
        {"user", "\xef\xac\x81le"},  // a ligature in the password
        {"\xc3\xa9mile", "pencil"},  // an accent in the name
        {"user", "p\xc3\xa4ssword"}, // already in form KC, still not ASCII
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szUser);
        Script script = ConversationTest::Greeted("250 AUTH SCRAM-SHA-256 PLAIN", "c").quit();
        ScriptServer server(script);
        INT hClient = Connect(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
        SmtpSetLastError(0);
        EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, c.szUser, c.szPassword, SMTP_AUTH_SCRAMSHA256));
        EXPECT_EQ(ERROR_SMTP_SECURE_INITIALIZE, SmtpGetLastError());
        EXPECT_FALSE(LookupClient(hClient)->bCredentialData);
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
    }
}

} // namespace

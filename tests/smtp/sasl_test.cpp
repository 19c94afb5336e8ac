// The login engine's mechanisms against the scripted server: SCRAM-SHA-256
// (RFC 7677's example byte for byte), CRAM-MD5 (RFC 2195's example),
// OAUTHBEARER and EXTERNAL, servers that break SCRAM's rules, the automatic
// choice, SASLprep, and the trace of the SCRAM lines.
#include "fixture.h"

#include "smtp/extensions.h"
#include "smtp/sasl.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

std::string Encode(const std::string &bytes)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += kAlphabet[(v >> s) & 63];
    }
    if (i < bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        if (i + 1 < bytes.size())
            v |= (unsigned char)bytes[i + 1] << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// RFC 7677 section 3.
const std::string kClientNonce = "rOprNGfwEbeRWgbNEkqO";
const std::string kNonce = kClientNonce + "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
const std::string kSalt = "W22ZaJ0SNY7soEsUEjb6gQ==";
const std::string kServerFirst = "r=" + kNonce + ",s=" + kSalt + ",i=4096";
const std::string kClientFinal = "c=biws,r=" + kNonce + ",p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
const std::string kServerFinal = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

class Sasl : public ConversationTest {
protected:
    void SetUp() override
    {
        ConversationTest::SetUp();
        SaslSetTestNonce(kClientNonce.c_str());
    }
    void TearDown() override
    {
        SaslSetTestNonce(nullptr);
        ConversationTest::TearDown();
    }

    static Script Greeted(const std::string &ehloReply) { return ConversationTest::Greeted(ehloReply, "c"); }

    // Connects, greets as "c", runs `login`; then QUIT, or, where the login
    // must have closed the connection, nothing more.
    template <typename F>
    static void Converse(Script script, F login, bool bCloses = false)
    {
        if (bCloses)
            script.expectClose();
        else
            script.quit();
        ScriptServer server(script);
        INT hClient = Connect(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
        login(hClient);
        EXPECT_FALSE(LookupClient(hClient)->bCredentialData);
        EXPECT_EQ(bCloses, LookupClient(hClient)->hSocket == INVALID_SOCKET);
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
    }

    static Script ScramFirst()
    {
        return Greeted("250 AUTH SCRAM-SHA-256 PLAIN")
            .expectExact("AUTH SCRAM-SHA-256 " + Encode("n,,n=user,r=" + kClientNonce));
    }
};

TEST_F(Sasl, ScramSha256FollowsTheExampleOfRfc7677ByteForByte)
{
    Converse(
        ScramFirst()
            .reply("334 " + Encode(kServerFirst))
            .expectExact(Encode(kClientFinal))
            .reply("334 " + Encode(kServerFinal))
            .expectExact("")
            .reply("235 2.7.0 ok"),
        [](INT hClient) { EXPECT_EQ(235, SmtpAuthenticateUserExA(hClient, "user", "pencil", SMTP_AUTH_SCRAMSHA256)); });
    // The automatic choice takes SCRAM over PLAIN; the W form gives the
    // same bytes.
    Converse(ScramFirst()
                 .reply("334 " + Encode(kServerFirst))
                 .expectExact(Encode(kClientFinal))
                 .reply("334 " + Encode(kServerFinal))
                 .expectExact("")
                 .reply("235 2.7.0 ok"),
             [](INT hClient) { EXPECT_EQ(235, SmtpAuthenticateUserExW(hClient, u"user", u"pencil", SMTP_AUTH_AUTO)); });
}

TEST_F(Sasl, CramMd5FollowsTheExampleOfRfc2195)
{
    Converse(Greeted("250 AUTH CRAM-MD5")
                 .expectExact("AUTH CRAM-MD5")
                 .reply("334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+")
                 .expectExact("dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw")
                 .reply("235 ok"),
             [](INT hClient) {
                 EXPECT_EQ(235, SmtpAuthenticateUserExA(hClient, "tim", "tanstaaftanstaaf", SMTP_AUTH_CRAMMD5));
             });
}

TEST_F(Sasl, OauthBearerAndExternal)
{
    // RFC 7628: the GS2 header names the user; a refusal's JSON report is
    // acknowledged with ^A and the final reply decides.
    const std::string kInitial = Encode("n,a=me=2C@x,\x01host=127.0.0.1\x01"
                                        "auth=Bearer tok\x01\x01");
    Converse(
        Greeted("250 AUTH OAUTHBEARER").expectExact("AUTH OAUTHBEARER " + kInitial).reply("235 ok"),
        [](INT hClient) { EXPECT_EQ(235, SmtpAuthenticateUserExA(hClient, "me,@x", "tok", SMTP_AUTH_OAUTHBEARER)); });
    Converse(Greeted("250 AUTH OAUTHBEARER")
                 .expectExact("AUTH OAUTHBEARER " + kInitial)
                 .reply("334 " + Encode(R"({"status":"invalid_token","scope":"mail"})"))
                 .expectExact("AQ==")
                 .reply("535 5.7.8 refused"),
             [](INT hClient) {
                 EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "me,@x", "tok", SMTP_AUTH_OAUTHBEARER));
                 EXPECT_EQ(ERROR_SMTP_AUTHFAILED, SmtpGetLastError());
             });
    // A challenge that is no error report is cancelled.
    Converse(Greeted("250 AUTH OAUTHBEARER")
                 .expectExact("AUTH OAUTHBEARER " + kInitial)
                 .reply("334 " + Encode("what?"))
                 .expectExact("*")
                 .reply("501 canceled"),
             [](INT hClient) {
                 EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "me,@x", "tok", SMTP_AUTH_OAUTHBEARER));
                 EXPECT_EQ(ERROR_SMTP_AUTHFAILED, SmtpGetLastError());
             });
    // EXTERNAL: the authorization identity, or "=" for none; no password.
    Converse(Greeted("250 AUTH EXTERNAL")
                 .expectExact("AUTH EXTERNAL =")
                 .reply("235 ok")
                 .expectExact("AUTH EXTERNAL " + Encode("boss"))
                 .reply("535 no"),
             [](INT hClient) {
                 EXPECT_EQ(235, SmtpAuthenticateUserExA(hClient, nullptr, nullptr, SMTP_AUTH_EXTERNAL));
                 EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "boss", nullptr, SMTP_AUTH_EXTERNAL));
                 EXPECT_EQ(ERROR_SMTP_AUTHFAILED, SmtpGetLastError());
             });
}

// Each server breaks SCRAM's rules after the client's first message. What
// the server says before proving itself is cancelled with "*" (the proof
// is then never sent); a server that answers the proof without proving
// itself ends the connection. Either way the login fails with
// ERROR_SMTP_AUTHFAILED, and no line is sent twice.
TEST_F(Sasl, HostileScramServersEndTheLoginWithoutASecondTry)
{
    const std::string kGood = "r=" + kNonce + ",s=" + kSalt;
    const struct {
        const char *szName;
        std::string challenge;
    } kBeforeProof[] = {
        {"a nonce that does not start with the client's", "r=other" + kNonce + ",s=" + kSalt + ",i=4096"},
        {"a nonce that only repeats the client's", "r=" + kClientNonce + ",s=" + kSalt + ",i=4096"},
        {"no salt", "r=" + kNonce + ",i=4096"},
        {"attributes out of order", "s=" + kSalt + ",r=" + kNonce + ",i=4096"},
        {"a repeated attribute", kGood + ",i=4096,s=" + kSalt},
        {"a mandatory extension", "m=ext," + kGood + ",i=4096"},
        {"a salt that is no base64", "r=" + kNonce + ",s=W22ZaJ0S*Y7soEsUEjb6gQ==,i=4096"},
        {"an empty salt", "r=" + kNonce + ",s=,i=4096"},
        {"one iteration", kGood + ",i=1"},
        {"4095 iterations", kGood + ",i=4095"},
        {"ten million iterations", kGood + ",i=10000000"},
        {"a count that is no number", kGood + ",i=4096x"},
        {"a server error", "e=other-error"},
    };
    for (const auto &c : kBeforeProof) {
        SCOPED_TRACE(c.szName);
        Converse(ScramFirst().reply("334 " + Encode(c.challenge)).expectExact("*").reply("501 canceled"),
                 [](INT hClient) {
                     EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "user", "pencil", SMTP_AUTH_SCRAMSHA256));
                     EXPECT_EQ(ERROR_SMTP_AUTHFAILED, SmtpGetLastError());
                 });
    }
    // A challenge that is no base64 at all.
    Converse(ScramFirst().reply("334 not*base64").expectExact("*").reply("501 canceled"), [](INT hClient) {
        EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "user", "pencil", SMTP_AUTH_SCRAMSHA256));
        EXPECT_EQ(ERROR_SMTP_AUTHFAILED, SmtpGetLastError());
    });

    const struct {
        const char *szName;
        std::string reply;
        bool bCloses;
    } kAfterProof[] = {
        {"a wrong server signature", "334 " + Encode("v=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), true},
        {"a signature of the wrong length", "334 " + Encode("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5n"), true},
        {"a final message that is no base64", "334 v=6rriTRBi23WpRR", true},
        {"success without the final message", "235 2.7.0 ok", true},
        {"the password refused", "535 5.7.8 bad", false},
    };
    for (const auto &c : kAfterProof) {
        SCOPED_TRACE(c.szName);
        Script script =
            ScramFirst().reply("334 " + Encode(kServerFirst)).expectExact(Encode(kClientFinal)).reply(c.reply);
        Converse(
            script,
            [](INT hClient) {
                EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "user", "pencil", SMTP_AUTH_SCRAMSHA256));
                EXPECT_EQ(ERROR_SMTP_AUTHFAILED, SmtpGetLastError());
            },
            c.bCloses);
    }
    // The server's refusal in its final message is cancelled.
    Converse(ScramFirst()
                 .reply("334 " + Encode(kServerFirst))
                 .expectExact(Encode(kClientFinal))
                 .reply("334 " + Encode("e=invalid-proof"))
                 .expectExact("*")
                 .reply("535 5.7.8 bad"),
             [](INT hClient) {
                 EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "user", "pencil", SMTP_AUTH_SCRAMSHA256));
                 EXPECT_EQ(ERROR_SMTP_AUTHFAILED, SmtpGetLastError());
             });
}

// The name and password go through SASLprep: mapped characters change the
// bytes, prohibited ones refuse the login before anything is sent; "," and
// "=" of the name are escaped. -PLUS needs an encrypted connection.
TEST_F(Sasl, ScramPreparesItsTextsAndChecksBeforeSending)
{
    Converse(
        Greeted("250 AUTH SCRAM-SHA-256 SCRAM-SHA-256-PLUS")
            .expectExact("AUTH SCRAM-SHA-256 " + Encode("n,,n=a b=2Cc=3D,r=" + kClientNonce))
            .reply("535 no"),
        [](INT hClient) {
            for (const char *szBad : {"pass\x01word", "pass\xe2\x80\x8eword", "\xef\x80\x80", "\xc3", "\xc2\xad"}) {
                EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "user", szBad, SMTP_AUTH_SCRAMSHA256)) << szBad;
                EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
            }
            EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "u", "p", SMTP_AUTH_SCRAMSHA256PLUS));
            EXPECT_EQ(ERROR_SMTP_SECURE_CONTEXT, SmtpGetLastError());
            // U+00A0 becomes a space, U+00AD is removed.
            EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient,
                                                          "a\xc2\xa0"
                                                          "b,c\xc2\xad=",
                                                          "pencil", SMTP_AUTH_SCRAMSHA256));
            EXPECT_EQ(ERROR_SMTP_AUTHFAILED, SmtpGetLastError());
        });
}

// The automatic choice: SCRAM over everything, then (in the clear) CRAM-MD5
// rather than PLAIN or LOGIN, then PLAIN, then LOGIN.
TEST_F(Sasl, TheAutomaticChoiceTakesTheStrongestOffered)
{
    const struct {
        const char *szEhlo;
        const char *szFirst;
    } kCases[] = {
        {"250 AUTH PLAIN LOGIN SCRAM-SHA-256 CRAM-MD5", "AUTH SCRAM-SHA-256 *"},
        // -PLUS needs TLS; in the clear the plain form is taken.
        {"250 AUTH SCRAM-SHA-256-PLUS SCRAM-SHA-256", "AUTH SCRAM-SHA-256 *"},
        {"250 AUTH PLAIN LOGIN CRAM-MD5", "AUTH CRAM-MD5"},
        {"250 AUTH PLAIN LOGIN", "AUTH PLAIN *"},
        {"250 AUTH LOGIN", "AUTH LOGIN"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szEhlo);
        Converse(Greeted(c.szEhlo).expect(c.szFirst).reply("535 no"), [](INT hClient) {
            EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "user", "pencil", SMTP_AUTH_AUTO));
        });
    }
    // -PLUS alone in the clear: PLAIN is not sent instead.
    Converse(Greeted("250 AUTH SCRAM-SHA-256-PLUS PLAIN"), [](INT hClient) {
        EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "user", "pencil", SMTP_AUTH_AUTO));
        EXPECT_EQ(ERROR_SMTP_SECURE_CONTEXT, SmtpGetLastError());
    });
    EXPECT_EQ(DWORD(SMTP_OPTION_AUTHCRAMMD5 | SMTP_OPTION_AUTHSCRAMSHA256 | SMTP_OPTION_AUTHSCRAMSHA256PLUS |
                    SMTP_OPTION_AUTHOAUTHBEARER | SMTP_OPTION_AUTHEXTERNAL),
              AuthLineOptions("AUTH CRAM-MD5 SCRAM-SHA-256 SCRAM-SHA-256-PLUS OAUTHBEARER  AUTH=EXTERNAL"));
    EXPECT_EQ(DWORD(SMTP_OPTION_AUTHSCRAMSHA256PLUS), AuthLineOptions("AUTH=SCRAM-SHA-256-PLUS"));
    EXPECT_EQ(DWORD(0), AuthLineOptions("AUTH SCRAM-SHA-256-PLUSX SCRAM-SHA-1"));
}

// The trace holds every SCRAM line by its length only: no nonce-bearing
// message, proof or signature check reaches it.
TEST_F(Sasl, TheTraceHoldsScramLinesByTheirLengthOnly)
{
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("fv-sasl-trace-" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(file);
    ASSERT_NE(0, SmtpEnableTraceA(file.string().c_str(), TRACE_HEXDUMP));
    Converse(
        ScramFirst()
            .reply("334 " + Encode(kServerFirst))
            .expectExact(Encode(kClientFinal))
            .reply("334 " + Encode(kServerFinal))
            .expectExact("")
            .reply("235 2.7.0 ok"),
        [](INT hClient) { EXPECT_EQ(235, SmtpAuthenticateUserExA(hClient, "user", "pencil", SMTP_AUTH_SCRAMSHA256)); });
    EXPECT_EQ(1, SmtpDisableTrace());
    std::ifstream in(file, std::ios::binary);
    std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);
    ASSERT_NE(std::string::npos, trace.find("EHLO")) << "the trace was written";
    const std::string kFirstLine = "AUTH SCRAM-SHA-256 " + Encode("n,,n=user,r=" + kClientNonce) + "\r\n";
    const std::string kFinalLine = Encode(kClientFinal) + "\r\n";
    for (size_t cb : {kFirstLine.size(), kFinalLine.size()}) {
        std::string text = ", credentials of " + std::to_string(cb) + " bytes";
        EXPECT_NE(std::string::npos, trace.find(text)) << text;
    }
    for (const std::string &secret : {Encode(kClientFinal).substr(0, 20), Encode("n,,n=user"), std::string("pencil")})
        EXPECT_EQ(std::string::npos, trace.find(secret)) << secret;
}

} // namespace

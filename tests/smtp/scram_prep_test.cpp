// SCRAM hashes and sends the texts SASLprep made of the caller's: a login
// against the scripted server with a password and a user name that change
// under normalization form KC, byte for byte. Built for Windows too, where
// the normalization is the system's NormalizeString.
#include "fixture.h"
#include "tests/support/wide.h"

#include "smtp/auth.h"
#include "smtp/normalize.h"
#include "smtp/sasl.h"

#include <cstdio>
#include <string>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

std::string Encode(const std::string &text)
{
    CHAR sz[512];
    INT cch = EncodeBase64(reinterpret_cast<const BYTE *>(text.data()), static_cast<INT>(text.size()), sz, sizeof sz);
    EXPECT_GT(cch, 0);
    return cch > 0 ? std::string(sz, static_cast<size_t>(cch)) : std::string();
}

// RFC 7677 section 3: the nonces and the salt.
const std::string kClientNonce = "rOprNGfwEbeRWgbNEkqO";
const std::string kNonce = kClientNonce + "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
const std::string kServerFirst = "r=" + kNonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";

class ScramPrep : public ConversationTest {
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

    // Whether the system's NormalizeString gives form KC ("\u00AA" is
    // "a"): on POSIX the platform's module always does; a Windows system
    // without it skips, saying so.
    static bool HasNfkc()
    {
        const WCHAR awProbe[] = {0x00AA};
        WCHAR awResult[4] = {};
        bool bHas = NormalizeAvailable() && NormalizeKc(awProbe, 1, awResult, 4) == 1 && awResult[0] == 'a';
#ifdef _WIN32
        if (!bHas)
            std::printf("ScramPrep: this system's NormalizeString has no form KC; skipped\n");
#else
        EXPECT_TRUE(bHas) << "the platform's normalization module is missing";
#endif
        return bHas;
    }

    template <typename F>
    static void Converse(Script script, F login)
    {
        ScriptServer server(script.quit());
        INT hClient = Connect(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
        login(hClient);
        EXPECT_FALSE(LookupClient(hClient)->bCredentialData);
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
    }
};

// A password given with a ligature and a decomposed accent logs in with the
// proof of its form KC; a user name with a compatibility character is sent
// in its form KC, escaped. The proofs and signatures were computed once
// with Python's hashlib and hmac (RFC 5802's formulas, RFC 7677's nonces
// and salt) from the prepared texts: password "fil\u00e9" for the given
// "\ufb01le\u0301"; user "IX=2Cx" for the given "\u2168,x". (The
// unprepared password would give the proof ngdLOmqf...)
TEST_F(ScramPrep, ScramHashesAndSendsTheNormalizedTexts)
{
    if (!HasNfkc())
        GTEST_SKIP();
    const struct {
        const char *szUser;
        const char *szPassword;
        std::string sentName;
        std::string proof;
        std::string serverSignature;
    } kCases[] = {
        {"user", "\xef\xac\x81le\xcc\x81", "user",
         "DwdSHCxHlGbKqDpaoItWKrQMPiAixHAcvqltM7Vi17U=", "AN2oVLSBxx1pf2DzZX4gxVe+IU36+Kkl+IRQzOWmqPk="},
        {"\xe2\x85\xa8,x", "pencil", "IX=2Cx",
         "9OusyPgAHfc132YLxYa/qo7Hka8NAP0zD3u3xmuGS9Q=", "yWrpSY/WGnovHYi9W1MXk401/FHgbU2s2Yk9PkodNIg="},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.sentName);
        Converse(ConversationTest::Greeted("250 AUTH SCRAM-SHA-256", "c")
                     .expectExact("AUTH SCRAM-SHA-256 " + Encode("n,,n=" + c.sentName + ",r=" + kClientNonce))
                     .reply("334 " + Encode(kServerFirst))
                     .expectExact(Encode("c=biws,r=" + kNonce + ",p=" + c.proof))
                     .reply("334 " + Encode("v=" + c.serverSignature))
                     .expectExact("")
                     .reply("235 2.7.0 ok"),
                 [&c](INT hClient) {
                     EXPECT_EQ(235, SmtpAuthenticateUserExA(hClient, c.szUser, c.szPassword, SMTP_AUTH_SCRAMSHA256));
                 });
    }
}

// The W form gives SCRAM its texts in UTF-8, whatever the ANSI code page
// (under Windows a ligature has no place in it), chosen or automatic.
TEST_F(ScramPrep, TheWideFormHashesTheUtf8Texts)
{
    if (!HasNfkc())
        GTEST_SKIP();
    for (DWORD dwMechanism : {DWORD(SMTP_AUTH_SCRAMSHA256), DWORD(SMTP_AUTH_AUTO)}) {
        SCOPED_TRACE(dwMechanism);
        Converse(ConversationTest::Greeted("250 AUTH SCRAM-SHA-256 PLAIN", "c")
                     .expectExact("AUTH SCRAM-SHA-256 " + Encode("n,,n=user,r=" + kClientNonce))
                     .reply("334 " + Encode(kServerFirst))
                     .expectExact(Encode("c=biws,r=" + kNonce + ",p=DwdSHCxHlGbKqDpaoItWKrQMPiAixHAcvqltM7Vi17U="))
                     .reply("334 " + Encode("v=AN2oVLSBxx1pf2DzZX4gxVe+IU36+Kkl+IRQzOWmqPk="))
                     .expectExact("")
                     .reply("235 2.7.0 ok"),
                 [dwMechanism](INT hClient) {
                     EXPECT_EQ(235, SmtpAuthenticateUserExW(hClient, FV_WIDE("user"), FV_WIDE("\ufb01le\u0301"),
                                                            dwMechanism));
                 });
    }
}

// Right-to-left text mixed with left-to-right or not ending right-to-left,
// and a control, refuse the login before AUTH.
TEST_F(ScramPrep, RefusedTextsSendNothing)
{
    if (!HasNfkc())
        GTEST_SKIP();
    Converse(ConversationTest::Greeted("250 AUTH SCRAM-SHA-256", "c"), [](INT hClient) {
        for (const char *szPassword : {"\xd7\x90"
                                       "a\xd7\x91",
                                       "\xd8\xa7\x31", "pass\x7fword"}) {
            SmtpSetLastError(0);
            EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "user", szPassword, SMTP_AUTH_SCRAMSHA256));
            EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
        }
    });
}

} // namespace

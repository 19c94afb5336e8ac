// Logging in with a chosen mechanism (SmtpAuthenticateUserEx): PLAIN and
// XOAUTH2 byte for byte, the automatic choice, the line-length limits, and
// the mechanisms found in the AUTH lines of the EHLO reply.
#include "fixture.h"
#include "tests/support/wide.h"

#include "smtp/auth.h"
#include "smtp/extensions.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

class AuthEx : public ConversationTest {
protected:
    static Script Greeted(const std::string &ehloReply) { return ConversationTest::Greeted(ehloReply, "c"); }

    // Connects, greets as "c", runs `login` and disconnects; the server must
    // have played its script.
    template <typename F>
    static void Converse(const Script &script, F login)
    {
        Script played = script;
        ScriptServer server(played.quit());
        INT hClient = Connect(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
        login(hClient);
        EXPECT_FALSE(LookupClient(hClient)->bCredentialData);
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
    }
};

// Base64 decoding of what the server received, so that long responses are
// compared as the messages they carry.
std::string Decode(const std::string &text)
{
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char ch : text) {
        if (ch == '=')
            break;
        size_t at = kAlphabet.find(ch);
        if (at == std::string::npos)
            return "<not base64>";
        value = (value << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    return out;
}

// The lines the server received after the greeting, without their line
// ends.
std::vector<std::string> Lines(const std::string &received)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < received.size();) {
        size_t end = received.find("\r\n", at);
        if (end == std::string::npos)
            end = received.size();
        lines.push_back(received.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

TEST_F(AuthEx, PlainSendsItsInitialResponse)
{
    Converse(Greeted("250-x\r\n250 AUTH LOGIN PLAIN")
                 .expectExact("AUTH PLAIN AHVzZXIAc2VjcmV0")
                 .reply("235 2.7.0 Authentication successful"),
             [](INT hClient) { EXPECT_EQ(235, SmtpAuthenticateUserExA(hClient, "user", "secret", SMTP_AUTH_PLAIN)); });
    // The W form converts both texts to the ANSI code page before they are
    // encoded: over the platform layer (UTF-8) "AGrDvHJnZW4AcMOkc3N3b3Jk".
    std::string plain = std::string(1, '\0').append(Ansi(FV_WIDE("j\u00FCrgen"))).append(1, '\0');
    plain.append(Ansi(FV_WIDE("p\u00E4ssword")));
    CHAR szEncoded[64];
    ASSERT_GT(EncodeBase64(reinterpret_cast<const BYTE *>(plain.data()), static_cast<INT>(plain.size()), szEncoded,
                           sizeof szEncoded),
              0);
#ifndef _WIN32
    EXPECT_STREQ("AGrDvHJnZW4AcMOkc3N3b3Jk", szEncoded);
#endif
    Converse(Greeted("250 AUTH PLAIN").expectExact(std::string("AUTH PLAIN ").append(szEncoded)).reply("235 ok"),
             [](INT hClient) {
                 EXPECT_EQ(235, SmtpAuthenticateUserExW(hClient, FV_WIDE("j\u00FCrgen"), FV_WIDE("p\u00E4ssword"),
                                                        SMTP_AUTH_PLAIN));
             });
}

TEST_F(AuthEx, RefusedCredentialsAreAnAuthenticationFailure)
{
    const struct {
        const char *szName;
        DWORD dwMechanism;
        Script script;
        INT nCode;
        INT nError;
    } kCases[] = {
        {"PLAIN 535", SMTP_AUTH_PLAIN,
         Greeted("250 AUTH PLAIN").expect("AUTH PLAIN *").reply("535 5.7.8 bad credentials"), 535,
         ERROR_SMTP_AUTHFAILED},
        {"PLAIN answered with a further challenge", SMTP_AUTH_PLAIN,
         Greeted("250 AUTH PLAIN").expect("AUTH PLAIN *").reply("334 ").expectExact("*").reply("501 canceled"), 501,
         ERROR_SMTP_AUTHFAILED},
        {"XOAUTH2 535", SMTP_AUTH_XOAUTH2,
         Greeted("250 AUTH XOAUTH2").expect("AUTH XOAUTH2 *").reply("535 5.7.8 token refused"), 535,
         ERROR_SMTP_AUTHFAILED},
        // The error challenge is answered with an empty line; the final
        // reply decides.
        {"XOAUTH2 error challenge", SMTP_AUTH_XOAUTH2,
         Greeted("250 AUTH XOAUTH2")
             .expect("AUTH XOAUTH2 *")
             .reply("334 eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiQmVhcmVyIn0=")
             .expectExact("")
             .reply("535 5.7.8 Username and Password not accepted"),
         535, ERROR_SMTP_AUTHFAILED},
        {"XOAUTH2 error challenge, then a further challenge", SMTP_AUTH_XOAUTH2,
         Greeted("250 AUTH XOAUTH2")
             .expect("AUTH XOAUTH2 *")
             .reply("334 e30=")
             .expectExact("")
             .reply("334 again")
             .expectExact("*")
             .reply("501 canceled"),
         501, ERROR_SMTP_AUTHFAILED},
        {"AUTH PLAIN not known", SMTP_AUTH_PLAIN,
         Greeted("250 AUTH PLAIN").expect("AUTH PLAIN *").reply("504 5.5.4 unrecognized"), 504, ERROR_SMTP_COMMAND},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szName);
        Converse(c.script, [&](INT hClient) {
            EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "me@example.org", "pw", c.dwMechanism));
            EXPECT_EQ(c.nError, SmtpGetLastError());
            EXPECT_EQ(c.nCode, SmtpGetResultCode(hClient));
        });
    }
}

// A prompt after the last line of a login leaves the server waiting for
// an answer: "*" cancels the exchange and its reply is read before the call
// fails, so the next command gets its own reply. A server that prompts even
// after "*" cannot be brought back in step: the connection is closed.
TEST_F(AuthEx, AFurtherPromptAfterTheLastLineIsCancelledAndTheClientStaysInStep)
{
    const struct {
        const char *szName;
        DWORD dwMechanism;
        Script script; // up to the prompt after the last line
    } kCases[] = {
        {"LOGIN", SMTP_AUTH_LOGIN,
         Greeted("250 AUTH LOGIN")
             .expectExact("AUTH LOGIN")
             .reply("334 VXNlcm5hbWU6")
             .expectExact("dXNlcg==")
             .reply("334 UGFzc3dvcmQ6")
             .expectExact("cHc=")
             .reply("334 more?")},
        {"PLAIN", SMTP_AUTH_PLAIN, Greeted("250 AUTH PLAIN").expectExact("AUTH PLAIN AHVzZXIAcHc=").reply("334 ")},
        {"XOAUTH2 after its error challenge", SMTP_AUTH_XOAUTH2,
         Greeted("250 AUTH XOAUTH2").expect("AUTH XOAUTH2 *").reply("334 e30=").expectExact("").reply("334 again")},
    };
    for (const auto &c : kCases) {
        for (bool bPromptsAgain : {false, true}) {
            SCOPED_TRACE(std::string(c.szName) + (bPromptsAgain ? ", \"*\" answered with a prompt" : ""));
            Script script = c.script;
            script.expectExact("*");
            if (bPromptsAgain)
                script.reply("334 still here").readToClose();
            else
                script.reply("501 5.0.0 canceled").expect("NOOP").reply("250 in step").quit();
            ScriptServer server(script);
            INT hClient = Connect(server);
            ASSERT_NE(INVALID_CLIENT, hClient);
            ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
            EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "user", "pw", c.dwMechanism));
            EXPECT_EQ(ERROR_SMTP_AUTHFAILED, SmtpGetLastError());
            if (bPromptsAgain) {
                EXPECT_EQ(INVALID_SOCKET, SmtpGetSocket(hClient));
                EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", nullptr));
                EXPECT_EQ(ERROR_SMTP_WRITE, SmtpGetLastError());
            } else {
                EXPECT_EQ(501, SmtpGetResultCode(hClient)) << "the reply to \"*\" was read";
                EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr));
                EXPECT_EQ("in step ", ResultString(hClient));
            }
            EXPECT_FALSE(LookupClient(hClient)->bCredentialData);
            SmtpDisconnect(hClient);
            ExpectScriptPlayed(server);
        }
    }
}

TEST_F(AuthEx, Xoauth2SendsTheBearerToken)
{
    Converse(Greeted("250-x\r\n250 AUTH LOGIN PLAIN XOAUTH2")
                 .expectExact("AUTH XOAUTH2 dXNlcj1tZUBleGFtcGxlLm9yZwFhdXRoPUJlYXJlciB5YTI5LnRva2VuAQE=")
                 .reply("235 2.7.0 Accepted"),
             [](INT hClient) {
                 EXPECT_EQ(235, SmtpAuthenticateUserExA(hClient, "me@example.org", "ya29.token", SMTP_AUTH_XOAUTH2));
             });
}

TEST_F(AuthEx, AutomaticChoiceTakesPlainThenLoginButNeverXoauth2)
{
    Converse(Greeted("250 AUTH LOGIN PLAIN XOAUTH2").expect("AUTH PLAIN AHUAcA==").reply("235 ok"),
             [](INT hClient) { EXPECT_EQ(235, SmtpAuthenticateUserExA(hClient, "u", "p", SMTP_AUTH_AUTO)); });
    Converse(Greeted("250 AUTH LOGIN XOAUTH2")
                 .expect("AUTH LOGIN")
                 .reply("334 VXNlcm5hbWU6")
                 .expectExact("dQ==")
                 .reply("334 UGFzc3dvcmQ6")
                 .expectExact("cA==")
                 .reply("235 ok"),
             [](INT hClient) { EXPECT_EQ(235, SmtpAuthenticateUserExA(hClient, "u", "p", SMTP_AUTH_AUTO)); });
    // LOGIN by name is SmtpAuthenticateUser's exchange, its 169-byte limit included.
    std::string user170(170, 'u');
    Converse(Greeted("250 AUTH LOGIN").expect("AUTH LOGIN").reply("334 VXNlcm5hbWU6").expectExact("*").reply("501 no"),
             [&](INT hClient) {
                 EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, user170.c_str(), "p", SMTP_AUTH_LOGIN));
                 EXPECT_EQ(ERROR_SMTP_MEMORY, SmtpGetLastError());
             });
}

TEST_F(AuthEx, NothingIsSentForAMechanismNotOffered)
{
    const struct {
        const char *szEhlo;
        DWORD dwMechanism;
    } kCases[] = {
        {"250 AUTH LOGIN", SMTP_AUTH_PLAIN},
        {"250 AUTH LOGIN PLAIN", SMTP_AUTH_XOAUTH2},
        {"250 AUTH PLAIN", SMTP_AUTH_LOGIN},
        {"250 AUTH XOAUTH2", SMTP_AUTH_AUTO},
        {"250-x\r\n250 SIZE 1000", SMTP_AUTH_AUTO},
        // A mechanism is a whole word of an AUTH line.
        {"250-x\r\n250 AUTH PLAINTEXT", SMTP_AUTH_PLAIN},
        {"250-x\r\n250-X-PLAIN\r\n250 AUTH LOGIN", SMTP_AUTH_PLAIN},
        {"250-x\r\n250 AUTH XOAUTH", SMTP_AUTH_XOAUTH2},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szEhlo);
        Converse(Greeted(c.szEhlo), [&](INT hClient) {
            EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "u", "p", c.dwMechanism));
            EXPECT_EQ(ERROR_SMTP_OPTION, SmtpGetLastError());
        });
    }
}

TEST_F(AuthEx, ArgumentsAreCheckedBeforeAnythingIsSent)
{
    ScriptServer server(Script()
                            .greet("220 hi")
                            .expect("HELO c")
                            .reply("250 hi")
                            .expect("EHLO c")
                            .reply("250 AUTH PLAIN LOGIN XOAUTH2")
                            .quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_EQ(250, SmtpHelloExA(hClient, "c", FALSE));
    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "u", "p", SMTP_AUTH_PLAIN));
    EXPECT_EQ(ERROR_SMTP_NOSUPPORT, SmtpGetLastError());
    ASSERT_EQ(250, SmtpHelloA(hClient, "c"));

    const struct {
        LPCSTR lpszUser;
        LPCSTR lpszPassword;
        DWORD dwMechanism;
    } kBad[] = {
        {nullptr, "p", SMTP_AUTH_PLAIN},
        {"u", nullptr, SMTP_AUTH_PLAIN},
        {"", "p", SMTP_AUTH_XOAUTH2},
        {"u", "", SMTP_AUTH_AUTO},
        {"u", "p", 3},
        {"u", "p", 256},
        {"u", "p", 0x80000000u},
        // A field separator inside an XOAUTH2 field would add a field.
        {"u\x01"
         "auth=Bearer x",
         "t", SMTP_AUTH_XOAUTH2},
        {"u", "t\x01\x01", SMTP_AUTH_XOAUTH2},
    };
    for (const auto &c : kBad) {
        EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, c.lpszUser, c.lpszPassword, c.dwMechanism));
        EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    }
    LookupClient(hClient)->bDataMode = TRUE;
    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "u", "p", SMTP_AUTH_PLAIN));
    EXPECT_EQ(ERROR_SMTP_DATA, SmtpGetLastError());
    LookupClient(hClient)->bDataMode = FALSE;
    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient + 1, "u", "p", SMTP_AUTH_PLAIN));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExW(hClient + 1, FV_WIDE("u"), FV_WIDE("p"), SMTP_AUTH_PLAIN));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
    EXPECT_EQ("HELO c\r\nEHLO c\r\nQUIT\r\n", server.received());
}

// "AUTH PLAIN" and its initial response stay within a command line of 512
// octets; a longer response follows the server's empty challenge on a line
// of its own, of at most 12288 octets with its line end.
TEST_F(AuthEx, LineLengthLimits)
{
    // "\0" user "\0" password: 372 bytes encode to 496 characters, and
    // "AUTH PLAIN " (11), 496 and CR LF make 509; 373 bytes need 500 (513).
    // 9213 bytes encode to 12284 characters, a line of 12286 with CR LF;
    // one byte more needs 12288 characters, 12290 with CR LF.
    const struct {
        size_t cbCredentials; // user and password together
        bool bInitial;        // sent as the initial response
    } kAccepted[] = {{370, true}, {371, false}, {9211, false}};
    for (const auto &c : kAccepted) {
        SCOPED_TRACE(c.cbCredentials);
        std::string user = "u";
        std::string password(c.cbCredentials - 1, 'p');
        Script exchange = Greeted("250 AUTH PLAIN");
        if (c.bInitial)
            exchange.expect("AUTH PLAIN *").reply("235 ok");
        else
            exchange.expectExact("AUTH PLAIN").reply("334 ").expect("*").reply("235 ok");
        ScriptServer server(exchange.quit());
        INT hClient = Connect(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
        EXPECT_EQ(235, SmtpAuthenticateUserExA(hClient, user.c_str(), password.c_str(), SMTP_AUTH_PLAIN));
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
        std::vector<std::string> lines = Lines(server.received());
        ASSERT_EQ(c.bInitial ? 3u : 4u, lines.size());
        std::string response = c.bInitial ? lines[1].substr(11) : lines[2];
        EXPECT_LE(lines[1].size() + 2, 512u);
        EXPECT_LE(response.size() + 2, 12288u);
        EXPECT_EQ(std::string(1, '\0') + user + '\0' + password, Decode(response));
    }

    // One byte more is refused before anything is sent, for both mechanisms
    // (XOAUTH2 adds 20 bytes of its own to user and token).
    Converse(Greeted("250 AUTH PLAIN XOAUTH2"), [](INT hClient) {
        std::string password(9211, 'p');
        EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "u", password.c_str(), SMTP_AUTH_PLAIN));
        EXPECT_EQ(ERROR_SMTP_MEMORY, SmtpGetLastError());
        std::string token(9193, 't');
        EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "u", token.c_str(), SMTP_AUTH_XOAUTH2));
        EXPECT_EQ(ERROR_SMTP_MEMORY, SmtpGetLastError());
    });
    std::string token(9192, 't');
    Converse(
        Greeted("250 AUTH XOAUTH2").expectExact("AUTH XOAUTH2").reply("334 ").expect("*").reply("235 ok"),
        [&](INT hClient) { EXPECT_EQ(235, SmtpAuthenticateUserExA(hClient, "u", token.c_str(), SMTP_AUTH_XOAUTH2)); });
}

TEST_F(AuthEx, ALongResponseNeedsTheServersChallenge)
{
    std::string password(400, 'p');
    const struct {
        const char *szName;
        const char *szReply;
        INT nError;
    } kCases[] = {{"2xx at once", "250 fine", ERROR_SMTP_UNEXPECTED}, {"refused", "535 no", ERROR_SMTP_AUTHFAILED}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szName);
        Converse(Greeted("250 AUTH PLAIN").expectExact("AUTH PLAIN").reply(c.szReply), [&](INT hClient) {
            EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "u", password.c_str(), SMTP_AUTH_PLAIN));
            EXPECT_EQ(c.nError, SmtpGetLastError());
        });
    }
}

TEST(AuthLines, MechanismsAreWholeWordsOfAuthLines)
{
    // Folded EHLO replies: lines are two spaces apart.
    const struct {
        const char *szText;
        DWORD dwOptions;
    } kCases[] = {
        {"mail.test  AUTH PLAIN LOGIN  8BITMIME ", SMTP_OPTION_AUTHPLAIN},
        {"mail.test  AUTH LOGIN XOAUTH2 PLAIN ", SMTP_OPTION_AUTHPLAIN | SMTP_OPTION_AUTHXOAUTH2},
        {"mail.test  AUTH=PLAIN XOAUTH2 ", SMTP_OPTION_AUTHPLAIN | SMTP_OPTION_AUTHXOAUTH2},
        {"AUTH XOAUTH2 ", SMTP_OPTION_AUTHXOAUTH2},
        {"mail.test  AUTH PLAINTEXT XOAUTH ", 0},
        {"mail.test PLAIN XOAUTH2  SIZE 100 ", 0},
        {"mail.test  X-AUTH PLAIN  AUTHX XOAUTH2 ", 0},
        {"mail.test  SIZE PLAIN  AUTH LOGIN ", 0},
        {"mail.test  auth plain xoauth2 ", 0},
        {"", 0},
    };
    for (const auto &c : kCases) {
        EXPECT_EQ(c.dwOptions, AuthLineOptions(c.szText)) << '"' << c.szText << '"';
    }
}

TEST_F(AuthEx, EhloReportsTheNewExtensions)
{
    ScriptServer server(
        Greeted("250-mail.test\r\n250-PIPELINING\r\n250-AUTH=LOGIN PLAIN\r\n250 AUTH LOGIN XOAUTH2").quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
    DWORD dwOptions = 0;
    EXPECT_TRUE(SmtpGetExtendedOptions(hClient, &dwOptions));
    EXPECT_EQ(static_cast<DWORD>(SMTP_OPTION_PIPELINING | SMTP_OPTION_AUTHLOGIN | SMTP_OPTION_AUTHPLAIN |
                                 SMTP_OPTION_AUTHXOAUTH2),
              dwOptions);
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

} // namespace

namespace {

// With the trace on, each credential line is recorded by its length only:
// neither the user name, the password or token, nor their base64 form
// reaches the trace file.
TEST_F(AuthEx, TheTraceHoldsTheCredentialLinesByTheirLengthOnly)
{
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("fv-auth-trace-" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(file);
    ASSERT_NE(0, SmtpEnableTraceA(file.string().c_str(), TRACE_HEXDUMP));
    std::string password(400, 'p'); // long enough for the response after the challenge
    Converse(Greeted("250 AUTH PLAIN XOAUTH2")
                 .expectExact("AUTH PLAIN AHVzZXIAc2VjcmV0")
                 .reply("235 ok")
                 .expectExact("AUTH PLAIN")
                 .reply("334 ")
                 .expect("*")
                 .reply("235 ok")
                 .expect("AUTH XOAUTH2 *")
                 .reply("334 e30=")
                 .expectExact("")
                 .reply("535 no"),
             [&](INT hClient) {
                 EXPECT_EQ(235, SmtpAuthenticateUserExA(hClient, "user", "secret", SMTP_AUTH_PLAIN));
                 EXPECT_EQ(235, SmtpAuthenticateUserExA(hClient, "user", password.c_str(), SMTP_AUTH_PLAIN));
                 EXPECT_EQ(SMTP_ERROR,
                           SmtpAuthenticateUserExA(hClient, "me@example.org", "ya29.token", SMTP_AUTH_XOAUTH2));
             });
    EXPECT_EQ(1, SmtpDisableTrace());
    std::ifstream in(file, std::ios::binary);
    std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close(); // Windows removes no file that is open
    std::filesystem::remove(file);

    ASSERT_NE(std::string::npos, trace.find("EHLO")) << "the trace was written";
    // "AUTH PLAIN " and 16 characters with CR LF; the response of 544
    // characters with CR LF; "AUTH XOAUTH2 " and 60 characters with CR LF.
    for (const char *szLength :
         {", credentials of 29 bytes", ", credentials of 546 bytes", ", credentials of 75 bytes"})
        EXPECT_NE(std::string::npos, trace.find(szLength)) << szLength;
    for (const char *szSecret :
         {"secret", "AHVzZXIAc2VjcmV0", "ppppp", "cHBwcHBw", "ya29", "dXNlcj1tZUBleGFtcGxlLm9yZw", "me@example.org"})
        EXPECT_EQ(std::string::npos, trace.find(szSecret)) << szSecret;
}

} // namespace

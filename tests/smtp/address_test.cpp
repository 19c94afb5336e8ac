// The address reader on its tricky inputs (display names, quotes and
// apostrophes, comments, literals, the length limits), and VRFY/EXPN
// against the scripted server: the copied address, the buffer limits, the
// refusals, the W forms.
#include "tests/smtp/fixture.h"
#include "tests/support/wide.h"

#include "smtp/address.h"

#include <cstring>
#include <string>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

struct ParseCase {
    const char *szText;
    const char *szAddress; // nullptr: the reading fails with nError
    INT nError;
};

const ParseCase kParseCases[] = {
    {"joe@example.com", "joe@example.com", 0},
    {"Joe Bloggs <joe@example.com>", "joe@example.com", 0},
    {"\"Bloggs, Joe\" <joe@example.com>", "joe@example.com", 0},
    {"joe@example.com (Joe Bloggs)", "joe@example.com", 0},
    {"(Joe Bloggs) joe@example.com", "joe@example.com", 0},
    {"Joe <joe@example.com> (work)", "joe@example.com", 0},
    {"<joe@example.com", "joe@example.com", 0},
    {"  \t joe@example.com \r\n", "joe@example.com", 0},
    {"local", "local", 0},
    {"plain words", "words", 0},
    {"<postmaster>", "postmaster", 0},
    {"first@a.test second@b.test", "first@a.test", 0},
    {"some name joe@example.com trailing words", "joe@example.com", 0},
    {"uucp!host!user", "uucp!host!user", 0},
    {"a@", "a@", 0},
    // A bracketed literal restarts the collected text; spaces inside drop.
    {"user@[127.0.0.1]", "[127.0.0.1]", 0},
    {"[ 127.0.0.1 ]", "[127.0.0.1]", 0},
    // A line break ends the word, so no second command line rides along.
    {"joe@example.com\r\nRCPT TO:<x@y.test>", "joe@example.com", 0},
    // Apostrophes: a quote only at the start of a word.
    {"Pat O'Brien <pob@example.com>", "pob@example.com", 0},
    {"O'Brien@example.com", "O'Brien@example.com", 0},
    {"<o'neil@example.com>", "o'neil@example.com", 0},
    {"'Pat Smith' <ps@example.com>", "ps@example.com", 0},
    {"'Pat O'Brien' <pob@example.com>", "pob@example.com", 0},
    {"(Bob's mail) bob@example.com", "bob@example.com", 0},
    {"\"Pat O'Brien\" <pob@example.com>", "pob@example.com", 0},
    // A quoted local part stays with its domain instead of leaving "@example.com".
    {"\"joe.bloggs\"@example.com", "\"joe.bloggs\"@example.com", 0},
    {"Joe <\"joe.bloggs\"@example.com>", "\"joe.bloggs\"@example.com", 0},
    {"'joe'@example.com", "'joe'@example.com", 0},
    {"\"joe bloggs\"@example.com", nullptr, ERROR_SMTP_ADDRESS}, // a space is never sent
    // Failures.
    {"", nullptr, ERROR_SMTP_ADDRESS},
    {"   ", nullptr, ERROR_SMTP_ADDRESS},
    {"<>", nullptr, ERROR_SMTP_ADDRESS},
    {"(only a comment)", nullptr, ERROR_SMTP_ADDRESS},
    {"\"Quoted Name\"", nullptr, ERROR_SMTP_ADDRESS},
    {"a@b@example.com", nullptr, ERROR_SMTP_ADDRESS},
    {"a@@example.com", nullptr, ERROR_SMTP_ADDRESS},
    {"a@.example.com", nullptr, ERROR_SMTP_ADDRESS},
    {"@.", nullptr, ERROR_SMTP_ADDRESS},
    {"Pat 'Smith <ps@example.com>", nullptr, ERROR_SMTP_ADDRESS}, // opens and never closes
    {"\"joe smith@example.com\" <j@example.com>", nullptr, ERROR_SMTP_ADDRESS},
};

TEST(ParseAddress, ReducesTheTextToABareAddress)
{
    for (const ParseCase &c : kParseCases) {
        SCOPED_TRACE(c.szText);
        CHAR szAddress[SMTP_MAX_ADDRESS];
        SmtpSetLastError(ERROR_SMTP_NONE);
        INT nResult = ParseAddress(c.szText, szAddress, sizeof(szAddress));
        if (c.szAddress != nullptr) {
            EXPECT_EQ(static_cast<INT>(std::strlen(c.szAddress)), nResult);
            EXPECT_STREQ(c.szAddress, szAddress);
            EXPECT_EQ(ERROR_SMTP_NONE, SmtpGetLastError());
        } else {
            EXPECT_EQ(-1, nResult);
            EXPECT_EQ(c.nError, SmtpGetLastError());
        }
    }
}

TEST(ParseAddress, LengthLimitsOfTheBuffer)
{
    struct {
        std::string text;
        INT nResult; // the length, or -1 with ERROR_SMTP_PARAMETER
    } cases[] = {
        {std::string(126, 'a'), 126},
        {std::string(127, 'a'), -1},
        {std::string(120, 'a') + "@x.com", 126},
        {std::string("<").append(121, 'a') + "@x.com>", -1},
        {std::string(126, 'n') + " <joe@example.com>", 15}, // a long word before it is dropped
        {std::string(127, 'n') + " <joe@example.com>", -1}, // one that reaches 127 is not
        {std::string("\"").append(130, 'q') + "\" <joe@example.com>", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.size());
        CHAR szAddress[SMTP_MAX_ADDRESS];
        SmtpSetLastError(ERROR_SMTP_NONE);
        EXPECT_EQ(c.nResult, ParseAddress(c.text.c_str(), szAddress, sizeof(szAddress)));
        if (c.nResult < 0)
            EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
        else
            EXPECT_EQ(static_cast<size_t>(c.nResult), std::strlen(szAddress));
    }
}

TEST(ParseAddress, BadArgumentsAndSmallBuffers)
{
    CHAR szAddress[8] = "xxxxxxx";
    EXPECT_EQ(-1, ParseAddress(nullptr, szAddress, sizeof(szAddress)));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(-1, ParseAddress("a@b", nullptr, 8));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(-1, ParseAddress("a@b", szAddress, 0));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(-1, ParseAddress("a@b", szAddress, 1));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    // Three characters need a buffer of five: the text must stay below n - 1.
    EXPECT_EQ(-1, ParseAddress("a@b", szAddress, 4));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(3, ParseAddress("a@b", szAddress, 5));
    EXPECT_STREQ("a@b", szAddress);
}

class Verify : public ConversationTest {
protected:
    static Script Greeted() { return ConversationTest::Greeted("250-hi\r\n250 VRFY"); }
};

struct AnswerCase {
    const char *szReply;
    INT cbBuffer;
    INT nResult;
    const char *szBuffer;
};

TEST_F(Verify, CopiesTheFirstBracketedAddressOfAPositiveAnswer)
{
    const AnswerCase cases[] = {
        {"250 Joe Bloggs <joe@example.com>", 128, 250, "joe@example.com"},
        {"250 Joe Bloggs <joe@example.com>", 5, 250, "joe@"},
        {"250 Joe Bloggs <joe@example.com>", 1, 250, ""},
        {"252 Cannot VRFY user, but will accept message", 128, 252, ""},
        {"251 <joe@example.com", 128, 251, "joe@example.com "}, // to the end of the folded text
        {"354 <joe@example.com>", 128, 354, ""},                // not a 2xx answer
    };
    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.szReply);
        ScriptServer server(Greeted().expectExact("VRFY joe@example.com").reply(c.szReply).quit());
        INT hClient = ConnectAndGreet(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        SmtpSetLastError(ERROR_SMTP_NONE);
        CHAR szBuffer[128];
        std::memset(szBuffer, 'x', sizeof(szBuffer));
        EXPECT_EQ(c.nResult, SmtpVerifyAddressA(hClient, "Joe <joe@example.com>", szBuffer, c.cbBuffer));
        EXPECT_STREQ(c.szBuffer, szBuffer);
        EXPECT_EQ(ERROR_SMTP_NONE, SmtpGetLastError());
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
    }
}

TEST_F(Verify, ExpandReturnsOnlyTheFirstMemberButKeepsTheWholeAnswer)
{
    ScriptServer server(
        Greeted().expectExact("EXPN staff").reply("250-Ann <ann@example.com>\r\n250 Bob <bob@example.com>").quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    CHAR szBuffer[64];
    EXPECT_EQ(250, SmtpExpandAddressA(hClient, "staff", szBuffer, sizeof(szBuffer)));
    EXPECT_STREQ("ann@example.com", szBuffer);
    EXPECT_EQ("Ann <ann@example.com>  Bob <bob@example.com> ", ResultString(hClient));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

TEST_F(Verify, RefusalsLeaveTheBufferAlone)
{
    struct {
        const char *szReply;
        INT nError;
        INT nCode;
    } cases[] = {
        {"550 No such user here", ERROR_SMTP_MAILBOX, 550},
        {"502 Command not implemented", ERROR_SMTP_COMMAND, 502},
        {"530 Authentication required", ERROR_SMTP_UNEXPECTED, 530},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szReply);
        ScriptServer server(Greeted().expectExact("EXPN x@example.com").reply(c.szReply).quit());
        INT hClient = ConnectAndGreet(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        CHAR szBuffer[16] = "untouched";
        EXPECT_EQ(SMTP_ERROR, SmtpExpandAddressA(hClient, "x@example.com", szBuffer, sizeof(szBuffer)));
        EXPECT_EQ(c.nError, SmtpGetLastError());
        EXPECT_STREQ("untouched", szBuffer);
        EXPECT_EQ(c.nCode, SmtpGetResultCode(hClient));
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
    }
}

TEST_F(Verify, BadInputSendsNothing)
{
    ScriptServer server(Greeted().quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    CHAR szBuffer[16] = "untouched";
    WCHAR szWide[16] = FV_WIDE("untouched");
    const std::string tooLong(127, 'a');

    EXPECT_EQ(SMTP_ERROR, SmtpVerifyAddressA(hClient, "a@b", nullptr, 16));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpVerifyAddressA(hClient, "a@b", szBuffer, 0));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpExpandAddressA(hClient, nullptr, szBuffer, 16));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpExpandAddressA(hClient, tooLong.c_str(), szBuffer, 16));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpVerifyAddressA(hClient, "<>", szBuffer, 16));
    EXPECT_EQ(ERROR_SMTP_ADDRESS, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpVerifyAddressA(hClient, "Pat 'Smith <ps@example.com>", szBuffer, 16));
    EXPECT_EQ(ERROR_SMTP_ADDRESS, SmtpGetLastError());
    EXPECT_STREQ("untouched", szBuffer);

    // The W forms check their arguments before the handle.
    EXPECT_EQ(SMTP_ERROR, SmtpVerifyAddressW(INVALID_CLIENT, nullptr, szWide, 16));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpExpandAddressW(INVALID_CLIENT, FV_WIDE("a@b"), nullptr, 16));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpExpandAddressW(INVALID_CLIENT, FV_WIDE("a@b"), szWide, 0));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpVerifyAddressW(INVALID_CLIENT, FV_WIDE("a@b"), szWide, 16));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpVerifyAddressA(hClient + 1, "a@b", szBuffer, 16));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    EXPECT_EQ(WideString(FV_WIDE("untouched")), WideString(szWide));

    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
    EXPECT_EQ("EHLO client.test\r\nQUIT\r\n", server.received());

    EXPECT_EQ(SMTP_ERROR, SmtpVerifyAddressA(hClient, "a@b", szBuffer, 16));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
}

// The W forms send the address as UTF-8, with SMTPUTF8 where it is not
// ASCII, and read the answer back from UTF-8; an ASCII question keeps the
// ANSI code page for the answer.
TEST_F(Verify, WideFormsSendUtf8AndReadTheAnswerBack)
{
    const std::string zoe = "zo\xC3\xAB@example.com";
    ScriptServer server(ConversationTest::Greeted("250-hi\r\n250-VRFY\r\n250 SMTPUTF8")
                            .expectExact("VRFY " + zoe + " SMTPUTF8")
                            .reply("250 Zo\xC3\xAB <" + zoe + ">")
                            .expectExact("EXPN list")
                            .reply("550 no")
                            .quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    WCHAR szBuffer[32];
    EXPECT_EQ(250, SmtpVerifyAddressW(hClient, FV_WIDE("Zo\u00EB <zo\u00EB@example.com>"), szBuffer, 32));
    EXPECT_EQ(WideString(FV_WIDE("zo\u00EB@example.com")), WideString(szBuffer));

    WCHAR szUntouched[8] = FV_WIDE("same");
    EXPECT_EQ(SMTP_ERROR, SmtpExpandAddressW(hClient, FV_WIDE("list"), szUntouched, 8));
    EXPECT_EQ(ERROR_SMTP_MAILBOX, SmtpGetLastError());
    EXPECT_EQ(WideString(FV_WIDE("same")), WideString(szUntouched));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

// A non-ASCII address is never sent where the server lacks SMTPUTF8, nor
// bytes that are not UTF-8 where it has it: ERROR_SMTP_ADDRESS, nothing
// sent, the buffer untouched.
TEST_F(Verify, NonAsciiAddressesNeedSmtputf8)
{
    struct Case {
        const char *szEhlo;
        bool bWide;
        const char *szAddress;
        LPCWSTR lpszWide;
    } cases[] = {
        {"250-hi\r\n250 VRFY", false, "zo\xC3\xAB@example.com", nullptr},
        {"250-hi\r\n250 VRFY", true, nullptr, FV_WIDE("\u674e@example.org")},
        {"250-hi\r\n250-VRFY\r\n250 SMTPUTF8", false, "zo\xEB@example.com", nullptr},
        {"250-hi\r\n250-VRFY\r\n250 SMTPUTF8", false, "\xC0\xAF@example.com", nullptr}, // overlong
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szEhlo);
        ScriptServer server(ConversationTest::Greeted(c.szEhlo).quit());
        INT hClient = ConnectAndGreet(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        SmtpSetLastError(0);
        if (c.bWide) {
            WCHAR szBuffer[8] = FV_WIDE("same");
            EXPECT_EQ(SMTP_ERROR, SmtpVerifyAddressW(hClient, c.lpszWide, szBuffer, 8));
            EXPECT_EQ(WideString(FV_WIDE("same")), WideString(szBuffer));
        } else {
            CHAR szBuffer[8] = "same";
            EXPECT_EQ(SMTP_ERROR, SmtpExpandAddressA(hClient, c.szAddress, szBuffer, 8));
            EXPECT_STREQ("same", szBuffer);
        }
        EXPECT_EQ(ERROR_SMTP_ADDRESS, SmtpGetLastError());
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
        EXPECT_EQ("EHLO client.test\r\nQUIT\r\n", server.received());
    }
}

} // namespace

// The envelope against the scripted server: the MAIL and RCPT lines for
// plain, SIZE and DSN servers byte for byte, recipient lists (refusals,
// quotes and apostrophes, empty and oversized entries), the sender guard,
// the delivery options, and bad input that must send nothing.
#include "tests/smtp/fixture.h"
#include "tests/support/wide.h"

#include <string>
#include <thread>
#include <vector>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

// Greeting replies that decide which extensions the client may use. This one offers none.
constexpr const char *kPlainEhlo = "250 mail.test";
// A hyphen after the code announces another line and a space marks the last one, so SIZE is still
// part of the same reply.
constexpr const char *kSizeEhlo = "250-mail.test\r\n250 SIZE 10000000";
constexpr const char *kDsnEhlo = "250-mail.test\r\n250-SIZE\r\n250 DSN";

// Adds access to the client's internal record, so that tests can check fields the exports do not
// return, or preset them.
class Envelope : public ConversationTest {
protected:
    static LPSMTPCLIENT Record(INT hClient) { return LookupClient(hClient); }
};

TEST_F(Envelope, PlainServerGetsBareMailAndRcptLines)
{
    // The script is the expected conversation in order: each expected command is followed by the
    // reply the server gives to it.
    ScriptServer server(Script()
                            .greet("220 hi")
                            .expect("HELO client.test")
                            .reply("250 hello")
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expectExact("MAIL FROM:<joe@example.com>")
                            .reply("250 sender ok")
                            .expectExact("RCPT TO:<ann@example.com>")
                            .reply("250 recipient ok")
                            .quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    // FALSE asks for HELO instead of EHLO, so the client learns of no extensions.
    EXPECT_EQ(250, SmtpHelloExA(hClient, "client.test", FALSE));
    // Stale values are planted here so that the zeros checked after the next call prove that
    // beginning a message resets them.
    Record(hClient)->dwSourceSize = 7;
    Record(hClient)->dwBytesCopied = 9;
    Record(hClient)->nRecipients = 4;

    // The display name is dropped, and the size 5000 does not appear in the MAIL line because the
    // server offered no SIZE.
    EXPECT_EQ(250, SmtpBeginMessageExA(hClient, "Joe Bloggs <joe@example.com>", 5000));
    EXPECT_EQ(0u, Record(hClient)->dwSourceSize);
    EXPECT_EQ(0u, Record(hClient)->dwBytesCopied);
    EXPECT_EQ(0, Record(hClient)->nRecipients);
    EXPECT_TRUE(Record(hClient)->bSenderAccepted);
    EXPECT_EQ(250, SmtpAddRecipientA(hClient, "Ann <ann@example.com>"));
    EXPECT_EQ(1, Record(hClient)->nRecipients);
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
    // The raw bytes are compared as well, which also pins the CRLF endings and the order of the
    // commands.
    EXPECT_EQ("HELO client.test\r\nRSET\r\nMAIL FROM:<joe@example.com>\r\nRCPT TO:<ann@example.com>\r\nQUIT\r\n",
              server.received());
}

TEST_F(Envelope, SizeIsDeclaredOnlyWhenOfferedAndNotZero)
{
    struct {
        const char *szEhlo;
        DWORD dwSize;
        const char *szMail;
    } cases[] = {
        {kSizeEhlo, 12345, "MAIL FROM:<joe@example.com> SIZE=12345"},
        {kSizeEhlo, 4294967295u, "MAIL FROM:<joe@example.com> SIZE=4294967295"},
        {kSizeEhlo, 0, "MAIL FROM:<joe@example.com>"},
        {kPlainEhlo, 12345, "MAIL FROM:<joe@example.com>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szMail);
        ScriptServer server(Greeted(c.szEhlo)
                                .expectExact("RSET")
                                .reply("250 reset")
                                .expectExact(c.szMail)
                                .reply("250 ok")
                                .expectExact("RSET")
                                .reply("250 reset")
                                .expectExact(c.szMail)
                                .reply("250 ok")
                                .quit());
        INT hClient = ConnectAndGreet(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        EXPECT_EQ(250, SmtpBeginMessageExA(hClient, "joe@example.com", c.dwSize));
        EXPECT_EQ(250, SmtpBeginMessageExW(hClient, FV_WIDE("<joe@example.com>"), c.dwSize));
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
    }
}

TEST_F(Envelope, DsnParametersFollowTheDeliveryOptions)
{
    struct {
        DWORD dwOptions;
        DWORD dwSize;
        const char *szMail;
        const char *szRcpt;
    } cases[] = {
        {SMTP_NOTIFY_SUCCESS | SMTP_NOTIFY_FAILURE | SMTP_RETURN_HEADERS, 0, "MAIL FROM:<a@example.com> RET=HDRS",
         "RCPT TO:<b@example.com> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;b@example.com"},
        {SMTP_NOTIFY_NEVER, 0, "MAIL FROM:<a@example.com>", "RCPT TO:<b@example.com> NOTIFY=NEVER"},
        {SMTP_RETURN_MESSAGE, 0, "MAIL FROM:<a@example.com> RET=FULL", "RCPT TO:<b@example.com>"},
        {SMTP_RETURN_MESSAGE | SMTP_RETURN_HEADERS | SMTP_NOTIFY_DELAY, 100,
         "MAIL FROM:<a@example.com> SIZE=100 RET=FULL",
         "RCPT TO:<b@example.com> NOTIFY=DELAY ORCPT=rfc822;b@example.com"},
        {SMTP_NOTIFY_SUCCESS | SMTP_NOTIFY_FAILURE | SMTP_NOTIFY_DELAY, 0, "MAIL FROM:<a@example.com>",
         "RCPT TO:<b@example.com> NOTIFY=SUCCESS,FAILURE,DELAY ORCPT=rfc822;b@example.com"},
        {SMTP_NOTIFY_DEFAULT, 0, "MAIL FROM:<a@example.com>", "RCPT TO:<b@example.com>"},
    };
    Script script = Greeted(kDsnEhlo);
    for (const auto &c : cases)
        script.expectExact("RSET")
            .reply("250 reset")
            .expectExact(c.szMail)
            .reply("250 ok")
            .expectExact(c.szRcpt)
            .reply("250 ok");
    ScriptServer server(script.quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szRcpt);
        ASSERT_TRUE(SmtpSetDeliveryOptions(hClient, c.dwOptions));
        EXPECT_EQ(250, SmtpBeginMessageExA(hClient, "Ay <a@example.com>", c.dwSize));
        EXPECT_EQ(250, SmtpAddRecipientW(hClient, FV_WIDE("\"Bee\" <b@example.com>")));
    }
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

TEST_F(Envelope, TheOriginalRecipientIsSentAsXtext)
{
    // "+" and "=" would end or garble the xtext value: they go as "+2B" and
    // "+3D"; the address itself is sent as it is.
    ScriptServer server(Greeted(kDsnEhlo)
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expectExact("MAIL FROM:<a@example.com>")
                            .reply("250 ok")
                            .expectExact("RCPT TO:<user+tag=x@example.com> NOTIFY=FAILURE "
                                         "ORCPT=rfc822;user+2Btag+3Dx@example.com")
                            .reply("250 ok")
                            .quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    // Only a notify option is set, so the MAIL line carries no RET while the RCPT line gets both
    // NOTIFY and ORCPT.
    ASSERT_TRUE(SmtpSetDeliveryOptions(hClient, SMTP_NOTIFY_FAILURE));
    EXPECT_EQ(250, SmtpBeginMessageA(hClient, "a@example.com"));
    EXPECT_EQ(250, SmtpAddRecipientA(hClient, "user+tag=x@example.com"));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

// Errors collected by RecordCommandEvent, in the order of the events. It is global because the
// handler is a plain function without access to the fixture, so a test must clear it before use.
std::vector<DWORD> commandErrors;
void CALLBACK RecordCommandEvent(INT, UINT, DWORD dwError, DWORD_PTR)
{
    commandErrors.push_back(dwError);
}

// Runs one list with a refusal in the middle, then two single calls, to show how the return value,
// the events and the recipient count each treat a refused entry.
TEST_F(Envelope, ARefusedRecipientInAListIsPassedOver)
{
    ScriptServer server(Greeted(kPlainEhlo)
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expectExact("MAIL FROM:<joe@example.com>")
                            .reply("250 ok")
                            .expectExact("RCPT TO:<a@example.com>")
                            .reply("250 a ok")
                            .expectExact("RCPT TO:<b@example.com>")
                            .reply("550 no such user")
                            .expectExact("RCPT TO:<c@example.com>")
                            .reply("251 will forward")
                            .expectExact("RCPT TO:<d@example.com>")
                            .reply("250 d ok")
                            .expectExact("RCPT TO:<e@example.com>")
                            .reply("452 too many recipients")
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expectExact("MAIL FROM:<joe@example.com>")
                            .reply("250 ok")
                            .quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_EQ(250, SmtpBeginMessageA(hClient, "joe@example.com"));

    // Recording starts only after MAIL was accepted, so the events of RSET and MAIL do not get
    // into the list.
    commandErrors.clear();
    SmtpRegisterEvent(hClient, SMTP_EVENT_COMMAND, RecordCommandEvent, 0);
    // The 550 for b does not stop the walk: c is still sent, and its 251 is what the whole call
    // returns.
    EXPECT_EQ(251, SmtpAddRecipientA(hClient, "a@example.com, b@example.com, c@example.com"));
    EXPECT_EQ(2, Record(hClient)->nRecipients);
    // Each RCPT raises one event, the refused one included, while the count above takes in only a
    // and c.
    EXPECT_EQ((std::vector<DWORD>{0, ERROR_SMTP_MAILBOX, 0}), commandErrors);

    // A later call counts on from there; a call whose entries are all
    // refused fails with its own error.
    EXPECT_EQ(250, SmtpAddRecipientA(hClient, "d@example.com"));
    // Two from the list and one from this call make 3. The 452 for e below leaves that number
    // alone.
    EXPECT_EQ(3, Record(hClient)->nRecipients);
    EXPECT_EQ(SMTP_ERROR, SmtpAddRecipientA(hClient, "e@example.com"));
    // The last error speaks for the call as a whole, while the result code still holds the
    // server's own 452.
    EXPECT_EQ(ERROR_SMTP_RECIPIENT, SmtpGetLastError());
    EXPECT_EQ(452, SmtpGetResultCode(hClient));
    EXPECT_EQ(3, Record(hClient)->nRecipients);

    SmtpRegisterEvent(hClient, SMTP_EVENT_COMMAND, nullptr, 0);
    EXPECT_EQ(250, SmtpBeginMessageA(hClient, "joe@example.com"));
    // A new message starts counting again from zero.
    EXPECT_EQ(0, Record(hClient)->nRecipients);
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

TEST_F(Envelope, QuotesAndApostrophesDoNotLoseRecipients)
{
    struct {
        const char *szList;
        std::vector<const char *> recipients;
    } cases[] = {
        {"\"Doe, Jane\" <jd@example.com>, bob@example.com", {"jd@example.com", "bob@example.com"}},
        {"Pat O'Brien <pob@example.com>, ann@example.com", {"pob@example.com", "ann@example.com"}},
        {"\"Pat O'Brien, PhD\" <pob@example.com>, ann@example.com", {"pob@example.com", "ann@example.com"}},
        {"'Smith, Pat' <ps@example.com>, ann@example.com", {"ps@example.com", "ann@example.com"}},
        {"'Pat O'Brien, PhD' <pob@example.com>,ann@example.com", {"pob@example.com", "ann@example.com"}},
        {"d'Artagnan <d@example.com>,o'neil@example.com,ann@example.com",
         {"d@example.com", "o'neil@example.com", "ann@example.com"}},
    };
    // One message takes the recipients of all the lists, so RSET and MAIL are scripted once and
    // the RCPT lines follow in table order.
    Script script = Greeted(kPlainEhlo).expectExact("RSET").reply("250 reset").expect("MAIL *").reply("250 ok");
    for (const auto &c : cases)
        for (const char *szRecipient : c.recipients)
            script.expectExact(std::string("RCPT TO:<") + szRecipient + ">").reply("250 ok");
    ScriptServer server(script.quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_EQ(250, SmtpBeginMessageA(hClient, "joe@example.com"));
    // Running total over the lists, because the record's count is never reset within one message.
    // It goes 2, 4, 6, 8, 10 and ends at 13.
    INT nExpected = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szList);
        EXPECT_EQ(250, SmtpAddRecipientA(hClient, c.szList));
        nExpected += static_cast<INT>(c.recipients.size());
        EXPECT_EQ(nExpected, Record(hClient)->nRecipients);
    }
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

// Entries that hold no usable address are dropped without a command, so the script lists only the
// three good ones.
TEST_F(Envelope, EmptyAndInvalidEntriesAreSkipped)
{
    ScriptServer server(Greeted(kPlainEhlo)
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expect("MAIL *")
                            .reply("250 ok")
                            .expectExact("RCPT TO:<a@example.com>")
                            .reply("250 ok")
                            .expectExact("RCPT TO:<b@example.com>")
                            .reply("250 ok")
                            .expectExact("RCPT TO:<c@example.com>")
                            .reply("250 ok")
                            .quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_EQ(250, SmtpBeginMessageA(hClient, "joe@example.com"));
    // The doubled and the trailing comma make two empty entries, which leaves a and b.
    EXPECT_EQ(250, SmtpAddRecipientA(hClient, "a@example.com,,b@example.com,"));
    // Blank, <> and the address with two @ signs are all passed over. Only c is sent, and the call
    // still succeeds.
    EXPECT_EQ(250, SmtpAddRecipientA(hClient, " , <>, x@@example.com ,c@example.com"));
    EXPECT_EQ(3, Record(hClient)->nRecipients);
    // When no entry is left the call fails, although nothing went to the server. The recipients
    // added earlier stay counted, as the check after the loop shows.
    for (const char *szList : {",", ",,", " , ", "<>, @."}) {
        SCOPED_TRACE(szList);
        EXPECT_EQ(SMTP_ERROR, SmtpAddRecipientA(hClient, szList));
        EXPECT_EQ(ERROR_SMTP_RECIPIENT, SmtpGetLastError());
    }
    EXPECT_EQ(3, Record(hClient)->nRecipients);
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

// Tests each limit from both sides: the longest text that is sent and one character more. The
// limits are 120 for a sender address, 126 for a recipient address and 127 for a list entry with
// its blanks.
TEST_F(Envelope, AddressLengthLimits)
{
    // "@example.com" has 12 characters, so 108 more make 120. The recipient below is built the
    // same way from 114 and 12.
    const std::string sender120 = std::string(108, 's') + "@example.com";
    const std::string sender121 = "s" + sender120;
    const std::string recipient126 = std::string(114, 'r') + "@example.com";
    const std::string recipient127 = "r" + recipient126;
    // The entry buffer holds 127 characters; a longer entry is passed over.
    const std::string entry127 = std::string(112, ' ') + "e@example.com  ";
    // The same address with one more leading blank, so only the length of the entry can be the
    // reason for a different outcome.
    const std::string entry128 = " " + entry127;
    // Guards the arithmetic of the strings above; with wrong lengths the test would miss the
    // limits it is about.
    ASSERT_EQ(120u, sender120.size());
    ASSERT_EQ(126u, recipient126.size());
    ASSERT_EQ(127u, entry127.size());

    ScriptServer server(Greeted(kPlainEhlo)
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expectExact("MAIL FROM:<" + sender120 + ">")
                            .reply("250 ok")
                            .expectExact("RCPT TO:<" + recipient126 + ">")
                            .reply("250 ok")
                            .expectExact("RCPT TO:<e@example.com>")
                            .reply("250 ok")
                            .expectExact("RCPT TO:<ok@example.com>")
                            .reply("251 ok")
                            .quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);

    // A sender that is too long fails as a bad parameter before RSET goes out, since the script's
    // first RSET and MAIL belong to the 120 character sender.
    EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageA(hClient, sender121.c_str()));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    // 127 characters and "@x" make 129, past both the address limit and 127 characters.
    EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageA(hClient, (std::string(127, 's') + "@x").c_str()));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(250, SmtpBeginMessageA(hClient, sender120.c_str()));

    EXPECT_EQ(250, SmtpAddRecipientA(hClient, recipient126.c_str()));
    // For recipients an overlong address is treated like any other unusable entry, so the error is
    // the one for a list with nobody accepted.
    EXPECT_EQ(SMTP_ERROR, SmtpAddRecipientA(hClient, recipient127.c_str()));
    EXPECT_EQ(ERROR_SMTP_RECIPIENT, SmtpGetLastError());
    EXPECT_EQ(250, SmtpAddRecipientA(hClient, entry127.c_str()));
    EXPECT_EQ(SMTP_ERROR, SmtpAddRecipientA(hClient, entry128.c_str()));
    EXPECT_EQ(ERROR_SMTP_RECIPIENT, SmtpGetLastError());
    const std::string longThenShort =
        "\"" + std::string(200, 'n') + ", still the name\" <long@example.com>, ok@example.com";
    EXPECT_EQ(251, SmtpAddRecipientA(hClient, longThenShort.c_str()));
    EXPECT_EQ(3, Record(hClient)->nRecipients);
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

// Follows the guard that keeps RCPT back until a MAIL was accepted, first closed, then still
// closed after a refusal, then open.
TEST_F(Envelope, RecipientsNeedAnAcceptedSender)
{
    ScriptServer server(Greeted(kPlainEhlo)
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expectExact("MAIL FROM:<bad@example.com>")
                            .reply("550 sender refused")
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expectExact("MAIL FROM:<joe@example.com>")
                            .reply("250 ok")
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expectExact("MAIL FROM:<bad@example.com>")
                            .reply("553 sender refused")
                            .expectExact("RCPT TO:<ann@example.com>")
                            .reply("503 need MAIL first")
                            .quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    // Stopped in the client: the script has no RCPT before the first RSET.
    EXPECT_EQ(SMTP_ERROR, SmtpAddRecipientA(hClient, "ann@example.com"));
    EXPECT_EQ(ERROR_SMTP_ADDRESS, SmtpGetLastError());

    EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageA(hClient, "bad@example.com"));
    EXPECT_EQ(ERROR_SMTP_MAILBOX, SmtpGetLastError());
    // The 550 for the sender left the guard closed, so this call sends nothing either.
    EXPECT_EQ(SMTP_ERROR, SmtpAddRecipientA(hClient, "ann@example.com"));
    EXPECT_EQ(ERROR_SMTP_ADDRESS, SmtpGetLastError());

    // Once a sender was accepted the guard stays open: the server itself
    // refuses recipients after a later refused MAIL.
    EXPECT_EQ(250, SmtpBeginMessageA(hClient, "joe@example.com"));
    EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageA(hClient, "bad@example.com"));
    EXPECT_EQ(ERROR_SMTP_MAILBOX, SmtpGetLastError());
    EXPECT_TRUE(Record(hClient)->bSenderAccepted);
    // This RCPT does reach the server, unlike the two before. The error is therefore the recipient
    // one, with the server's 503 as the result code.
    EXPECT_EQ(SMTP_ERROR, SmtpAddRecipientA(hClient, "ann@example.com"));
    EXPECT_EQ(ERROR_SMTP_RECIPIENT, SmtpGetLastError());
    EXPECT_EQ(503, SmtpGetResultCode(hClient));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

TEST_F(Envelope, BeginMessageGoesOnWhateverRsetAnswers)
{
    ScriptServer server(Greeted(kPlainEhlo)
                            .expectExact("RSET")
                            .reply("500 what?")
                            .expectExact("MAIL FROM:<joe@example.com>")
                            .reply("250 ok")
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expectExact("RSET")
                            .reply("421 closing")
                            .quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(250, SmtpBeginMessageW(hClient, FV_WIDE("joe@example.com")));
    EXPECT_EQ(ERROR_SMTP_COMMAND, SmtpGetLastError()) << "the RSET failure stays the last error";

    // SmtpReset sends RSET alone and changes no field of the envelope.
    Record(hClient)->nRecipients = 2;
    EXPECT_EQ(250, SmtpReset(hClient));
    EXPECT_EQ(SMTP_ERROR, SmtpReset(hClient));
    EXPECT_EQ(ERROR_SMTP_UNAVAILABLE, SmtpGetLastError());
    EXPECT_EQ(2, Record(hClient)->nRecipients);
    EXPECT_TRUE(Record(hClient)->bSenderAccepted);
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

TEST_F(Envelope, BadArgumentsSendNothing)
{
    ScriptServer server(Greeted(kPlainEhlo).quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    struct {
        const char *szAddress;
        INT nError;
    } senders[] = {
        {nullptr, ERROR_SMTP_PARAMETER},
        {"", ERROR_SMTP_ADDRESS},
        {"<>", ERROR_SMTP_ADDRESS},
        {"a@@example.com", ERROR_SMTP_ADDRESS},
        {"Pat 'Smith <ps@example.com>", ERROR_SMTP_ADDRESS},
    };
    for (const auto &c : senders) {
        SCOPED_TRACE(c.szAddress ? c.szAddress : "NULL");
        EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageA(hClient, c.szAddress));
        EXPECT_EQ(c.nError, SmtpGetLastError());
    }
    EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageExW(hClient, nullptr, 10));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    // The text is checked before the sender guard.
    EXPECT_EQ(SMTP_ERROR, SmtpAddRecipientA(hClient, nullptr));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpAddRecipientA(hClient, ""));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpAddRecipientW(hClient, nullptr));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpAddRecipientW(hClient, FV_WIDE("")));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_FALSE(Record(hClient)->bSenderAccepted);
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
    EXPECT_EQ("EHLO client.test\r\nQUIT\r\n", server.received());
}

TEST_F(Envelope, CommandsDuringMessageDataAreRefused)
{
    ScriptServer server(Greeted(kDsnEhlo)
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expectExact("MAIL FROM:<joe@example.com>")
                            .reply("250 ok")
                            .expectExact("RCPT TO:<ann@example.com>")
                            .reply("250 ok")
                            .quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_EQ(250, SmtpBeginMessageA(hClient, "joe@example.com"));
    ASSERT_EQ(250, SmtpAddRecipientA(hClient, "ann@example.com"));

    // The flag is set by hand, with no DATA command sent, so the server would still see any
    // command that slipped through.
    Record(hClient)->bDataMode = TRUE;
    EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageA(hClient, "joe@example.com"));
    EXPECT_EQ(ERROR_SMTP_DATA, SmtpGetLastError());
    // The count was 1. It is zeroed even though the call fails, so beginning a message resets the
    // record before its first command is refused.
    EXPECT_EQ(0, Record(hClient)->nRecipients);
    // Both entries are refused inside the client, and the list call then reports its own error in
    // place of the data mode error.
    EXPECT_EQ(SMTP_ERROR, SmtpAddRecipientA(hClient, "ann@example.com, bob@example.com"));
    EXPECT_EQ(ERROR_SMTP_RECIPIENT, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpReset(hClient));
    EXPECT_EQ(ERROR_SMTP_DATA, SmtpGetLastError());
    CHAR szBuffer[32];
    EXPECT_EQ(SMTP_ERROR, SmtpVerifyAddressA(hClient, "ann@example.com", szBuffer, sizeof(szBuffer)));
    EXPECT_EQ(ERROR_SMTP_DATA, SmtpGetLastError());
    EXPECT_TRUE(SmtpSetDeliveryOptions(hClient, SMTP_NOTIFY_FAILURE)) << "no command is needed for that";
    // Cleared before the disconnect, as the script still expects a QUIT.
    Record(hClient)->bDataMode = FALSE;

    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
    EXPECT_EQ("EHLO client.test\r\nRSET\r\nMAIL FROM:<joe@example.com>\r\nRCPT TO:<ann@example.com>\r\nQUIT\r\n",
              server.received());
}

// Walks one connection through four greetings, since each one decides anew whether the options can
// be read or set.
TEST_F(Envelope, DeliveryOptionsNeedEhloAndDsn)
{
    ScriptServer server(Script()
                            .greet("220 hi")
                            .expect("EHLO a")
                            .reply(kSizeEhlo)
                            .expect("EHLO b")
                            .reply(kDsnEhlo)
                            .expect("HELO c")
                            .reply("250 hello")
                            .expect("EHLO d")
                            .reply("250 mail.test")
                            .quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    // An arbitrary start value, which shows that a failed read leaves the caller's variable alone.
    DWORD dwOptions = 0xABCD;
    EXPECT_FALSE(SmtpGetDeliveryOptions(hClient, &dwOptions));
    EXPECT_EQ(ERROR_SMTP_NOSUPPORT, SmtpGetLastError());
    EXPECT_EQ(0xABCDu, dwOptions);
    EXPECT_FALSE(SmtpSetDeliveryOptions(hClient, SMTP_NOTIFY_SUCCESS));
    EXPECT_EQ(ERROR_SMTP_NOSUPPORT, SmtpGetLastError());

    ASSERT_EQ(250, SmtpHelloA(hClient, "a")); // EHLO without DSN
    // Reading needs only an EHLO greeting, while setting also needs the server to offer DSN.
    EXPECT_TRUE(SmtpGetDeliveryOptions(hClient, &dwOptions));
    EXPECT_EQ(0u, dwOptions);
    EXPECT_FALSE(SmtpSetDeliveryOptions(hClient, SMTP_NOTIFY_SUCCESS));
    EXPECT_EQ(ERROR_SMTP_NOSUPPORT, SmtpGetLastError());

    ASSERT_EQ(250, SmtpHelloA(hClient, "b")); // now with DSN
    // NEVER cannot be combined with another notify option or with a return option. The read after
    // the loop shows that a refused set stores nothing.
    for (DWORD dwBad : {SMTP_NOTIFY_NEVER | SMTP_NOTIFY_SUCCESS, SMTP_NOTIFY_NEVER | SMTP_RETURN_HEADERS}) {
        EXPECT_FALSE(SmtpSetDeliveryOptions(hClient, dwBad));
        EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    }
    EXPECT_TRUE(SmtpGetDeliveryOptions(hClient, &dwOptions));
    EXPECT_EQ(0u, dwOptions);
    EXPECT_TRUE(SmtpSetDeliveryOptions(hClient, SMTP_NOTIFY_SUCCESS | SMTP_RETURN_HEADERS));
    // The output pointer may be null; the call then only tells whether the options are available.
    EXPECT_TRUE(SmtpGetDeliveryOptions(hClient, nullptr));

    // The options outlive greetings: hidden after HELO, back after EHLO.
    ASSERT_EQ(250, SmtpHelloExA(hClient, "c", FALSE));
    EXPECT_FALSE(SmtpGetDeliveryOptions(hClient, &dwOptions));
    EXPECT_EQ(ERROR_SMTP_NOSUPPORT, SmtpGetLastError());
    ASSERT_EQ(250, SmtpHelloA(hClient, "d"));
    // Greeting d offers no DSN, but reading works after any EHLO and returns the set stored after
    // greeting b.
    EXPECT_TRUE(SmtpGetDeliveryOptions(hClient, &dwOptions));
    EXPECT_EQ(static_cast<DWORD>(SMTP_NOTIFY_SUCCESS | SMTP_RETURN_HEADERS), dwOptions);
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

// Calls every envelope export with hClient and checks each fails with
// ERROR_SMTP_HANDLE and writes nothing.
void ExpectAllRefuseTheHandle(INT hClient)
{
    EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageA(hClient, "a@example.com"));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageExA(hClient, "a@example.com", 10));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageW(hClient, FV_WIDE("a@example.com")));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageExW(hClient, FV_WIDE("a@example.com"), 10));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpAddRecipientA(hClient, "a@example.com"));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpAddRecipientW(hClient, FV_WIDE("a@example.com")));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpReset(hClient));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    DWORD dwOptions = 0x5A5A;
    EXPECT_FALSE(SmtpGetDeliveryOptions(hClient, &dwOptions));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    EXPECT_EQ(0x5A5Au, dwOptions);
    EXPECT_FALSE(SmtpSetDeliveryOptions(hClient, SMTP_NOTIFY_SUCCESS));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
}

TEST_F(Envelope, BadHandlesAreRefused)
{
    ScriptServer server(Greeted(kDsnEhlo).quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    // hClient + 1 is the number next to a live client, which must not be taken for that client.
    for (INT hBad : {INVALID_CLIENT, 0, 127, 384, hClient + 1}) {
        SCOPED_TRACE(hBad);
        ExpectAllRefuseTheHandle(hBad);
    }
    // The handle belongs to the thread that made it.
    std::thread other([hClient] { ExpectAllRefuseTheHandle(hClient); });
    // The thread must be finished before the record is read below, or the two would race. Its
    // calls must have left the record as it was.
    other.join();
    EXPECT_FALSE(Record(hClient)->bSenderAccepted);
    EXPECT_EQ(0u, Record(hClient)->dwDeliveryOptions);

    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
    EXPECT_EQ("EHLO client.test\r\nQUIT\r\n", server.received());
    // The same handle was good until the disconnect and must now be refused like one that never
    // existed. The record has to be read before that point.
    ExpectAllRefuseTheHandle(hClient);
}

// The handler disconnects the client in the middle of a recipient list, and the walk must notice
// that its client is gone.
TEST_F(Envelope, AHandlerThatEndsTheClientEndsTheRecipientWalk)
{
    // The QUIT comes from the disconnect inside the handler, which is why the test makes no
    // SmtpDisconnect call of its own.
    ScriptServer server(Greeted(kPlainEhlo)
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expect("MAIL *")
                            .reply("250 ok")
                            .expectExact("RCPT TO:<a@example.com>")
                            .reply("250 ok")
                            .quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_EQ(250, SmtpBeginMessageA(hClient, "joe@example.com"));
    // Cleared first, so that the later comparison proves the handler ran for this client.
    hDisconnected = INVALID_CLIENT;
    // Registered only after MAIL, so the first event it sees is the one for recipient a.
    SmtpRegisterEvent(hClient, SMTP_EVENT_COMMAND, DisconnectInEvent, 0);
    // The server accepted a, but the client no longer exists when the handler returns. The call
    // therefore fails with a handle error instead of returning 250.
    EXPECT_EQ(SMTP_ERROR, SmtpAddRecipientA(hClient, "a@example.com, b@example.com"));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    EXPECT_EQ(hClient, hDisconnected);
    ExpectScriptPlayed(server);
    // The walk must end at once; b may not be sent on a closed client.
    EXPECT_EQ(std::string::npos, server.received().find("b@example.com"));
}

} // namespace

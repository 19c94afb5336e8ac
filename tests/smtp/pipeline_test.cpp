// SmtpSendMessage with its envelope pipelined: one table of server scripts
// played once pipelined and once step by step, whose outcomes must agree
// (result, last error, counters, last reply, the order of command events,
// and the wire bytes where the message goes through); the batch leaving
// before any reply is read; and the cases where nothing is pipelined.
#include "tests/smtp/data_fixture.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

const char kMessage[] = "Subject: t\r\n\r\nbody\r\n.dot\r\n";
const char kEhlo[] = "250-mail.test\r\n250-PIPELINING\r\n250 8BITMIME";
const char kRecipients[] = "a@test, b@test, c@test";

// What one call of SmtpSendMessage came to.
struct Outcome {
    INT nResult = 0;
    INT nError = 0;
    INT nResultCode = 0;
    std::string resultText;
    INT nBytesCopied = 0;
    DWORD dwSourceSize = 0;
    INT nRecipients = 0;
    BOOL bSenderAccepted = FALSE;
    std::vector<DWORD> events; // the errors of the command events, in order
    std::string wire;          // what the server received
};

std::vector<DWORD> commandEvents;

void CALLBACK RecordCommand(INT, UINT, DWORD dwError, DWORD_PTR)
{
    commandEvents.push_back(dwError);
}

struct DifferentialCase {
    const char *szName;
    Script script;
    std::vector<DWORD> events; // the command events of the pipelined call
    bool bGoesThrough;         // the message is accepted: the wire bytes agree too
    const char *szRecipients = kRecipients;
};

class Pipeline : public ConversationTest {
protected:
    void SetUp() override
    {
        ConversationTest::SetUp();
        std::error_code ec;
        dir = std::filesystem::temp_directory_path() /
              ("fv-pipeline-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir, ec);
        ASSERT_TRUE(std::filesystem::create_directories(dir, ec)) << ec.message();
        file = (dir / "message.txt").string();
        std::ofstream(file, std::ios::binary) << kMessage;
    }

    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        ConversationTest::TearDown();
    }

    // The greeting and an EHLO reply offering PIPELINING.
    static Script Offered(const char *szEhlo = kEhlo) { return Greeted(szEhlo, "c"); }

    // Then RSET and MAIL accepted; and every RCPT too.
    static Script SenderAccepted()
    {
        return Offered().expect("RSET").reply("250 reset").expect("MAIL *").reply("250 ok");
    }
    static Script AcceptedEnvelope() { return SenderAccepted().whileNext("RCPT *", Script().reply("250 ok")); }

    // Sends one message on a client connected with dwOptions to a server
    // playing `script` (which ends with QUIT or a close).
    Outcome Send(const Script &script, DWORD dwOptions, const char *szRecipients = kRecipients,
                 const std::string &fileName = {})
    {
        Outcome outcome;
        ScriptServer server(script);
        INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 2, dwOptions);
        EXPECT_NE(INVALID_CLIENT, hClient);
        if (hClient == INVALID_CLIENT)
            return outcome;
        EXPECT_EQ(250, SmtpHelloA(hClient, "c"));
        commandEvents.clear();
        SmtpRegisterEvent(hClient, SMTP_EVENT_COMMAND, RecordCommand, 0);
        SmtpSetLastError(0);
        const std::string &source = fileName.empty() ? file : fileName;
        outcome.nResult = SmtpSendMessageA(hClient, "me@test", szRecipients, bFromClipboard ? nullptr : source.c_str());
        outcome.nError = SmtpGetLastError();
        outcome.nResultCode = SmtpGetResultCode(hClient);
        outcome.resultText = ResultString(hClient);
        outcome.nBytesCopied = SmtpGetMessageBytesCopied(hClient, &outcome.dwSourceSize);
        outcome.nRecipients = LookupClient(hClient)->nRecipients;
        outcome.bSenderAccepted = LookupClient(hClient)->bSenderAccepted;
        outcome.events = commandEvents;
        SmtpRegisterEvent(hClient, SMTP_EVENT_COMMAND, nullptr, 0);
        EXPECT_EQ(nullptr, LookupClient(hClient)->lpReadAhead);
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
        outcome.wire = server.received();
        return outcome;
    }

    static std::vector<DifferentialCase> DifferentialCases();

    // Puts text on the clipboard (nullptr: empties it).
    static void SetClipboard(const char *szText)
    {
        ASSERT_TRUE(OpenClipboard(nullptr));
        EmptyClipboard();
        if (szText != nullptr) {
            size_t cbText = std::strlen(szText) + 1;
            HGLOBAL hBlock = GlobalAlloc(GMEM_MOVEABLE, cbText);
            ASSERT_NE(nullptr, hBlock);
            std::memcpy(GlobalLock(hBlock), szText, cbText);
            GlobalUnlock(hBlock);
            ASSERT_NE(nullptr, SetClipboardData(CF_TEXT, hBlock));
        }
        CloseClipboard();
    }

    bool bFromClipboard = false; // Send takes the clipboard's text

    std::filesystem::path dir;
    std::string file;
};

std::vector<DifferentialCase> Pipeline::DifferentialCases()
{
    return {
        {"all accepted",
         Offered()
             .expect("RSET")
             .reply("250 reset")
             .expect("MAIL FROM:<me@test>")
             .reply("250 sender ok")
             .whileNext("RCPT *", Script().reply("250 recipient ok"))
             .expect("DATA")
             .reply("354 go ahead")
             .data()
             .reply("250 queued as 1")
             .quit(),
         {0, 0, 0, 0, 0, 0, 0},
         true},
        {"MAIL refused",
         Offered()
             .expect("RSET")
             .reply("250 reset")
             .expect("MAIL *")
             .reply("550 5.1.0 sender refused")
             .whileNext("RCPT *", Script().reply("503 5.5.1 MAIL first"))
             .ifNext("DATA", Script().reply("503 5.5.1 RCPT first"))
             .quit(),
         {0, ERROR_SMTP_MAILBOX, ERROR_SMTP_SEQUENCE, ERROR_SMTP_SEQUENCE, ERROR_SMTP_SEQUENCE, ERROR_SMTP_SEQUENCE},
         false},
        {"one of three recipients refused",
         SenderAccepted()
             .expect("RCPT TO:<a@test>")
             .reply("250 ok")
             .expect("RCPT TO:<b@test>")
             .reply("550 5.1.1 no such user")
             .expect("RCPT TO:<c@test>")
             .reply("250 ok")
             .expect("DATA")
             .reply("354 go ahead")
             .data()
             .reply("250 queued")
             .quit(),
         {0, 0, 0, ERROR_SMTP_MAILBOX, 0, 0, 0},
         true},
        {"all refused, DATA answered 554",
         SenderAccepted()
             .whileNext("RCPT *", Script().reply("550 5.1.1 no such user"))
             .ifNext("DATA", Script().reply("554 5.5.1 no valid recipients"))
             .quit(),
         {0, 0, ERROR_SMTP_MAILBOX, ERROR_SMTP_MAILBOX, ERROR_SMTP_MAILBOX, ERROR_SMTP_FAILED},
         false},
        {"all refused, DATA answered 354",
         SenderAccepted()
             .whileNext("RCPT *", Script().reply("550 5.1.1 no such user"))
             .ifNext("DATA", Script().reply("354 go ahead").expect(".").reply("554 5.5.1 no valid recipients"))
             .quit(),
         {0, 0, ERROR_SMTP_MAILBOX, ERROR_SMTP_MAILBOX, ERROR_SMTP_MAILBOX, 0, ERROR_SMTP_FAILED},
         false},
        {"a 421 in the middle",
         SenderAccepted()
             .expect("RCPT TO:<a@test>")
             .reply("250 ok")
             .expect("RCPT TO:<b@test>")
             .reply("421 4.3.2 shutting down")
             .close(),
         {0, 0, 0, ERROR_SMTP_UNAVAILABLE},
         false},
        {"MAIL answered 421, then the close",
         Offered().expect("RSET").reply("250 reset").expect("MAIL *").reply("421 4.3.2 going away").close(),
         {0, ERROR_SMTP_UNAVAILABLE},
         false},
        {"the connection closed at the batch", Offered().expect("RSET").close(), {}, false},
        {"the connection closed after the batch's replies",
         AcceptedEnvelope().expect("DATA").reply("354 go ahead").close(),
         {0, 0, 0, 0, 0, 0},
         false},
        {"RSET refused, DATA refused",
         Offered()
             .expect("RSET")
             .reply("502 5.5.2 no RSET here")
             .expect("MAIL *")
             .reply("250 ok")
             .whileNext("RCPT *", Script().reply("250 ok"))
             .expect("DATA")
             .reply("451 4.3.0 try later")
             .quit(),
         {ERROR_SMTP_COMMAND, 0, 0, 0, 0, ERROR_SMTP_ABORTED},
         false},
        // Pipelined, such a reply ends the connection (the server may still
        // be about to accept DATA); step by step, QUIT follows.
        {"a positive reply to DATA other than 354",
         AcceptedEnvelope()
             .expect("DATA")
             .reply("250 not what was asked")
             .ifNext("QUIT", Script().reply("221 bye"))
             .readToClose(),
         {0, 0, 0, 0, 0, 0},
         false},
        {"entries passed over between accepted ones",
         SenderAccepted()
             .expect("RCPT TO:<a@test>")
             .reply("250 ok")
             .expect("RCPT TO:<c@test>")
             .reply("250 ok")
             .expect("DATA")
             .reply("354 go ahead")
             .data()
             .reply("250 queued")
             .quit(),
         {0, 0, 0, 0, 0, 0},
         true,
         "a@test, , c@test, <>"},
    };
}

TEST_F(Pipeline, PipelinedAndStepByStepAgree)
{
    for (const DifferentialCase &c : DifferentialCases()) {
        SCOPED_TRACE(c.szName);
        Outcome pipelined = Send(c.script, SMTP_OPTION_PIPELINE, c.szRecipients);
        Outcome stepwise = Send(c.script, 0, c.szRecipients);

        EXPECT_EQ(stepwise.nResult, pipelined.nResult);
        EXPECT_EQ(stepwise.nError, pipelined.nError);
        EXPECT_EQ(stepwise.nResultCode, pipelined.nResultCode);
        EXPECT_EQ(stepwise.resultText, pipelined.resultText);
        EXPECT_EQ(stepwise.nBytesCopied, pipelined.nBytesCopied);
        EXPECT_EQ(stepwise.dwSourceSize, pipelined.dwSourceSize);
        EXPECT_EQ(stepwise.nRecipients, pipelined.nRecipients);
        EXPECT_EQ(stepwise.bSenderAccepted, pipelined.bSenderAccepted);
        EXPECT_EQ(c.events, pipelined.events);
        // Step by step the same replies come in the same order, up to the
        // step that ends the call.
        ASSERT_LE(stepwise.events.size(), pipelined.events.size());
        EXPECT_TRUE(std::equal(stepwise.events.begin(), stepwise.events.end(), pipelined.events.begin()));
        if (c.bGoesThrough) {
            EXPECT_EQ(250, pipelined.nResult);
            EXPECT_EQ(stepwise.wire, pipelined.wire);
        } else {
            EXPECT_EQ(SMTP_ERROR, pipelined.nResult);
        }
    }
}

TEST_F(Pipeline, TheOutcomesOfTheTable)
{
    // What the step by step send gives, and so the pipelined one, for a few
    // of the rows: the first failing step decides.
    const struct {
        const char *szName;
        INT nError;
        INT nResultCode;
    } kExpected[] = {
        {"MAIL refused", ERROR_SMTP_MAILBOX, 550},
        {"all refused, DATA answered 554", ERROR_SMTP_RECIPIENT, 550},
        {"all refused, DATA answered 354", ERROR_SMTP_RECIPIENT, 550},
        {"a 421 in the middle", ERROR_SMTP_CLOSED, 421},
        {"MAIL answered 421, then the close", ERROR_SMTP_UNAVAILABLE, 421},
        {"RSET refused, DATA refused", ERROR_SMTP_ABORTED, 451},
        {"a positive reply to DATA other than 354", ERROR_SMTP_UNEXPECTED, 250},
    };
    std::vector<DifferentialCase> cases = DifferentialCases();
    for (const auto &e : kExpected) {
        SCOPED_TRACE(e.szName);
        auto c =
            std::find_if(cases.begin(), cases.end(), [&](const auto &c) { return c.szName == std::string(e.szName); });
        ASSERT_NE(cases.end(), c);
        Outcome pipelined = Send(c->script, SMTP_OPTION_PIPELINE, c->szRecipients);
        EXPECT_EQ(SMTP_ERROR, pipelined.nResult);
        EXPECT_EQ(e.nError, pipelined.nError);
        EXPECT_EQ(e.nResultCode, pipelined.nResultCode);
    }
}

TEST_F(Pipeline, TheBatchLeavesBeforeAnyReplyIsRead)
{
    // The server answers only once it has every line of the envelope, and
    // then in one write: the replies are taken apart in order.
    Script script = Offered()
                        .expect("RSET")
                        .expect("MAIL FROM:<me@test>")
                        .expect("RCPT TO:<a@test>")
                        .expect("RCPT TO:<b@test>")
                        .expect("DATA")
                        .send("250 reset\r\n250-sender\r\n250 ok\r\n250 a\r\n550 b refused\r\n354 go ahead\r\n")
                        .data()
                        .reply("250 queued")
                        .quit();
    Outcome outcome = Send(script, SMTP_OPTION_PIPELINE, "a@test, b@test");
    EXPECT_EQ(250, outcome.nResult);
    EXPECT_EQ((std::vector<DWORD>{0, 0, 0, ERROR_SMTP_MAILBOX, 0, 0}), outcome.events);
    EXPECT_EQ(1, outcome.nRecipients);
    EXPECT_EQ("queued ", outcome.resultText);
    EXPECT_EQ("RSET\r\nMAIL FROM:<me@test>\r\nRCPT TO:<a@test>\r\nRCPT TO:<b@test>\r\nDATA\r\n"
              "Subject: t\r\n\r\nbody\r\n..dot\r\n.\r\nQUIT\r\n",
              outcome.wire.substr(outcome.wire.find("RSET")));
}

TEST_F(Pipeline, ALongEnvelopeGoesOutInGroups)
{
    std::string recipients;
    for (int i = 0; i < 250; ++i)
        recipients += (i ? ", r" : "r") + std::to_string(i) + "@test";
    Script script = AcceptedEnvelope().expect("DATA").reply("354 go ahead").data().reply("250 queued").quit();
    Outcome pipelined = Send(script, SMTP_OPTION_PIPELINE, recipients.c_str());
    Outcome stepwise = Send(script, 0, recipients.c_str());
    EXPECT_EQ(250, pipelined.nResult);
    EXPECT_EQ(250, pipelined.nRecipients);
    EXPECT_EQ(254u, pipelined.events.size());
    EXPECT_EQ(stepwise.wire, pipelined.wire);
}

TEST_F(Pipeline, NothingIsPipelinedWithoutTheOptionOrTheOffer)
{
    // At the reply to RSET, a pipelining client has sent the whole batch;
    // one that is not has sent RSET only.
    static const ScriptServer *lpServer = nullptr;
    static std::string atFirstReply;
    static size_t cbAwaited = 0; // what the server must have by then (bounded wait)
    // A callback of the library's calling convention (a lambda's converts
    // to the default one only).
    struct Recorder {
        static void CALLBACK Record(INT, UINT, DWORD, DWORD_PTR)
        {
            if (!atFirstReply.empty())
                return;
            if (cbAwaited > 0)
                lpServer->waitReceived(0, cbAwaited, 5s);
            atFirstReply = lpServer->received();
        }
    };
    SMTPEVENTPROC record = &Recorder::Record;
    const std::string batch = "RSET\r\nMAIL FROM:<me@test>\r\nRCPT TO:<a@test>\r\nDATA\r\n";
    const struct {
        const char *szName;
        const char *szEhlo;
        DWORD dwOptions;
        bool bPipelined;
    } kCases[] = {
        {"option and offer", kEhlo, SMTP_OPTION_PIPELINE, true},
        {"no option", kEhlo, 0, false},
        {"no offer", "250-mail.test\r\n250 8BITMIME", SMTP_OPTION_PIPELINE, false},
        {"lower case offer", "250-mail.test\r\n250 pipelining", SMTP_OPTION_PIPELINE, false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szName);
        ScriptServer server(Offered(c.szEhlo)
                                .expect("RSET")
                                .reply("250 reset")
                                .expect("MAIL *")
                                .reply("250 ok")
                                .expect("RCPT *")
                                .reply("250 ok")
                                .expect("DATA")
                                .reply("354 go ahead")
                                .data()
                                .reply("250 queued")
                                .quit());
        lpServer = &server;
        atFirstReply.clear();
        INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 5, c.dwOptions);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
        EXPECT_EQ(c.dwOptions, LookupClient(hClient)->dwOptions & SMTP_OPTION_PIPELINE);
        cbAwaited = c.bPipelined ? std::string("EHLO c\r\n").size() + batch.size() : 0;
        SmtpRegisterEvent(hClient, SMTP_EVENT_COMMAND, record, 0);
        EXPECT_EQ(250, SmtpSendMessageA(hClient, "me@test", "a@test", file.c_str()));
        SmtpRegisterEvent(hClient, SMTP_EVENT_COMMAND, nullptr, 0);
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
        std::string afterEhlo = atFirstReply.substr(atFirstReply.find("RSET"));
        if (c.bPipelined)
            EXPECT_EQ(batch, afterEhlo);
        else
            EXPECT_EQ("RSET\r\n", afterEhlo);
    }
}

TEST_F(Pipeline, TheClipboardsTextIsSentAsStepByStep)
{
    Script script = AcceptedEnvelope().ifNext("DATA", Script().reply("354 go ahead").data().reply("250 queued")).quit();
    bFromClipboard = true;
    SetClipboard("Subject: c\r\n\r\nfrom the clipboard\r\n");
    Outcome pipelined = Send(script, SMTP_OPTION_PIPELINE);
    Outcome stepwise = Send(script, 0);
    EXPECT_EQ(250, pipelined.nResult);
    EXPECT_EQ(stepwise.wire, pipelined.wire);
    EXPECT_EQ(stepwise.dwSourceSize, pipelined.dwSourceSize);
    EXPECT_EQ(stepwise.nBytesCopied, pipelined.nBytesCopied);
    EXPECT_EQ(34, pipelined.nBytesCopied);

    // An empty clipboard fails after the envelope, either way.
    SetClipboard(nullptr);
    pipelined = Send(script, SMTP_OPTION_PIPELINE);
    stepwise = Send(script, 0);
    EXPECT_EQ(SMTP_ERROR, pipelined.nResult);
    EXPECT_EQ(ERROR_SMTP_CLIPBOARD, pipelined.nError);
    EXPECT_EQ(stepwise.wire, pipelined.wire);
}

TEST_F(Pipeline, StepsThatFailBeforeTheirCommandAreLeftToTheStepByStepSend)
{
    // Nothing is sent that the step by step send would not send, where a
    // step fails before its own command: the outcome is the same.
    Script envelopeOnly = AcceptedEnvelope().quit();
    const struct {
        const char *szName;
        const char *szRecipients;
        std::string fileName;
        INT nError;
    } kCases[] = {
        {"a missing file", kRecipients, "/nonexistent/message.txt", ERROR_SMTP_FILENAME},
        {"a folder", kRecipients, "/", ERROR_SMTP_FILETYPE},
        {"no recipient text", "", "", ERROR_SMTP_PARAMETER},
        // Without a valid entry there is no RCPT, and so no DATA, to send.
        {"no valid entry", "<>, a@@test", "", ERROR_SMTP_RECIPIENT},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szName);
        Outcome pipelined = Send(envelopeOnly, SMTP_OPTION_PIPELINE, c.szRecipients, c.fileName);
        Outcome stepwise = Send(envelopeOnly, 0, c.szRecipients, c.fileName);
        EXPECT_EQ(SMTP_ERROR, pipelined.nResult);
        EXPECT_EQ(c.nError, pipelined.nError);
        EXPECT_EQ(stepwise.nError, pipelined.nError);
        EXPECT_EQ(stepwise.wire, pipelined.wire);
    }
}

// A client that requires TLS sends nothing of its envelope or login in the
// clear, pipelined or not.
TEST_F(Pipeline, NothingLeavesInTheClearWhereTlsIsRequired)
{
    ScriptServer server(Greeted("250-mail.test\r\n250-PIPELINING\r\n250 AUTH PLAIN", "c")
                            .whileNext("RSET", Script().reply("250 reset"))
                            .quit());
    INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 5,
                                 SMTP_OPTION_SECURE | SMTP_OPTION_SECURE_REQUIRED | SMTP_OPTION_PIPELINE);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    SmtpHelloA(hClient, "c");
    EXPECT_EQ(SMTP_ERROR, SmtpSendMessageA(hClient, "me@test", kRecipients, file.c_str()));
    EXPECT_EQ(ERROR_SMTP_SECURE_CONTEXT, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "user", "secret", SMTP_AUTH_PLAIN));
    EXPECT_EQ(ERROR_SMTP_SECURE_CONTEXT, SmtpGetLastError());
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
    for (const char *szWord : {"MAIL", "RCPT", "DATA", "AUTH", "c2VjcmV0"})
        EXPECT_EQ(std::string::npos, server.received().find(szWord)) << szWord;
}

// Replies that prove out of step with the batch's lines, more of them or
// fewer, end the connection: the call fails with ERROR_SMTP_UNEXPECTED at
// once, no message text leaves, and nothing (not even QUIT) follows, so the
// server is never left in its data phase.
TEST_F(Pipeline, RepliesOutOfStepWithTheBatchEndTheConnection)
{
    const struct {
        const char *szName;
        Script script;
    } kCases[] = {
        {"one extra reply after MAIL", Offered()
                                           .expect("RSET")
                                           .reply("250 reset")
                                           .expect("MAIL *")
                                           .reply("250 ok\r\n250 extra")
                                           .whileNext("RCPT *", Script().reply("250 ok"))
                                           .expect("DATA")
                                           .reply("354 go ahead")
                                           .readToClose()},
        {"no reply to MAIL", Offered()
                                 .expect("RSET")
                                 .reply("250 reset")
                                 .expect("MAIL *")
                                 .whileNext("RCPT *", Script().reply("250 ok"))
                                 .expect("DATA")
                                 .reply("354 go ahead")
                                 .readToClose()},
        {"an extra reply behind DATA's 354",
         AcceptedEnvelope().expect("DATA").reply("354 go ahead\r\n250 extra").readToClose()},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szName);
        ScriptServer server(c.script);
        INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 5, SMTP_OPTION_PIPELINE);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(SMTP_ERROR, SmtpSendMessageA(hClient, "me@test", kRecipients, file.c_str()));
        EXPECT_EQ(ERROR_SMTP_UNEXPECTED, SmtpGetLastError());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "no reply was waited for in vain";
        EXPECT_EQ(INVALID_SOCKET, SmtpGetSocket(hClient)) << "the connection is closed";
        EXPECT_EQ(0, SmtpGetMessageBytesCopied(hClient, nullptr));
        EXPECT_EQ(0, SmtpDisconnect(hClient));
        ExpectScriptPlayed(server);
        EXPECT_EQ("EHLO c\r\nRSET\r\nMAIL FROM:<me@test>\r\nRCPT TO:<a@test>\r\nRCPT TO:<b@test>\r\n"
                  "RCPT TO:<c@test>\r\nDATA\r\n",
                  server.received());
        EXPECT_TRUE(server.messages().empty());
    }
}

// An event handler that ends the client in the middle of the batch's
// replies ends the call with ERROR_SMTP_HANDLE; nothing is left behind.
TEST_F(Pipeline, AClientEndedInsideTheBatchEndsTheCall)
{
    ScriptServer server(AcceptedEnvelope().ifNext("DATA", Script().reply("354 go ahead")).readToClose());
    INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 5, SMTP_OPTION_PIPELINE);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
    hDisconnected = INVALID_CLIENT;
    SmtpRegisterEvent(hClient, SMTP_EVENT_COMMAND, DisconnectInEvent, 0);
    EXPECT_EQ(SMTP_ERROR, SmtpSendMessageA(hClient, "me@test", kRecipients, file.c_str()));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    EXPECT_EQ(hClient, hDisconnected);
    EXPECT_EQ(nullptr, LookupClient(hClient));
    EXPECT_TRUE(server.waitDone(5s)) << server.report();
}

// With SMTP_OPTION_BDAT against a server offering CHUNKING, the first chunk
// goes in the envelope's batch. Each row is one conversation played through
// DATA and through BDAT: the call ends with the same result, last error,
// last reply, counters and recipients both ways, the command events come in
// batch order, and where the connection stays, the client is in step for
// the next message (which the server stores).
const char kChunkingEhlo[] = "250-mail.test\r\n250-PIPELINING\r\n250 CHUNKING";

struct ChunkedCase {
    const char *szName;
    Script data;               // up to the end of the first message, through DATA
    Script chunks;             // the same conversation through BDAT
    std::vector<DWORD> events; // the command events of the call through BDAT
    bool bThenAnother;         // the connection stays for a second message
};

Script NextMessage(Script script, bool bChunks)
{
    script.expect("RSET")
        .reply("250 reset")
        .expect("MAIL *")
        .reply("250 ok")
        .whileNext("RCPT *", Script().reply("250 ok"));
    if (bChunks)
        script.bdatAll().reply("250 queued again");
    else
        script.expect("DATA").reply("354 go ahead").data().reply("250 queued again");
    return script.quit();
}

TEST_F(Pipeline, TheFirstChunkGoesWithTheEnvelope)
{
    auto Envelope = [] {
        return Offered(kChunkingEhlo).expect("RSET").reply("250 reset").expect("MAIL *").reply("250 ok");
    };
    auto AllRecipients = [&] { return Envelope().whileNext("RCPT *", Script().reply("250 ok")); };
    std::vector<ChunkedCase> cases;
    cases.push_back({"all accepted",
                     AllRecipients().expect("DATA").reply("354 go ahead").data().reply("250 queued"),
                     AllRecipients().bdat().reply("250 queued"),
                     {0, 0, 0, 0, 0, 0},
                     true});
    cases.push_back(
        {"MAIL refused",
         Offered(kChunkingEhlo)
             .expect("RSET")
             .reply("250 reset")
             .expect("MAIL *")
             .reply("550 5.1.0 sender refused")
             .whileNext("RCPT *", Script().reply("503 5.5.1 MAIL first"))
             .ifNext("DATA", Script().reply("503 5.5.1 MAIL first")),
         Offered(kChunkingEhlo)
             .expect("RSET")
             .reply("250 reset")
             .expect("MAIL *")
             .reply("550 5.1.0 sender refused")
             .whileNext("RCPT *", Script().reply("503 5.5.1 MAIL first"))
             .bdat()
             .reply("503 5.5.1 MAIL first"),
         {0, ERROR_SMTP_MAILBOX, ERROR_SMTP_SEQUENCE, ERROR_SMTP_SEQUENCE, ERROR_SMTP_SEQUENCE, ERROR_SMTP_SEQUENCE},
         true});
    cases.push_back({"all recipients refused",
                     Envelope()
                         .whileNext("RCPT *", Script().reply("550 5.1.1 no such user"))
                         .ifNext("DATA", Script().reply("554 5.5.1 no valid recipients")),
                     Envelope()
                         .whileNext("RCPT *", Script().reply("550 5.1.1 no such user"))
                         .bdat()
                         .reply("554 5.5.1 no valid recipients"),
                     {0, 0, ERROR_SMTP_MAILBOX, ERROR_SMTP_MAILBOX, ERROR_SMTP_MAILBOX, ERROR_SMTP_FAILED},
                     true});
    auto OneRefused = [&] {
        return Envelope()
            .expect("RCPT TO:<a@test>")
            .reply("250 ok")
            .expect("RCPT TO:<b@test>")
            .reply("550 5.1.1 no such user")
            .expect("RCPT TO:<c@test>")
            .reply("250 ok");
    };
    cases.push_back({"one of three refused",
                     OneRefused().expect("DATA").reply("354 go ahead").data().reply("250 queued"),
                     OneRefused().bdat().reply("250 queued"),
                     {0, 0, 0, ERROR_SMTP_MAILBOX, 0, 0},
                     true});
    cases.push_back({"the chunk refused",
                     AllRecipients().expect("DATA").reply("354 go ahead").data().reply("554 5.3.4 too big"),
                     AllRecipients().bdat().reply("554 5.3.4 too big"),
                     {0, 0, 0, 0, 0, ERROR_SMTP_FAILED},
                     true});
    auto Closing = [&] {
        return Envelope()
            .expect("RCPT TO:<a@test>")
            .reply("250 ok")
            .expect("RCPT TO:<b@test>")
            .reply("421 4.3.2 shutting down")
            .close();
    };
    cases.push_back(
        {"a 421 in the middle of the batch", Closing(), Closing(), {0, 0, 0, ERROR_SMTP_UNAVAILABLE}, false});
    // The client gives the connection up at the time-out: whatever the
    // server does with the chunk it has, no reply of it is taken for
    // another line's.
    auto Silent = [&] { return Envelope().expect("RCPT TO:<a@test>").reply("250 ok").expect("RCPT TO:<b@test>"); };
    cases.push_back({"a reply that never comes",
                     Silent().expect("RCPT *").expect("DATA").silent(),
                     Silent().expect("RCPT *").bdat().silent(),
                     {0, 0, 0},
                     false});

    for (ChunkedCase &c : cases) {
        SCOPED_TRACE(c.szName);
        Outcome outcome[2];
        std::string second[2];
        for (int nPath = 0; nPath < 2; ++nPath) {
            SCOPED_TRACE(nPath ? "BDAT" : "DATA");
            Script script = nPath ? c.chunks : c.data;
            ScriptServer server(c.bThenAnother ? NextMessage(script, nPath != 0) : script);
            INT hClient =
                SmtpConnectExA("127.0.0.1", server.port(), 2, SMTP_OPTION_PIPELINE | (nPath ? SMTP_OPTION_BDAT : 0));
            ASSERT_NE(INVALID_CLIENT, hClient);
            ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
            commandEvents.clear();
            SmtpRegisterEvent(hClient, SMTP_EVENT_COMMAND, RecordCommand, 0);
            Outcome &o = outcome[nPath];
            o.nResult = SmtpSendMessageA(hClient, "me@test", kRecipients, file.c_str());
            o.nError = SmtpGetLastError();
            o.nResultCode = SmtpGetResultCode(hClient);
            o.resultText = ResultString(hClient);
            o.nBytesCopied = SmtpGetMessageBytesCopied(hClient, &o.dwSourceSize);
            o.nRecipients = LookupClient(hClient)->nRecipients;
            o.bSenderAccepted = LookupClient(hClient)->bSenderAccepted;
            o.events = commandEvents;
            SmtpRegisterEvent(hClient, SMTP_EVENT_COMMAND, nullptr, 0);
            EXPECT_FALSE(LookupClient(hClient)->bDataMode);
            EXPECT_EQ(nullptr, LookupClient(hClient)->lpReadAhead);
            if (c.bThenAnother) {
                EXPECT_EQ(250, SmtpSendMessageA(hClient, "me@test", "a@test", file.c_str()));
            }
            SmtpDisconnect(hClient);
            ExpectScriptPlayed(server);
            if (c.bThenAnother) {
                ASSERT_FALSE(server.messages().empty());
                second[nPath] = server.messages().back();
            }
            // The chunk left with the envelope, before any reply was read.
            if (nPath == 1) {
                std::string wire = server.received();
                EXPECT_NE(std::string::npos, wire.find("RCPT TO:<b@test>\r\n")) << wire;
                EXPECT_EQ(std::string::npos, wire.find("DATA\r\n")) << wire;
            }
        }
        EXPECT_EQ(outcome[0].nResult, outcome[1].nResult);
        EXPECT_EQ(outcome[0].nError, outcome[1].nError);
        EXPECT_EQ(outcome[0].nResultCode, outcome[1].nResultCode);
        EXPECT_EQ(outcome[0].resultText, outcome[1].resultText);
        EXPECT_EQ(outcome[0].nBytesCopied, outcome[1].nBytesCopied);
        EXPECT_EQ(outcome[0].dwSourceSize, outcome[1].dwSourceSize);
        EXPECT_EQ(outcome[0].nRecipients, outcome[1].nRecipients);
        EXPECT_EQ(outcome[0].bSenderAccepted, outcome[1].bSenderAccepted);
        EXPECT_EQ(c.events, outcome[1].events);
        if (c.bThenAnother) {
            EXPECT_EQ(kMessage, second[0]);
            EXPECT_EQ(second[0], second[1]);
        }
    }
}

// The batch with its chunk leaves whole before any reply is read (the
// server answers only once it has the chunk, all replies in one write); a
// small message goes as BDAT n LAST, a large one as its first 1 MiB chunk
// with the rest after the replies; and a large message whose MAIL is
// refused sends nothing after its first chunk, which carries no LAST.
TEST_F(Pipeline, TheBatchCarriesTheFirstChunk)
{
    const std::string large = (dir / "large.txt").string();
    {
        std::string text;
        while (text.size() < (1u << 20) + 5000)
            text += "a line of the large message, long enough to fill it in time\r\n";
        std::ofstream(large, std::ios::binary) << text;
    }
    auto Batch = [] {
        return Offered(kChunkingEhlo)
            .expect("RSET")
            .expect("MAIL FROM:<me@test>")
            .expect("RCPT TO:<a@test>")
            .expect("RCPT TO:<b@test>");
    };
    {
        SCOPED_TRACE("small");
        Script script =
            Batch().bdat().send("250 reset\r\n250 sender\r\n250 a\r\n550 b refused\r\n250 queued\r\n").quit();
        ScriptServer server(script);
        INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 2, SMTP_OPTION_PIPELINE | SMTP_OPTION_BDAT);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
        EXPECT_EQ(250, SmtpSendMessageA(hClient, "me@test", "a@test, b@test", file.c_str()));
        EXPECT_EQ("queued ", ResultString(hClient));
        EXPECT_EQ(1, LookupClient(hClient)->nRecipients);
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
        std::string wire = server.received();
        std::string expected = "RSET\r\nMAIL FROM:<me@test>\r\nRCPT TO:<a@test>\r\nRCPT TO:<b@test>\r\nBDAT " +
                               std::to_string(std::strlen(kMessage)) + " LAST\r\n" + kMessage + "QUIT\r\n";
        EXPECT_EQ(expected, wire.substr(wire.find("RSET")));
    }
    {
        SCOPED_TRACE("large");
        Script script = Batch()
                            .bdat()
                            .send("250 reset\r\n250 sender\r\n250 a\r\n250 b\r\n250 2.0.0 chunk ok\r\n")
                            .bdatAll()
                            .reply("250 queued")
                            .quit();
        ScriptServer server(script);
        INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 2, SMTP_OPTION_PIPELINE | SMTP_OPTION_BDAT);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
        EXPECT_EQ(250, SmtpSendMessageA(hClient, "me@test", "a@test, b@test", large.c_str()));
        DWORD dwSource = 0;
        EXPECT_EQ(static_cast<INT>(std::filesystem::file_size(large)), SmtpGetMessageBytesCopied(hClient, &dwSource));
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
        EXPECT_NE(std::string::npos, server.received().find("RCPT TO:<b@test>\r\nBDAT 1048576\r\n"));
    }
    {
        SCOPED_TRACE("large, MAIL refused");
        Script script = Offered(kChunkingEhlo)
                            .expect("RSET")
                            .reply("250 reset")
                            .expect("MAIL *")
                            .reply("550 5.1.0 sender refused")
                            .expect("RCPT *")
                            .reply("503 5.5.1 MAIL first")
                            .bdat()
                            .reply("503 5.5.1 MAIL first")
                            .quit();
        ScriptServer server(script);
        INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 2, SMTP_OPTION_PIPELINE | SMTP_OPTION_BDAT);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
        EXPECT_EQ(SMTP_ERROR, SmtpSendMessageA(hClient, "me@test", "a@test", large.c_str()));
        EXPECT_EQ(ERROR_SMTP_MAILBOX, SmtpGetLastError());
        EXPECT_EQ(550, SmtpGetResultCode(hClient));
        DWORD dwSource = 1;
        EXPECT_EQ(0, SmtpGetMessageBytesCopied(hClient, &dwSource));
        EXPECT_EQ(0u, dwSource);
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
        EXPECT_EQ(std::string::npos, server.received().find(" LAST\r\n"));
    }
}

// A chunk taken in a call that has failed (a positive reply to the chunk of
// a refused sender), or answered as an unknown command: the server is out
// of step with the client, which closes the connection; the call fails with
// the sender's refusal.
TEST_F(Pipeline, AChunkTakenInAFailedCallEndsTheConnection)
{
    for (const char *szReply : {"250 queued anyway", "500 5.5.1 unknown command"}) {
        SCOPED_TRACE(szReply);
        Script script = Offered(kChunkingEhlo)
                            .expect("RSET")
                            .reply("250 reset")
                            .expect("MAIL *")
                            .reply("550 5.1.0 sender refused")
                            .expect("RCPT *")
                            .reply("503 5.5.1 MAIL first")
                            .bdat()
                            .reply(szReply)
                            .readToClose();
        ScriptServer server(script);
        INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 2, SMTP_OPTION_PIPELINE | SMTP_OPTION_BDAT);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
        EXPECT_EQ(SMTP_ERROR, SmtpSendMessageA(hClient, "me@test", "a@test", file.c_str()));
        EXPECT_EQ(ERROR_SMTP_MAILBOX, SmtpGetLastError());
        EXPECT_EQ(550, SmtpGetResultCode(hClient));
        EXPECT_EQ(INVALID_SOCKET, SmtpGetSocket(hClient));
        EXPECT_FALSE(LookupClient(hClient)->bDataMode);
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
    }
}

// An event handler that ends the client while the envelope's replies are
// read after the chunk left: the call ends with ERROR_SMTP_HANDLE.
TEST_F(Pipeline, AClientEndedInsideTheChunkedBatchEndsTheCall)
{
    ScriptServer server(Offered(kChunkingEhlo)
                            .expect("RSET")
                            .reply("250 reset")
                            .expect("MAIL *")
                            .reply("250 ok")
                            .whileNext("RCPT *", Script().reply("250 ok"))
                            .bdat()
                            .reply("250 queued")
                            .readToClose());
    INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 5, SMTP_OPTION_PIPELINE | SMTP_OPTION_BDAT);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
    hDisconnected = INVALID_CLIENT;
    SmtpRegisterEvent(hClient, SMTP_EVENT_COMMAND, DisconnectInEvent, 0);
    EXPECT_EQ(SMTP_ERROR, SmtpSendMessageA(hClient, "me@test", kRecipients, file.c_str()));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    EXPECT_EQ(hClient, hDisconnected);
    EXPECT_EQ(nullptr, LookupClient(hClient));
    EXPECT_TRUE(server.waitDone(5s)) << server.report();
}

} // namespace

// nested_test.cpp - calls made where a command could not read its own
// reply: from a timer that the blocking hook runs inside another wait of
// the thread (refused with ERROR_SMTP_BLOCKED before anything is sent, while
// the release still says QUIT), and from a command event inside a
// pipelined batch (refused, and the batch's results are those of the step
// by step send).
#include "tests/smtp/fixture.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

// The calls a timer makes inside the wait of hWaiting; hOther is another
// client of the thread, idle.
struct NestedCall {
    const char *szName;
    std::function<INT(INT hWaiting, INT hOther)> call;
};

const std::vector<NestedCall> &NestedCalls()
{
    static const std::vector<NestedCall> calls = {
        {"SmtpCommand", [](INT, INT hOther) { return SmtpCommandA(hOther, "NOOP", nullptr); }},
        {"SmtpCommand on the waiting client",
         [](INT hWaiting, INT) { return SmtpCommandA(hWaiting, "NOOP", nullptr); }},
        {"SmtpReset", [](INT, INT hOther) { return SmtpReset(hOther); }},
        {"SmtpHello", [](INT, INT hOther) { return SmtpHelloA(hOther, "c"); }},
        {"SmtpHelloEx", [](INT, INT hOther) { return SmtpHelloExA(hOther, "c", FALSE); }},
        {"SmtpAuthenticateUser", [](INT, INT hOther) { return SmtpAuthenticateUserA(hOther, "user", "secret"); }},
        {"SmtpAuthenticateUserEx",
         [](INT, INT hOther) { return SmtpAuthenticateUserExA(hOther, "user", "secret", SMTP_AUTH_PLAIN); }},
        {"SmtpVerifyAddress",
         [](INT, INT hOther) {
             CHAR szAnswer[64];
             return SmtpVerifyAddressA(hOther, "a@test", szAnswer, sizeof(szAnswer));
         }},
        {"SmtpBeginMessage", [](INT, INT hOther) { return SmtpBeginMessageA(hOther, "me@test"); }},
        {"SmtpAddRecipient", [](INT, INT hOther) { return SmtpAddRecipientA(hOther, "a@test"); }},
        {"SmtpSendMessage", [](INT, INT hOther) { return SmtpSendMessageA(hOther, "me@test", "a@test", nullptr); }},
        {"SmtpEndMessage", [](INT, INT hOther) { return SmtpEndMessage(hOther); }},
        {"SmtpWriteEx", [](INT, INT hOther) { return SmtpWriteEx(hOther, "x", 1, 0); }},
    };
    return calls;
}

struct TimerRun {
    INT hWaiting = INVALID_CLIENT;
    INT hOther = INVALID_CLIENT;
    std::function<void()> body;
    int nFired = 0;
};
TimerRun run;

void CALLBACK RunInsideTheWait(HWND, UINT, UINT_PTR idTimer, DWORD)
{
    KillTimer(nullptr, idTimer);
    ++run.nFired;
    run.body();
}

class Nested : public ConversationTest {};

// Each call on another client, or on the waiting one, fails at once with
// ERROR_SMTP_BLOCKED: nothing reaches either server, no state changes, and
// both clients stay in step with their servers afterwards.
TEST_F(Nested, CallsInsideAnotherWaitAreRefusedBeforeAnythingIsSent)
{
    ScriptServer waiting(Script().greet("220 a").expect("NOOP").silent(300ms).reply("250 a-noop").quit());
    ScriptServer other(Script().greet("220 b").expect("NOOP").reply("250 b-noop").quit());
    INT hWaiting = Connect(waiting);
    INT hOther = Connect(other);
    ASSERT_NE(INVALID_CLIENT, hWaiting);
    ASSERT_NE(INVALID_CLIENT, hOther);
    // Far enough along that each call would send its command.
    LPSMTPCLIENT lpOther = LookupClient(hOther);
    lpOther->bExtended = TRUE;
    lpOther->dwExtendedOptions = SMTP_OPTION_AUTHLOGIN | SMTP_OPTION_AUTHPLAIN | SMTP_OPTION_VRFY;
    lpOther->bSenderAccepted = TRUE;
    lpOther->nRecipients = 1;

    struct Seen {
        INT nResult;
        INT nError;
    };
    std::vector<Seen> seen;
    BOOL bBlockingSeen = FALSE;
    INT nPendingRead = 0;
    INT nPendingError = 0;
    BOOL bStillPending = FALSE;
    run = TimerRun{hWaiting, hOther, [&] {
                       bBlockingSeen = SmtpIsBlocking(hWaiting);
                       for (const NestedCall &nested : NestedCalls()) {
                           SmtpSetLastError(0);
                           INT nResult = nested.call(hWaiting, hOther);
                           seen.push_back({nResult, SmtpGetLastError()});
                       }
                       // An outstanding reply is not read here: it stays owed.
                       lpOther->bResultPending = TRUE;
                       SmtpSetLastError(0);
                       nPendingRead = SmtpGetResultCode(hOther);
                       nPendingError = SmtpGetLastError();
                       bStillPending = lpOther->bResultPending;
                       lpOther->bResultPending = FALSE;
                   }};
    ASSERT_NE(0u, SetTimer(nullptr, 0, 50, RunInsideTheWait));
    EXPECT_EQ(250, SmtpCommandA(hWaiting, "NOOP", nullptr));
    EXPECT_EQ("a-noop ", ResultString(hWaiting));
    ASSERT_EQ(1, run.nFired) << "the timer runs inside the reply wait";
    EXPECT_EQ(TRUE, bBlockingSeen);
    ASSERT_EQ(NestedCalls().size(), seen.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(NestedCalls()[i].szName);
        EXPECT_EQ(SMTP_ERROR, seen[i].nResult);
        EXPECT_EQ(ERROR_SMTP_BLOCKED, seen[i].nError);
    }
    EXPECT_EQ(SMTP_ERROR, nPendingRead);
    EXPECT_EQ(ERROR_SMTP_BLOCKED, nPendingError);
    EXPECT_EQ(TRUE, bStillPending);
    EXPECT_EQ(1, lpOther->nRecipients);
    EXPECT_EQ(TRUE, lpOther->bSenderAccepted);
    EXPECT_EQ(TRUE, lpOther->bExtended);
    EXPECT_FALSE(lpOther->bDataMode);
    EXPECT_FALSE(lpOther->bResultPending);

    EXPECT_EQ(250, SmtpCommandA(hOther, "NOOP", nullptr)) << "the other client is in step";
    EXPECT_EQ("b-noop ", ResultString(hOther));
    EXPECT_EQ(0, SmtpDisconnect(hOther));
    EXPECT_EQ(0, SmtpDisconnect(hWaiting));
    ExpectScriptPlayed(waiting);
    ExpectScriptPlayed(other);
    EXPECT_EQ("NOOP\r\nQUIT\r\n", other.received());
    EXPECT_EQ("NOOP\r\nQUIT\r\n", waiting.received());
}

// The release is allowed inside a wait: SmtpDisconnect still says QUIT and
// ends the client; the wait around it goes on to its own reply.
TEST_F(Nested, DisconnectInsideAnotherWaitSaysQuitAndReleases)
{
    ScriptServer waiting(Script().greet("220 a").expect("NOOP").silent(300ms).reply("250 a-noop").quit());
    ScriptServer other(Script().greet("220 b").quit());
    INT hWaiting = Connect(waiting);
    INT hOther = Connect(other);
    ASSERT_NE(INVALID_CLIENT, hWaiting);
    ASSERT_NE(INVALID_CLIENT, hOther);
    INT nDisconnect = 99;
    run = TimerRun{hWaiting, hOther, [&] { nDisconnect = SmtpDisconnect(hOther); }};
    ASSERT_NE(0u, SetTimer(nullptr, 0, 50, RunInsideTheWait));
    EXPECT_EQ(250, SmtpCommandA(hWaiting, "NOOP", nullptr));
    ASSERT_EQ(1, run.nFired);
    EXPECT_EQ(0, nDisconnect);
    EXPECT_EQ(nullptr, LookupClient(hOther));
    EXPECT_EQ(0, SmtpDisconnect(hWaiting));
    ExpectScriptPlayed(other);
    EXPECT_EQ("QUIT\r\n", other.received());
    ExpectScriptPlayed(waiting);
}

// A command event handler that sends a command of its own while a
// pipelined batch reads its replies.
const char kMessage[] = "Subject: t\r\n\r\nbody\r\n";
const char kEhlo[] = "250-mail.test\r\n250-PIPELINING\r\n250 8BITMIME";

struct Outcome {
    INT nResult = 0;
    INT nError = 0;
    INT nResultCode = 0;
    std::string resultText;
    INT nBytesCopied = 0;
    DWORD dwSourceSize = 0;
    INT nRecipients = 0;
    std::string wire;
};

struct HandlerCall {
    INT nResult;
    INT nError;
};
std::vector<HandlerCall> handlerCalls;
int nEventsToAnswer = 0;

// Sends NOOP from the first nEventsToAnswer command events.
void CALLBACK CommandFromEvent(INT hClient, UINT, DWORD, DWORD_PTR)
{
    if (nEventsToAnswer <= 0)
        return;
    --nEventsToAnswer;
    INT nResult = SmtpCommandA(hClient, "NOOP", nullptr);
    handlerCalls.push_back({nResult, SmtpGetLastError()});
}

class NestedInBatch : public ConversationTest {
protected:
    void SetUp() override
    {
        ConversationTest::SetUp();
        file = (std::filesystem::temp_directory_path() /
                ("fv-nested-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".txt"))
                   .string();
        std::ofstream(file, std::ios::binary) << kMessage;
        handlerCalls.clear();
        nEventsToAnswer = 0;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        ConversationTest::TearDown();
    }

    Outcome Send(const Script &script, DWORD dwOptions, int nAnswered)
    {
        Outcome outcome;
        ScriptServer server(script);
        INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 2, dwOptions);
        EXPECT_NE(INVALID_CLIENT, hClient);
        if (hClient == INVALID_CLIENT)
            return outcome;
        EXPECT_EQ(250, SmtpHelloA(hClient, "c"));
        nEventsToAnswer = nAnswered;
        SmtpRegisterEvent(hClient, SMTP_EVENT_COMMAND, CommandFromEvent, 0);
        SmtpSetLastError(0);
        outcome.nResult = SmtpSendMessageA(hClient, "me@test", "a@test, b@test", file.c_str());
        outcome.nError = SmtpGetLastError();
        outcome.nResultCode = SmtpGetResultCode(hClient);
        outcome.resultText = ResultString(hClient);
        outcome.nBytesCopied = SmtpGetMessageBytesCopied(hClient, &outcome.dwSourceSize);
        outcome.nRecipients = LookupClient(hClient)->nRecipients;
        SmtpRegisterEvent(hClient, SMTP_EVENT_COMMAND, nullptr, 0);
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
        outcome.wire = server.received();
        return outcome;
    }

    std::string file;
};

// The handler answers the first three events, all inside the batch (RSET,
// MAIL, the first RCPT): each of its commands is refused, nothing of them
// reaches the server, and the call comes to what the step by step send
// without any handler comes to.
TEST_F(NestedInBatch, AHandlersCommandNeverReadsTheBatchsReplies)
{
    const struct {
        const char *szName;
        Script script;
    } cases[] = {
        {"all accepted", Greeted(kEhlo, "c")
                             .expect("RSET")
                             .reply("250 reset")
                             .expect("MAIL FROM:<me@test>")
                             .reply("250 sender ok")
                             .whileNext("RCPT *", Script().reply("250 recipient ok"))
                             .expect("DATA")
                             .reply("354 go ahead")
                             .data()
                             .reply("250 queued")
                             .quit()},
        {"a recipient refused", Greeted(kEhlo, "c")
                                    .expect("RSET")
                                    .reply("250 reset")
                                    .expect("MAIL *")
                                    .reply("250 ok")
                                    .expect("RCPT TO:<a@test>")
                                    .reply("550 5.1.1 no such user")
                                    .expect("RCPT TO:<b@test>")
                                    .reply("250 ok")
                                    .expect("DATA")
                                    .reply("354 go ahead")
                                    .data()
                                    .reply("250 queued")
                                    .quit()},
        {"the sender refused", Greeted(kEhlo, "c")
                                   .expect("RSET")
                                   .reply("250 reset")
                                   .expect("MAIL *")
                                   .reply("550 5.1.0 sender refused")
                                   .whileNext("RCPT *", Script().reply("503 5.5.1 MAIL first"))
                                   .ifNext("DATA", Script().reply("503 5.5.1 RCPT first"))
                                   .quit()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szName);
        Outcome stepByStep = Send(c.script, 0, 0);
        handlerCalls.clear();
        Outcome pipelined = Send(c.script, SMTP_OPTION_PIPELINE, 3);

        ASSERT_EQ(3u, handlerCalls.size());
        for (const HandlerCall &call : handlerCalls) {
            EXPECT_EQ(SMTP_ERROR, call.nResult);
            EXPECT_EQ(ERROR_SMTP_BLOCKED, call.nError);
        }
        EXPECT_EQ(stepByStep.nResult, pipelined.nResult);
        if (stepByStep.nResult == SMTP_ERROR) {
            EXPECT_EQ(stepByStep.nError, pipelined.nError);
        }
        EXPECT_EQ(stepByStep.nResultCode, pipelined.nResultCode);
        EXPECT_EQ(stepByStep.resultText, pipelined.resultText);
        EXPECT_EQ(stepByStep.nBytesCopied, pipelined.nBytesCopied);
        EXPECT_EQ(stepByStep.dwSourceSize, pipelined.dwSourceSize);
        EXPECT_EQ(stepByStep.nRecipients, pipelined.nRecipients);
        EXPECT_EQ(std::string::npos, pipelined.wire.find("NOOP")) << pipelined.wire;
    }
}

} // namespace

// Commands and replies: the folding of reply lines into one text, the
// mapping of codes to results and errors, the limits of a command line.
#include "fixture.h"
#include "tests/support/wide.h"

#include "smtp/command.h"

#include <cstdlib>
#include <cstring>
#include <thread>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

// The class adds nothing to ConversationTest and only gives these tests their own name. They share
// no state through it: each test scripts its own server and connects its own client.
class Replies : public ConversationTest {};

TEST_F(Replies, SingleAndMultiLineRepliesFoldByteForByte)
{
    // reply() is given its text without the last line end, whereas send() in the folding test is
    // given the bytes with every line end written out.
    ScriptServer server(Script()
                            .greet("220 test ESMTP")
                            .expect("NOOP")
                            .reply("250 OK")
                            .expect("HELP")
                            .reply("250-first\r\n250-second\r\n250 last")
                            .quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    // The code and the byte after it are dropped, and the line end is folded into one space, hence
    // the space at the end of the text.
    EXPECT_EQ("test ESMTP ", ResultString(hClient));

    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(250, SmtpGetResultCode(hClient)) << "no traffic: the stored code";
    EXPECT_EQ("OK ", ResultString(hClient));

    EXPECT_EQ(250, SmtpCommandA(hClient, "HELP", ""));
    // Two spaces separate the lines: one stands for the line end, the other for the byte after the
    // repeated code. The first line's separator leaves no space.
    EXPECT_EQ("first  second  last ", ResultString(hClient));

    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ("NOOP\r\nHELP\r\nQUIT\r\n", server.received());
}

// Reply bytes as they arrive, the code and the folded text they give.
struct FoldCase {
    const char *szName;
    const char *szReply;
    INT nCode;
    const char *szText;
};

// A later line loses its code only if the code is the first line's and no fourth digit follows:
// "251 two" and "2500 b" stay whole and do not end the reply. A run of blanks inside the text
// becomes one space, and the line end adds its own, so "250   a \t\t b   " gives "a b  ". A bare
// "250" ends the reply as its first line but not after "250-a", where "250 b" is still read.
const FoldCase kFolds[] = {
    {"continuation with another code", "250-one\r\n251 two\r\n250 three\r\n", 250, "one 251 two  three "},
    {"code only", "250\r\n", 250, " "},
    {"code only inside", "250-a\r\n250\r\n250 b\r\n", 250, "a   b "},
    {"runs of whitespace", "250   a \t\t b   \r\n", 250, "a b  "},
    {"bare LF ends a line", "250-x\n250 y\n", 250, "x  y "},
    {"fourth byte other than space", "250xyz\r\n", 250, "yz "},
    {"8-bit bytes pass", "250 caf\xc3\xa9\r\n", 250, "caf\xc3\xa9 "},
    {"code with more digits", "250-a\r\n2500 b\r\n250 c\r\n", 250, "a 2500 b  c "},
};

TEST_F(Replies, FoldingRules)
{
    for (const FoldCase &c : kFolds) {
        SCOPED_TRACE(c.szName);
        // Each case gets a fresh server and client, so bytes left unread by one case cannot become
        // the reply of the next.
        ScriptServer server(Script().greet("220 hi").expect("NOOP").send(c.szReply).quit());
        INT hClient = Connect(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        EXPECT_EQ(c.nCode, SmtpCommandA(hClient, "NOOP", nullptr));
        EXPECT_EQ(c.szText, ResultString(hClient));
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
    }
}

TEST_F(Replies, TextIsCutAt4095CharactersButTheReplyIsReadToItsEnd)
{
    // Without its code the first line has 5000 characters, of which 4095 are kept; the other 905
    // and "end" are dropped from the text but still read. If reading stopped when the text is
    // full, the second NOOP would take the leftover bytes for its reply.
    std::string longLine(5000, 'x');
    ScriptServer server(Script()
                            .greet("220 hi")
                            .expect("NOOP")
                            .reply("250-" + longLine + "\r\n250 end")
                            .expect("NOOP")
                            .reply("250 next")
                            .quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(std::string(4095, 'x'), ResultString(hClient));
    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr)) << "the rest of the long reply was consumed";
    EXPECT_EQ("next ", ResultString(hClient));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

struct CodeCase {
    const char *szReply;
    INT nResult;
    // The value also selects the checks: with 0 the last error must still be 0, otherwise the
    // error, the code and the text are compared.
    INT nError; // 0: success
};

// 199, 354 and 399 are returned as they are, while 099 and everything from 400 up fail. 421, 503,
// 535, 550 and 572 have errors of their own; the other numeric failures, such as 454 and 530,
// share ERROR_SMTP_UNEXPECTED. A code that is not three digits, as in "25x", counts as a fault of
// the server.
const CodeCase kCodes[] = {
    {"354 go ahead", 354, 0},
    {"199 low", 199, 0},
    {"399 high", 399, 0},
    {"550 no such user", SMTP_ERROR, ERROR_SMTP_MAILBOX},
    {"454 try later", SMTP_ERROR, ERROR_SMTP_UNEXPECTED},
    {"099 too low", SMTP_ERROR, ERROR_SMTP_UNEXPECTED},
    {"400 odd", SMTP_ERROR, ERROR_SMTP_UNEXPECTED},
    {"530 auth first", SMTP_ERROR, ERROR_SMTP_UNEXPECTED},
    {"421 closing", SMTP_ERROR, ERROR_SMTP_UNAVAILABLE},
    {"503 sequence", SMTP_ERROR, ERROR_SMTP_SEQUENCE},
    {"535 bad login", SMTP_ERROR, ERROR_SMTP_AUTHFAILED},
    {"572 no relay", SMTP_ERROR, ERROR_SMTP_NORELAY},
    {"25x broken", SMTP_ERROR, ERROR_SMTP_SERVER},
};

// RecordEvent fills this through the pointer passed as the event's parameter, so the log must
// outlive the registration.
struct EventLog {
    INT nCalls = 0;
    DWORD dwError = 0;
};

void CALLBACK RecordEvent(INT, UINT, DWORD dwError, DWORD_PTR dwParam)
{
    EventLog *lpLog = reinterpret_cast<EventLog *>(dwParam);
    ++lpLog->nCalls;
    lpLog->dwError = dwError;
}

TEST_F(Replies, CodesMapToResultsAndErrorsWithTheCommandEvent)
{
    for (const CodeCase &c : kCodes) {
        SCOPED_TRACE(c.szReply);
        ScriptServer server(Script().greet("220 hi").expect("NOOP").reply(c.szReply).readToClose());
        INT hClient = Connect(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        // The log lives for one pass of the loop while the client holds its address, so the client
        // is released before the pass ends.
        EventLog log;
        SmtpRegisterEvent(hClient, SMTP_EVENT_COMMAND, RecordEvent, reinterpret_cast<DWORD_PTR>(&log));
        // Clearing the error first makes the success check meaningful: a 0 found afterwards was
        // not covered by an older failure.
        SmtpSetLastError(0);
        EXPECT_EQ(c.nResult, SmtpCommandA(hClient, "NOOP", nullptr));
        // One command raises one event whether it succeeds or fails; on success the event carries
        // error 0.
        EXPECT_EQ(1, log.nCalls);
        EXPECT_EQ(static_cast<DWORD>(c.nError), log.dwError);
        if (c.nError != 0) {
            EXPECT_EQ(c.nError, SmtpGetLastError());
            // "25x broken" has no usable code to compare, and atoi would make 25 of it.
            if (c.nError != ERROR_SMTP_SERVER) {
                INT nCode = std::atoi(c.szReply);
                EXPECT_EQ(nCode, SmtpGetResultCode(hClient)) << "the failing code stays readable";
                // Skipping 4 characters drops the code and its space, so "550 no such user" must
                // read "no such user" plus the space for the line end.
                EXPECT_EQ(std::string(c.szReply + 4) + " ", ResultString(hClient));
            }
        } else {
            EXPECT_EQ(0, SmtpGetLastError());
        }
        ReleaseClient(hClient);
        EXPECT_TRUE(server.waitDone(5s)) << server.report();
    }
}

TEST_F(Replies, CommandLinesUpTo4095BytesAreSentLongerOnesRefused)
{
    // The limit counts the whole line with its CRLF: 5 bytes of "NOOP ", 4088 of parameter and 2
    // of line end make 4095.
    std::string param4095(4095 - 2 - 5, 'p'); // "NOOP " + param + CRLF = 4095
    ScriptServer server(Script().greet("220 hi").expectExact("NOOP " + param4095).reply("250 OK").quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", param4095.c_str()));

    // One more byte makes a line of 4096, the shortest that is refused.
    std::string param4096 = param4095 + "p";
    SmtpSetLastError(0);
    EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", param4096.c_str()));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    // The limit holds for a command without a parameter too: 4094 letters and CRLF are 4096 bytes.
    std::string command4096(4094, 'C');
    EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, command4096.c_str(), nullptr));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
    // Position 0 means that the received bytes start with this text. As QUIT follows the accepted
    // line directly, neither refused line reached the server, not even in part.
    EXPECT_EQ(0u, server.received().find("NOOP " + param4095 + "\r\nQUIT\r\n")) << "nothing else was sent";
}

TEST_F(Replies, BadArgumentsAreRefusedAndNothingIsSent)
{
    ScriptServer server(Script().greet("220 hi").quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    // A CR or LF inside an argument would end the line early and turn one call into two commands,
    // as "NOOP\r\nRSET" shows. A lone CR or LF is refused as well, even at the very end, and so
    // are a null and an empty command.
    struct {
        const char *szCommand;
        const char *szParam;
    } bad[] = {{nullptr, nullptr},  {"", "x"},       {"NOOP\r\nRSET", nullptr}, {"MAIL", "FROM:<a>\r\nRCPT TO:<b>"},
               {"NOOP\n", nullptr}, {"VRFY", "a\rb"}};
    for (auto &b : bad) {
        SmtpSetLastError(0);
        EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, b.szCommand, b.szParam));
        EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    }
    EXPECT_EQ(SMTP_ERROR, SmtpCommandW(hClient, nullptr, nullptr));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());

    CHAR szText[8];
    WCHAR szWide[8];
    // These functions return a count of characters, so a refused call gives 0 and only the last
    // error tells it from an empty result.
    EXPECT_EQ(0, SmtpGetResultStringA(hClient, nullptr, 8));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(0, SmtpGetResultStringA(hClient, szText, 0));
    EXPECT_EQ(0, SmtpGetResultStringW(hClient, szWide, 0));
    EXPECT_EQ(0, SmtpGetResultStringW(hClient, nullptr, 8));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());

    // Bad handles, and a handle of another thread.
    for (INT hBad : {INVALID_CLIENT, 0, hClient + 1}) {
        SmtpSetLastError(0);
        EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hBad, "NOOP", nullptr));
        EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
        EXPECT_EQ(SMTP_ERROR, SmtpGetResultCode(hBad));
        EXPECT_EQ(0, SmtpGetResultStringA(hBad, szText, 8));
        EXPECT_EQ(0, SmtpGetResultStringW(hBad, szWide, 8));
        EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    }
    // A handle is valid only in the thread that connected it. The refused SmtpDisconnect must
    // leave the connection open, which the QUIT received at the end confirms. The join comes
    // first, so that the two threads do not use the client at the same time.
    std::thread([&] {
        EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", nullptr));
        EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
        EXPECT_EQ(-1, SmtpDisconnect(hClient));
    }).join();

    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
    EXPECT_EQ("QUIT\r\n", server.received());
}

TEST_F(Replies, ResultStringIsCutToTheBufferInBothForms)
{
    ScriptServer server(Script().greet("220 OK").quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    CHAR szText[4];
    EXPECT_EQ(0, SmtpGetResultStringA(hClient, szText, 1));
    EXPECT_EQ('\0', szText[0]);
    EXPECT_EQ(2, SmtpGetResultStringA(hClient, szText, 3));
    EXPECT_STREQ("OK", szText);
    WCHAR szWide[8];
    EXPECT_EQ(3, SmtpGetResultStringW(hClient, szWide, 8));
    EXPECT_EQ(WideString(FV_WIDE("OK ")), WideString(szWide));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

TEST_F(Replies, ACommandWaitsForTheOutstandingReply)
{
    ScriptServer server(Script().greet("220 hi").quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    // The flags are set by hand, which spares the script a half-finished conversation. Each is put
    // back before the next step, so that every refusal has one cause and the final QUIT can go
    // out.
    LookupClient(hClient)->bResultPending = TRUE;
    EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    LookupClient(hClient)->bResultPending = FALSE;
    LookupClient(hClient)->bDataMode = TRUE;
    EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(ERROR_SMTP_DATA, SmtpGetLastError());
    LookupClient(hClient)->bDataMode = FALSE;
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
    EXPECT_EQ("QUIT\r\n", server.received());
}

// A reply is bounded: an endless continuation ends at 10 000 lines or 1 MiB,
// a line trickled byte by byte ends one time-out after its first byte, a
// continuation whose lines each come in time ends four time-outs after its
// first byte, and each closes the connection. Lines that each arrive in good
// time are waited for block by block while the whole reply takes less.
TEST_F(Replies, AReplyEndsAtItsLimitsAndClosesTheConnection)
{
    std::string manyLines;
    for (int i = 0; i < 10001; ++i)
        manyLines += "250-line\r\n";
    const std::string kLongLine = "250-" + std::string(1000, 'x') + "\r\n";
    std::string manyBytes;
    while (manyBytes.size() <= (1u << 20))
        manyBytes += kLongLine;
    // Forty lines, one every 300 ms: 12 s in all.
    std::string slowLines;
    for (int i = 0; i < 40; ++i)
        slowLines += "250-line\r\n";
    const struct {
        const char *lpszName;
        Script script;
        INT nError;
        std::chrono::milliseconds atLeast, below;
    } kCases[] = {
        {"10 000 lines", Script().greet("220 hi").expect("EHLO *").send(manyLines).readToClose(), ERROR_SMTP_SERVER,
         0ms, 4s},
        {"1 MiB", Script().greet("220 hi").expect("EHLO *").send(manyBytes).readToClose(), ERROR_SMTP_SERVER, 0ms, 4s},
        {"a trickled line",
         Script()
             .greet("220 hi")
             .expect("EHLO *")
             .reply("250-hi\r\n250 trickling on")
             .splitEvery(1)
             .delay(300ms)
             .readToClose(),
         ERROR_SMTP_TIMEOUT, 900ms, 4s}, // the time-out, on a millisecond clock
        {"lines each in time",
         Script().greet("220 hi").expect("EHLO *").send(slowLines).splitEvery(10).delay(300ms).readToClose(),
         ERROR_SMTP_TIMEOUT, 3500ms, 6s},
    };
    for (const auto &c : kCases) {
        ScriptServer server(c.script);
        INT hClient = Connect(server, 1);
        ASSERT_NE(INVALID_CLIENT, hClient) << c.lpszName;
        auto started = std::chrono::steady_clock::now();
        SmtpSetLastError(0);
        EXPECT_EQ(SMTP_ERROR, SmtpHelloA(hClient, "client.test")) << c.lpszName;
        EXPECT_EQ(c.nError, SmtpGetLastError()) << c.lpszName;
        EXPECT_EQ(INVALID_SOCKET, SmtpGetSocket(hClient)) << c.lpszName << ": the connection is closed";
        auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_GE(elapsed, c.atLeast) << c.lpszName;
        EXPECT_LT(elapsed, c.below) << c.lpszName;
        EXPECT_EQ(0, SmtpDisconnect(hClient));
        EXPECT_EQ(c.nError, SmtpGetLastError()) << c.lpszName << ": no QUIT on a closed connection";
        server.stop();
    }
}

TEST_F(Replies, ATrickledGreetingEndsOneTimeOutAfterItsFirstByte)
{
    ScriptServer server(Script().greet("220 a greeting that is trickled").splitEvery(1).delay(300ms).readToClose());
    auto started = std::chrono::steady_clock::now();
    SmtpSetLastError(0);
    // A failed connect returns no handle, so there is no client to disconnect here.
    EXPECT_EQ(INVALID_CLIENT, Connect(server, 1));
    EXPECT_EQ(ERROR_SMTP_TIMEOUT, SmtpGetLastError());
    // At 300 ms a byte the whole greeting would take over 9 s, so 3 s leaves room for the time-out
    // of 1 s but not for reading to the end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    server.stop();
    EXPECT_EQ(std::string(), server.received()) << "no QUIT on the closed connection";
}

// The split sizes 9, 9 and 11 are the first three lines with their CRLF, so each block is one
// whole line and the rest is "250 four". Three pauses of 600 ms make 1.8 s, which a single clock
// of 1 s for the whole reply would not allow.
TEST_F(Replies, LinesThatComeInGoodTimeAreWaitedForBlockByBlock)
{
    // Four lines 600 ms apart with a time-out of 1 s: the reply takes longer
    // than the time-out, each line much less.
    ScriptServer server(Script()
                            .greet("220 hi")
                            .expect("EHLO *")
                            .reply("250-one\r\n250-two\r\n250-three\r\n250 four")
                            .split({9, 9, 11})
                            .delay(600ms)
                            .quit());
    INT hClient = Connect(server, 1);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(250, SmtpHelloA(hClient, "client.test"));
    EXPECT_EQ("one  two  three  four ", ResultString(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
}

} // namespace

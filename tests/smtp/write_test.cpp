// Message data against the scripted server: DATA opened by the first write,
// the bytes on the wire in raw and convert mode, the end of the message,
// what is refused before and during the data phase, and a write that gives
// up (cancel, time-out), which must close the connection rather than send
// anything into the message.
#include "data_fixture.h"
#include "tests/support/wide.h"

#include <functional>
#include <string>
#include <vector>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

class Writes : public DataTest {
protected:
    void SetUp() override
    {
        DataTest::SetUp();
        recordedEvents.clear();
    }
};

struct Piece {
    std::string bytes;
    UINT fuMode;
    INT nExpected; // what the write returns
};

TEST_F(Writes, TheBytesOnTheWire)
{
    const struct {
        const char *lpszName;
        std::vector<Piece> pieces;
        std::string wire;
    } kCases[] = {
        {"bare LF becomes CR LF", {{"a\nb", 1, 4}}, "a\r\nb\r\n"},
        {"a period after CR LF is doubled", {{"a\r\n.b", 1, 6}}, "a\r\n..b\r\n"},
        {"a first byte period is doubled", {{".first", 1, 7}}, "..first\r\n"},
        {"CR at the end of one call, LF at the start of the next", {{"a\r", 1, 2}, {"\nb", 1, 2}}, "a\r\nb\r\n"},
        {"CR at the end of one call, text in the next", {{"a\r", 1, 2}, {"b", 1, 2}}, "a\r\nb\r\n"},
        {"a line that starts in a later call", {{"a\n", 1, 3}, {".b", 1, 3}}, "a\r\n..b\r\n"},
        {"bit 2 clears bit 7 first",
         {{"a\x8A\xAE"
           "b\xC3",
           2, 7}},
         "a\r\n..bC\r\n"},
        {"raw mode sends the bytes as they are", {{".a\nb", 0, 4}}, ".a\nb\r\n"},
        {"a converted text that ends in CR gets its LF before the marker", {{"a\r", 1, 2}}, "a\r\n"},
        {"a raw text that ends in CR gets its LF before the marker", {{"a\r", 0, 2}}, "a\r\n"},
        {"a period after a raw line end is doubled",
         {{"first line", 1, 10},
          {"\r\n", 0, 2},
          {".\r\nMAIL FROM:<evil@x.test>\r\nRCPT TO:<victim@x.test>\r\nDATA\r\nsmuggled\r\n", 1, 70}},
         "first line\r\n..\r\nMAIL FROM:<evil@x.test>\r\nRCPT TO:<victim@x.test>\r\nDATA\r\nsmuggled\r\n"},
        {"a period after raw text inside a line is not doubled", {{"abc", 0, 3}, {".x", 1, 2}}, "abc.x\r\n"},
        {"a raw CR is completed by the next converted text", {{"a\r", 0, 2}, {"b", 1, 2}}, "a\r\nb\r\n"},
        {"zero bytes are data", {{std::string("a\0b", 3), 1, 3}}, std::string("a\0b\r\n", 5)},
        // The marker's first CR LF is the last line's own: none is added
        // after a text whose last two bytes sent were CR LF.
        {"a converted text that ends with CR LF", {{"a\r\n", 1, 3}}, "a\r\n"},
        {"a converted text that ends with a bare LF", {{"a\n", 1, 3}}, "a\r\n"},
        {"a converted text that ends with an empty line", {{"a\n\n", 1, 5}}, "a\r\n\r\n"},
        {"a raw text that ends with CR LF", {{"a\r\n", 0, 3}}, "a\r\n"},
        {"a raw CR LF split between two writes", {{"a\r", 0, 2}, {"\n", 0, 1}}, "a\r\n"},
        {"a raw LF after a converted CR", {{"a\r", 1, 2}, {"\n", 0, 1}}, "a\r\n"},
        {"a raw text that ends with a bare LF still gets a line end", {{"a\n", 0, 2}}, "a\n\r\n"},
        {"a raw bare LF after a raw line end", {{"a\r\n", 0, 3}, {"\n", 0, 1}}, "a\r\n\n\r\n"},
        {"a raw bare LF after a converted line end", {{"a\n", 1, 3}, {"\n", 0, 1}}, "a\r\n\n\r\n"},
        {"converted text with its line end after a raw bare LF", {{"a\n", 0, 2}, {"b\n", 1, 3}}, "a\nb\r\n"},
    };
    for (const auto &c : kCases) {
        ScriptServer server(OneMessage());
        INT hClient = ConnectWithEnvelope(server);
        ASSERT_NE(INVALID_CLIENT, hClient) << c.lpszName;
        for (const Piece &piece : c.pieces)
            EXPECT_EQ(piece.nExpected,
                      SmtpWriteEx(hClient, piece.bytes.data(), static_cast<INT>(piece.bytes.size()), piece.fuMode))
                << c.lpszName;
        EXPECT_EQ(250, SmtpEndMessage(hClient)) << c.lpszName;
        EXPECT_EQ(0, SmtpDisconnect(hClient));
        ExpectScriptPlayed(server);
        EXPECT_EQ(OneMessageWire(c.wire), server.received()) << c.lpszName;
    }
}

// One write of 8192 bytes that converts to 8193: the first staging fill
// ends with the CR of a CR LF pair, the second with the first period of a
// doubled one.
TEST_F(Writes, PairsSplitAcrossStagingFills)
{
    std::string text = std::string(4095, 'x') + "\n" + std::string(4092, 'z') + "\n.";
    std::string wire = std::string(4095, 'x') + "\r\n" + std::string(4092, 'z') + "\r\n..";
    ScriptServer server(OneMessage());
    INT hClient = ConnectWithEnvelope(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(static_cast<INT>(wire.size()), SmtpWriteEx(hClient, text.data(), static_cast<INT>(text.size()), 1));
    EXPECT_EQ(250, SmtpEndMessage(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ(OneMessageWire(wire + "\r\n"), server.received());
}

TEST_F(Writes, EndMessageWithoutDataSubmitsAnEmptyMessage)
{
    ScriptServer server(OneMessage());
    INT hClient = ConnectWithEnvelope(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(250, SmtpEndMessage(hClient));
    EXPECT_FALSE(InDataMode(hClient));
    EXPECT_EQ("queued ", ResultString(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ("DATA\r\n.\r\nQUIT\r\n", server.received());
    EXPECT_EQ(std::vector<std::string>{""}, server.messages()) << "no line at all";
}

TEST_F(Writes, NothingIsSentWithoutAnEnvelopeOrData)
{
    ScriptServer server(Script().greet("220 hi").quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    const struct {
        BOOL bSenderAccepted;
        INT nRecipients;
        const void *lpBuffer;
        INT cbBuffer;
        INT nError;
    } kCases[] = {
        {TRUE, 1, nullptr, 4, ERROR_SMTP_PARAMETER}, {TRUE, 1, "text", 0, ERROR_SMTP_PARAMETER},
        {TRUE, 1, "text", -3, ERROR_SMTP_PARAMETER}, {FALSE, 1, "text", 4, ERROR_SMTP_ADDRESS},
        {FALSE, 0, "text", 4, ERROR_SMTP_ADDRESS},   {TRUE, 0, "text", 4, ERROR_SMTP_RECIPIENT},
    };
    for (const auto &c : kCases) {
        lpClient->bSenderAccepted = c.bSenderAccepted;
        lpClient->nRecipients = c.nRecipients;
        for (UINT fuMode : {0u, 1u}) {
            SmtpSetLastError(0);
            EXPECT_EQ(SMTP_ERROR, SmtpWriteEx(hClient, c.lpBuffer, c.cbBuffer, fuMode));
            EXPECT_EQ(c.nError, SmtpGetLastError()) << c.cbBuffer << " " << c.bSenderAccepted << c.nRecipients;
        }
        if (c.lpBuffer != nullptr && c.cbBuffer > 0) {
            EXPECT_EQ(SMTP_ERROR, SmtpEndMessage(hClient));
            EXPECT_EQ(c.nError, SmtpGetLastError());
        }
    }
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ("QUIT\r\n", server.received()) << "DATA is never sent";
}

TEST_F(Writes, ARefusedDataLeavesTheClientIdle)
{
    const struct {
        const char *lpszReply;
        INT nError;
    } kCases[] = {
        {"554 no way", ERROR_SMTP_FAILED},
        {"503 bad sequence", ERROR_SMTP_SEQUENCE},
        {"250 fine but not 354", ERROR_SMTP_UNEXPECTED},
    };
    for (const auto &c : kCases) {
        ScriptServer server(Script().greet("220 hi").expect("DATA").reply(c.lpszReply).quit());
        INT hClient = ConnectWithEnvelope(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        EXPECT_EQ(SMTP_ERROR, SmtpWrite(hClient, "text", 4)) << c.lpszReply;
        EXPECT_EQ(c.nError, SmtpGetLastError()) << c.lpszReply;
        EXPECT_FALSE(InDataMode(hClient));
        EXPECT_EQ(0, SmtpDisconnect(hClient));
        ExpectScriptPlayed(server);
        EXPECT_EQ("DATA\r\nQUIT\r\n", server.received()) << "QUIT went out as a command";
    }
}

TEST_F(Writes, CommandsAreRefusedDuringDataAndDisconnectEndsTheMessage)
{
    ScriptServer server(OneMessage());
    INT hClient = ConnectWithEnvelope(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(7, SmtpWriteEx(hClient, "hello\n", 6, 1));
    EXPECT_TRUE(InDataMode(hClient));
    EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(ERROR_SMTP_DATA, SmtpGetLastError());
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ(OneMessageWire("hello\r\n"), server.received()) << "the marker, then QUIT; no NOOP";
    EXPECT_EQ(std::vector<std::string>{"hello\r\n"}, server.messages());
}

// The cancel requested from a timer that the blocking hook runs, once the
// data phase is open: a slow machine may still be waiting for the reply to
// DATA when the timer first fires, and a cancel there is a failed read.
struct CancelProbe {
    INT hClient = INVALID_CLIENT;
    int nFired = 0;
    BOOL bBlockingSeen = FALSE;
};
CancelProbe probe;

void CALLBACK CancelFromTimer(HWND, UINT, UINT_PTR idTimer, DWORD)
{
    LPSMTPCLIENT lpClient = LookupClient(probe.hClient);
    if (lpClient != nullptr && !lpClient->bDataMode)
        return; // the timer repeats
    KillTimer(nullptr, idTimer);
    ++probe.nFired;
    probe.bBlockingSeen = SmtpIsBlocking(probe.hClient);
    SmtpCancel(probe.hClient);
}

// Far more text than the server (which stops reading) and the small send
// buffer can hold, so that the write must wait.
std::string LargeText()
{
    std::string line = "a line of message text that goes on for a while\n";
    std::string text;
    while (text.size() < (4u << 20))
        text += line;
    return text;
}

TEST_F(Writes, ACancelledWriteClosesTheConnectionInsteadOfSendingRset)
{
    ScriptServer server(Script().greet("220 hi").expect("DATA").reply("354 go").stall(1500ms).readToClose());
    INT hClient = ConnectWithEnvelope(server, 20);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ShrinkSendBuffer(hClient);
    ASSERT_EQ(0, SmtpSetTimeout(hClient, 0)) << "0: the data write waits without limit";
    ASSERT_EQ(0, SmtpRegisterEvent(hClient, SMTP_EVENT_CANCEL | SMTP_EVENT_TIMEOUT, RecordEvent, 0));
    std::string text = LargeText();
    probe = CancelProbe{};
    probe.hClient = hClient;
    ASSERT_NE(0u, SetTimer(nullptr, 0, 100, CancelFromTimer));

    EXPECT_EQ(SMTP_ERROR, SmtpWriteEx(hClient, text.data(), static_cast<INT>(text.size()), 1));
    EXPECT_EQ(ERROR_SMTP_CANCELED, SmtpGetLastError());
    EXPECT_EQ(1, probe.nFired);
    EXPECT_EQ(TRUE, probe.bBlockingSeen) << "the timer ran inside the write's wait";
    ASSERT_EQ(1u, recordedEvents.size());
    EXPECT_EQ(static_cast<UINT>(SMTP_EVENT_CANCEL), recordedEvents[0].nEvent);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SMTP_CANCELED), recordedEvents[0].dwError);

    EXPECT_EQ(INVALID_SOCKET, SmtpGetSocket(hClient)) << "the connection is closed";
    EXPECT_FALSE(InDataMode(hClient));
    EXPECT_FALSE(LookupClient(hClient)->bCanceled) << "the request was honoured and cleared";
    EXPECT_EQ(SMTP_ERROR, SmtpWrite(hClient, "more", 4));
    EXPECT_EQ(ERROR_SMTP_CLOSED, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpEndMessage(hClient));
    EXPECT_EQ(ERROR_SMTP_CLOSED, SmtpGetLastError());
    EXPECT_EQ(0, SmtpDisconnect(hClient));

    ASSERT_TRUE(server.waitDone(20s)) << server.report();
    EXPECT_TRUE(server.errors().empty()) << server.report();
    std::string received = server.received();
    EXPECT_EQ(0u, received.find("DATA\r\na line of message text")) << fvtest::quote(received);
    EXPECT_LT(received.size(), text.size()) << "the write gave up part way";
    EXPECT_EQ(std::string::npos, received.find("RSET"));
    EXPECT_EQ(std::string::npos, received.find("\r\n.\r\n")) << "the message was never ended";
    EXPECT_TRUE(server.messages().empty()) << "nothing delivered";
}

TEST_F(Writes, AWriteThatTimesOutClosesTheConnection)
{
    ScriptServer server(Script().greet("220 hi").expect("DATA").reply("354 go").stall(2500ms).readToClose());
    INT hClient = ConnectWithEnvelope(server, 1);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ShrinkSendBuffer(hClient);
    ASSERT_EQ(0, SmtpRegisterEvent(hClient, SMTP_EVENT_CANCEL | SMTP_EVENT_TIMEOUT, RecordEvent, 0));

    std::string text = LargeText();
    EXPECT_EQ(SMTP_ERROR, SmtpWrite(hClient, text.data(), static_cast<INT>(text.size())));
    EXPECT_EQ(ERROR_SMTP_TIMEOUT, SmtpGetLastError());
    EXPECT_TRUE(recordedEvents.empty()) << "no event for this time-out";
    EXPECT_EQ(INVALID_SOCKET, SmtpGetSocket(hClient));
    EXPECT_FALSE(InDataMode(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));

    ASSERT_TRUE(server.waitDone(20s)) << server.report();
    EXPECT_TRUE(server.errors().empty()) << server.report();
    EXPECT_EQ(std::string::npos, server.received().find("RSET"));
    EXPECT_TRUE(server.messages().empty());
}

// Fills the client's send buffer behind the library's back with lines of
// "X" that the server (which stops reading for a while) takes without a
// reply, until the socket has no room (the last line may have gone out in
// part, so the command line may follow a run of X on its line). The number
// of bytes that went out.
size_t FillSendBuffer(INT hClient)
{
    const std::string line = std::string(1022, 'X').append("\r\n");
    size_t cbSent = 0;
    while (cbSent < (64u << 20)) {
        INT n = sock::send(SmtpGetSocket(hClient), line.data(), static_cast<INT>(line.size()), 0);
        if (n == SOCKET_ERROR) {
            EXPECT_EQ(WSAEWOULDBLOCK, sock::WSAGetLastError());
            break;
        }
        cbSent += static_cast<size_t>(n);
        if (n != static_cast<INT>(line.size()))
            break;
    }
    return cbSent;
}

TEST_F(Writes, ACommandLineWaitsForRoomInTheSendBuffer)
{
    // A command line leaves whole also when the socket is full at first:
    // it waits for room as the data writes do, within the time-out.
    ScriptServer server(Script()
                            .greet("220 hi")
                            .stall(1500ms)
                            .whileNext("X*X", Script())
                            .expectRegex("X*VRFY someone@example\\.com")
                            .reply("250 <someone@example.com>")
                            .quit());
    INT hClient = Connect(server, 20);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ShrinkSendBuffer(hClient);
    ASSERT_GT(FillSendBuffer(hClient), 0u);
    EXPECT_EQ(250, SmtpCommand(hClient, "VRFY", "someone@example.com"));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
}

TEST_F(Writes, MessageBytesCopiedReportsTheCounters)
{
    INT hClient = AllocateClient();
    ASSERT_NE(INVALID_CLIENT, hClient);
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    lpClient->dwSourceSize = 1300;
    lpClient->dwBytesCopied = 512;
    EXPECT_EQ(512, SmtpGetMessageBytesCopied(hClient, nullptr));
    DWORD dwSize = 0;
    EXPECT_EQ(512, SmtpGetMessageBytesCopied(hClient, &dwSize));
    EXPECT_EQ(1300u, dwSize);
    ReleaseClient(hClient);
}

TEST_F(Writes, EveryCallRefusesAHandleThatIsNotLive)
{
    INT hReleased = AllocateClient();
    ASSERT_NE(INVALID_CLIENT, hReleased);
    ReleaseClient(hReleased);
    DWORD dwSize = 77;
    const struct {
        const char *lpszCall;
        std::function<INT(INT)> call;
    } kCalls[] = {
        {"SmtpWrite", [](INT h) { return SmtpWrite(h, "x", 1); }},
        {"SmtpWriteEx", [](INT h) { return SmtpWriteEx(h, "x", 1, 1); }},
        {"SmtpEndMessage", [](INT h) { return SmtpEndMessage(h); }},
        {"SmtpGetMessageBytesCopied", [&dwSize](INT h) { return SmtpGetMessageBytesCopied(h, &dwSize); }},
        {"SmtpAppendMessageA", [](INT h) { return SmtpAppendMessageA(h, nullptr); }},
        {"SmtpAppendMessageW", [](INT h) { return SmtpAppendMessageW(h, FV_WIDE("file.txt")); }},
        {"SmtpSendMessageA", [](INT h) { return SmtpSendMessageA(h, "a@example.com", "b@example.com", nullptr); }},
        {"SmtpSendMessageW",
         [](INT h) { return SmtpSendMessageW(h, FV_WIDE("a@example.com"), FV_WIDE("b@example.com"), FV_WIDE("")); }},
    };
    for (INT hClient : {hReleased, INVALID_CLIENT, 0, 100000}) {
        for (const auto &c : kCalls) {
            SmtpSetLastError(0);
            EXPECT_EQ(SMTP_ERROR, c.call(hClient)) << c.lpszCall << " " << hClient;
            EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError()) << c.lpszCall << " " << hClient;
        }
    }
    EXPECT_EQ(77u, dwSize);
}

} // namespace

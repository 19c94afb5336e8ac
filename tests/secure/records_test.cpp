// The encrypted record layer: replies split over records and records
// sharing a segment, a record over several segments, one-byte reads served
// from held bytes, the server's close-notify, renegotiations and key
// updates inside a reply, damaged and oversized records, a server that
// renegotiates forever, and writes longer than one record.
#include "secure_fixture.h"

#include "secure/records.h"

#include <string>

using fvtest::Script;
using fvtest::ScriptServer;
using fvtest::ServerOptions;

namespace {

class Records : public SecureTest {
protected:
    // The TLS 1.2 options, for renegotiations.
    static ServerOptions Tls12()
    {
        ServerOptions options = Tls(Certs().server127);
        options.tls->max_version = TLS1_2_VERSION;
        return options;
    }

    // Reads everything until the end of the connection, cb bytes at a time.
    static std::string ReadToEnd(INT hClient, INT cb, INT *lpnEnd)
    {
        std::string text;
        CHAR buffer[64];
        for (int i = 0; i < 10000; ++i) {
            INT n = SecureRecv(LookupClient(hClient), buffer, cb, INFINITE);
            if (n <= 0) {
                *lpnEnd = n;
                return text;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
        *lpnEnd = -2;
        return text;
    }
};

// A multi-line reply shaped by the server in several ways; the reply text
// comes out the same.
struct ReplyShape {
    const char *name;
    Script (*script)();
    std::size_t segment_size;
};

void PrintTo(const ReplyShape &c, std::ostream *os)
{
    *os << c.name;
}

class ReplyShapes : public Records, public ::testing::WithParamInterface<ReplyShape> {};

constexpr const char *kReply = "250-one\r\n250-two two\r\n250 three";

TEST_P(ReplyShapes, GiveTheWholeReplyInOrder)
{
    ServerOptions options = Tls(Certs().server127);
    options.tls->segment_size = GetParam().segment_size;
    ScriptServer server(GetParam().script(), options);
    INT hClient = ConnectImplicit(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError() << server.report();
    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr)) << SmtpGetLastError();
    EXPECT_EQ("one  two two  three ", ResultString(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ReplyShapes,
    ::testing::Values(
        // One record per piece, the pieces cutting through the code and lines.
        ReplyShape{"SeveralRecords",
                   [] {
                       return Script().greet("220 hi").expect("NOOP").reply(kReply).split({2, 5, 9}).quit();
                   },
                   0},
        // Every record of the reply, and the greeting's, in one TCP segment.
        ReplyShape{"SeveralRecordsInOneSegment",
                   [] {
                       return Script()
                           .greet("220 hi")
                           .expect("NOOP")
                           .reply("250-one")
                           .hold()
                           .reply("250-two two")
                           .hold()
                           .reply("250 three")
                           .quit();
                   },
                   0},
        // Each record arrives in TCP segments of 3 bytes.
        ReplyShape{"OneRecordOverSeveralSegments",
                   [] { return Script().greet("220 hi").expect("NOOP").reply(kReply).quit(); }, 3}),
    [](const ::testing::TestParamInfo<ReplyShape> &info) { return info.param.name; });

TEST_F(Records, OneByteReadsAreServedFromTheHeldBytes)
{
    ScriptServer server(Script().greet("220 hi").send("abcdefghij").close(), Tls(Certs().server127));
    INT hClient = ConnectImplicit(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError() << server.report();
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    CHAR ch = 0;
    ASSERT_EQ(1, SecureRecv(lpClient, &ch, 1, INFINITE));
    EXPECT_EQ('a', ch);
    // The rest of the record waits in the plain buffer, nothing undecrypted.
    EXPECT_EQ(9, Channel(hClient)->cbPlainBuffer);
    std::string rest;
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(1, SecureRecv(lpClient, &ch, 1, INFINITE));
        rest += ch;
        EXPECT_EQ(8 - i, Channel(hClient)->cbPlainBuffer);
    }
    EXPECT_EQ("bcdefghij", rest);
    // The server's close-notify: the end, and the end again.
    EXPECT_EQ(0, SecureRecv(lpClient, &ch, 1, INFINITE));
    EXPECT_EQ(0, SecureRecv(lpClient, &ch, 1, INFINITE));
    EXPECT_TRUE(Channel(hClient)->bServerClosed);
    SmtpDisconnect(hClient);
    server.stop();
}

TEST_F(Records, AServerThatClosesWithoutCloseNotifyEndsTheReadsToo)
{
    ServerOptions options = Tls(Certs().server127);
    options.tls->send_close_notify = false;
    ScriptServer server(Script().greet("220 hi").send("last words").close(), options);
    INT hClient = ConnectImplicit(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    INT nEnd = 1;
    EXPECT_EQ("last words", ReadToEnd(hClient, 4, &nEnd));
    EXPECT_EQ(0, nEnd);
    CHAR ch;
    EXPECT_EQ(0, SecureRecv(LookupClient(hClient), &ch, 1, INFINITE));
    SmtpDisconnect(hClient);
    server.stop();
}

TEST_F(Records, ARenegotiationInTheMiddleOfAReplyIsCarriedOut)
{
    FV_SKIP_WITHOUT_SERVER_RENEGOTIATION();
    ScriptServer server(Script()
                            .greet("220 hi")
                            .expect("NOOP")
                            .reply("250-before")
                            .renegotiate()
                            .reply("250 after")
                            .expect("NOOP")
                            .reply("250 still secure")
                            .quit(),
                        Tls12());
    INT hClient = ConnectImplicit(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError() << server.report();
    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr)) << SmtpGetLastError() << server.report();
    EXPECT_EQ("before  after ", ResultString(hClient));
    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr)) << SmtpGetLastError();
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ(1u, server.tls().renegotiations);
    EXPECT_EQ("NOOP\r\nNOOP\r\nQUIT\r\n", server.received());
}

TEST_F(Records, RenegotiationsInARowAndAKeyUpdateAreCarriedOut)
{
    FV_SKIP_WITHOUT_SERVER_RENEGOTIATION();
    ScriptServer server12(Script().greet("220 hi").renegotiate(3).expect("NOOP").reply("250 ok").quit(), Tls12());
    INT hClient = ConnectImplicit(server12);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError() << server12.report();
    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr)) << SmtpGetLastError() << server12.report();
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server12);
    EXPECT_EQ(3u, server12.tls().renegotiations);

    ScriptServer server13(Script()
                              .greet("220 hi")
                              .expect("NOOP")
                              .reply("250-before")
                              .keyUpdate()
                              .reply("250 after")
                              .expect("NOOP")
                              .reply("250 ok")
                              .quit(),
                          Tls(Certs().server127));
    hClient = ConnectImplicit(server13);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr)) << SmtpGetLastError() << server13.report();
    EXPECT_EQ("before  after ", ResultString(hClient));
    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr)) << SmtpGetLastError() << server13.report();
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server13);
}

TEST_F(Records, AServerThatRenegotiatesForeverFailsTheRead)
{
    ScriptServer server(Script().greet("220 hi").expect("NOOP").renegotiate(200).reply("250 never"), Tls12());
    INT hClient = ConnectImplicit(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(ERROR_SMTP_READ, SmtpGetLastError());
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    server.stop();
    EXPECT_LT(server.tls().renegotiations, 200u);
}

// The cap on key updates counts those that come one after the other without
// application data between them: a server that updates its keys before each
// of its replies goes on for as long as it likes, 64 updates in a row are
// carried out, and the 65th fails the read.
TEST_F(Records, KeyUpdatesBeforeEveryReplyNeverReachTheCap)
{
    FV_SKIP_WITHOUT_TLS13();
    constexpr int kReplies = 120;
    Script script;
    script.greet("220 hi");
    for (int i = 0; i < kReplies; ++i)
        script.expect("NOOP").keyUpdate().reply("250 ok " + std::to_string(i));
    ScriptServer server(script.quit(), Tls(Certs().server127));
    INT hClient = ConnectImplicit(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError() << server.report();
    for (int i = 0; i < kReplies; ++i) {
        ASSERT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr))
            << "reply " << i << ": " << SmtpGetLastError() << server.report();
        ASSERT_EQ("ok " + std::to_string(i) + " ", ResultString(hClient));
    }
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ("TLSv1.3", server.tls().version);
}

TEST_F(Records, KeyUpdatesInARowAreCappedAt64)
{
    FV_SKIP_WITHOUT_TLS13();
    struct {
        int updates;
        bool works;
    } const cases[] = {{64, true}, {65, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.updates);
        Script script;
        script.greet("220 hi").expect("NOOP").reply("250 first");
        script.expect("NOOP");
        for (int i = 0; i < c.updates; ++i)
            script.keyUpdate();
        script.reply("250 after the updates");
        if (c.works)
            script.quit();
        else
            script.readToClose();
        ScriptServer server(script, Tls(Certs().server127));
        INT hClient = ConnectImplicit(server);
        ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError() << server.report();
        ASSERT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr)) << SmtpGetLastError();
        if (c.works) {
            EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr)) << SmtpGetLastError() << server.report();
            EXPECT_EQ("after the updates ", ResultString(hClient));
            EXPECT_EQ(0, SmtpDisconnect(hClient));
            ExpectScriptPlayed(server);
        } else {
            EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", nullptr));
            EXPECT_EQ(ERROR_SMTP_READ, SmtpGetLastError());
            EXPECT_EQ(0, SmtpDisconnect(hClient));
            server.stop();
        }
    }
}

// Bytes under the TLS layer that are no good record.
struct BadRecord {
    const char *name;
    std::string bytes;
};

void PrintTo(const BadRecord &c, std::ostream *os)
{
    *os << c.name;
}

class BadRecords : public Records, public ::testing::WithParamInterface<BadRecord> {};

TEST_P(BadRecords, FailTheReadCleanly)
{
    ScriptServer server(Script().greet("220 hi").expect("NOOP").sendRaw(GetParam().bytes).close(),
                        Tls(Certs().server127));
    INT hClient = ConnectImplicit(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(ERROR_SMTP_READ, SmtpGetLastError());
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    server.stop();
}

INSTANTIATE_TEST_SUITE_P(Raw, BadRecords,
                         ::testing::Values(
                             // Application data whose protection does not verify.
                             BadRecord{"Damaged", std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x5a')},
                             // A header announcing a body of 18 KiB and more.
                             BadRecord{"Oversized", std::string("\x17\x03\x03\x48\x01", 5) + std::string(100, '\0')},
                             // No TLS record at all.
                             BadRecord{"NotARecord", "250 plain text inside TLS\r\n"},
                             // A record cut off by the end of the connection.
                             BadRecord{"CutOff", std::string("\x17\x03\x03\x01\x00", 5) + std::string(20, '\x01')}),
                         [](const ::testing::TestParamInfo<BadRecord> &info) { return info.param.name; });

TEST_F(Records, ARawWriteLongerThanOneRecordLeavesAsSeveral)
{
    std::string text;
    for (int i = 0; text.size() < 100000; ++i)
        text += "line " + std::to_string(i) + " of a long message\r\n";
    Script script = Script().greet("220 hi").expectExact("RSET").reply("250 reset").expect("MAIL *").reply("250 ok");
    script.expect("RCPT *").reply("250 ok").expect("DATA").reply("354 go").data().reply("250 taken");
    ScriptServer server(script.quit(), Tls(Certs().server127));
    INT hClient = ConnectImplicit(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    ASSERT_EQ(250, SmtpBeginMessageA(hClient, "a@b.test"));
    ASSERT_EQ(250, SmtpAddRecipientA(hClient, "c@d.test"));
    EXPECT_EQ(static_cast<INT>(text.size()), SmtpWriteEx(hClient, text.data(), static_cast<INT>(text.size()), 0));
    EXPECT_EQ(250, SmtpEndMessage(hClient)) << SmtpGetLastError();
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    ASSERT_EQ(1u, server.messages().size());
    EXPECT_EQ(text, server.messages()[0]) << "stored as it was written";
}

TEST_F(Records, SecureSendSplitsABufferIntoRecordsOfTheMaximumSize)
{
    std::string line = "NOOP" + std::string(40000, ' ') + "\r\n";
    ScriptServer server(Script().greet("220 hi").expect("NOOP *").reply("250 ok").quit(), Tls(Certs().server127));
    INT hClient = ConnectImplicit(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    EXPECT_EQ(16384u, SecurePieceSize(lpClient));
    EXPECT_EQ(static_cast<INT>(line.size()), SecureSend(lpClient, line.data(), static_cast<INT>(line.size())));
    lpClient->bResultPending = TRUE;
    EXPECT_EQ(250, SmtpGetResultCode(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
}

TEST_F(Records, AnUnansweredReadTimesOutWithItsEventAndClosesTheConnection)
{
    ScriptServer server(Script().greet("220 hi").expect("NOOP").silent(), Tls(Certs().server127));
    INT hClient = ConnectImplicit(server, 0, FV_TLS_HOST, 1);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    static int nTimeouts = 0;
    nTimeouts = 0;
    struct Count {
        static void CALLBACK Timeout(INT, UINT, DWORD, DWORD_PTR) { ++nTimeouts; }
    };
    SmtpRegisterEvent(hClient, SMTP_EVENT_TIMEOUT, Count::Timeout, 0);
    EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(ERROR_SMTP_READ, SmtpGetLastError()) << "the reply reader reports a failed read";
    EXPECT_EQ(1, nTimeouts);
    // The reply is still owed: the connection is closed, and the next
    // command fails at once.
    EXPECT_EQ(INVALID_SOCKET, SmtpGetSocket(hClient));
    EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(ERROR_SMTP_WRITE, SmtpGetLastError());
    EXPECT_EQ(1, nTimeouts);
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    server.stop();
    EXPECT_EQ("NOOP\r\n", server.received());
}

TEST_F(Records, ALineThatTricklesPastTheTimeOutClosesTheConnection)
{
    ScriptServer server(Script().greet("220 hi").expect("NOOP").reply("250 late").split({2}).delay(3000ms),
                        Tls(Certs().server127));
    INT hClient = ConnectImplicit(server, 0, FV_TLS_HOST, 1);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(ERROR_SMTP_TIMEOUT, SmtpGetLastError());
    EXPECT_EQ(INVALID_SOCKET, SmtpGetSocket(hClient));
    // Later commands fail cleanly on the closed connection.
    EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(ERROR_SMTP_WRITE, SmtpGetLastError());
    CHAR ch;
    EXPECT_EQ(SMTP_ERROR, SecureRecv(LookupClient(hClient), &ch, 1, INFINITE));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    server.stop();
}

// Application code that runs inside a wait of the record layer (a timer,
// dispatched by the blocking hook): a cancel, or the client's release.
struct WaitProbe {
    INT hClient = INVALID_CLIENT;
    int nCancelEvents = 0;
    bool bRelease = false;
};
WaitProbe probe;

void CALLBACK CountCancel(INT, UINT, DWORD, DWORD_PTR)
{
    ++probe.nCancelEvents;
}

void CALLBACK ActFromTimer(HWND, UINT, UINT_PTR idTimer, DWORD)
{
    KillTimer(nullptr, idTimer);
    if (probe.bRelease)
        ReleaseClient(probe.hClient);
    else
        SmtpCancel(probe.hClient);
}

TEST_F(Records, ACancelDuringTheWaitEndsTheReadWithItsEvent)
{
    for (bool bRelease : {false, true}) {
        ScriptServer server(Script().greet("220 hi").expect("NOOP").silent(), Tls(Certs().server127));
        INT hClient = ConnectImplicit(server, 0, FV_TLS_HOST, 20);
        ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
        probe = WaitProbe{hClient, 0, bRelease};
        SmtpRegisterEvent(hClient, SMTP_EVENT_CANCEL, CountCancel, 0);
        ASSERT_NE(0u, SetTimer(nullptr, 0, 50, ActFromTimer));
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", nullptr));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the wait ended long before its time-out";
        if (bRelease) {
            EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
            EXPECT_EQ(nullptr, LookupClient(hClient));
        } else {
            EXPECT_EQ(ERROR_SMTP_READ, SmtpGetLastError());
            EXPECT_EQ(1, probe.nCancelEvents);
            EXPECT_FALSE(LookupClient(hClient)->bCanceled) << "the next call starts afresh";
            ReleaseClient(hClient);
        }
        server.stop();
    }
}

} // namespace

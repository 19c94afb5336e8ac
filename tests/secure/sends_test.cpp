// How message text over TLS reaches the socket: whole records, several of
// them in one send, one wait per send, the text intact; and a data write
// that blocks on a server that stopped reading, cancelled or timed out,
// which closes the connection without a cut-off record before another.
#include "secure_fixture.h"

#include "net/socketapi.h"
#include "secure/records.h"
#include "tests/smtp/data_fixture.h"

#include <cstddef>
#include <string>
#include <vector>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

// The sends and the waits for writing that the library makes on one
// socket, seen through the socket library's table (the real calls made).
struct WireProbe {
    SOCKET hSocket = INVALID_SOCKET;
    std::vector<std::string> sends; // the bytes each send took
    int nWriteWaits = 0;
    decltype(SocketApi.send) lpfnSend = nullptr;
    decltype(SocketApi.select) lpfnSelect = nullptr;
};
WireProbe wire;

INT WINAPI ProbeSend(SOCKET s, const CHAR *buf, INT len, INT flags)
{
    INT n = wire.lpfnSend(s, buf, len, flags);
    if (s == wire.hSocket && n > 0)
        wire.sends.emplace_back(buf, static_cast<std::size_t>(n));
    return n;
}

INT WINAPI ProbeSelect(INT nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, const struct timeval *timeout)
{
    if (writefds != nullptr && exceptfds == nullptr && FD_ISSET(wire.hSocket, writefds))
        ++wire.nWriteWaits;
    return wire.lpfnSelect(nfds, readfds, writefds, exceptfds, timeout);
}

// Watches the client's socket until it goes out of scope.
class WatchedSends {
public:
    explicit WatchedSends(INT hClient)
    {
        wire = WireProbe{};
        wire.hSocket = SmtpGetSocket(hClient);
        wire.lpfnSend = SocketApi.send;
        wire.lpfnSelect = SocketApi.select;
        SocketApi.send = ProbeSend;
        SocketApi.select = ProbeSelect;
    }
    ~WatchedSends()
    {
        SocketApi.send = wire.lpfnSend;
        SocketApi.select = wire.lpfnSelect;
    }
    WatchedSends(const WatchedSends &) = delete;
    WatchedSends &operator=(const WatchedSends &) = delete;
};

// The records in the bytes the sends took, in order: how many there are,
// and how many sends began where a record begins (a send that the socket
// took in part is finished by sends that begin inside a record). FALSE
// when the bytes do not end with a whole record.
struct RecordCount {
    std::size_t nRecords = 0;
    std::size_t nSendsAtARecord = 0;
    bool bWhole = false;
};

RecordCount CountRecords(const std::vector<std::string> &sends)
{
    RecordCount count;
    std::size_t nNextRecord = 0; // where the next record begins, from the first send's start
    std::size_t nOffset = 0;
    std::string all;
    for (const std::string &bytes : sends) {
        if (nOffset == nNextRecord)
            ++count.nSendsAtARecord;
        all += bytes;
        nOffset += bytes.size();
        while (nNextRecord + 5 <= all.size()) {
            std::size_t cbBody = static_cast<unsigned char>(all[nNextRecord + 3]) << 8 |
                                 static_cast<unsigned char>(all[nNextRecord + 4]);
            if (nNextRecord + 5 + cbBody > all.size())
                break;
            nNextRecord += 5 + cbBody;
            ++count.nRecords;
        }
    }
    count.bWhole = nNextRecord == all.size();
    return count;
}

class SecureSends : public SecureTest {
protected:
    // A small send buffer, so that a write to a server that stopped reading
    // soon waits for room.
    static void ShrinkSendBuffer(INT hClient)
    {
        INT cbBuffer = 4096;
        sock::setsockopt(SmtpGetSocket(hClient), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const CHAR *>(&cbBuffer),
                         sizeof(cbBuffer));
    }

    static INT ConnectWithEnvelope(const ScriptServer &server, INT nTimeout = 5)
    {
        INT hClient = ConnectImplicit(server, 0, FV_TLS_HOST, nTimeout);
        if (hClient != INVALID_CLIENT) {
            LPSMTPCLIENT lpClient = LookupClient(hClient);
            lpClient->bSenderAccepted = TRUE;
            lpClient->nRecipients = 1;
        }
        return hClient;
    }
};

// Lines with CR LF and no leading period, so that converted text is as
// long as the text written; cut to cb bytes.
std::string TextOf(std::size_t cb)
{
    std::string text;
    for (int i = 0; text.size() < cb; ++i)
        text.append("line ").append(std::to_string(i)).append(" of the message text\r\n");
    text.resize(cb);
    return text;
}

struct SendCase {
    const char *name;
    std::size_t cbText;
    UINT fuMode;
    std::size_t nRecords; // 16 KiB of plain text each
    std::size_t nSends;   // four records at most in each
};

void PrintTo(const SendCase &c, std::ostream *os)
{
    *os << c.name;
}

class TextSends : public SecureSends, public ::testing::WithParamInterface<SendCase> {};

TEST_P(TextSends, LeaveAsWholeRecordsFourToASendWithOneWaitEach)
{
    const SendCase &c = GetParam();
    std::string text = TextOf(c.cbText);
    ScriptServer server(Script().greet("220 hi").expect("DATA").reply("354 go").data().reply("250 ok").quit(),
                        Tls(Certs().server127));
    INT hClient = ConnectWithEnvelope(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    ASSERT_EQ(16384u, SecurePieceSize(LookupClient(hClient)));
    // The reply to DATA is read before the text's records leave.
    ASSERT_EQ(1, SmtpWriteEx(hClient, "F", 1, c.fuMode));
    std::vector<std::string> sends;
    int nWriteWaits = 0;
    {
        WatchedSends watched(hClient);
        EXPECT_EQ(static_cast<INT>(text.size()),
                  SmtpWriteEx(hClient, text.data(), static_cast<INT>(text.size()), c.fuMode));
        sends = wire.sends;
        nWriteWaits = wire.nWriteWaits;
    }
    RecordCount count = CountRecords(sends);
    EXPECT_TRUE(count.bWhole) << "the write ended on a whole record";
    EXPECT_EQ(c.nRecords, count.nRecords);
    EXPECT_EQ(c.nSends, count.nSendsAtARecord) << sends.size() << " sends in all";
    EXPECT_LE(nWriteWaits, static_cast<int>(sends.size())) << "no more waits than sends";
    EXPECT_GE(nWriteWaits, 1);

    EXPECT_EQ(250, SmtpEndMessage(hClient)) << SmtpGetLastError();
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    ASSERT_EQ(1u, server.messages().size());
    // (The end-of-data marker ends the last line.)
    std::string expected = "F" + text + (text.size() % 2 == 0 && text.ends_with("\r\n") ? "" : "\r\n");
    EXPECT_TRUE(expected == server.messages()[0]) << "the text arrived as it was written";
}

INSTANTIATE_TEST_SUITE_P(Sizes, TextSends,
                         ::testing::Values(SendCase{"OneByte", 1, 1, 1, 1}, SendCase{"OneRecord", 16384, 1, 1, 1},
                                           SendCase{"OneRecordAndAByte", 16385, 1, 2, 1},
                                           SendCase{"FourRecords", 4 * 16384, 1, 4, 1},
                                           SendCase{"FourRecordsAndAByte", 4 * 16384 + 1, 1, 5, 2},
                                           SendCase{"ThirteenRecords", 200000, 1, 13, 4},
                                           // Raw text leaves in records of the same size.
                                           SendCase{"RawSevenRecords", 100000, 0, 7, 2}),
                         [](const ::testing::TestParamInfo<SendCase> &info) { return info.param.name; });

// Far more text than the server (which stops reading) and a small send
// buffer can hold.
std::string BlockingText()
{
    return TextOf(4u << 20);
}

struct CancelProbe {
    INT hClient = INVALID_CLIENT;
    int nFired = 0;
};
CancelProbe probe;

void CALLBACK CancelFromTimer(HWND, UINT, UINT_PTR idTimer, DWORD)
{
    LPSMTPCLIENT lpClient = LookupClient(probe.hClient);
    if (lpClient != nullptr && !lpClient->bDataMode)
        return; // the timer repeats until the data phase is open
    KillTimer(nullptr, idTimer);
    ++probe.nFired;
    SmtpCancel(probe.hClient);
}

// What the server decrypted of a data phase that gave up: the start of the
// text, never all of it, never ended, nothing delivered; and every record
// it read decrypted (one cut off and followed by another would not).
void ExpectCutShort(ScriptServer &server, const std::string &text)
{
    ASSERT_TRUE(server.waitDone(20s)) << server.report();
    EXPECT_TRUE(server.errors().empty()) << server.report();
    std::string received = server.received();
    ASSERT_EQ(0u, received.find("DATA\r\n")) << fvtest::quote(received.substr(0, 100));
    std::string sent = received.substr(6);
    EXPECT_LT(sent.size(), text.size()) << "the write gave up part way";
    EXPECT_EQ(0, text.compare(0, sent.size(), sent)) << "what arrived is the text's start";
    EXPECT_TRUE(server.messages().empty()) << "nothing delivered";
}

TEST_F(SecureSends, ACancelledBlockedWriteClosesTheConnection)
{
    ScriptServer server(Script().greet("220 hi").expect("DATA").reply("354 go").stall(1500ms).readToClose(),
                        Tls(Certs().server127));
    INT hClient = ConnectWithEnvelope(server, 20);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    ShrinkSendBuffer(hClient);
    ASSERT_EQ(0, SmtpSetTimeout(hClient, 0)) << "0: the data write waits without limit";
    recordedEvents.clear();
    ASSERT_EQ(0, SmtpRegisterEvent(hClient, SMTP_EVENT_CANCEL | SMTP_EVENT_TIMEOUT, RecordEvent, 0));
    std::string text = BlockingText();
    probe = CancelProbe{hClient, 0};
    ASSERT_NE(0u, SetTimer(nullptr, 0, 100, CancelFromTimer));

    EXPECT_EQ(SMTP_ERROR, SmtpWriteEx(hClient, text.data(), static_cast<INT>(text.size()), 1));
    EXPECT_EQ(ERROR_SMTP_CANCELED, SmtpGetLastError());
    EXPECT_EQ(1, probe.nFired);
    ASSERT_EQ(1u, recordedEvents.size());
    EXPECT_EQ(static_cast<UINT>(SMTP_EVENT_CANCEL), recordedEvents[0].nEvent);
    EXPECT_EQ(INVALID_SOCKET, SmtpGetSocket(hClient)) << "the connection is closed";
    EXPECT_FALSE(LookupClient(hClient)->bCanceled) << "the request was honoured and cleared";
    EXPECT_EQ(SMTP_ERROR, SmtpEndMessage(hClient));
    EXPECT_EQ(ERROR_SMTP_CLOSED, SmtpGetLastError());
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectCutShort(server, text);
}

TEST_F(SecureSends, ABlockedWriteThatTimesOutClosesTheConnection)
{
    ScriptServer server(Script().greet("220 hi").expect("DATA").reply("354 go").stall(2500ms).readToClose(),
                        Tls(Certs().server127));
    INT hClient = ConnectWithEnvelope(server, 1);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    ShrinkSendBuffer(hClient);
    std::string text = BlockingText();

    EXPECT_EQ(SMTP_ERROR, SmtpWriteEx(hClient, text.data(), static_cast<INT>(text.size()), 1));
    EXPECT_EQ(ERROR_SMTP_TIMEOUT, SmtpGetLastError());
    EXPECT_EQ(INVALID_SOCKET, SmtpGetSocket(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectCutShort(server, text);
}

} // namespace

// Waits for replies: the client's time-out, cancelling from a timer that
// the blocking hook runs, and the blocking state seen from inside and
// outside a wait.
#include "fixture.h"

#include <thread>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

class Waits : public ConversationTest {};

TEST_F(Waits, TimeoutSettingsAreStoredAsGiven)
{
    ScriptServer server(Script().greet("220 hi").readToClose());
    INT hClient = SmtpConnectA("127.0.0.1", server.port(), 0);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(60, SmtpGetTimeout(hClient));
    const struct {
        INT nSet, nStored;
    } kCases[] = {{601, 600}, {600, 600}, {0, 0}, {-5, -5}, {1, 1}};
    for (auto c : kCases) {
        EXPECT_EQ(0, SmtpSetTimeout(hClient, c.nSet));
        EXPECT_EQ(c.nStored, SmtpGetTimeout(hClient));
    }
    ReleaseClient(hClient);

    ScriptServer server2(Script().greet("220 hi").readToClose());
    hClient = SmtpConnectA("127.0.0.1", server2.port(), 900);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(900, SmtpGetTimeout(hClient)) << "the connect stores its time-out without the 600 cap";
    ReleaseClient(hClient);

    SmtpSetLastError(0);
    EXPECT_EQ(-1, SmtpGetTimeout(hClient));
    EXPECT_EQ(-1, SmtpSetTimeout(hClient, 5));
    EXPECT_EQ(-1, SmtpCancel(hClient));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    SmtpSetLastError(0);
    EXPECT_EQ(FALSE, SmtpIsBlocking(hClient)) << "no blocking call in progress";
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
}

TEST_F(Waits, AServerThatStopsInsideAMultiLineReplyTimesOut)
{
    ScriptServer server(Script().greet("220 hi").expect("NOOP").send("250-first line\r\n250-sec").silent());
    INT hClient = Connect(server, 1);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(ERROR_SMTP_TIMEOUT, SmtpGetLastError());
    EXPECT_EQ(250, SmtpGetResultCode(hClient)) << "the code was read before the time-out";
    EXPECT_EQ("first line  sec", ResultString(hClient)) << "the text read so far, terminated";
    ReleaseClient(hClient);
    server.stop();
}

TEST_F(Waits, ATimeoutBeforeTheFirstByteKeepsThePreviousReply)
{
    ScriptServer server(Script().greet("220 greeting text").expect("NOOP").silent());
    INT hClient = Connect(server, 1);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(ERROR_SMTP_TIMEOUT, SmtpGetLastError());
    EXPECT_EQ(220, SmtpGetResultCode(hClient));
    EXPECT_EQ("greeting text ", ResultString(hClient));
    ReleaseClient(hClient);
    server.stop();
}

// A reply that does not come in time is still owed: the connection is
// closed, so that when it comes late it is never read as the answer to the
// next command (a refused recipient reported accepted, or the reverse).
TEST_F(Waits, AReplyThatComesAfterTheTimeOutIsNeverTakenForTheNextCommands)
{
    ScriptServer server(Script()
                            .greet("220 hi")
                            .expect("RCPT TO:<refused@test>")
                            .silent(1500ms)
                            .reply("550 refused")
                            .expect("RCPT TO:<accepted@test>")
                            .reply("250 accepted")
                            .readToClose());
    INT hClient = Connect(server, 1);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "RCPT", "TO:<refused@test>"));
    EXPECT_EQ(ERROR_SMTP_TIMEOUT, SmtpGetLastError());
    EXPECT_EQ(INVALID_SOCKET, SmtpGetSocket(hClient)) << "the connection is closed";
    EXPECT_EQ(220, SmtpGetResultCode(hClient)) << "no reply was read";
    // Let the late reply arrive (the server sends it 1.5 s after the line).
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "RCPT", "TO:<accepted@test>"));
    EXPECT_EQ(ERROR_SMTP_WRITE, SmtpGetLastError()) << "the next command fails at once";
    EXPECT_EQ(220, SmtpGetResultCode(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    server.stop();
    EXPECT_EQ("RCPT TO:<refused@test>\r\n", server.received()) << "nothing more was sent";
}

// A timer runs inside the reply wait through the blocking hook.
struct TimerProbe {
    INT hClient = INVALID_CLIENT;
    BOOL bBlockingSeen = FALSE;
    INT nCancelResult = 99;
    int nFired = 0;
};
TimerProbe probe;

void CALLBACK CancelFromTimer(HWND, UINT, UINT_PTR idTimer, DWORD)
{
    KillTimer(nullptr, idTimer);
    ++probe.nFired;
    probe.bBlockingSeen = SmtpIsBlocking(probe.hClient);
    probe.nCancelResult = SmtpCancel(probe.hClient);
}

TEST_F(Waits, CancelFromATimerEndsTheReplyWaitWithAReadError)
{
    ScriptServer server(Script().greet("220 hi").expect("NOOP").silent());
    INT hClient = Connect(server, 20);
    ASSERT_NE(INVALID_CLIENT, hClient);
    probe = TimerProbe{};
    probe.hClient = hClient;
    EXPECT_EQ(FALSE, SmtpIsBlocking(hClient)) << "idle";
    UINT_PTR idTimer = SetTimer(nullptr, 0, 50, CancelFromTimer);
    ASSERT_NE(0u, idTimer);

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(ERROR_SMTP_READ, SmtpGetLastError());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the wait ended long before its time-out";
    EXPECT_EQ(1, probe.nFired);
    EXPECT_EQ(TRUE, probe.bBlockingSeen);
    EXPECT_EQ(0, probe.nCancelResult);
    EXPECT_EQ(FALSE, SmtpIsBlocking(hClient));
    ReleaseClient(hClient);
    server.stop();
}

// The client is released by application code that runs during the wait.
void CALLBACK ReleaseFromTimer(HWND, UINT, UINT_PTR idTimer, DWORD)
{
    KillTimer(nullptr, idTimer);
    ++probe.nFired;
    ReleaseClient(probe.hClient);
}

TEST_F(Waits, AClientReleasedDuringTheWaitEndsTheCommand)
{
    ScriptServer server(Script().greet("220 hi").expect("NOOP").silent());
    INT hClient = Connect(server, 20);
    ASSERT_NE(INVALID_CLIENT, hClient);
    probe = TimerProbe{};
    probe.hClient = hClient;
    SetTimer(nullptr, 0, 50, ReleaseFromTimer);
    EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    EXPECT_EQ(1, probe.nFired);
    server.stop();
}

} // namespace

// freeze_test.cpp - a connection that ends while the application has frozen
// events: the close noticed before the freeze, during it, or found first by
// a command that gives the connection up; a connect whose server goes
// before the greeting; a notification window destroyed while frozen. Each
// time the event that tells of it comes once events are unfrozen, within a
// bounded wait, and nothing leaves the client frozen for good.
#include "async_fixture.h"

#include "events/events.h"

#include <string>

using fvtest::Millis;
using fvtest::Script;
using fvtest::ScriptServer;

namespace {

class AsyncFreeze : public AsyncTest {};

enum class CloseTime {
    BeforeTheFreeze,    // closed and posted, dispatched only while frozen
    DuringTheFreeze,    // closed while frozen
    FoundByACommand,    // closed while frozen, and a command reads the end
    FoundBeforeItsPost, // a command reads the end before any pump
};

// Waits without dispatching anything: what arrives meanwhile stays posted.
void SleepWithoutPumping(DWORD ms)
{
    Sleep(ms);
}

TEST_F(AsyncFreeze, AConnectionClosedWhileFrozenIsADisconnectEventAfterTheUnfreeze)
{
    struct Case {
        const char *szName;
        CloseTime when;
    } aCases[] = {
        {"closed before the freeze", CloseTime::BeforeTheFreeze},
        {"closed during the freeze", CloseTime::DuringTheFreeze},
        {"closed during the freeze, found by a command", CloseTime::FoundByACommand},
        {"found by a command before the notification is dispatched", CloseTime::FoundBeforeItsPost},
    };
    for (const Case &test : aCases) {
        SCOPED_TRACE(test.szName);
        events.clear();
        // The close comes 300 ms after the NOOP's reply, so that the
        // freeze can come first where the case asks for it.
        Script script = Script().greet("220 hi").expect("NOOP").reply("250 ok");
        if (test.when != CloseTime::BeforeTheFreeze)
            script.silent(Millis(300));
        ScriptServer server(script.close());
        INT hClient = ConnectThenNotify(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        Pump(50);
        EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr));
        if (test.when == CloseTime::BeforeTheFreeze) {
            // The close's notification is posted, but nothing dispatches it
            // before the freeze.
            SleepWithoutPumping(300);
        }
        ASSERT_EQ(0, SmtpFreezeEvents(hClient, TRUE));
        ASSERT_TRUE(LookupClient(hClient)->bFrozen);
        EXPECT_EQ(0u, CountEvents(SMTP_EVENT_DISCONNECT));

        if (test.when == CloseTime::FoundBeforeItsPost) {
            SleepWithoutPumping(600);
        } else {
            Pump(1000, [&] { return (LookupClient(hClient)->dwPendingEvents & FD_CLOSE) != 0; });
            EXPECT_EQ(0u, CountEvents(SMTP_EVENT_DISCONNECT)) << "nothing while frozen";
            EXPECT_NE(0u, LookupClient(hClient)->dwPendingEvents & FD_CLOSE) << "the close is kept";
        }
        if (test.when == CloseTime::FoundByACommand || test.when == CloseTime::FoundBeforeItsPost) {
            EXPECT_EQ(-1, SmtpCommandA(hClient, "NOOP", nullptr));
            EXPECT_EQ(ERROR_SMTP_CLOSED, SmtpGetLastError());
        }

        EXPECT_EQ(0, SmtpFreezeEvents(hClient, FALSE));
        EXPECT_FALSE(LookupClient(hClient)->bFrozen) << "the unfreeze takes effect";
        EXPECT_TRUE(Pump(5000, [] { return CountEvents(SMTP_EVENT_DISCONNECT) > 0; }));
        Pump(100);
        EXPECT_EQ(1u, CountEvents(SMTP_EVENT_DISCONNECT));
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
    }
}

// The connection is made but the server goes before its greeting, while
// events are frozen: the connect event comes after the unfreeze, with an
// error, and the client is released.
TEST_F(AsyncFreeze, AConnectWhoseServerGoesWhileFrozenEndsAfterTheUnfreeze)
{
    ScriptServer server(Script().close());
    INT hClient = ConnectAsync(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_EQ(0, SmtpFreezeEvents(hClient, TRUE));
    Pump(500);
    EXPECT_TRUE(events.empty()) << "nothing while frozen";
    ASSERT_NE(nullptr, LookupClient(hClient));

    EXPECT_EQ(0, SmtpFreezeEvents(hClient, FALSE));
    ASSERT_TRUE(PumpUntilConnected());
    EXPECT_NE(0u, FindEvent(SMTP_EVENT_CONNECT)->dwError);
    EXPECT_EQ(nullptr, LookupClient(hClient)) << "the client is released";
}

// The notification window goes while events are frozen: the client is in
// blocking mode from then on, where freezing has no effect, so the events
// of its commands are delivered again.
TEST_F(AsyncFreeze, AWindowDestroyedWhileFrozenLeavesNoFreezeBehind)
{
    ScriptServer server(Script().greet("220 hi").expect("NOOP").reply("250 ok").quit());
    INT hClient = ConnectThenNotify(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    Pump(50);
    ASSERT_EQ(0, SmtpFreezeEvents(hClient, TRUE));
    ASSERT_TRUE(DestroyWindow(hWnd));
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    EXPECT_EQ(nullptr, lpClient->hAsyncWnd);
    EXPECT_FALSE(lpClient->bFrozen);
    EXPECT_EQ(0u, lpClient->dwPendingEvents);

    events.clear();
    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(1u, CountEvents(SMTP_EVENT_COMMAND));
    EXPECT_EQ(0, SmtpFreezeEvents(hClient, FALSE));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
}

// A reply that runs out of time while frozen: the library gives the
// connection up, and the unfreeze still takes effect (it used to find no
// connection and leave the client frozen for good, dropping every event).
// A freeze asked for without a connection changes nothing.
TEST_F(AsyncFreeze, AConnectionGivenUpWhileFrozenIsUnfrozen)
{
    ScriptServer server(
        Script().greet("220 hi").expect("NOOP").send("250-the first line only\r\n").silent(Millis(3000)).close());
    INT hClient = ConnectThenNotify(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    Pump(50);
    ASSERT_EQ(0, SmtpSetTimeout(hClient, 1));
    ASSERT_EQ(0, SmtpFreezeEvents(hClient, TRUE));
    EXPECT_EQ(-1, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(ERROR_SMTP_TIMEOUT, SmtpGetLastError());
    ASSERT_EQ(INVALID_SOCKET, SmtpGetSocket(hClient)) << "the connection is given up";

    EXPECT_EQ(0, SmtpFreezeEvents(hClient, FALSE));
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    EXPECT_FALSE(lpClient->bFrozen);
    EXPECT_EQ(0u, lpClient->dwPendingEvents);
    EXPECT_EQ(0, SmtpFreezeEvents(hClient, TRUE));
    EXPECT_FALSE(lpClient->bFrozen) << "no freeze without a connection";

    // The client's events are delivered again.
    events.clear();
    RaiseEvent(lpClient, SMTP_EVENT_COMMAND, 0);
    EXPECT_EQ(1u, CountEvents(SMTP_EVENT_COMMAND));
    SmtpDisconnect(hClient);
    server.stop();
}

} // namespace

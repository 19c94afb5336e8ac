// connect_test.cpp - the asynchronous connect: the handle comes back before
// the connection is made, and the window procedure completes it (the
// greeting read, its command event, then the connect event); a refused
// connection, a refused greeting, one that is no SMTP reply (kept as the
// failure reason) and a failed secure set-up each end in the
// connect event with their error and the client's release; windows that
// cannot be the notification window are refused.
#include "async_fixture.h"

#include "core/services.h"
#include "events/async.h"
#include "tests/smtp/loopback.h"

#include <string>
#include <thread>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

class AsyncConnect : public AsyncTest {};

using ConnectFunction = INT (*)(const char *szHost, INT nPort, HWND hWnd, UINT uMsg);

struct ConnectCase {
    const char *szName;
    ConnectFunction lpfnConnect;
};

const ConnectCase aConnectCases[] = {
    {"SmtpAsyncConnectA", [](const char *szHost, INT nPort, HWND hWnd,
                             UINT uMsg) { return SmtpAsyncConnectA(szHost, nPort, 5, hWnd, uMsg); }},
    {"SmtpAsyncConnectW",
     [](const char *szHost, INT nPort, HWND hWnd, UINT uMsg) {
         std::u16string host(szHost, szHost + std::char_traits<char>::length(szHost));
         return SmtpAsyncConnectW(host.c_str(), nPort, 5, hWnd, uMsg);
     }},
    {"SmtpAsyncConnectExA", [](const char *szHost, INT nPort, HWND hWnd,
                               UINT uMsg) { return SmtpAsyncConnectExA(szHost, nPort, 5, 0, hWnd, uMsg); }},
    {"SmtpAsyncConnectExW",
     [](const char *szHost, INT nPort, HWND hWnd, UINT uMsg) {
         std::u16string host(szHost, szHost + std::char_traits<char>::length(szHost));
         return SmtpAsyncConnectExW(host.c_str(), nPort, 5, 0, hWnd, uMsg);
     }},
};

TEST_F(AsyncConnect, TheWindowProcedureReadsTheGreetingThenRaisesTheConnectEvent)
{
    for (const ConnectCase &test : aConnectCases) {
        SCOPED_TRACE(test.szName);
        events.clear();
        // The greeting arrives in pieces, so its read waits several times
        // inside the window procedure.
        ScriptServer server(Script()
                                .greet("220-first line of the greeting\r\n220 ready")
                                .split({3, 10, 20})
                                .delay(30ms)
                                .expect("NOOP")
                                .reply("250 ok")
                                .quit());
        INT hClient = test.lpfnConnect("127.0.0.1", server.port(), hWnd, kNotify);
        ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
        RecordAllEvents(hClient);

        // The handle and its socket are there before the connection is made.
        SOCKET hSocket = SmtpGetSocket(hClient);
        EXPECT_NE(INVALID_SOCKET, hSocket);
        EXPECT_EQ(hSocket, LookupClient(hClient)->hSocket);
        EXPECT_EQ(AsyncWindowProc, CurrentProc(hWnd)) << "the window is subclassed at connect";
        EXPECT_EQ(kNotify, LookupClient(hClient)->uAsyncMsg);

        ASSERT_TRUE(PumpUntilConnected()) << server.report();
        const EventRecord *lpConnect = FindEvent(SMTP_EVENT_CONNECT);
        EXPECT_EQ(hClient, lpConnect->hClient);
        EXPECT_EQ(0u, lpConnect->dwError);
        ASSERT_NE(nullptr, FindEvent(SMTP_EVENT_COMMAND)) << "the greeting raises its command event";
        EXPECT_LT(FindEvent(SMTP_EVENT_COMMAND), lpConnect) << "the command event comes first";
        EXPECT_EQ(1u, CountEvents(SMTP_EVENT_CONNECT));
        EXPECT_EQ(220, SmtpGetResultCode(hClient));
        std::string greeting = ResultString(hClient);
        EXPECT_NE(std::string::npos, greeting.find("first line of the greeting")) << greeting;
        EXPECT_NE(std::string::npos, greeting.find("ready")) << greeting;

        // The conversation goes on in asynchronous mode.
        EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr));
        EXPECT_EQ(0, SmtpDisconnect(hClient));
        EXPECT_NE(AsyncWindowProc, CurrentProc(hWnd)) << "the release puts the window's own procedure back";
        EXPECT_EQ(OwnProc, CurrentProc(hWnd));
        ExpectScriptPlayed(server);
        EXPECT_EQ("NOOP\r\nQUIT\r\n", server.received());
    }
}

TEST_F(AsyncConnect, AClosedPortEndsInTheConnectEventAndTheRelease)
{
    INT hClient = SmtpAsyncConnectA("127.0.0.1", ClosedLoopbackPort(), 5, hWnd, kNotify);
    ASSERT_NE(INVALID_CLIENT, hClient) << "the refusal comes with the notification";
    RecordAllEvents(hClient);
    ASSERT_TRUE(PumpUntilConnected());
    ASSERT_EQ(1u, events.size()) << "no greeting is read";
    EXPECT_EQ(static_cast<DWORD>(ERROR_SMTP_CONNECT), events[0].dwError);
    EXPECT_EQ(ERROR_SMTP_CONNECT, SmtpGetLastError());
    EXPECT_EQ(OwnProc, CurrentProc(hWnd));

    SmtpSetLastError(0);
    EXPECT_EQ(INVALID_SOCKET, SmtpGetSocket(hClient));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    // The connect notification was passed on to the window's own procedure.
    ASSERT_EQ(1u, CountOwn(kNotify));
    EXPECT_EQ(FD_CONNECT, WSAGETSELECTEVENT(ownMessages.back().lParam));
    EXPECT_GT(WSAGETSELECTERROR(ownMessages.back().lParam), 10000) << "a Winsock error";

    // The thread's failure reason names the refusal, as after a blocking
    // connect, in both forms.
    SMTPREASONA reason = {};
    reason.dwSize = sizeof(reason);
    ASSERT_TRUE(SmtpGetFailureReasonA(&reason));
    EXPECT_EQ(static_cast<DWORD>(SMTP_REASON_CONNECT), reason.dwReason);
    EXPECT_EQ(static_cast<DWORD>(WSAECONNREFUSED), reason.dwStatus);
    EXPECT_STREQ("Connection refused", reason.szText);
    SMTPREASONW wide = {};
    wide.dwSize = sizeof(wide);
    ASSERT_TRUE(SmtpGetFailureReasonW(&wide));
    EXPECT_EQ(std::u16string(u"Connection refused"), std::u16string(wide.szText));
}

TEST_F(AsyncConnect, ARefusedGreetingIsAnsweredWithQuitAndEndsTheClient)
{
    ScriptServer server(Script().greet("554 no service here").quit());
    INT hClient = ConnectAsync(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_TRUE(PumpUntilConnected()) << server.report();

    const EventRecord *lpCommand = FindEvent(SMTP_EVENT_COMMAND);
    const EventRecord *lpConnect = FindEvent(SMTP_EVENT_CONNECT);
    ASSERT_NE(nullptr, lpCommand);
    EXPECT_LT(lpCommand, lpConnect) << "the greeting's command event comes first";
    EXPECT_EQ(static_cast<DWORD>(ERROR_SMTP_FAILED), lpCommand->dwError);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SMTP_SERVER), lpConnect->dwError);
    EXPECT_EQ(ERROR_SMTP_SERVER, SmtpGetLastError());
    EXPECT_EQ(nullptr, LookupClient(hClient)) << "the handle is no longer valid";
    EXPECT_EQ(OwnProc, CurrentProc(hWnd));
    ExpectScriptPlayed(server);
    EXPECT_EQ("QUIT\r\n", server.received());
}

TEST_F(AsyncConnect, AGreetingThatIsNoSmtpReplyIsTheFailureReason)
{
    ScriptServer server(Script().send("SSH-2.0-test\r\n").close());
    INT hClient = ConnectAsync(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_TRUE(PumpUntilConnected()) << server.report();
    const EventRecord *lpConnect = FindEvent(SMTP_EVENT_CONNECT);
    ASSERT_NE(nullptr, lpConnect);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SMTP_SERVER), lpConnect->dwError);
    EXPECT_EQ(nullptr, LookupClient(hClient));

    SMTPREASONA reason = {};
    reason.dwSize = sizeof(reason);
    ASSERT_TRUE(SmtpGetFailureReasonA(&reason));
    EXPECT_EQ(static_cast<DWORD>(SMTP_REASON_GREETING), reason.dwReason);
    EXPECT_STREQ("SSH-2.0-test", reason.szText);
}

TEST_F(AsyncConnect, AConnectionThatEndsBeforeTheGreetingEndsTheClient)
{
    ScriptServer server(Script().close());
    INT hClient = ConnectAsync(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_TRUE(PumpUntilConnected()) << server.report();
    EXPECT_EQ(static_cast<DWORD>(ERROR_SMTP_SERVER), FindEvent(SMTP_EVENT_CONNECT)->dwError);
    EXPECT_EQ(nullptr, LookupClient(hClient));
}

// The handler of the greeting's command event ends the client: the
// completion touches nothing of it afterwards, and raises no connect event
// for a client that is gone.
TEST_F(AsyncConnect, AHandlerThatDisconnectsDuringTheGreetingEndsTheCompletion)
{
    ScriptServer server(Script().greet("220 hi").quit());
    INT hClient = ConnectAsync(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    onEvent = [](INT hEventClient, UINT nEvent, DWORD) {
        if (nEvent == SMTP_EVENT_COMMAND && LookupClient(hEventClient) != nullptr)
            SmtpDisconnect(hEventClient);
    };
    EXPECT_TRUE(Pump(5000, [&] { return LookupClient(hClient) == nullptr; }));
    Pump(100);
    EXPECT_EQ(0u, CountEvents(SMTP_EVENT_CONNECT));
    EXPECT_EQ(OwnProc, CurrentProc(hWnd));
    ExpectScriptPlayed(server);
}

// Both secure options ask for the handshake inside the window procedure.
// Where the security provider can be bound, a server that does not speak
// TLS makes the handshake fail; otherwise the connect fails at binding, so
// the completion is driven by hand on a client given both options.
TEST_F(AsyncConnect, AFailedSecureSetUpEndsInTheConnectEventWithItsError)
{
    const DWORD dwSecure = SMTP_OPTION_SECURE | SMTP_OPTION_SECURE_NOEXT;
    ScriptServer server(Script().greet("220 plain text only").readToClose());
    INT hClient = ConnectAsync(server, dwSecure);
    if (hClient == INVALID_CLIENT) {
        EXPECT_EQ(ERROR_SMTP_SECURE_INITIALIZE, SmtpGetLastError());
        hClient = ConnectThenNotify(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        LPSMTPCLIENT lpClient = LookupClient(hClient);
        lpClient->dwOptions |= dwSecure;
        events.clear();
        ASSERT_TRUE(PostMessageA(hWnd, kNotify, static_cast<WPARAM>(lpClient->hSocket), FD_CONNECT));
    }
    ASSERT_TRUE(PumpUntilConnected()) << server.report();
    const EventRecord *lpConnect = FindEvent(SMTP_EVENT_CONNECT);
    EXPECT_NE(0u, lpConnect->dwError);
    EXPECT_NE(static_cast<DWORD>(ERROR_SMTP_SERVER), lpConnect->dwError) << "the secure channel's own error";
    EXPECT_EQ(static_cast<INT>(lpConnect->dwError), SmtpGetLastError());
    EXPECT_EQ(nullptr, LookupClient(hClient)) << "the client is released";
    EXPECT_EQ(OwnProc, CurrentProc(hWnd));
    EXPECT_TRUE(server.waitClosed(0, 5s));
    EXPECT_EQ(std::string::npos, server.received().find("QUIT")) << "no plain text inside a failed handshake";
}

TEST_F(AsyncConnect, WindowsThatCannotNotifyAreRefused)
{
    ScriptServer server(Script().greet("220 hi").quit());

    // A window of another thread.
    OtherThreadWindow other;
    HWND hOtherWnd = other.hWnd;
    ASSERT_TRUE(IsWindow(hOtherWnd));
    SmtpSetLastError(0);
    EXPECT_EQ(INVALID_CLIENT, SmtpAsyncConnectA("127.0.0.1", server.port(), 5, hOtherWnd, kNotify));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(0, LiveClients()) << "the client made for it is released";

    // A window that another client already has.
    INT hFirst = ConnectAsync(server);
    ASSERT_NE(INVALID_CLIENT, hFirst);
    SmtpSetLastError(0);
    EXPECT_EQ(INVALID_CLIENT, SmtpAsyncConnectA("127.0.0.1", server.port(), 5, hWnd, kNotify + 1));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(AsyncWindowProc, CurrentProc(hWnd)) << "the first client keeps its window";
    ASSERT_TRUE(PumpUntilConnected()) << server.report();
    EXPECT_EQ(0u, FindEvent(SMTP_EVENT_CONNECT)->dwError);
    EXPECT_EQ(0, SmtpDisconnect(hFirst));
    ExpectScriptPlayed(server);
}

} // namespace

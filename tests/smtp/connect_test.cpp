// Connecting and disconnecting: the greeting, refused and unanswered
// connections, the default port and host names.
#include "fixture.h"
#include "tests/support/wide.h"

#include "loopback.h"
#include "no_answer_listener.h"

#include <atomic>
#include <thread>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

class Connecting : public ConversationTest {};

TEST_F(Connecting, TheGreetingIsReadAndQuitEndsTheConversation)
{
    ScriptServer server(Script().greet("220-mail.test ESMTP\r\n220 ready").quit());
    INT hClient = SmtpConnectW(FV_WIDE("127.0.0.1"), server.port(), 5);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    EXPECT_EQ(220, SmtpGetResultCode(hClient));
    EXPECT_EQ("mail.test ESMTP  ready ", ResultString(hClient));
    SOCKET hSocket = SmtpGetSocket(hClient);
    EXPECT_NE(INVALID_SOCKET, hSocket);
    EXPECT_EQ(hSocket, LookupClient(hClient)->hSocket);
    EXPECT_STREQ("127.0.0.1", LookupClient(hClient)->szHostName);
    EXPECT_EQ(0u, LookupClient(hClient)->dwOptions);

    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ("QUIT\r\n", server.received());
    SmtpSetLastError(0);
    EXPECT_EQ(-1, SmtpDisconnect(hClient));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    EXPECT_EQ(INVALID_SOCKET, SmtpGetSocket(hClient));
}

TEST_F(Connecting, AGreetingOf421FailsAfterQuitWasTried)
{
    ScriptServer server(Script().greet("421 too busy").quit());
    SmtpSetLastError(0);
    EXPECT_EQ(INVALID_CLIENT, Connect(server));
    EXPECT_EQ(ERROR_SMTP_UNAVAILABLE, SmtpGetLastError());
    ExpectScriptPlayed(server);
    EXPECT_EQ("QUIT\r\n", server.received());
}

TEST_F(Connecting, AGreetingThatNeverComesTimesOut)
{
    ScriptServer server(Script().silent());
    EXPECT_EQ(INVALID_CLIENT, Connect(server, 1));
    // The greeting timed out, then the QUIT exchange failed on its own.
    EXPECT_EQ(ERROR_SMTP_TIMEOUT, SmtpGetLastError());
    server.stop();
}

TEST_F(Connecting, ARefusedConnectionFailsAtOnce)
{
    auto started = std::chrono::steady_clock::now();
    SmtpSetLastError(0);
    EXPECT_EQ(INVALID_CLIENT, SmtpConnectA("127.0.0.1", ClosedLoopbackPort(), 30));
    EXPECT_EQ(ERROR_SMTP_CONNECT, SmtpGetLastError());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "did not wait for the 30-second time-out";
}

TEST_F(Connecting, AServerThatDoesNotAnswerTimesOut)
{
    fvtest::NoAnswerListener quiet;
    ASSERT_TRUE(quiet.ready()) << quiet.error();
    auto started = std::chrono::steady_clock::now();
    SmtpSetLastError(0);
    EXPECT_EQ(INVALID_CLIENT, SmtpConnectA("127.0.0.1", quiet.port(), 1));
    EXPECT_EQ(ERROR_SMTP_CONNECT, SmtpGetLastError());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms) << "failed before its time-out";
}

TEST_F(Connecting, PortZeroMeansTheSmtpPort)
{
    // Port 25 on loopback may be taken or need privileges; then the default
    // cannot be shown here.
    fvtest::ServerOptions options;
    options.port = 25;
    ScriptServer server(Script().greet("220 on 25").quit(), options);
    if (server.port() != 25)
        GTEST_SKIP() << "127.0.0.1:25 is not available to this test";
    INT hClient = SmtpConnectA("127.0.0.1", 0, 5);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

// No DNS name is longer than 253 octets: a longer host name is refused as a
// wrong argument before anything is looked up or connected; one of 253
// octets is taken.
TEST_F(Connecting, HostNamesLongerThan253OctetsAreAParameterError)
{
    ScriptServer server(Script().greet("220 hi").quit());
    const std::string prefix = "127.0.0.1 ";
    for (size_t length : {253u, 254u, 4000u}) {
        SCOPED_TRACE(length);
        std::string host = prefix + std::string(length - prefix.size(), 'x');
        SmtpSetLastError(0);
        INT hClient = SmtpConnectA(host.c_str(), server.port(), 5);
        if (length <= 253) {
            ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
            EXPECT_EQ(0, SmtpDisconnect(hClient));
        } else {
            EXPECT_EQ(INVALID_CLIENT, hClient);
            EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
        }
    }
    ExpectScriptPlayed(server);
    EXPECT_EQ(1u, server.connectionCount());
}

TEST_F(Connecting, LongHostNamesAreKeptCutTo127Characters)
{
    // A numeric address followed by a space and more text is an address.
    ScriptServer server(Script().greet("220 hi").quit());
    std::string host = "127.0.0.1 " + std::string(190, 'x');
    INT hClient = SmtpConnectA(host.c_str(), server.port(), 5);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    EXPECT_EQ(host.substr(0, 127), std::string(LookupClient(hClient)->szHostName));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);

    // A 200-character name is looked up whole: with a label of over 63
    // characters the resolver refuses it without asking anyone.
    std::string name = std::string(70, 'a') + "." + std::string(129, 'b');
    ASSERT_EQ(200u, name.size());
    SmtpSetLastError(0);
    EXPECT_EQ(INVALID_CLIENT, SmtpConnectA(name.c_str(), server.port(), 5));
    EXPECT_EQ(ERROR_SMTP_HOSTNAME, SmtpGetLastError());
    EXPECT_EQ(INVALID_CLIENT, SmtpConnectA("no..such", server.port(), 5));
    EXPECT_EQ(ERROR_SMTP_HOSTNAME, SmtpGetLastError());
}

TEST_F(Connecting, LocalhostIsResolvedByName)
{
    ScriptServer server(Script().greet("220 hi").quit());
    INT hClient = SmtpConnectA("localhost", server.port(), 5);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

TEST_F(Connecting, BadArgumentsCreateNoClient)
{
    for (LPCSTR lpszHost : {static_cast<LPCSTR>(nullptr), ""}) {
        SmtpSetLastError(0);
        EXPECT_EQ(INVALID_CLIENT, SmtpConnectA(lpszHost, 25, 5));
        EXPECT_EQ(ERROR_SMTP_HOSTNAME, SmtpGetLastError());
    }
    EXPECT_EQ(INVALID_CLIENT, SmtpConnectW(nullptr, 25, 5));
    EXPECT_EQ(ERROR_SMTP_HOSTNAME, SmtpGetLastError());
    EXPECT_EQ(INVALID_CLIENT, SmtpConnectExW(FV_WIDE(""), 25, 5, 0));
    EXPECT_EQ(ERROR_SMTP_HOSTNAME, SmtpGetLastError());
    EXPECT_EQ(INVALID_CLIENT, SmtpAsyncConnectA("127.0.0.1", 25, 5, reinterpret_cast<HWND>(0x999), WM_USER));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
}

TEST_F(Connecting, PortsOutsideSixteenBitsAreRefused)
{
    // The server's port plus 65536 would wrap to the server's port; nothing
    // may reach it.
    ScriptServer server(Script().greet("220 hi").quit());
    for (INT nPort : {server.port() + 65536, 65536, -1, -65536 + server.port()}) {
        SmtpSetLastError(0);
        EXPECT_EQ(INVALID_CLIENT, SmtpConnectA("127.0.0.1", nPort, 5)) << nPort;
        EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError()) << nPort;
    }
    INT hClient = SmtpConnectA("127.0.0.1", server.port(), 5);
    ASSERT_NE(INVALID_CLIENT, hClient) << "the first connection the server sees is this one";
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
}

// The last SmtpUninitialize, on one thread, while another thread's call is
// waiting for its reply: the call ends with ERROR_SMTP_HANDLE once its wait
// is over, and the record it holds is freed only then (AddressSanitizer
// reports any use of freed memory).
TEST_F(Connecting, TheLastUninitializeEndsACallInFlightOnAnotherThread)
{
    ScriptServer server(Script().greet("220 hi").expect("NOOP").silent(1500ms).reply("250 late").quit());
    std::atomic<bool> bWaiting{false};
    INT nResult = 0;
    INT nError = 0;
    std::thread caller([&] {
        INT hClient = SmtpConnectA("127.0.0.1", server.port(), 5);
        if (hClient == INVALID_CLIENT)
            return;
        bWaiting = true;
        nResult = SmtpCommandA(hClient, "NOOP", nullptr);
        nError = SmtpGetLastError();
        SmtpSetLastError(0);
        EXPECT_EQ(-1, SmtpDisconnect(hClient)) << "the handle is gone";
        EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    });
    for (int i = 0; i < 500 && !bWaiting; ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    SmtpUninitialize();
    caller.join();
    ASSERT_TRUE(bWaiting.load());
    EXPECT_EQ(SMTP_ERROR, nResult);
    EXPECT_EQ(ERROR_SMTP_HANDLE, nError);
    EXPECT_EQ(0, LiveClients());
    ASSERT_EQ(1, SmtpInitializeA(nullptr, nullptr)) << "for the fixture's own uninitialisation";
    server.stop();
}

} // namespace

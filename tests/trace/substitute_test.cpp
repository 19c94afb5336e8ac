// The library's side of the trace against a substitute component that
// records its calls, found first on the module search path: loading once,
// the setup record, the enable count, the formatted line and the trace
// write, the twins after a disable, two threads enabling at once, and the
// credential lines of a login handed over by their length only.
#include "core/client.h"
#include "core/library.h"
#include "fake_wirelog32.h"
#include "net/socketapi.h"
#include "net/trace.h"
#include "fixture.h"
#include "tests/support/script_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

FakeTraceState *Fake()
{
    HMODULE hModule = LoadLibraryA("WIRELOG32.DLL");
    auto lpfn =
        reinterpret_cast<LPFN_FAKETRACESTATE>(reinterpret_cast<void *>(GetProcAddress(hModule, "FakeTraceState")));
    return lpfn != nullptr ? lpfn() : nullptr;
}

using Substitute = TracedLibraryTest;

TEST(SubstituteFirst, AnEnableBeforeTheSocketLibraryIsBoundLoadsNothing)
{
    EXPECT_EQ(0, SmtpEnableTraceA("x.log", TRACE_INFO));
    EXPECT_EQ(nullptr, TraceApi.WSAEnableTrace);
    EXPECT_EQ(nullptr, TraceApi.TX_send);
    EXPECT_EQ(0, SmtpDisableTrace()) << "the failed enable was not counted";

    ASSERT_EQ(1, SmtpInitializeA(nullptr, nullptr));
    ASSERT_NE(nullptr, Fake()) << "the substitute component is not first on the search path";
    Fake()->nEnableResult = 3;
    EXPECT_EQ(3, SmtpEnableTraceA("x.log", TRACE_INFO));
    EXPECT_NE(nullptr, TraceApi.TX_send);
    EXPECT_EQ(1, SmtpDisableTrace());
    SmtpUninitialize();
}

TEST_F(Substitute, TwoEnablesAndThreeDisables)
{
    ASSERT_NE(nullptr, Fake());
    Fake()->nEnableResult = 7;
    EXPECT_EQ(7, SmtpEnableTraceA("first.log", TRACE_HEXDUMP | TRACE_ERROR));
    EXPECT_EQ(1, Fake()->nSetups);
    EXPECT_EQ(reinterpret_cast<void *>(SocketApi.WSAGetLastError),
              reinterpret_cast<void *>(Fake()->setup.lpfnWSAGetLastError));
    EXPECT_EQ(reinterpret_cast<void *>(SocketApi.WSASetLastError),
              reinterpret_cast<void *>(Fake()->setup.lpfnWSASetLastError));
    EXPECT_STREQ("first.log", Fake()->szEnableFile);
    EXPECT_EQ(static_cast<DWORD>(TRACE_HEXDUMP | TRACE_ERROR), Fake()->dwEnableFlags);
    EXPECT_EQ(7, SmtpEnableTraceW(nullptr, TRACE_INFO));
    EXPECT_STREQ("(null)", Fake()->szEnableFile) << "a null name reaches the component as null";
    EXPECT_EQ(1, Fake()->nSetups) << "loaded and set up once";
    EXPECT_EQ(2, Fake()->nEnables);

    EXPECT_EQ(1, SmtpDisableTrace());
    EXPECT_EQ(1, SmtpDisableTrace());
    EXPECT_EQ(0, SmtpDisableTrace());
    EXPECT_EQ(2, Fake()->nDisables);

    EXPECT_EQ(7, SmtpEnableTraceW(u"w\u00e9.log", TRACE_INFO));
    EXPECT_STREQ("w\xc3\xa9.log", Fake()->szEnableFile) << "the W form converts the name";
    EXPECT_EQ(1, SmtpDisableTrace());
}

TEST_F(Substitute, CallsGoThroughTheTwinsAfterADisable)
{
    ASSERT_NE(nullptr, Fake());
    SmtpEnableTraceA("x.log", TRACE_INFO);
    SmtpDisableTrace();
    Fake()->szTwins[0] = '\0';
    Fake()->nRecvBonus = 1000;
    CHAR buf[8];
    EXPECT_EQ(SOCKET_ERROR + 1000, sock::recv(77, buf, sizeof(buf), 5)) << "the wrapper returns what the twin returns";
    EXPECT_EQ(SOCKET_ERROR, Fake()->nRecvResult);
    EXPECT_EQ(77u, Fake()->hRecvSocket);
    EXPECT_EQ(buf, Fake()->lpRecvBuffer);
    EXPECT_EQ(8, Fake()->cbRecv);
    EXPECT_EQ(5, Fake()->nRecvFlags);
    EXPECT_EQ(WSAENOTSOCK, sock::WSAGetLastError()) << "the real call's error stays";
    Fake()->nRecvBonus = 0;
    sock::WSAIsBlocking();
    sock::closesocket(77);
    EXPECT_STREQ("recv WSAIsBlocking closesocket ", Fake()->szTwins) << "the close sequence's own calls are direct";
}

TEST_F(Substitute, TheLibrarysOwnLinesAndWrites)
{
    ASSERT_NE(nullptr, Fake());
    EXPECT_EQ(0, TraceLine(TRACE_INFO, "not loaded yet: %d", 1));
    SmtpEnableTraceA("x.log", TRACE_HEXDUMP);
    Fake()->szWrites[0] = '\0';
    Fake()->nWrites = 0;

    EXPECT_EQ(1, TraceLine(TRACE_HEXDUMP | TRACE_ERROR, "line %d of %s", 5, "text"));
    EXPECT_EQ(static_cast<DWORD>(TRACE_ERROR), Fake()->dwWriteFlags);
    EXPECT_EQ(0u, Fake()->cbWrite);
    EXPECT_EQ(0, TraceLine(TRACE_INFO, nullptr));
    const CHAR *lpszEmpty = "";
    EXPECT_EQ(0, TraceLine(TRACE_INFO, lpszEmpty, 0));
    EXPECT_EQ(1, Fake()->nWrites) << "a null or empty format writes nothing";

    std::string longText(2000, 'x');
    TraceLine(TRACE_INFO, "%s", longText.c_str());
    EXPECT_NE(nullptr, std::strstr(Fake()->szWrites, (std::string(1023, 'x') + "\n").c_str()));
    EXPECT_EQ(nullptr, std::strstr(Fake()->szWrites, std::string(1024, 'x').c_str())) << "cut at 1023 characters";

    EXPECT_EQ(1, TraceWrite(TRACE_HEXDUMP, "abc", 3));
    EXPECT_EQ(static_cast<DWORD>(TRACE_HEXDUMP), Fake()->dwWriteFlags);
    EXPECT_EQ(3u, Fake()->cbWrite);

    SMTPCLIENT client{};
    Fake()->szWrites[0] = '\0';
    TraceSecureBuffer(&client, TRUE, "AUTH LOGIN\r\n", 12);
    client.bCredentialData = TRUE;
    TraceSecureBuffer(&client, TRUE, "c2VjcmV0\r\n", 10);
    TraceSecureBuffer(&client, FALSE, "235 ok\r\n", 8);
    EXPECT_STREQ("Encrypted buffer of 12 bytes\n<dump 12>\nEncrypted buffer of 10 bytes\n"
                 "Decrypted buffer of 8 bytes\n<dump 8>\n",
                 Fake()->szWrites)
        << "credentials sent go by their length only; the server's reply is dumped";
}

TEST_F(Substitute, TwoThreadsEnablingAtOnceLoadTheComponentOnce)
{
    // The substitute's setup is slowed down, so that the second thread
    // arrives while the first is loading.
    ASSERT_NE(nullptr, Fake());
    Fake()->dwSetupDelayMs = 100;
    std::atomic<int> nReady{0};
    INT results[2] = {};
    auto enable = [&](int i) {
        ++nReady;
        while (nReady.load() < 2) {
        }
        results[i] = SmtpEnableTraceA("both.log", TRACE_INFO);
    };
    std::thread a(enable, 0);
    std::thread b(enable, 1);
    a.join();
    b.join();
    ASSERT_NE(nullptr, Fake());
    EXPECT_EQ(1, Fake()->nSetups);
    EXPECT_EQ(2, Fake()->nEnables);
    EXPECT_EQ(results[0], results[1]);
}

TEST_F(Substitute, LoginCredentialsReachTheTraceByTheirLengthOnly)
{
    ASSERT_NE(nullptr, Fake());
    fvtest::ScriptServer server(LoginScript().quit());
    Fake()->nEnableResult = 1;
    ASSERT_NE(0, SmtpEnableTraceA("login.log", TRACE_HEXDUMP));
    Fake()->szSent[0] = '\0';
    Fake()->szWrites[0] = '\0';
    INT hClient = SmtpConnectA("127.0.0.1", server.port(), 5);
    ASSERT_NE(INVALID_CLIENT, hClient);
    LogIn(hClient);
    SmtpDisconnect(hClient);
    EXPECT_TRUE(server.waitDone(5s)) << server.report();

    EXPECT_STREQ("EHLO c\r\nAUTH LOGIN\r\nQUIT\r\n", Fake()->szSent);
    const std::string writes = Fake()->szWrites;
    EXPECT_NE(std::string::npos, writes.find(", credentials of 14 bytes) = 14\n")) << writes;
    EXPECT_NE(std::string::npos, writes.find(", credentials of 10 bytes) = 10\n")) << writes;
    for (const char *szSecret : kSecrets) {
        EXPECT_EQ(std::string::npos, writes.find(szSecret)) << szSecret;
        EXPECT_EQ(nullptr, std::strstr(Fake()->szSent, szSecret)) << szSecret;
    }
}

} // namespace

// Starting and stopping the socket library, the blocking hook and the close
// sequence, against a substitute socket module that records its calls. Each
// test group runs in a process of its own (see CMakeLists.txt), with the
// substitute first on the module search path and chosen entries missing.
#include "core/client.h"
#include "core/library.h"
#include "fake_wsock32.h"
#include "net/socketapi.h"

#include <gtest/gtest.h>

#include <string>

namespace {

FakeState *Fake()
{
    static FakeState *lpState = [] {
        HMODULE hModule = LoadLibraryA("WSOCK32.DLL");
        auto lpfn = reinterpret_cast<LPFN_FAKESTATE>(reinterpret_cast<void *>(GetProcAddress(hModule, "FakeState")));
        return lpfn != nullptr ? lpfn() : nullptr;
    }();
    return lpState;
}

std::string TakeCalls()
{
    std::string calls = Fake()->szCalls;
    Fake()->szCalls[0] = '\0';
    return calls;
}

// Full module.
TEST(Starts, TheFirstStartInstallsTheHookAndTheLastStopRemovesIt)
{
    WSADATA data;
    ASSERT_EQ(0, StartSocketLibrary(MAKEWORD(1, 1), &data));
    ASSERT_NE(nullptr, Fake()) << "the substitute module was not the one loaded";
    EXPECT_EQ("WSAStartup WSASetBlockingHook ", TakeCalls());
    EXPECT_EQ(reinterpret_cast<void *>(&BlockingHook), reinterpret_cast<void *>(Fake()->lpfnHook));

    ASSERT_EQ(0, StartSocketLibrary(MAKEWORD(1, 1), &data));
    EXPECT_EQ("WSAStartup ", TakeCalls());

    EXPECT_EQ(0, StopSocketLibrary());
    EXPECT_EQ("WSACleanup ", TakeCalls());
    EXPECT_NE(nullptr, Fake()->lpfnHook);
    EXPECT_EQ(0, StopSocketLibrary());
    EXPECT_EQ("WSAUnhookBlockingHook WSACleanup ", TakeCalls());
    EXPECT_EQ(nullptr, Fake()->lpfnHook);

    // A surplus stop calls nothing; the next start counts from 1 again.
    EXPECT_EQ(SOCKET_ERROR, StopSocketLibrary());
    EXPECT_EQ("", TakeCalls());
    ASSERT_EQ(0, StartSocketLibrary(MAKEWORD(1, 1), &data));
    EXPECT_EQ(1, nSocketStarts);
    EXPECT_EQ("WSAStartup WSASetBlockingHook ", TakeCalls());
    EXPECT_EQ(0, StopSocketLibrary());
    TakeCalls();
}

TEST(Starts, AFailedStartChangesNoCount)
{
    WSADATA data;
    Fake()->nStartResult = WSAVERNOTSUPPORTED;
    EXPECT_EQ(WSAVERNOTSUPPORTED, StartSocketLibrary(MAKEWORD(1, 1), &data));
    EXPECT_EQ(0, nSocketStarts);
    EXPECT_EQ("WSAStartup ", TakeCalls());

    SmtpSetLastError(0);
    EXPECT_EQ(0, SmtpInitializeA(nullptr, nullptr));
    EXPECT_EQ(ERROR_SMTP_NETWORK, SmtpGetLastError());
    EXPECT_EQ(0u, nInitCount);
    EXPECT_TRUE(bInitialized) << "the arguments were accepted";
    EXPECT_EQ(INVALID_CLIENT, AllocateClient());
    EXPECT_EQ(ERROR_SMTP_NETWORK, SmtpGetLastError());
    Fake()->nStartResult = 0;
    TakeCalls();
}

TEST(Starts, EachClientHoldsOneStart)
{
    ASSERT_EQ(1, SmtpInitializeA(nullptr, nullptr));
    INT hClient = AllocateClient();
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(2, nSocketStarts);
    ReleaseClient(hClient);
    EXPECT_EQ(1, nSocketStarts);
    SmtpUninitialize();
    EXPECT_EQ(0, nSocketStarts);
    EXPECT_EQ(nullptr, Fake()->lpfnHook);
    TakeCalls();
}

TEST(CloseSequence, AConnectedSocketIsShutDownForSendingFirst)
{
    WSADATA data;
    ASSERT_EQ(0, StartSocketLibrary(MAKEWORD(1, 1), &data));
    TakeCalls();

    Fake()->nAcceptConn = 0;
    Fake()->nGetsockoptResult = 0;
    EXPECT_EQ(0, sock::closesocket(7));
    EXPECT_EQ("getsockopt shutdown closesocket ", TakeCalls());

    Fake()->nAcceptConn = 1; // listening: nothing to shut down
    EXPECT_EQ(0, sock::closesocket(7));
    EXPECT_EQ("getsockopt closesocket ", TakeCalls());

    Fake()->nAcceptConn = 0;
    Fake()->nGetsockoptResult = SOCKET_ERROR; // query failed: closed anyway
    EXPECT_EQ(0, sock::closesocket(7));
    EXPECT_EQ("getsockopt closesocket ", TakeCalls());
    Fake()->nGetsockoptResult = 0;

    // A release closes the client's socket the same way.
    ASSERT_EQ(1, SmtpInitializeA(nullptr, nullptr));
    INT hClient = AllocateClient();
    LookupClient(hClient)->hSocket = 9;
    TakeCalls();
    ReleaseClient(hClient);
    EXPECT_EQ("getsockopt shutdown closesocket WSACleanup ", TakeCalls());
    SmtpUninitialize();
    StopSocketLibrary();
    TakeCalls();
}

TEST(Wrappers, PresentEntriesAreCalled)
{
    WSADATA data;
    ASSERT_EQ(0, StartSocketLibrary(MAKEWORD(1, 1), &data));
    TakeCalls();
    CHAR buf[8];
    EXPECT_EQ(5, sock::recv(7, buf, 8, 0));
    EXPECT_EQ(0x02u, sock::htonl(1u)) << "the module's own byte order is used";
    EXPECT_EQ(0, sock::WSAAsyncSelect(7, nullptr, WM_USER, FD_READ));
    EXPECT_EQ("recv htonl WSAAsyncSelect ", TakeCalls());
    // The library's address parser is always its own.
    EXPECT_EQ(0x04030201u + 1, sock::inet_addr("4.3.2.1"));
    EXPECT_EQ("htonl ", TakeCalls()) << "only the byte order of a parsed address goes to the module";
    EXPECT_EQ(0, StopSocketLibrary());
    TakeCalls();
}

// Run with most entry points missing (FAKE_WSOCK_OMIT).
TEST(MissingEntries, WrappersGiveTheirFixedValuesAndCallNothing)
{
    WSADATA data;
    ASSERT_EQ(0, StartSocketLibrary(MAKEWORD(1, 1), &data));
    ASSERT_NE(nullptr, Fake());
    EXPECT_EQ("WSAStartup ", TakeCalls()) << "no WSASetBlockingHook to call";
    CHAR buf[8];
    INT nLength = 8;
    EXPECT_EQ(SOCKET_ERROR, sock::recv(7, buf, 8, 0));
    EXPECT_EQ(SOCKET_ERROR, sock::send(7, buf, 8, 0));
    EXPECT_EQ(SOCKET_ERROR, sock::select(64, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(SOCKET_ERROR, sock::connect(7, nullptr, 16));
    EXPECT_EQ(INVALID_SOCKET, sock::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(INVALID_SOCKET, sock::accept(7, nullptr, &nLength));
    EXPECT_EQ(SOCKET_ERROR, sock::closesocket(7));
    EXPECT_EQ(SOCKET_ERROR, sock::WSAAsyncSelect(7, nullptr, WM_USER, 0x33));
    EXPECT_EQ(SOCKET_ERROR, sock::WSACancelBlockingCall());
    EXPECT_EQ(FALSE, sock::WSAIsBlocking());
    EXPECT_EQ(nullptr, sock::gethostbyname("localhost"));
    EXPECT_EQ(SOCKET_ERROR, sock::gethostname(buf, 8));
    EXPECT_EQ(nullptr, sock::WSAAsyncGetHostByName(nullptr, WM_USER, "x", buf, 8));
    EXPECT_EQ(WSANOTINITIALISED, sock::WSAGetLastError());
    sock::WSASetLastError(WSAEINTR);
    EXPECT_EQ(0x04030201u, sock::htonl(0x01020304u));
    EXPECT_EQ("", TakeCalls());
    EXPECT_EQ(0, StopSocketLibrary());
    EXPECT_EQ("WSACleanup ", TakeCalls()) << "no WSAUnhookBlockingHook to call";
}

// Run with WSAStartup missing.
TEST(NoStartup, TheStartFailsWithoutCallingAnything)
{
    SmtpSetLastError(0);
    EXPECT_EQ(0, SmtpInitializeA(nullptr, nullptr));
    EXPECT_EQ(ERROR_SMTP_NETWORK, SmtpGetLastError());
    ASSERT_NE(nullptr, Fake());
    EXPECT_EQ("", TakeCalls());
    EXPECT_EQ(0, nSocketStarts);
}

} // namespace

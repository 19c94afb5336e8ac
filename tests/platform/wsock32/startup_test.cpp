/* startup_test.cpp - WSAStartup and WSACleanup: version negotiation, the
 * start-up count, calls made before any start-up, the sockets the last
 * clean-up closes, and the per-thread last error. */
#include <fcntl.h>

#include <cerrno>
#include <thread>

#include "winsock_api.h"

TEST(Startup, CallsBeforeStartupFailNotInitialised)
{
    const WinsockApi &ws = Ws();
    ASSERT_NE(ws.hModule, nullptr);
    ws.WSASetLastError(0);
    EXPECT_EQ(ws.socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(ws.WSAGetLastError(), WSANOTINITIALISED);

    ws.WSASetLastError(0);
    EXPECT_EQ(ws.gethostbyname("localhost"), nullptr);
    EXPECT_EQ(ws.WSAGetLastError(), WSANOTINITIALISED);

    ws.WSASetLastError(0);
    EXPECT_EQ(ws.WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSANOTINITIALISED);

    ws.WSASetLastError(0);
    EXPECT_EQ(ws.WSASetBlockingHook(reinterpret_cast<FARPROC>(1)), nullptr);
    EXPECT_EQ(ws.WSAGetLastError(), WSANOTINITIALISED);

    /* The conversions need no start-up. */
    EXPECT_EQ(ws.htons(0x1234), 0x3412);
    EXPECT_EQ(ws.inet_addr("127.0.0.1"), ws.htonl(INADDR_LOOPBACK));
}

TEST(Startup, VersionNegotiation)
{
    struct Case {
        WORD wRequested;
        INT nResult;
        WORD wVersion;
    };
    const Case cases[] = {
        {MAKEWORD(1, 1), 0, MAKEWORD(1, 1)}, {MAKEWORD(1, 0), 0, MAKEWORD(1, 0)},
        {MAKEWORD(2, 2), 0, MAKEWORD(1, 1)}, {MAKEWORD(1, 5), 0, MAKEWORD(1, 1)},
        {0, WSAVERNOTSUPPORTED, 0},          {MAKEWORD(0, 1), WSAVERNOTSUPPORTED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wRequested);
        WSADATA data{};
        ASSERT_EQ(Ws().WSAStartup(c.wRequested, &data), c.nResult);
        if (c.nResult != 0) {
            /* A refused start-up counts nothing. */
            EXPECT_EQ(Ws().WSACleanup(), SOCKET_ERROR);
            continue;
        }
        EXPECT_EQ(data.wVersion, c.wVersion);
        EXPECT_EQ(data.wHighVersion, MAKEWORD(1, 1));
        EXPECT_NE(data.szDescription[0], '\0');
        EXPECT_NE(data.szSystemStatus[0], '\0');
        EXPECT_GT(data.iMaxSockets, 0);
        EXPECT_EQ(Ws().WSACleanup(), 0);
    }
    EXPECT_EQ(Ws().WSAStartup(MAKEWORD(1, 1), nullptr), WSAEFAULT);
    EXPECT_EQ(Ws().WSACleanup(), SOCKET_ERROR);
}

TEST(Startup, StartsAreCountedUntilTheLastCleanup)
{
    const WinsockApi &ws = Ws();
    WSADATA data;
    ASSERT_EQ(ws.WSAStartup(MAKEWORD(1, 1), &data), 0);
    ASSERT_EQ(ws.WSAStartup(MAKEWORD(1, 1), &data), 0);

    EXPECT_EQ(ws.WSACleanup(), 0);
    const SOCKET s = ws.socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, INVALID_SOCKET) << "one start is still in force";
    EXPECT_EQ(ws.closesocket(s), 0);

    EXPECT_EQ(ws.WSACleanup(), 0);
    EXPECT_EQ(ws.socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(ws.WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(ws.WSACleanup(), SOCKET_ERROR);
}

TEST(Startup, LastCleanupClosesTheSocketsLeftOpen)
{
    const WinsockApi &ws = Ws();
    WSADATA data;
    ASSERT_EQ(ws.WSAStartup(MAKEWORD(1, 1), &data), 0);
    const SOCKET s = ws.socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_EQ(ws.WSACleanup(), 0);

    errno = 0;
    EXPECT_EQ(fcntl(static_cast<int>(s), F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);

    ASSERT_EQ(ws.WSAStartup(MAKEWORD(1, 1), &data), 0);
    EXPECT_EQ(ws.closesocket(s), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(ws.WSACleanup(), 0);
}

TEST(Startup, LastErrorBelongsToTheThreadAndSurvivesSuccess)
{
    const WinsockApi &ws = Ws();
    WSADATA data;
    ASSERT_EQ(ws.WSAStartup(MAKEWORD(1, 1), &data), 0);

    EXPECT_EQ(ws.closesocket(INVALID_SOCKET), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAENOTSOCK);
    const SOCKET s = ws.socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(ws.WSAGetLastError(), WSAENOTSOCK) << "a successful call keeps the last error";

    INT otherBefore = -1;
    INT otherAfter = -1;
    std::thread other([&] {
        otherBefore = ws.WSAGetLastError();
        ws.WSASetLastError(WSAEWOULDBLOCK);
        otherAfter = ws.WSAGetLastError();
    });
    other.join();
    EXPECT_EQ(otherBefore, 0);
    EXPECT_EQ(otherAfter, WSAEWOULDBLOCK);
    EXPECT_EQ(ws.WSAGetLastError(), WSAENOTSOCK);

    EXPECT_EQ(ws.closesocket(s), 0);
    EXPECT_EQ(ws.WSACleanup(), 0);
}

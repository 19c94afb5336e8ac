/* ipv6_test.cpp - the module's IPv6 side: a stream over ::1 with the
 * addresses in sockaddr_in6 records (family 23, 28 bytes), and getaddrinfo
 * with Winsock's records and error codes. */
#include <cstring>

#include "winsock_api.h"

namespace {

const WinsockApi &ws = Ws();

SOCKADDR_IN6 LoopbackAddress6(USHORT port)
{
    SOCKADDR_IN6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = ws.htons(port);
    address.sin6_addr.s6_addr[15] = 1;
    return address;
}

} // namespace

using Ipv6 = WinsockTest;

TEST_F(Ipv6, StreamOverLoopbackWithIpv6Records)
{
    const SOCKET listener = ws.socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_NE(listener, INVALID_SOCKET) << ws.WSAGetLastError();
    SOCKADDR_IN6 address = LoopbackAddress6(0);
    if (ws.bind(listener, reinterpret_cast<SOCKADDR *>(&address), sizeof address) != 0) {
        ws.closesocket(listener);
        GTEST_SKIP() << "::1 is not configured on this machine (bind: " << ws.WSAGetLastError() << ")";
    }
    ASSERT_EQ(ws.listen(listener, 1), 0);
    INT length = sizeof address;
    ASSERT_EQ(ws.getsockname(listener, reinterpret_cast<SOCKADDR *>(&address), &length), 0);
    EXPECT_EQ(length, 28);
    EXPECT_EQ(address.sin6_family, AF_INET6);
    ASSERT_NE(address.sin6_port, 0);

    const SOCKET client = ws.socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_NE(client, INVALID_SOCKET);
    ASSERT_EQ(ws.connect(client, reinterpret_cast<SOCKADDR *>(&address), sizeof address), 0) << ws.WSAGetLastError();
    SOCKADDR_IN6 peer{};
    length = sizeof peer;
    const SOCKET accepted = ws.accept(listener, reinterpret_cast<SOCKADDR *>(&peer), &length);
    ASSERT_NE(accepted, INVALID_SOCKET);
    EXPECT_EQ(length, 28);
    EXPECT_EQ(peer.sin6_family, AF_INET6);
    EXPECT_EQ(peer.sin6_addr.s6_addr[15], 1);

    /* A record too short for the peer's address is a fault, as in Winsock. */
    SOCKADDR_IN shortRecord{};
    length = sizeof shortRecord;
    EXPECT_EQ(ws.getpeername(client, reinterpret_cast<SOCKADDR *>(&shortRecord), &length), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEFAULT);

    ASSERT_EQ(ws.send(client, "ping", 4, 0), 4);
    char buffer[8] = {};
    EXPECT_EQ(ws.recv(accepted, buffer, sizeof buffer, 0), 4);
    EXPECT_STREQ(buffer, "ping");
    ws.closesocket(accepted);
    ws.closesocket(client);
    ws.closesocket(listener);
}

TEST_F(Ipv6, GetaddrinfoAnswersInWinsockRecords)
{
    struct Case {
        const char *node;
        const char *service;
        INT family;
        INT flags;
        INT nFamily; /* of the first answer */
        size_t cbAddress;
        BYTE lastByte; /* of the address */
    };
    const Case cases[] = {
        {"::1", nullptr, AF_UNSPEC, AI_NUMERICHOST, AF_INET6, 28, 1},
        {"127.0.0.1", "25", AF_UNSPEC, AI_NUMERICHOST, AF_INET, 16, 1},
        {"localhost", "smtp", AF_INET, 0, AF_INET, 16, 1},
    };
    for (const Case &c : cases) {
        addrinfo hints{};
        hints.ai_family = c.family;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = c.flags;
        addrinfo *result = nullptr;
        ASSERT_EQ(ws.getaddrinfo(c.node, c.service, &hints, &result), 0) << c.node;
        ASSERT_NE(result, nullptr) << c.node;
        EXPECT_EQ(result->ai_family, c.nFamily) << c.node;
        EXPECT_EQ(result->ai_addrlen, c.cbAddress) << c.node;
        EXPECT_EQ(result->ai_socktype, SOCK_STREAM) << c.node;
        ASSERT_NE(result->ai_addr, nullptr);
        EXPECT_EQ(result->ai_addr->sa_family, c.nFamily) << c.node;
        const auto *bytes = reinterpret_cast<const BYTE *>(result->ai_addr);
        EXPECT_EQ(bytes[c.nFamily == AF_INET6 ? 23 : 7], c.lastByte) << c.node;
        if (c.service != nullptr) {
            EXPECT_EQ(ws.ntohs(reinterpret_cast<const SOCKADDR_IN *>(result->ai_addr)->sin_port), 25) << c.node;
        }
        ws.freeaddrinfo(result);
    }
}

TEST_F(Ipv6, GetaddrinfoErrorsAreWinsockCodes)
{
    struct Case {
        const char *what;
        const char *node;
        INT family;
        INT socktype;
        INT nError;
    };
    const Case cases[] = {
        {"unknown family", "127.0.0.1", 99, SOCK_STREAM, EAI_FAMILY},
        {"unknown socket type", "127.0.0.1", AF_UNSPEC, 99, EAI_SOCKTYPE},
        {"neither name nor service", nullptr, AF_UNSPEC, SOCK_STREAM, EAI_NONAME},
        /* An empty label: the resolver refuses it without asking anyone. */
        {"a name that cannot be", "no..such", AF_UNSPEC, SOCK_STREAM, EAI_NONAME},
    };
    for (const Case &c : cases) {
        addrinfo hints{};
        hints.ai_family = c.family;
        hints.ai_socktype = c.socktype;
        addrinfo *result = reinterpret_cast<addrinfo *>(&hints);
        EXPECT_EQ(ws.getaddrinfo(c.node, nullptr, &hints, &result), c.nError) << c.what;
        EXPECT_EQ(result, nullptr) << c.what;
        EXPECT_EQ(ws.WSAGetLastError(), c.nError) << c.what;
    }
    EXPECT_EQ(ws.getaddrinfo("127.0.0.1", nullptr, nullptr, nullptr), WSAEINVAL);
}

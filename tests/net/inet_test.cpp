// The local address parser and formatter, the byte order fallbacks, and the
// wrapper rule with a traced twin.
#include "net/socketapi.h"
#include "net/traceapi.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct AddressCase {
    const char *szText;
    bool bValid;
    BYTE aBytes[4];
};

const AddressCase kAddresses[] = {
    {"192.168.1.2", true, {192, 168, 1, 2}},
    {"1:2:3:4", true, {1, 2, 3, 4}},
    {"1.2.3.4", true, {1, 2, 3, 4}},
    {"0x7f.1", true, {127, 0, 0, 1}},
    {"0X7F.0.0.0xA", true, {127, 0, 0, 10}},
    {"010.0.0.1", true, {10, 0, 0, 1}},
    {"1.70000", true, {1, 1, 17, 112}},
    {"1.2.65535", true, {1, 2, 255, 255}},
    {"16909060", true, {1, 2, 3, 4}},
    {"", true, {0, 0, 0, 0}},
    {"1..2", true, {1, 0, 0, 2}},
    {"1.2.3.4 and more", true, {1, 2, 3, 4}},
    {"1.2.3.4\tx", true, {1, 2, 3, 4}},
    {"1.2.3.4\r\n", true, {1, 2, 3, 4}},
    {"256.1.1.1", false, {}},
    {"1.2.3.256", false, {}},
    {"1.2.3.4.5", false, {}},
    {"1.2.3.4x", false, {}},
    {"1.16777216", false, {}},
    {"1.2.65536", false, {}},
    {"mailhost", false, {}},
    {"1.2.3.-4", false, {}},
    {"255.255.255.255", false, {}}, // the same value as INADDR_NONE: not numeric to callers
};

TEST(InetAddr, ParsesTheTable)
{
    for (const AddressCase &c : kAddresses) {
        ULONG nAddress = sock::inet_addr(c.szText);
        if (!c.bValid) {
            EXPECT_EQ(INADDR_NONE, nAddress) << '"' << c.szText << '"';
            continue;
        }
        BYTE aBytes[4];
        std::memcpy(aBytes, &nAddress, 4);
        EXPECT_EQ(0, std::memcmp(aBytes, c.aBytes, 4))
            << '"' << c.szText << "\" gave " << int(aBytes[0]) << '.' << int(aBytes[1]) << '.' << int(aBytes[2]) << '.'
            << int(aBytes[3]);
    }
    EXPECT_EQ(INADDR_NONE, sock::inet_addr(nullptr));
}

// The socket table is empty in this process (nothing started it), so the
// local fallbacks answer.
TEST(LocalFallbacks, ByteOrderAndAddressText)
{
    ASSERT_EQ(nullptr, SocketApi.htonl);
    EXPECT_EQ(0x04030201u, sock::htonl(0x01020304u));
    EXPECT_EQ(0x04030201u, sock::ntohl(0x01020304u));
    EXPECT_EQ(0x0201, sock::htons(0x0102));
    EXPECT_EQ(0x0201, sock::ntohs(0x0102));

    struct in_addr address;
    const BYTE aBytes[4] = {10, 0, 200, 255};
    std::memcpy(&address, aBytes, 4);
    EXPECT_STREQ("10.0.200.255", sock::inet_ntoa(address));
}

TEST(LocalFallbacks, MissingEntriesGiveTheirFixedValues)
{
    ASSERT_EQ(nullptr, SocketApi.recv);
    CHAR buf[8];
    EXPECT_EQ(SOCKET_ERROR, sock::recv(1, buf, 8, 0));
    EXPECT_EQ(INVALID_SOCKET, sock::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(nullptr, sock::gethostbyname("localhost"));
    EXPECT_EQ(SOCKET_ERROR, sock::closesocket(1));
    EXPECT_EQ(SOCKET_ERROR, sock::WSAAsyncSelect(1, nullptr, WM_USER, FD_READ));
    EXPECT_EQ(FALSE, sock::WSAIsBlocking());
    EXPECT_EQ(nullptr, sock::WSASetBlockingHook(nullptr));
    EXPECT_EQ(WSANOTINITIALISED, sock::WSAGetLastError());
    EXPECT_EQ(nullptr, sock::WSAAsyncGetHostByName(nullptr, WM_USER, "x", buf, 8));
    EXPECT_EQ(SOCKET_ERROR, StopSocketLibrary());
}

// The twin sees the real result first and the same arguments, and its
// answer is what the wrapper returns.
struct TwinCall {
    INT nResult = -2;
    SOCKET s = 0;
    CHAR *buf = nullptr;
    INT len = 0;
    INT flags = 0;
} twinCall;

INT WINAPI RealRecv(SOCKET, CHAR *, INT, INT)
{
    return 5;
}

INT WINAPI TwinRecv(INT nResult, SOCKET s, CHAR *buf, INT len, INT flags)
{
    twinCall = {nResult, s, buf, len, flags};
    return 42;
}

TEST(WrapperRule, TheTwinGetsTheResultAndTheArguments)
{
    CHAR buf[16];
    SocketApi.recv = RealRecv;
    EXPECT_EQ(5, sock::recv(9, buf, 16, MSG_PEEK)) << "no twin: the real result";
    TraceApi.TX_recv = TwinRecv;
    EXPECT_EQ(42, sock::recv(9, buf, 16, MSG_PEEK));
    TraceApi.TX_recv = nullptr;
    SocketApi.recv = nullptr;
    EXPECT_EQ(5, twinCall.nResult);
    EXPECT_EQ(9u, twinCall.s);
    EXPECT_EQ(buf, twinCall.buf);
    EXPECT_EQ(16, twinCall.len);
    EXPECT_EQ(MSG_PEEK, twinCall.flags);
}

} // namespace

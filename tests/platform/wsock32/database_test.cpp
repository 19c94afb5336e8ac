/* database_test.cpp - host, service and protocol look-ups (only names that
 * resolve on this machine: "localhost" and numeric text), gethostname, and
 * the conversions: byte order, inet_addr and inet_ntoa. */
#include <cstring>
#include <string>

#include "winsock_api.h"

namespace {

const WinsockApi &ws = Ws();

} // namespace

using Database = WinsockTest;

TEST_F(Database, HostByNameOfLocalhost)
{
    const HOSTENT *host = ws.gethostbyname("localhost");
    ASSERT_NE(host, nullptr) << ws.WSAGetLastError();
    EXPECT_NE(host->h_name, nullptr);
    EXPECT_EQ(host->h_addrtype, AF_INET);
    EXPECT_EQ(host->h_length, 4);
    ASSERT_NE(host->h_addr_list, nullptr);
    ASSERT_NE(host->h_addr_list[0], nullptr);
    EXPECT_EQ(static_cast<BYTE>(host->h_addr_list[0][0]), 127);
    ASSERT_NE(host->h_aliases, nullptr);
}

TEST_F(Database, HostByNameOfNumericText)
{
    const HOSTENT *host = ws.gethostbyname("127.0.0.1");
    ASSERT_NE(host, nullptr) << ws.WSAGetLastError();
    EXPECT_STREQ(host->h_name, "127.0.0.1");
    EXPECT_EQ(host->h_addrtype, AF_INET);
    EXPECT_EQ(host->h_length, 4);
    ASSERT_NE(host->h_addr_list[0], nullptr);
    const BYTE expected[4] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(host->h_addr_list[0], expected, 4), 0);
    EXPECT_EQ(host->h_addr_list[1], nullptr);
    EXPECT_EQ(host->h_aliases[0], nullptr);

    EXPECT_EQ(ws.gethostbyname(nullptr), nullptr);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEFAULT);
}

TEST_F(Database, HostByAddressChecksItsArguments)
{
    const BYTE address[4] = {127, 0, 0, 1};
    const CHAR *text = reinterpret_cast<const CHAR *>(address);
    EXPECT_EQ(ws.gethostbyaddr(text, 4, 23), nullptr);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEAFNOSUPPORT);
    EXPECT_EQ(ws.gethostbyaddr(text, 3, AF_INET), nullptr);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEFAULT);
}

TEST_F(Database, HostName)
{
    CHAR name[256] = {};
    ASSERT_EQ(ws.gethostname(name, sizeof name), 0);
    EXPECT_GT(std::strlen(name), 0u);
    CHAR tiny[1];
    EXPECT_EQ(ws.gethostname(tiny, sizeof tiny), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEFAULT);
}

TEST_F(Database, Services)
{
    struct Case {
        const char *name;
        const char *proto;
        const char *canonical;
        USHORT port;
    };
    for (const Case &c : {Case{"smtp", "tcp", "smtp", 25}, Case{"SMTP", nullptr, "smtp", 25},
                          Case{"mail", "tcp", "smtp", 25}, Case{"submission", "tcp", "submission", 587}}) {
        const SERVENT *service = ws.getservbyname(c.name, c.proto);
        ASSERT_NE(service, nullptr) << c.name;
        EXPECT_STREQ(service->s_name, c.canonical);
        EXPECT_EQ(static_cast<USHORT>(service->s_port), ws.htons(c.port)) << c.name;
        EXPECT_STREQ(service->s_proto, "tcp");
    }
    const SERVENT *byPort = ws.getservbyport(ws.htons(25), "tcp");
    ASSERT_NE(byPort, nullptr);
    EXPECT_STREQ(byPort->s_name, "smtp");

    EXPECT_EQ(ws.getservbyname("no-such-service", "tcp"), nullptr);
    EXPECT_EQ(ws.WSAGetLastError(), WSANO_DATA);
}

TEST_F(Database, Protocols)
{
    const PROTOENT *tcp = ws.getprotobyname("tcp");
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->p_proto, IPPROTO_TCP);
    const PROTOENT *udp = ws.getprotobynumber(IPPROTO_UDP);
    ASSERT_NE(udp, nullptr);
    EXPECT_STREQ(udp->p_name, "udp");
    EXPECT_EQ(ws.getprotobyname("no-such-protocol"), nullptr);
    EXPECT_EQ(ws.WSAGetLastError(), WSANO_DATA);
}

TEST(Conversions, ByteOrder)
{
    const ULONG net = ws.htonl(0x01020304);
    const BYTE expected[4] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(&net, expected, 4), 0);
    EXPECT_EQ(ws.ntohl(net), 0x01020304u);
    const USHORT port = ws.htons(0x1900);
    EXPECT_EQ(std::memcmp(&port, "\x19\x00", 2), 0);
    EXPECT_EQ(ws.ntohs(port), 0x1900);
}

TEST(Conversions, InetAddrReadsTheCLibraryNotations)
{
    struct Case {
        const char *text;
        BYTE b1, b2, b3, b4;
    };
    const Case valid[] = {
        {"192.168.1.2", 192, 168, 1, 2}, {"127.1", 127, 0, 0, 1},    {"0x7f.1", 127, 0, 0, 1},
        {"010.0.0.1", 8, 0, 0, 1},       {"1.70000", 1, 1, 17, 112}, {"1.2.3.4 and more", 1, 2, 3, 4},
        {"3232235778", 192, 168, 1, 2},  {"0", 0, 0, 0, 0},
    };
    for (const Case &c : valid) {
        const ULONG address = ws.inet_addr(c.text);
        const BYTE expected[4] = {c.b1, c.b2, c.b3, c.b4};
        EXPECT_EQ(std::memcmp(&address, expected, 4), 0) << c.text;
    }
    for (const char *text :
         {"", "256.1.1.1", "1.2.3.256", "1.2.3.4.5", "1.2.3.4x", "mailhost", "1..2", "08", "0x", "4294967296"})
        EXPECT_EQ(ws.inet_addr(text), INADDR_NONE) << text;
    EXPECT_EQ(ws.inet_addr(nullptr), INADDR_NONE);
}

TEST(Conversions, InetNtoaFormatsTheBytesInOrder)
{
    IN_ADDR address;
    const BYTE bytes[4] = {192, 168, 1, 2};
    std::memcpy(&address, bytes, 4);
    EXPECT_STREQ(ws.inet_ntoa(address), "192.168.1.2");
    address.s_addr = 0xffffffffu;
    EXPECT_STREQ(ws.inet_ntoa(address), "255.255.255.255");
}

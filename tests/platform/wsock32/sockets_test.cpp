/* sockets_test.cpp - the socket calls on loopback: Winsock error numbers, a
 * refused non-blocking connect (WSAEWOULDBLOCK, then the exception set and
 * never the write set), FIONBIO and FIONREAD, stream and datagram transfer,
 * shutdown, options and names. */
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "winsock_api.h"

namespace {

const WinsockApi &ws = Ws();

SOCKADDR *Sa(SOCKADDR_IN *address)
{
    return reinterpret_cast<SOCKADDR *>(address);
}

/* select with a time-out in milliseconds. */
INT Select(fd_set *readSet, fd_set *writeSet, fd_set *exceptSet, long ms)
{
    timeval timeout{ms / 1000, (ms % 1000) * 1000};
    return ws.select(0, readSet, writeSet, exceptSet, &timeout);
}

bool WaitReadable(SOCKET s)
{
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(s, &readSet);
    return Select(&readSet, nullptr, nullptr, 2000) == 1;
}

INT SetNonBlocking(SOCKET s, ULONG on)
{
    return ws.ioctlsocket(s, FIONBIO, &on);
}

/* getsockopt into an INT-sized buffer of the given length. */
INT GetOption(SOCKET s, INT level, INT name, INT length)
{
    INT value = 0;
    return ws.getsockopt(s, level, name, reinterpret_cast<CHAR *>(&value), &length);
}

INT SetOption(SOCKET s, INT level, INT name, INT value)
{
    return ws.setsockopt(s, level, name, reinterpret_cast<const CHAR *>(&value), sizeof value);
}

INT IntOption(SOCKET s, INT level, INT name)
{
    INT value = -1;
    INT length = sizeof value;
    EXPECT_EQ(ws.getsockopt(s, level, name, reinterpret_cast<CHAR *>(&value), &length), 0) << name;
    EXPECT_EQ(length, static_cast<INT>(sizeof value));
    return value;
}

} // namespace

using Sockets = WinsockTest;

TEST_F(Sockets, ErrorsCarryWinsockNumbers)
{
    const SOCKET fresh = NewSocket();
    const SOCKET datagram = NewSocket(SOCK_DGRAM);
    SOCKADDR_IN bound = LoopbackAddress(0);
    const SOCKET boundSocket = NewSocket();
    ASSERT_EQ(ws.bind(boundSocket, Sa(&bound), sizeof bound), 0);
    INT length = sizeof bound;
    ASSERT_EQ(ws.getsockname(boundSocket, Sa(&bound), &length), 0);

    struct Case {
        const char *what;
        std::function<INT()> call;
        INT nError;
    };
    const Case cases[] = {
        {"closesocket of no socket", [] { return ws.closesocket(1000); }, WSAENOTSOCK},
        {"socket of another family", [] { return ws.socket(AF_UNSPEC, SOCK_STREAM, 0) == INVALID_SOCKET ? -1 : 0; },
         WSAEAFNOSUPPORT},
        {"socket of an unknown type", [] { return ws.socket(AF_INET, 99, 0) == INVALID_SOCKET ? -1 : 0; },
         WSAESOCKTNOSUPPORT},
        {"stream socket with UDP",
         [] { return ws.socket(AF_INET, SOCK_STREAM, IPPROTO_UDP) == INVALID_SOCKET ? -1 : 0; }, WSAEPROTOTYPE},
        {"shutdown with a bad direction", [&] { return ws.shutdown(fresh, 7); }, WSAEINVAL},
        {"shutdown unconnected", [&] { return ws.shutdown(fresh, SD_SEND); }, WSAENOTCONN},
        {"recv unconnected",
         [&] {
             char c;
             return ws.recv(fresh, &c, 1, 0);
         },
         WSAENOTCONN},
        {"send unconnected", [&] { return ws.send(fresh, "x", 1, 0); }, WSAENOTCONN},
        {"recv with an unknown flag",
         [&] {
             char c;
             return ws.recv(fresh, &c, 1, 0x100);
         },
         WSAEOPNOTSUPP},
        {"getpeername unconnected",
         [&] {
             SOCKADDR_IN a;
             INT n = sizeof a;
             return ws.getpeername(fresh, Sa(&a), &n);
         },
         WSAENOTCONN},
        {"getsockname unbound",
         [&] {
             SOCKADDR_IN a;
             INT n = sizeof a;
             return ws.getsockname(fresh, Sa(&a), &n);
         },
         WSAEINVAL},
        {"listen unbound", [&] { return ws.listen(fresh, 1); }, WSAEINVAL},
        {"bind a short record",
         [&] {
             SOCKADDR_IN a = LoopbackAddress(0);
             return ws.bind(fresh, Sa(&a), 8);
         },
         WSAEFAULT},
        {"bind another family",
         [&] {
             SOCKADDR_IN a = LoopbackAddress(0);
             a.sin_family = 99;
             return ws.bind(fresh, Sa(&a), sizeof a);
         },
         WSAEAFNOSUPPORT},
        {"bind IPv6 with the length of an IPv4 record",
         [&] {
             SOCKADDR_IN a = LoopbackAddress(0);
             a.sin_family = AF_INET6;
             return ws.bind(fresh, Sa(&a), sizeof a);
         },
         WSAEFAULT},
        {"bind an address in use",
         [&] {
             SOCKADDR_IN a = bound;
             return ws.bind(fresh, Sa(&a), sizeof a);
         },
         WSAEADDRINUSE},
        {"bind twice",
         [&] {
             SOCKADDR_IN a = LoopbackAddress(0);
             return ws.bind(boundSocket, Sa(&a), sizeof a);
         },
         WSAEINVAL},
        {"accept without listen", [&] { return ws.accept(boundSocket, nullptr, nullptr) == INVALID_SOCKET ? -1 : 0; },
         WSAEINVAL},
        {"getsockopt of an unknown level", [&] { return GetOption(fresh, 77, SO_TYPE, 4); }, WSAEINVAL},
        {"getsockopt of an unknown option", [&] { return GetOption(fresh, SOL_SOCKET, 0x7777, 4); }, WSAENOPROTOOPT},
        {"getsockopt into a short buffer", [&] { return GetOption(fresh, SOL_SOCKET, SO_TYPE, 2); }, WSAEFAULT},
        {"setsockopt of a read-only option", [&] { return SetOption(fresh, SOL_SOCKET, SO_ERROR, 0); }, WSAENOPROTOOPT},
        {"TCP option on a datagram socket", [&] { return SetOption(datagram, IPPROTO_TCP, TCP_NODELAY, 1); },
         WSAENOPROTOOPT},
        {"ioctlsocket with an unknown command",
         [&] {
             ULONG v = 0;
             return ws.ioctlsocket(fresh, 0x12345, &v);
         },
         WSAEINVAL},
        {"select on no socket", [] { return Select(nullptr, nullptr, nullptr, 0); }, WSAEINVAL},
        {"select on a closed number",
         [] {
             fd_set r;
             FD_ZERO(&r);
             FD_SET(1000, &r);
             return Select(&r, nullptr, nullptr, 0);
         },
         WSAENOTSOCK},
    };
    for (const Case &c : cases) {
        ws.WSASetLastError(0);
        EXPECT_EQ(c.call(), SOCKET_ERROR) << c.what;
        EXPECT_EQ(ws.WSAGetLastError(), c.nError) << c.what;
    }
}

TEST_F(Sockets, RefusedNonBlockingConnectShowsInTheExceptionSetOnly)
{
    SOCKADDR_IN refusing = RefusingAddress();
    const SOCKET s = NewSocket();
    ASSERT_EQ(SetNonBlocking(s, 1), 0);
    ASSERT_EQ(ws.connect(s, Sa(&refusing), sizeof refusing), SOCKET_ERROR);
    ASSERT_EQ(ws.WSAGetLastError(), WSAEWOULDBLOCK);

    /* In the write set alone, a failed connect never becomes ready. */
    fd_set writeSet;
    FD_ZERO(&writeSet);
    FD_SET(s, &writeSet);
    EXPECT_EQ(Select(nullptr, &writeSet, nullptr, 100), 0);
    EXPECT_FALSE(FD_ISSET(s, &writeSet));

    fd_set exceptSet;
    FD_ZERO(&writeSet);
    FD_SET(s, &writeSet);
    FD_ZERO(&exceptSet);
    FD_SET(s, &exceptSet);
    EXPECT_EQ(Select(nullptr, &writeSet, &exceptSet, 2000), 1);
    EXPECT_TRUE(FD_ISSET(s, &exceptSet));
    EXPECT_FALSE(FD_ISSET(s, &writeSet));

    /* The socket's error tells why, once. */
    EXPECT_EQ(IntOption(s, SOL_SOCKET, SO_ERROR), WSAECONNREFUSED);
    EXPECT_EQ(IntOption(s, SOL_SOCKET, SO_ERROR), 0);
}

TEST_F(Sockets, RefusedBlockingConnectFailsAtOnce)
{
    SOCKADDR_IN refusing = RefusingAddress();
    const SOCKET s = NewSocket();
    EXPECT_EQ(ws.connect(s, Sa(&refusing), sizeof refusing), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAECONNREFUSED);
}

TEST_F(Sockets, NonBlockingConnectShowsInTheWriteSetOnceMade)
{
    SOCKADDR_IN address;
    const SOCKET listener = Listener(&address);
    const SOCKET s = NewSocket();
    ASSERT_EQ(SetNonBlocking(s, 1), 0);
    ASSERT_EQ(ws.connect(s, Sa(&address), sizeof address), SOCKET_ERROR);
    ASSERT_EQ(ws.WSAGetLastError(), WSAEWOULDBLOCK);

    fd_set writeSet, exceptSet;
    FD_ZERO(&writeSet);
    FD_SET(s, &writeSet);
    FD_ZERO(&exceptSet);
    FD_SET(s, &exceptSet);
    EXPECT_EQ(Select(nullptr, &writeSet, &exceptSet, 2000), 1);
    EXPECT_TRUE(FD_ISSET(s, &writeSet));
    EXPECT_FALSE(FD_ISSET(s, &exceptSet));
    EXPECT_EQ(IntOption(s, SOL_SOCKET, SO_ERROR), 0);

    EXPECT_EQ(ws.connect(s, Sa(&address), sizeof address), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEISCONN);

    /* The listener sees the connection in its read set. */
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(listener, &readSet);
    EXPECT_EQ(Select(&readSet, nullptr, nullptr, 2000), 1);
}

TEST_F(Sockets, NonBlockingModeAndReadableCount)
{
    SOCKET client, server;
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
    char buffer[16];

    ASSERT_EQ(SetNonBlocking(server, 1), 0);
    EXPECT_EQ(ws.recv(server, buffer, sizeof buffer, 0), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEWOULDBLOCK);

    ASSERT_EQ(ws.send(client, "abc", 3, 0), 3);
    ASSERT_TRUE(WaitReadable(server));
    ULONG count = 0;
    EXPECT_EQ(ws.ioctlsocket(server, FIONREAD, &count), 0);
    EXPECT_EQ(count, 3u);

    /* Back to blocking: recv takes what is there. */
    ASSERT_EQ(SetNonBlocking(server, 0), 0);
    EXPECT_EQ(ws.recv(server, buffer, sizeof buffer, 0), 3);
    EXPECT_EQ(ws.ioctlsocket(server, FIONBIO, nullptr), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEFAULT);
}

TEST_F(Sockets, AcceptedSocketInheritsNonBlockingMode)
{
    SOCKADDR_IN address;
    const SOCKET listener = Listener(&address);
    ASSERT_EQ(SetNonBlocking(listener, 1), 0);
    EXPECT_EQ(ws.accept(listener, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEWOULDBLOCK);

    const SOCKET client = NewSocket();
    ASSERT_EQ(ws.connect(client, Sa(&address), sizeof address), 0);
    ASSERT_TRUE(WaitReadable(listener));
    SOCKADDR_IN peer{};
    INT length = sizeof peer;
    const SOCKET server = ws.accept(listener, Sa(&peer), &length);
    ASSERT_NE(server, INVALID_SOCKET);
    EXPECT_EQ(length, static_cast<INT>(sizeof peer));
    EXPECT_EQ(peer.sin_family, AF_INET);
    EXPECT_EQ(peer.sin_addr.s_addr, ws.htonl(INADDR_LOOPBACK));

    char c;
    EXPECT_EQ(ws.recv(server, &c, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(ws.closesocket(server), 0);
}

TEST_F(Sockets, StreamTransferPeekAndOrderlyClose)
{
    SOCKET client, server;
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));

    SOCKADDR_IN clientName{}, serverPeer{};
    INT n1 = sizeof clientName, n2 = sizeof serverPeer;
    ASSERT_EQ(ws.getsockname(client, Sa(&clientName), &n1), 0);
    ASSERT_EQ(ws.getpeername(server, Sa(&serverPeer), &n2), 0);
    EXPECT_EQ(clientName.sin_port, serverPeer.sin_port);
    EXPECT_EQ(clientName.sin_addr.s_addr, serverPeer.sin_addr.s_addr);

    ASSERT_EQ(ws.send(client, "hello", 5, 0), 5);
    char buffer[16] = {};
    EXPECT_EQ(ws.recv(server, buffer, sizeof buffer, MSG_PEEK), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(ws.recv(server, buffer, sizeof buffer, 0), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    ASSERT_EQ(ws.shutdown(client, SD_SEND), 0);
    EXPECT_EQ(ws.recv(server, buffer, sizeof buffer, 0), 0) << "orderly close reads as 0";
    EXPECT_EQ(ws.send(client, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAESHUTDOWN);

    /* The other direction still works. */
    EXPECT_EQ(ws.send(server, "ok", 2, 0), 2);
    EXPECT_EQ(ws.recv(client, buffer, sizeof buffer, 0), 2);
}

TEST_F(Sockets, SendToAClosedPeerFailsWithoutSignal)
{
    SOCKET client, server;
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
    ASSERT_EQ(ws.closesocket(server), 0);
    Forget(server);

    /* The first send may still be taken; the peer's reset ends the rest.
     * Without MSG_NOSIGNAL the process would die of SIGPIPE here. */
    INT result = 0;
    for (int i = 0; i < 100 && result != SOCKET_ERROR; ++i)
        result = ws.send(client, "data", 4, 0);
    ASSERT_EQ(result, SOCKET_ERROR);
    const INT error = ws.WSAGetLastError();
    EXPECT_TRUE(error == WSAECONNRESET || error == WSAECONNABORTED) << error;
}

TEST_F(Sockets, BlockingSendHandsOverEveryByte)
{
    SOCKET client, server;
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
    /* Time-outs bound both sides if the transfer stalls. */
    ASSERT_EQ(SetOption(client, SOL_SOCKET, SO_SNDTIMEO, 3000), 0);

    const std::vector<char> data(2 * 1024 * 1024, 'm');
    std::atomic<size_t> received{0};
    std::thread reader([&] {
        ASSERT_EQ(SetOption(server, SOL_SOCKET, SO_RCVTIMEO, 3000), 0);
        std::vector<char> buffer(65536);
        while (received < data.size()) {
            const INT n = ws.recv(server, buffer.data(), static_cast<INT>(buffer.size()), 0);
            if (n <= 0)
                break;
            received += static_cast<size_t>(n);
        }
    });
    EXPECT_EQ(ws.send(client, data.data(), static_cast<INT>(data.size()), 0), static_cast<INT>(data.size()));
    reader.join();
    EXPECT_EQ(received.load(), data.size());
}

TEST_F(Sockets, BlockingRecvEndsAtItsTimeout)
{
    SOCKET client, server;
    ASSERT_NO_FATAL_FAILURE(ConnectedPair(&client, &server));
    ASSERT_EQ(SetOption(server, SOL_SOCKET, SO_RCVTIMEO, 100), 0);
    char c;
    EXPECT_EQ(ws.recv(server, &c, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAETIMEDOUT);
}

TEST_F(Sockets, DatagramsCarryTheirSourceAndReportTruncation)
{
    const SOCKET a = NewSocket(SOCK_DGRAM);
    const SOCKET b = NewSocket(SOCK_DGRAM);
    SOCKADDR_IN addressA = LoopbackAddress(0), addressB = LoopbackAddress(0);
    ASSERT_EQ(ws.bind(a, Sa(&addressA), sizeof addressA), 0);
    ASSERT_EQ(ws.bind(b, Sa(&addressB), sizeof addressB), 0);
    INT n = sizeof addressA;
    ASSERT_EQ(ws.getsockname(a, Sa(&addressA), &n), 0);
    n = sizeof addressB;
    ASSERT_EQ(ws.getsockname(b, Sa(&addressB), &n), 0);
    EXPECT_EQ(IntOption(a, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);

    ASSERT_EQ(ws.sendto(a, "datagram", 8, 0, Sa(&addressB), sizeof addressB), 8);
    ASSERT_TRUE(WaitReadable(b));
    char buffer[16] = {};
    SOCKADDR_IN from{};
    INT fromLength = sizeof from;
    EXPECT_EQ(ws.recvfrom(b, buffer, sizeof buffer, 0, Sa(&from), &fromLength), 8);
    EXPECT_EQ(std::string(buffer, 8), "datagram");
    EXPECT_EQ(from.sin_port, addressA.sin_port);
    EXPECT_EQ(fromLength, static_cast<INT>(sizeof from));

    ASSERT_EQ(ws.sendto(a, "datagram", 8, 0, Sa(&addressB), sizeof addressB), 8);
    ASSERT_TRUE(WaitReadable(b));
    char small[4] = {};
    EXPECT_EQ(ws.recv(b, small, sizeof small, 0), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEMSGSIZE);
    EXPECT_EQ(std::string(small, 4), "data");

    fromLength = 8;
    EXPECT_EQ(ws.recvfrom(b, buffer, sizeof buffer, 0, Sa(&from), &fromLength), SOCKET_ERROR);
    EXPECT_EQ(ws.WSAGetLastError(), WSAEFAULT);
}

TEST_F(Sockets, OptionsRoundTrip)
{
    SOCKADDR_IN address;
    const SOCKET listener = Listener(&address);
    const SOCKET s = NewSocket();
    struct Flag {
        INT level;
        INT name;
    };
    for (const Flag flag : {Flag{SOL_SOCKET, SO_REUSEADDR}, Flag{SOL_SOCKET, SO_KEEPALIVE},
                            Flag{SOL_SOCKET, SO_OOBINLINE}, Flag{IPPROTO_TCP, TCP_NODELAY}}) {
        for (const INT value : {TRUE, FALSE}) {
            ASSERT_EQ(SetOption(s, flag.level, flag.name, value), 0) << flag.name;
            EXPECT_EQ(IntOption(s, flag.level, flag.name), value) << flag.name;
        }
    }

    const INT size = 65536;
    ASSERT_EQ(SetOption(s, SOL_SOCKET, SO_RCVBUF, size), 0);
    EXPECT_GE(IntOption(s, SOL_SOCKET, SO_RCVBUF), size);
    ASSERT_EQ(SetOption(s, SOL_SOCKET, SO_SNDBUF, size), 0);
    EXPECT_GE(IntOption(s, SOL_SOCKET, SO_SNDBUF), size);

    ASSERT_EQ(SetOption(s, SOL_SOCKET, SO_RCVTIMEO, 1500), 0);
    EXPECT_EQ(IntOption(s, SOL_SOCKET, SO_RCVTIMEO), 1500);

    struct {
        USHORT l_onoff, l_linger;
    } linger{1, 5}, readBack{};
    ASSERT_EQ(ws.setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const CHAR *>(&linger), sizeof linger), 0);
    INT length = sizeof readBack;
    ASSERT_EQ(ws.getsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<CHAR *>(&readBack), &length), 0);
    EXPECT_EQ(readBack.l_onoff, 1);
    EXPECT_EQ(readBack.l_linger, 5);

    /* The listening-state query of the library's close sequence. */
    EXPECT_EQ(IntOption(listener, SOL_SOCKET, SO_ACCEPTCONN), TRUE);
    EXPECT_EQ(IntOption(s, SOL_SOCKET, SO_ACCEPTCONN), FALSE);
    EXPECT_EQ(IntOption(s, SOL_SOCKET, SO_TYPE), SOCK_STREAM);
}

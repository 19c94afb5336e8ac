/* winsock_api.h - the socket module as its callers see it: loaded with
 * LoadLibraryA("WSOCK32.DLL"), each of its 46 entry points resolved by name
 * with GetProcAddress; and the loopback helpers the tests share. */
#ifndef FV_TESTS_WSOCK32_WINSOCK_API_H
#define FV_TESTS_WSOCK32_WINSOCK_API_H

#include <gtest/gtest.h>

#include <vector>

#include <winsock.h>

/* GetProcAddress results, cast to the entry point's type. */
template <class Function>
Function ProcCast(FARPROC proc)
{
    return reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(proc));
}

struct WinsockApi {
    HMODULE hModule;
    LPFN_ACCEPT accept;
    LPFN_BIND bind;
    LPFN_CLOSESOCKET closesocket;
    LPFN_CONNECT connect;
    LPFN_IOCTLSOCKET ioctlsocket;
    LPFN_GETPEERNAME getpeername;
    LPFN_GETSOCKNAME getsockname;
    LPFN_GETSOCKOPT getsockopt;
    LPFN_HTONL htonl;
    LPFN_HTONS htons;
    LPFN_INET_ADDR inet_addr;
    LPFN_INET_NTOA inet_ntoa;
    LPFN_LISTEN listen;
    LPFN_NTOHL ntohl;
    LPFN_NTOHS ntohs;
    LPFN_RECV recv;
    LPFN_RECVFROM recvfrom;
    LPFN_SELECT select;
    LPFN_SEND send;
    LPFN_SENDTO sendto;
    LPFN_SETSOCKOPT setsockopt;
    LPFN_SHUTDOWN shutdown;
    LPFN_SOCKET socket;
    LPFN_GETHOSTBYADDR gethostbyaddr;
    LPFN_GETHOSTBYNAME gethostbyname;
    LPFN_GETHOSTNAME gethostname;
    LPFN_GETSERVBYPORT getservbyport;
    LPFN_GETSERVBYNAME getservbyname;
    LPFN_GETPROTOBYNUMBER getprotobynumber;
    LPFN_GETPROTOBYNAME getprotobyname;
    LPFN_WSASTARTUP WSAStartup;
    LPFN_WSACLEANUP WSACleanup;
    LPFN_WSASETLASTERROR WSASetLastError;
    LPFN_WSAGETLASTERROR WSAGetLastError;
    LPFN_WSAISBLOCKING WSAIsBlocking;
    LPFN_WSAUNHOOKBLOCKINGHOOK WSAUnhookBlockingHook;
    LPFN_WSASETBLOCKINGHOOK WSASetBlockingHook;
    LPFN_WSACANCELBLOCKINGCALL WSACancelBlockingCall;
    LPFN_WSAASYNCGETSERVBYNAME WSAAsyncGetServByName;
    LPFN_WSAASYNCGETSERVBYPORT WSAAsyncGetServByPort;
    LPFN_WSAASYNCGETPROTOBYNAME WSAAsyncGetProtoByName;
    LPFN_WSAASYNCGETPROTOBYNUMBER WSAAsyncGetProtoByNumber;
    LPFN_WSAASYNCGETHOSTBYNAME WSAAsyncGetHostByName;
    LPFN_WSAASYNCGETHOSTBYADDR WSAAsyncGetHostByAddr;
    LPFN_WSACANCELASYNCREQUEST WSACancelAsyncRequest;
    LPFN_WSAASYNCSELECT WSAAsyncSelect;
};

/* The 46 names in the order the library resolves them. */
extern const char *const kWinsockNames[46];

/* The loaded module and its entry points (loaded once per process). */
const WinsockApi &Ws();

/* A fixture that starts the socket library for each test and stops it. */
class WinsockTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    /* A stream socket, closed at TearDown if still open. */
    SOCKET NewSocket(INT type = SOCK_STREAM);
    /* A listening socket on 127.0.0.1 and an ephemeral port. */
    SOCKET Listener(SOCKADDR_IN *address);
    /* A connected loopback pair (both blocking). */
    void ConnectedPair(SOCKET *client, SOCKET *server);
    /* An address on 127.0.0.1 that refuses connections: a socket bound
     * there that does not listen. */
    SOCKADDR_IN RefusingAddress();
    /* Forgets a socket the test closed itself. */
    void Forget(SOCKET s);

    WSADATA data_{};

private:
    std::vector<SOCKET> sockets_;
};

SOCKADDR_IN LoopbackAddress(USHORT port);

#endif

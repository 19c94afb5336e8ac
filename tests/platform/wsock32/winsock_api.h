/* winsock_api.h - the socket module as its callers see it: loaded with
 * LoadLibraryA("WSOCK32.DLL"), each of its 48 entry points resolved by name
 * with GetProcAddress; and the loopback helpers the tests share. */
#ifndef FV_TESTS_WSOCK32_WINSOCK_API_H
#define FV_TESTS_WSOCK32_WINSOCK_API_H

#include <gtest/gtest.h>

#include <vector>

#include "net/socketentries.h"

/* GetProcAddress results, cast to the entry point's type. */
template <class Function>
Function ProcCast(FARPROC proc)
{
    return reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(proc));
}

struct WinsockApi {
    HMODULE hModule;
#define WINSOCK_API_FIELD(kind, ret, name, UPPER, params, args, missing) LPFN_##UPPER name;
    SOCKET_ENTRIES(WINSOCK_API_FIELD)
#undef WINSOCK_API_FIELD
};

/* The 48 names in the order the library resolves them. */
extern const char *const kWinsockNames[48];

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

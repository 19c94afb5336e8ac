/* winsock_api.cpp - loads the socket module by name as the library does,
 * and the loopback helpers of the socket tests. */
#include "winsock_api.h"

#define WINSOCK_NAME(kind, ret, name, UPPER, params, args, missing) #name,
const char *const kWinsockNames[48] = {SOCKET_ENTRIES(WINSOCK_NAME)};
#undef WINSOCK_NAME

namespace {

template <class Function>
Function Resolve(HMODULE hModule, const char *name)
{
    return ProcCast<Function>(GetProcAddress(hModule, name));
}

WinsockApi Load()
{
    WinsockApi api{};
    api.hModule = LoadLibraryA("WSOCK32.DLL");
    if (api.hModule == nullptr)
        return api;
#define WINSOCK_RESOLVE(kind, ret, name, UPPER, params, args, missing)                                                 \
    api.name = Resolve<LPFN_##UPPER>(api.hModule, #name);
    SOCKET_ENTRIES(WINSOCK_RESOLVE)
#undef WINSOCK_RESOLVE
    return api;
}

} // namespace

const WinsockApi &Ws()
{
    static const WinsockApi api = Load();
    return api;
}
SOCKADDR_IN LoopbackAddress(USHORT port)
{
    SOCKADDR_IN address{};
    address.sin_family = AF_INET;
    address.sin_port = Ws().htons(port);
    address.sin_addr.s_addr = Ws().htonl(INADDR_LOOPBACK);
    return address;
}

void WinsockTest::SetUp()
{
    ASSERT_NE(Ws().hModule, nullptr) << "WSOCK32.DLL did not load";
    ASSERT_EQ(Ws().WSAStartup(MAKEWORD(1, 1), &data_), 0);
}

void WinsockTest::TearDown()
{
    for (SOCKET s : sockets_)
        Ws().closesocket(s);
    /* Every test leaves the thread with the default hook. */
    Ws().WSAUnhookBlockingHook();
    EXPECT_EQ(Ws().WSACleanup(), 0);
}

SOCKET WinsockTest::NewSocket(INT type)
{
    const SOCKET s = Ws().socket(AF_INET, type, 0);
    EXPECT_NE(s, INVALID_SOCKET) << Ws().WSAGetLastError();
    if (s != INVALID_SOCKET)
        sockets_.push_back(s);
    return s;
}

void WinsockTest::Forget(SOCKET s)
{
    for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
        if (*it == s) {
            sockets_.erase(it);
            return;
        }
    }
}

SOCKET WinsockTest::Listener(SOCKADDR_IN *address)
{
    const SOCKET s = NewSocket();
    *address = LoopbackAddress(0);
    EXPECT_EQ(Ws().bind(s, reinterpret_cast<SOCKADDR *>(address), sizeof *address), 0);
    EXPECT_EQ(Ws().listen(s, 4), 0);
    INT length = sizeof *address;
    EXPECT_EQ(Ws().getsockname(s, reinterpret_cast<SOCKADDR *>(address), &length), 0);
    return s;
}

void WinsockTest::ConnectedPair(SOCKET *client, SOCKET *server)
{
    SOCKADDR_IN address;
    const SOCKET listener = Listener(&address);
    *client = NewSocket();
    ASSERT_EQ(Ws().connect(*client, reinterpret_cast<SOCKADDR *>(&address), sizeof address), 0)
        << Ws().WSAGetLastError();
    *server = Ws().accept(listener, nullptr, nullptr);
    ASSERT_NE(*server, INVALID_SOCKET) << Ws().WSAGetLastError();
    sockets_.push_back(*server);
}

SOCKADDR_IN WinsockTest::RefusingAddress()
{
    const SOCKET s = NewSocket();
    SOCKADDR_IN address = LoopbackAddress(0);
    EXPECT_EQ(Ws().bind(s, reinterpret_cast<SOCKADDR *>(&address), sizeof address), 0);
    INT length = sizeof address;
    EXPECT_EQ(Ws().getsockname(s, reinterpret_cast<SOCKADDR *>(&address), &length), 0);
    return address;
}

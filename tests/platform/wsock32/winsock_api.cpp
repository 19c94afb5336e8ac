/* winsock_api.cpp - loads the socket module by name as the library does,
 * and the loopback helpers of the socket tests. */
#include "winsock_api.h"

const char *const kWinsockNames[46] = {
    "accept",
    "bind",
    "closesocket",
    "connect",
    "ioctlsocket",
    "getpeername",
    "getsockname",
    "getsockopt",
    "htonl",
    "htons",
    "inet_addr",
    "inet_ntoa",
    "listen",
    "ntohl",
    "ntohs",
    "recv",
    "recvfrom",
    "select",
    "send",
    "sendto",
    "setsockopt",
    "shutdown",
    "socket",
    "gethostbyaddr",
    "gethostbyname",
    "gethostname",
    "getservbyport",
    "getservbyname",
    "getprotobynumber",
    "getprotobyname",
    "WSAStartup",
    "WSACleanup",
    "WSASetLastError",
    "WSAGetLastError",
    "WSAIsBlocking",
    "WSAUnhookBlockingHook",
    "WSASetBlockingHook",
    "WSACancelBlockingCall",
    "WSAAsyncGetServByName",
    "WSAAsyncGetServByPort",
    "WSAAsyncGetProtoByName",
    "WSAAsyncGetProtoByNumber",
    "WSAAsyncGetHostByName",
    "WSAAsyncGetHostByAddr",
    "WSACancelAsyncRequest",
    "WSAAsyncSelect",
};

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
    api.accept = Resolve<LPFN_ACCEPT>(api.hModule, "accept");
    api.bind = Resolve<LPFN_BIND>(api.hModule, "bind");
    api.closesocket = Resolve<LPFN_CLOSESOCKET>(api.hModule, "closesocket");
    api.connect = Resolve<LPFN_CONNECT>(api.hModule, "connect");
    api.ioctlsocket = Resolve<LPFN_IOCTLSOCKET>(api.hModule, "ioctlsocket");
    api.getpeername = Resolve<LPFN_GETPEERNAME>(api.hModule, "getpeername");
    api.getsockname = Resolve<LPFN_GETSOCKNAME>(api.hModule, "getsockname");
    api.getsockopt = Resolve<LPFN_GETSOCKOPT>(api.hModule, "getsockopt");
    api.htonl = Resolve<LPFN_HTONL>(api.hModule, "htonl");
    api.htons = Resolve<LPFN_HTONS>(api.hModule, "htons");
    api.inet_addr = Resolve<LPFN_INET_ADDR>(api.hModule, "inet_addr");
    api.inet_ntoa = Resolve<LPFN_INET_NTOA>(api.hModule, "inet_ntoa");
    api.listen = Resolve<LPFN_LISTEN>(api.hModule, "listen");
    api.ntohl = Resolve<LPFN_NTOHL>(api.hModule, "ntohl");
    api.ntohs = Resolve<LPFN_NTOHS>(api.hModule, "ntohs");
    api.recv = Resolve<LPFN_RECV>(api.hModule, "recv");
    api.recvfrom = Resolve<LPFN_RECVFROM>(api.hModule, "recvfrom");
    api.select = Resolve<LPFN_SELECT>(api.hModule, "select");
    api.send = Resolve<LPFN_SEND>(api.hModule, "send");
    api.sendto = Resolve<LPFN_SENDTO>(api.hModule, "sendto");
    api.setsockopt = Resolve<LPFN_SETSOCKOPT>(api.hModule, "setsockopt");
    api.shutdown = Resolve<LPFN_SHUTDOWN>(api.hModule, "shutdown");
    api.socket = Resolve<LPFN_SOCKET>(api.hModule, "socket");
    api.gethostbyaddr = Resolve<LPFN_GETHOSTBYADDR>(api.hModule, "gethostbyaddr");
    api.gethostbyname = Resolve<LPFN_GETHOSTBYNAME>(api.hModule, "gethostbyname");
    api.gethostname = Resolve<LPFN_GETHOSTNAME>(api.hModule, "gethostname");
    api.getservbyport = Resolve<LPFN_GETSERVBYPORT>(api.hModule, "getservbyport");
    api.getservbyname = Resolve<LPFN_GETSERVBYNAME>(api.hModule, "getservbyname");
    api.getprotobynumber = Resolve<LPFN_GETPROTOBYNUMBER>(api.hModule, "getprotobynumber");
    api.getprotobyname = Resolve<LPFN_GETPROTOBYNAME>(api.hModule, "getprotobyname");
    api.WSAStartup = Resolve<LPFN_WSASTARTUP>(api.hModule, "WSAStartup");
    api.WSACleanup = Resolve<LPFN_WSACLEANUP>(api.hModule, "WSACleanup");
    api.WSASetLastError = Resolve<LPFN_WSASETLASTERROR>(api.hModule, "WSASetLastError");
    api.WSAGetLastError = Resolve<LPFN_WSAGETLASTERROR>(api.hModule, "WSAGetLastError");
    api.WSAIsBlocking = Resolve<LPFN_WSAISBLOCKING>(api.hModule, "WSAIsBlocking");
    api.WSAUnhookBlockingHook = Resolve<LPFN_WSAUNHOOKBLOCKINGHOOK>(api.hModule, "WSAUnhookBlockingHook");
    api.WSASetBlockingHook = Resolve<LPFN_WSASETBLOCKINGHOOK>(api.hModule, "WSASetBlockingHook");
    api.WSACancelBlockingCall = Resolve<LPFN_WSACANCELBLOCKINGCALL>(api.hModule, "WSACancelBlockingCall");
    api.WSAAsyncGetServByName = Resolve<LPFN_WSAASYNCGETSERVBYNAME>(api.hModule, "WSAAsyncGetServByName");
    api.WSAAsyncGetServByPort = Resolve<LPFN_WSAASYNCGETSERVBYPORT>(api.hModule, "WSAAsyncGetServByPort");
    api.WSAAsyncGetProtoByName = Resolve<LPFN_WSAASYNCGETPROTOBYNAME>(api.hModule, "WSAAsyncGetProtoByName");
    api.WSAAsyncGetProtoByNumber = Resolve<LPFN_WSAASYNCGETPROTOBYNUMBER>(api.hModule, "WSAAsyncGetProtoByNumber");
    api.WSAAsyncGetHostByName = Resolve<LPFN_WSAASYNCGETHOSTBYNAME>(api.hModule, "WSAAsyncGetHostByName");
    api.WSAAsyncGetHostByAddr = Resolve<LPFN_WSAASYNCGETHOSTBYADDR>(api.hModule, "WSAAsyncGetHostByAddr");
    api.WSACancelAsyncRequest = Resolve<LPFN_WSACANCELASYNCREQUEST>(api.hModule, "WSACancelAsyncRequest");
    api.WSAAsyncSelect = Resolve<LPFN_WSAASYNCSELECT>(api.hModule, "WSAAsyncSelect");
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

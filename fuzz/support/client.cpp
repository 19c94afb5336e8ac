// client.cpp - the fuzz targets' library client over loopback.
#include "client.h"
#include "loopback.h"

#include "net/socketapi.h"

namespace fuzzsupport {

namespace {

void CALLBACK RecordEvent(INT, UINT nEvent, DWORD dwError, DWORD_PTR dwParam)
{
    EventLog *lpLog = reinterpret_cast<EventLog *>(dwParam);
    ++lpLog->nCount;
    lpLog->nLastEvent = nEvent;
    lpLog->dwLastError = dwError;
}

FUZZCLIENT *MakeClient()
{
    auto *lpFuzz = new FUZZCLIENT;
    if (SmtpInitializeA(nullptr, nullptr) != 1)
        __builtin_trap();
    lpFuzz->hClient = AllocateClient();
    lpFuzz->lpClient = LookupClient(lpFuzz->hClient);
    lpFuzz->nListener = ListenLoopback(&lpFuzz->nPort);
    if (lpFuzz->lpClient == nullptr || lpFuzz->nListener < 0)
        __builtin_trap();
    SmtpRegisterEvent(lpFuzz->hClient, 0x7F, RecordEvent, reinterpret_cast<DWORD_PTR>(&lpFuzz->events));
    return lpFuzz;
}

} // namespace

FUZZCLIENT &FuzzClient()
{
    static FUZZCLIENT *lpFuzz = MakeClient();
    return *lpFuzz;
}

int ConnectPeer(FUZZCLIENT &client)
{
    SOCKET hSocket = sock::socket(AF_INET, SOCK_STREAM, 0);
    if (hSocket == INVALID_SOCKET)
        __builtin_trap();
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = sock::htons(client.nPort);
    address.sin_addr.S_un.S_addr = sock::htonl(INADDR_LOOPBACK);
    INT cbBuffer = kPeerBufferBytes;
    sock::setsockopt(hSocket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const CHAR *>(&cbBuffer), sizeof(cbBuffer));
    sock::setsockopt(hSocket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const CHAR *>(&cbBuffer), sizeof(cbBuffer));
    if (sock::connect(hSocket, reinterpret_cast<const struct sockaddr *>(&address), sizeof(address)) != 0)
        __builtin_trap();
    int nPeer = AcceptPeer(client.nListener);
    if (nPeer < 0)
        __builtin_trap();
    /* As the library's own sockets: non-blocking, small writes sent at once. */
    ULONG nNonBlocking = 1;
    sock::ioctlsocket(hSocket, FIONBIO, &nNonBlocking);
    SetSendAtOnce(hSocket, TRUE);
    client.lpClient->hSocket = hSocket;
    return nPeer;
}

void ClosePeer(FUZZCLIENT &client, int nPeer)
{
    AbortClose(nPeer);
    if (client.lpClient->hSocket != INVALID_SOCKET) {
        sock::closesocket(client.lpClient->hSocket);
        client.lpClient->hSocket = INVALID_SOCKET;
    }
}

int KeptPeer(FUZZCLIENT &client, int nPeer)
{
    if (nPeer >= 0 && client.lpClient->hSocket != INVALID_SOCKET)
        return nPeer;
    if (nPeer >= 0)
        ClosePeer(client, nPeer);
    return ConnectPeer(client);
}

} // namespace fuzzsupport

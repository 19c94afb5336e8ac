// loopback_win32.cpp - the conversation tests' loopback helpers over Winsock
// (tests/smtp/loopback.h), for their Windows build.
#include "tests/smtp/loopback.h"

#include <winsock2.h>

std::uint16_t ClosedLoopbackPort()
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 0;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    int cb = sizeof(address);
    getsockname(s, reinterpret_cast<sockaddr *>(&address), &cb);
    closesocket(s);
    WSACleanup();
    return ntohs(address.sin_port);
}

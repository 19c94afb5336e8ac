// loopback.cpp - the peer side of the fuzz targets' loopback connections.
#include "loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fuzzsupport {

int ListenLoopback(std::uint16_t *lpPort)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t cb = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &cb) != 0) {
        ::close(fd);
        return -1;
    }
    *lpPort = ntohs(address.sin_port);
    return fd;
}

int AcceptPeer(int nListener)
{
    int fd = ::accept4(nListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return -1;
    int cb = kPeerBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &cb, sizeof(cb));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &cb, sizeof(cb));
    return fd;
}

bool WriteAll(int fd, const void *lpData, std::size_t cbData)
{
    const char *p = static_cast<const char *>(lpData);
    while (cbData > 0) {
        ssize_t n = ::send(fd, p, cbData, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        cbData -= static_cast<std::size_t>(n);
    }
    return true;
}

void ShutdownWrite(int fd)
{
    ::shutdown(fd, SHUT_WR);
}

void AbortClose(int fd)
{
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    ::close(fd);
}

std::size_t ReadAvailable(int fd, std::string &out)
{
    std::size_t cbTotal = 0;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0)
            return cbTotal;
        out.append(buffer, static_cast<std::size_t>(n));
        cbTotal += static_cast<std::size_t>(n);
    }
}

bool ReadUntil(int fd, std::string &out, std::size_t cbWanted, int nMilliseconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMilliseconds);
    while (out.size() < cbWanted) {
        ReadAvailable(fd, out);
        if (out.size() >= cbWanted)
            break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
            return out.size() >= cbWanted;
        if ((wait.revents & (POLLHUP | POLLERR)) != 0 && ReadAvailable(fd, out) == 0)
            return out.size() >= cbWanted;
    }
    return true;
}

} // namespace fuzzsupport

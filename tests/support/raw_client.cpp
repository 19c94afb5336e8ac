// raw_client.cpp - the plain test client: blocking connect and send, and
// receives that poll first so that none waits longer than asked.
#include "raw_client.h"

#include <cerrno>
#include <utility>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fvtest {

RawClient::~RawClient()
{
    close();
}

bool RawClient::connect(std::uint16_t port)
{
    close();
    eof_ = false;
    error_ = 0;
    pending_.clear();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error_ = errno;
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        error_ = errno;
        close();
        return false;
    }
    return true;
}

bool RawClient::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error_ = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string RawClient::receiveSome(Millis limit)
{
    if (!pending_.empty())
        return std::exchange(pending_, std::string());
    if (fd_ < 0 || eof_)
        return {};
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return {};
    char buffer[16384];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0)
        eof_ = true;
    if (n < 0) {
        error_ = errno;
        eof_ = true;
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(n > 0 ? n : 0));
}

std::string RawClient::receiveUntil(std::string_view text, Millis limit)
{
    std::string got;
    for (;;) {
        std::size_t at = got.find(text);
        if (at != std::string::npos) {
            pending_ = got.substr(at + text.size());
            got.resize(at + text.size());
            return got;
        }
        std::string more = receiveSome(limit);
        if (more.empty())
            return got;
        got += more;
    }
}

std::string RawClient::receiveAll(Millis limit)
{
    std::string got;
    for (;;) {
        std::string more = receiveSome(limit);
        if (more.empty())
            return got;
        got += more;
    }
}

void RawClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

} // namespace fvtest

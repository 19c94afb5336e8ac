// transport.cpp - the plain TCP transport: a non-blocking socket read and
// written directly, with MSG_NOSIGNAL so that a vanished peer is an error
// result rather than a SIGPIPE.
#include "transport.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fvtest {
namespace {

class TcpTransport final : public Transport {
public:
    explicit TcpTransport(int fd) : fd_(fd)
    {
        int flags = ::fcntl(fd_, F_GETFL, 0);
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        // Scripted pieces must leave as separate segments, not be coalesced.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~TcpTransport() override
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TcpTransport(const TcpTransport &) = delete;
    TcpTransport &operator=(const TcpTransport &) = delete;

    int fd() const override { return fd_; }

    IoResult read(void *buffer, std::size_t size) override
    {
        for (;;) {
            ssize_t n = ::recv(fd_, buffer, size, 0);
            if (n > 0)
                return {IoResult::Status::Done, static_cast<std::size_t>(n), 0, 0};
            if (n == 0)
                return {IoResult::Status::Closed, 0, 0, 0};
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return {IoResult::Status::Retry, 0, POLLIN, 0};
            return {IoResult::Status::Failed, 0, 0, errno};
        }
    }

    IoResult write(const void *buffer, std::size_t size) override
    {
        for (;;) {
            ssize_t n = ::send(fd_, buffer, size, MSG_NOSIGNAL);
            if (n >= 0)
                return {IoResult::Status::Done, static_cast<std::size_t>(n), 0, 0};
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return {IoResult::Status::Retry, 0, POLLOUT, 0};
            return {IoResult::Status::Failed, 0, 0, errno};
        }
    }

    void shutdownSend() override { ::shutdown(fd_, SHUT_WR); }

    void abort() override
    {
        linger l{};
        l.l_onoff = 1;
        l.l_linger = 0;
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

} // namespace

std::unique_ptr<Transport> makeTcpTransport(int fd)
{
    return std::make_unique<TcpTransport>(fd);
}

} // namespace fvtest

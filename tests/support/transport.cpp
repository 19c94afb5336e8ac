// transport.cpp - the plain TCP transport: a non-blocking socket read and
// written directly, with MSG_NOSIGNAL so that a vanished peer is an error
// result rather than a SIGPIPE, and a queue for corked writes.
#include "transport.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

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
        if (corked_) {
            queue_.append(static_cast<const char *>(buffer), size);
            return {IoResult::Status::Done, size, 0, 0};
        }
        if (queue_.empty() && pending_ == 0)
            return sendSome(buffer, size);
        // The queue and these bytes leave in one send; a repeated call (after
        // Retry) brings the same bytes, which are queued already.
        if (pending_ == 0) {
            queue_.append(static_cast<const char *>(buffer), size);
            pending_ = size;
        }
        IoResult r = flush();
        if (r.status != IoResult::Status::Done)
            return r;
        std::size_t n = pending_;
        pending_ = 0;
        return {IoResult::Status::Done, n, 0, 0};
    }

    void cork(bool on) override { corked_ = on; }

    IoResult flush() override
    {
        while (!queue_.empty()) {
            IoResult r = sendSome(queue_.data(), queue_.size());
            if (r.status != IoResult::Status::Done)
                return r;
            queue_.erase(0, r.count);
        }
        return {IoResult::Status::Done, 0, 0, 0};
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
    IoResult sendSome(const void *buffer, std::size_t size)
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

    int fd_;
    bool corked_ = false;
    std::string queue_;       // corked bytes not yet sent
    std::size_t pending_ = 0; // bytes of the caller's last write that are in queue_
};

} // namespace

std::unique_ptr<Transport> makeTcpTransport(int fd)
{
    return std::make_unique<TcpTransport>(fd);
}

} // namespace fvtest

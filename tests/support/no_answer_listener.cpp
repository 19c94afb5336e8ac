// no_answer_listener.cpp - fills the accept queue of a backlog-0 listener on
// 127.0.0.1 (or ::1) with connections it never accepts, until a probe connect stays
// pending (bounded: a few probes, each waited for a fraction of a second).
#include "no_answer_listener.h"

#include <cerrno>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fvtest {

namespace {
constexpr int kMaxFillers = 16;   // Linux needs one; leave room for other kernels
constexpr int kProbeWaitMs = 300; // a loopback handshake takes microseconds
} // namespace

NoAnswerListener::NoAnswerListener(bool ipv6, std::uint16_t port)
{
    const int family = ipv6 ? AF_INET6 : AF_INET;
    listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        error_ = std::string("socket: ") + std::strerror(errno);
        return;
    }
    sockaddr_storage storage{};
    socklen_t size;
    if (ipv6) {
        int one = 1;
        ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(port);
        sin6->sin6_addr = in6addr_loopback;
        size = sizeof *sin6;
    } else {
        auto *sin = reinterpret_cast<sockaddr_in *>(&storage);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(port);
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof *sin;
    }
    auto *addr = reinterpret_cast<sockaddr *>(&storage);
    socklen_t len = size;
    if (::bind(listener_, addr, size) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, addr, &len) != 0) {
        error_ = std::string("listener: ") + std::strerror(errno);
        return;
    }
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                       : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);

    for (int i = 0; i < kMaxFillers; ++i) {
        int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            error_ = std::string("socket: ") + std::strerror(errno);
            return;
        }
        int r = ::connect(fd, addr, size);
        if (r != 0 && errno != EINPROGRESS) {
            error_ = std::string("connect: ") + std::strerror(errno);
            ::close(fd);
            return;
        }
        pollfd p{fd, POLLOUT, 0};
        if (r != 0 && ::poll(&p, 1, kProbeWaitMs) == 0) {
            // The handshake did not complete: the queue is full and the SYN
            // was dropped. This probe has done its job.
            ::close(fd);
            ready_ = true;
            return;
        }
        int err = 0;
        socklen_t elen = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
        if (err != 0) {
            error_ = std::string("filling connect: ") + std::strerror(err);
            ::close(fd);
            return;
        }
        fillers_.push_back(fd);
    }
    error_ = "the accept queue did not fill after " + std::to_string(kMaxFillers) + " connections";
}

NoAnswerListener::~NoAnswerListener()
{
    for (int fd : fillers_)
        ::close(fd);
    if (listener_ >= 0)
        ::close(listener_);
}

} // namespace fvtest

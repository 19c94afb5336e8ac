// no_answer_listener.cpp - fills the accept queue of a backlog-0 listener on
// 127.0.0.1 with connections it never accepts, until a probe connect stays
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

NoAnswerListener::NoAnswerListener()
{
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        error_ = std::string("socket: ") + std::strerror(errno);
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        error_ = std::string("listener: ") + std::strerror(errno);
        return;
    }
    port_ = ntohs(addr.sin_port);

    for (int i = 0; i < kMaxFillers; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            error_ = std::string("socket: ") + std::strerror(errno);
            return;
        }
        int r = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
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

// no_answer_listener_test.cpp - the listener that never answers really leaves
// a further connect pending, and stops doing so once it is gone.
#include <gtest/gtest.h>

#include <cerrno>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "no_answer_listener.h"

namespace fvtest {
namespace {

// Starts a non-blocking connect to 127.0.0.1:port and reports whether it
// completed within `ms`: 1 connected, 0 still pending, -1 refused or failed.
int connectWithin(std::uint16_t port, int ms)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        result = 1;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, ms);
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        result = n == 0 ? 0 : err == 0 ? 1 : -1;
    }
    ::close(fd);
    return result;
}

TEST(NoAnswerListener, FurtherConnectsStayPending)
{
    std::uint16_t port = 0;
    {
        NoAnswerListener quiet;
        ASSERT_TRUE(quiet.ready()) << quiet.error();
        port = quiet.port();
        ASSERT_NE(port, 0);
        // Pending well past the probe's own wait, and again for a second client.
        EXPECT_EQ(connectWithin(port, 1000), 0);
        EXPECT_EQ(connectWithin(port, 500), 0);
    }
    // Closed with the object: the port now refuses at once.
    EXPECT_EQ(connectWithin(port, 1000), -1);
}

} // namespace
} // namespace fvtest

// no_answer_listener.h - "a server that does not answer" on loopback, for
// tests of connect time-outs: a listener that never accepts and whose queue
// is full, so that the kernel drops every further SYN and a client's connect
// stays pending until the client gives up.
//
// Use:
//   NoAnswerListener quiet;
//   ASSERT_TRUE(quiet.ready()) << quiet.error();
//   ... connect to 127.0.0.1:quiet.port() with a short time-out (1 or 2 s)
//       and expect the connect to fail after that time-out ...
//   NoAnswerListener quiet6(true);   // the same on ::1
//   NoAnswerListener fixed(true, p); // on ::1 port p (0: the kernel chooses)
// The listener and the connections that fill its queue stay open as long as
// the object lives; destroying it closes them all. Only connects made while it
// lives stay pending; the kernel retries the dropped SYN on its own, so a
// client with no time-out of its own would wait for the kernel's (minutes).
#ifndef FVTEST_NO_ANSWER_LISTENER_H
#define FVTEST_NO_ANSWER_LISTENER_H

#ifdef _WIN32
// The Windows build of the suites asks the Linux side for the listener.
#include "remote_no_answer.h"
#else

#include <cstdint>
#include <string>
#include <vector>

namespace fvtest {

class NoAnswerListener {
public:
    explicit NoAnswerListener(bool ipv6 = false, std::uint16_t port = 0);
    ~NoAnswerListener();
    NoAnswerListener(const NoAnswerListener &) = delete;
    NoAnswerListener &operator=(const NoAnswerListener &) = delete;

    // True once a probe connect stayed pending: further connects will too.
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    const std::string &error() const { return error_; }

private:
    int listener_ = -1;
    std::vector<int> fillers_; // connections that occupy the accept queue
    std::uint16_t port_ = 0;
    bool ready_ = false;
    std::string error_;
};

} // namespace fvtest

#endif /* _WIN32 */

#endif

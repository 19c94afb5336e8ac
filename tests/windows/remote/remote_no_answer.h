// remote_no_answer.h - "a server that does not answer" for the Windows build
// of the suites: the interface of tests/support/no_answer_listener.h, the
// listener made on the Linux side by fvscriptserver --control (127.0.0.1 or
// ::1, a port the kernel chooses) and kept while the object holds its
// control line.
#ifndef FVTEST_REMOTE_NO_ANSWER_H
#define FVTEST_REMOTE_NO_ANSWER_H

#include <cstdint>
#include <memory>
#include <string>

#include "control_line.h"

namespace fvtest {

class NoAnswerListener {
public:
    explicit NoAnswerListener(bool ipv6 = false, std::uint16_t port = 0);
    NoAnswerListener(const NoAnswerListener &) = delete;
    NoAnswerListener &operator=(const NoAnswerListener &) = delete;

    bool ready() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    const std::string &error() const { return error_; }

private:
    std::unique_ptr<ControlLine> control_;
    std::uint16_t port_ = 0;
    std::string error_;
};

} // namespace fvtest

#endif

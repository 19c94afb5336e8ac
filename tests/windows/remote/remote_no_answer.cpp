// remote_no_answer.cpp - a listener that answers no connect, asked of the
// Linux side over a control line that stays open while the object lives.
#include "remote_no_answer.h"

#include <cstdlib>

namespace fvtest {

NoAnswerListener::NoAnswerListener(bool ipv6, std::uint16_t port) : control_(std::make_unique<ControlLine>())
{
    if (port != 0) {
        error_ = "the control line's listener takes a port the kernel chooses";
        return;
    }
    std::string answer = control_->ask(ipv6 ? "no-answer 1" : "no-answer 0");
    if (answer.rfind("port ", 0) == 0)
        port_ = static_cast<std::uint16_t>(std::atoi(answer.c_str() + 5));
    else
        error_ = control_->failure().empty() ? Unescaped(answer) : control_->failure();
}

} // namespace fvtest

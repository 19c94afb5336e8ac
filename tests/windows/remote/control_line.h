// control_line.h - the Windows side of one control line to fvscriptserver
// --control on the Linux side (its port in FVWIN_CONTROL_PORT): requests of
// one line, answers of one line or of a count and that many escaped texts;
// every wait bounded. A broken or missing line is kept as failure().
#ifndef FVTEST_CONTROL_LINE_H
#define FVTEST_CONTROL_LINE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fvtest {

class ControlLine {
public:
    ControlLine();
    ~ControlLine();
    ControlLine(const ControlLine &) = delete;
    ControlLine &operator=(const ControlLine &) = delete;

    bool open() const;
    // Sends `request` (it may hold several lines) and reads one answer
    // line; "" (and a recorded failure) when the line is gone.
    std::string ask(const std::string &request);
    // An answer of a count and that many escaped texts, unescaped.
    std::vector<std::string> askList(const std::string &request);
    // Another such list that follows the last answer.
    std::vector<std::string> readList();
    const std::string &failure() const { return failure_; }
    void fail(const std::string &text)
    {
        if (failure_.empty())
            failure_ = text;
    }

private:
    bool sendLine(const std::string &line);
    std::optional<std::string> readLine();
    std::vector<std::string> listOf(const std::string &head);

    std::uintptr_t socket_;
    std::string buffer_;
    std::string failure_;
};

// An escaped text of the control line in its plain form (the text itself
// when it is not well formed).
std::string Unescaped(const std::string &text);

} // namespace fvtest

#endif

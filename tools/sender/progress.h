// progress.h - the progress bar fvsend draws on standard error while a long
// message goes out: one line redrawn in place, only on a terminal.
#ifndef FVSEND_PROGRESS_H
#define FVSEND_PROGRESS_H

#include <cstdint>

namespace fvsend {

class Progress {
public:
    // Messages below this size go out too fast for a bar to help.
    static constexpr std::uint64_t kMinimumSize = 64 * 1024;

    // A bar for `total` bytes; it draws only when `enabled`, standard error
    // is a terminal and the total is at least kMinimumSize.
    Progress(std::uint64_t total, bool enabled);
    ~Progress() { finish(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // `done` of the total bytes have been sent; redraws when the shown
    // figure changes.
    void update(std::uint64_t done);

    // Clears the bar's line, so the next output starts on a clean line.
    void finish();

private:
    std::uint64_t total_;
    bool shown_ = false;
    bool drawing_;
    int last_percent_ = -1;
};

} // namespace fvsend

#endif

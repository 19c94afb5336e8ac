// progress.cpp - draws fvsend's progress bar: percentage, a bar that fits the
// terminal's width and the amounts sent, redrawn with a carriage return.
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "system.h"

namespace fvsend {
namespace {

std::string amount(std::uint64_t bytes)
{
    char text[32];
    if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof text, "%.0f KiB", static_cast<double>(bytes) / 1024.0);
    else
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

} // namespace

Progress::Progress(std::uint64_t total, bool enabled)
    : total_(total), drawing_(enabled && total >= kMinimumSize && stderrIsTerminal())
{
}

void Progress::update(std::uint64_t done)
{
    if (!drawing_)
        return;
    done = std::min(done, total_);
    int percent = static_cast<int>(done * 100 / total_);
    if (percent == last_percent_)
        return;
    last_percent_ = percent;

    // Figures of fixed width, so the bar does not move as they grow.
    char figures[48];
    std::snprintf(figures, sizeof figures, " %9s of %s", amount(done).c_str(), amount(total_).c_str());
    int width = std::clamp(stderrColumns() - 16 - static_cast<int>(std::strlen(figures)), 10, 50);
    int filled = percent * width / 100;
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(width - filled), ' ');
    std::fprintf(stderr, "\rsending %3d%% [%s]%s", percent, bar.c_str(), figures);
    std::fflush(stderr);
    shown_ = true;
}

void Progress::finish()
{
    if (!shown_)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

} // namespace fvsend

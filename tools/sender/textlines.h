// textlines.h - reading the sender's line-based files (the accounts and the
// aliases): one line at a time, trimmed of blanks, comments skipped.
#ifndef FVSEND_TEXTLINES_H
#define FVSEND_TEXTLINES_H

#include <string_view>

namespace fvsend {

// The text without the spaces, tabs and CRs around it.
inline std::string_view trim(std::string_view text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Takes the next line that holds something other than a comment (a line
// whose first character is #) from the front of text, trimmed, and counts
// every line taken in *number. False at the end of the text.
inline bool nextLine(std::string_view &text, int *number, std::string_view *line)
{
    while (!text.empty()) {
        ++*number;
        std::size_t lf = text.find('\n');
        *line = trim(text.substr(0, lf));
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        if (!line->empty() && line->front() != '#')
            return true;
    }
    return false;
}

} // namespace fvsend

#endif

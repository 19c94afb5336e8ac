// message.cpp - the header-section scan of fvsend: finds whether a message
// brings its own Date field and builds the line that supplies one when not.
#include "message.h"

#include <cctype>

namespace fvsend {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

std::string_view fieldName(std::string_view line)
{
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return {};
    std::string_view name = line.substr(0, colon);
    // Only blanks right before the colon are dropped: "Date : x" yields "Date", while a blank
    // inside the name stays and fails the range check below.
    while (!name.empty() && isBlank(name.back()))
        name.remove_suffix(1);
    if (name.empty())
        return {};
    // The range 33 to 126 excludes the space, so "Dear Bob: hi" is not a field. The cast keeps
    // bytes above 127 from turning negative where char is signed.
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 33 || u > 126)
            return {};
    }
    return name;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

HeaderScan scanHeader(std::string_view start, bool at_end)
{
    HeaderScan scan;
    bool first = true;
    while (!start.empty()) {
        std::size_t lf = start.find('\n');
        if (lf == std::string_view::npos && !at_end)
            break; // cut off: not a whole line
        std::string_view line = start.substr(0, lf);
        // Without a line feed the rest is consumed whole; npos + 1 would wrap to 0, remove nothing
        // and loop forever.
        start.remove_prefix(lf == std::string_view::npos ? start.size() : lf + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        // Tested after the CR is stripped, so a bare CR LF also ends the section. `first` is still
        // true only if no field came before.
        if (line.empty()) {
            scan.blank_first = first;
            break;
        }
        if (isBlank(line.front())) {
            if (first)
                break; // an indented first line is body text
            continue;  // continuation of the field before
        }
        std::string_view name = fieldName(line);
        // The flags set by earlier fields stay valid when a non-field line ends the section.
        if (name.empty())
            break;
        scan.has_header = true;
        if (equalsNoCase(name, "Date"))
            scan.has_date = true;
        if (equalsNoCase(name, "From"))
            scan.has_from = true;
        first = false;
    }
    return scan;
}

std::string datePrefix(const HeaderScan &scan, std::string_view date)
{
    if (scan.has_date)
        return {};
    std::string line = "Date: ";
    line += date;
    line += "\r\n";
    return fieldsPrefix(scan, line);
}

std::string fieldsPrefix(const HeaderScan &scan, std::string_view fields)
{
    std::string prefix(fields);
    // For a message starting "Hello", the fields are followed by an empty line; otherwise "Hello"
    // would run on from the header section.
    if (!prefix.empty() && !scan.has_header && !scan.blank_first)
        prefix += "\r\n";
    return prefix;
}

} // namespace fvsend

// message.h - what fvsend needs to know about the message it is given: does
// its header section carry a Date field, and which lines must go in front of
// it so that the message that leaves has one. Pure text logic, no I/O.
#ifndef FVSEND_MESSAGE_H
#define FVSEND_MESSAGE_H

#include <string>
#include <string_view>

namespace fvsend {

// The start of a message, read up to the end of its header section (the
// first empty line) or further.
struct HeaderScan {
    bool has_header = false;  // the first line is a header field
    bool has_date = false;    // one of the header fields is Date
    bool has_from = false;    // one of the header fields is From
    bool blank_first = false; // the message begins with an empty line
};

// Scans the header section of `start`, the first bytes of a message; lines
// end in LF or CR LF. The section is the run of header fields ("Name:" with
// a name of printable characters, or an indented continuation line) from
// the first line to the first line that is neither. `at_end` says that
// `start` is the whole message, so a last line without a line end counts.
HeaderScan scanHeader(std::string_view start, bool at_end);

// The text to send ahead of the message so that it has a Date field:
// nothing when it has one; "Date: <date>" CR LF in front of the header
// fields; and when the message has no header section, that line and an
// empty line (unless the message already begins with its own empty line),
// so that the message's first line stays in the body.
std::string datePrefix(const HeaderScan &scan, std::string_view date);

// The text to send ahead of the message for the complete header fields in
// `fields` (each ending in CR LF): nothing when `fields` is empty; else the
// fields, and an empty line after them when the message has no header
// section of its own (unless it begins with its empty line).
std::string fieldsPrefix(const HeaderScan &scan, std::string_view fields);

// The field name of a header line ("Date" for "Date: ..."), or empty when
// the line is not a field: a name of printable characters before a colon
// (blanks before the colon are the obsolete form and still accepted).
std::string_view fieldName(std::string_view line);

// ASCII letters compared without regard to case.
bool equalsNoCase(std::string_view a, std::string_view b);

} // namespace fvsend

#endif

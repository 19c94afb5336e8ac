// headers.h - what fvsend reads from and writes into a message's header
// section in sendmail style: the recipients of its To, Cc and Bcc fields
// (-t), the message without its Bcc fields, and a From field made from a
// full name (-F). Pure text logic, no I/O.
#ifndef FVSEND_HEADERS_H
#define FVSEND_HEADERS_H

#include <string>
#include <string_view>
#include <vector>

namespace fvsend {

// The bare addresses of an address list (RFC 5322 section 3.4): entries
// separated by commas outside quoted strings, comments, angle brackets and
// domain literals; "Name <addr>" gives addr, comments are dropped, a group
// ("team: a, b;") gives its members and an empty group nothing. False with
// *error naming the entry when one holds no usable address.
bool addressList(std::string_view list, std::vector<std::string> *addresses, std::string *error);

// The recipients named by the To, Cc and Bcc fields of the header section
// of `message` (continuation lines unfolded), in order, each address once,
// appended to *addresses unless it is there already. False with *error when
// a field holds an entry without a usable address.
bool headerRecipients(std::string_view message, std::vector<std::string> *addresses, std::string *error);

// The address of the first From field of the header section of `message`
// (its first address when it names several), for --read-envelope-from.
// Empty with *error empty when there is no From field; empty with *error
// set when the field holds no usable address.
std::string headerSender(std::string_view message, std::string *error);

// `message` without its Bcc fields (with their continuation lines); every
// other byte stays as it was.
std::string withoutBcc(std::string_view message);

// The bare address of one entry ("Name <a@b>" gives "a@b"), or empty when
// it holds none.
std::string bareAddress(std::string_view entry);

// The field "From: <name> <address>" CR LF, the name as atoms when it is
// made of them, else as a quoted string, and in RFC 2047 encoded words
// (UTF-8, base64) when it holds bytes beyond ASCII. Empty when the name or
// the address holds a control character, which would end the field early.
std::string fromField(std::string_view full_name, std::string_view address);

} // namespace fvsend

#endif

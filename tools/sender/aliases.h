// aliases.h - fvsend's aliases file: local names (a recipient without "@",
// such as root) mapped to real addresses, so that mail a local program
// sends to a user name reaches a mailbox the server knows.
//
// The file holds lines "name: address, address..."; "#" starts a comment
// line, and the name "default" stands for every local name not listed.
#ifndef FVSEND_ALIASES_H
#define FVSEND_ALIASES_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fvsend {

using Aliases = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Reads the text of an aliases file. False with *error ("line N: ...") on
// a line without a name and a colon, or without an address.
bool parseAliases(std::string_view text, Aliases *aliases, std::string *error);

// The recipients with each local name replaced by the addresses it stands
// for (names compared without regard to case; "default" for those not
// listed), each address once; an address with "@" stays as it is.
std::vector<std::string> applyAliases(const Aliases &aliases, const std::vector<std::string> &recipients);

} // namespace fvsend

#endif

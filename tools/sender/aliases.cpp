// aliases.cpp - the aliases file read into a list of names and their
// addresses, and the recipients' local names replaced through it.
#include "aliases.h"

#include "headers.h"
#include "message.h"
#include "textlines.h"

namespace fvsend {
namespace {

const std::vector<std::string> *find(const Aliases &aliases, std::string_view name)
{
    for (const auto &entry : aliases)
        if (equalsNoCase(entry.first, name))
            return &entry.second;
    return nullptr;
}

} // namespace

bool parseAliases(std::string_view text, Aliases *aliases, std::string *error)
{
    int number = 0;
    std::string_view line;
    while (nextLine(text, &number, &line)) {
        std::size_t colon = line.find(':');
        std::string_view name = colon == std::string_view::npos ? std::string_view() : trim(line.substr(0, colon));
        std::vector<std::string> addresses;
        std::string problem;
        if (name.empty() || name.find_first_of(" \t@\"") != std::string_view::npos)
            problem = "a line needs \"name: address\"";
        else if (!addressList(line.substr(colon + 1), &addresses, &problem))
            problem = std::string(name) + ": " + problem;
        else if (addresses.empty())
            problem = std::string(name) + ": no address";
        if (!problem.empty()) {
            *error = "line " + std::to_string(number) + ": " + problem;
            return false;
        }
        aliases->emplace_back(std::string(name), std::move(addresses));
    }
    return true;
}

std::vector<std::string> applyAliases(const Aliases &aliases, const std::vector<std::string> &recipients)
{
    std::vector<std::string> out;
    auto add = [&out](const std::string &address) {
        for (const std::string &known : out)
            if (known == address)
                return;
        out.push_back(address);
    };
    for (const std::string &recipient : recipients) {
        const std::vector<std::string> *found = nullptr;
        if (recipient.find('@') == std::string::npos) {
            found = find(aliases, recipient);
            if (found == nullptr)
                found = find(aliases, "default");
        }
        if (found == nullptr) {
            add(recipient);
            continue;
        }
        for (const std::string &address : *found)
            add(address);
    }
    return out;
}

} // namespace fvsend

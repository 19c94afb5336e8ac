// headers.cpp - the sendmail-style header work of fvsend: the address lists
// of To, Cc and Bcc read into bare addresses, Bcc fields taken out of the
// message, a From field built from a full name.
// Standards: RFC 5322 sections 2.2.3 (unfolding), 3.4 (address lists and
// groups); RFC 2047 (encoded words in a display name).
#include "headers.h"

#include "message.h"

#include <cstring>

namespace fvsend {
namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (isBlank(text.front()) || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (isBlank(text.back()) || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// One field of a header section: its name, the bytes of the whole field
// (first line, continuation lines, their line ends) and its unfolded body.
struct Field {
    std::string_view name;
    std::string_view bytes;
    std::string body;
};

// Calls visit(field) for each field of the header section of `message`:
// the lines from the first to the first empty line or the first line that
// is neither a field nor a continuation, as the Date scan reads it.
// Returns the offset where the header section ends.
template <class Visit>
std::size_t forEachField(std::string_view message, Visit visit)
{
    std::size_t at = 0;
    Field field;
    bool open = false;
    auto flush = [&](std::size_t end) {
        if (open) {
            field.bytes = message.substr(static_cast<std::size_t>(field.bytes.data() - message.data()),
                                         end - static_cast<std::size_t>(field.bytes.data() - message.data()));
            visit(field);
        }
        open = false;
    };
    while (at < message.size()) {
        std::size_t lf = message.find('\n', at);
        std::size_t next = lf == std::string_view::npos ? message.size() : lf + 1;
        std::string_view line = message.substr(at, (lf == std::string_view::npos ? message.size() : lf) - at);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            break;
        if (isBlank(line.front())) {
            if (!open && at == 0)
                break; // an indented first line is body text
            // Unfolding takes away the line break only.
            field.body += line;
            at = next;
            continue;
        }
        std::string_view name = fieldName(line);
        if (name.empty())
            break;
        flush(at);
        open = true;
        field.name = name;
        field.bytes = message.substr(at, 0);
        field.body.assign(line.substr(line.find(':') + 1));
        at = next;
    }
    flush(at);
    return at;
}

// Drops comments and the blanks around them; quoted strings stay whole.
std::string withoutComments(std::string_view text)
{
    std::string out;
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (depth > 0) {
            if (c == '\\')
                ++i;
            else if (c == '(')
                ++depth;
            else if (c == ')')
                --depth;
            if (depth == 0)
                out += ' ';
            continue;
        }
        if (quoted) {
            out += c;
            if (c == '\\' && i + 1 < text.size())
                out += text[++i];
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '(') {
            depth = 1;
            continue;
        }
        if (c == '"')
            quoted = true;
        out += c;
    }
    return out;
}

// True when the text has a blank outside quoted strings: a phrase, not an
// address.
bool hasBareBlank(std::string_view text)
{
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted && c == '\\')
            ++i;
        else if (c == '"')
            quoted = !quoted;
        else if (!quoted && isBlank(c))
            return true;
    }
    return false;
}

bool isAtext(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

std::string base64(std::string_view bytes)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
    }
    return out;
}

// The display name as a phrase: atoms as they are, else a quoted string,
// else (bytes beyond ASCII) encoded words of at most 45 bytes each, so that
// each stays within the 75 characters RFC 2047 allows, cut between
// characters, not inside one.
std::string displayName(std::string_view name)
{
    bool atoms = true, ascii = true;
    for (char ch : name) {
        unsigned char c = static_cast<unsigned char>(ch);
        ascii = ascii && c < 128;
        atoms = atoms && (isAtext(c) || c == ' ');
    }
    if (atoms && trim(name).size() == name.size())
        return std::string(name);
    if (ascii) {
        std::string quoted = "\"";
        for (char c : name) {
            if (c == '"' || c == '\\')
                quoted += '\\';
            quoted += c;
        }
        return quoted + "\"";
    }
    std::string words;
    std::size_t at = 0;
    while (at < name.size()) {
        std::size_t end = std::min(name.size(), at + 45);
        while (end < name.size() && end > at + 1 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
            --end;
        if (!words.empty())
            words += ' ';
        words += "=?UTF-8?B?" + base64(name.substr(at, end - at)) + "?=";
        at = end;
    }
    return words;
}

} // namespace

std::string bareAddress(std::string_view entry)
{
    std::string text = withoutComments(entry);
    std::string_view view = text;
    // "Name <addr>": the address is what the angle brackets hold.
    bool quoted = false;
    for (std::size_t i = 0; i < view.size(); ++i) {
        char c = view[i];
        if (quoted && c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == '<') {
            std::size_t close = view.find('>', i);
            if (close == std::string_view::npos)
                return {};
            view = view.substr(i + 1, close - i - 1);
            // The obsolete source route ("@relay:a@b") is not part of it.
            if (!view.empty() && view.front() == '@' && view.find(':') != std::string_view::npos)
                view.remove_prefix(view.find(':') + 1);
            break;
        }
    }
    view = trim(view);
    if (view.empty() || hasBareBlank(view) || view.find_first_of("<>") != std::string_view::npos)
        return {};
    return std::string(view);
}

bool addressList(std::string_view list, std::vector<std::string> *addresses, std::string *error)
{
    std::string entry;
    int depth = 0;
    bool quoted = false, angle = false, literal = false;
    auto flush = [&]() -> bool {
        std::string_view text = trim(entry);
        bool blank = trim(withoutComments(text)).empty();
        std::string address = blank ? std::string() : bareAddress(text);
        if (!blank && address.empty()) {
            *error = "no address in \"" + std::string(text) + "\"";
            return false;
        }
        if (!blank)
            addresses->push_back(address);
        entry.clear();
        return true;
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        char c = list[i];
        bool escaped = c == '\\' && (quoted || depth > 0) && i + 1 < list.size();
        if (escaped) {
            entry += c;
            entry += list[++i];
            continue;
        }
        if (quoted) {
            quoted = c != '"';
        } else if (depth > 0) {
            depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        } else if (literal) {
            literal = c != ']';
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            depth = 1;
        } else if (c == '[') {
            literal = true;
        } else if (c == '<') {
            angle = true;
        } else if (c == '>') {
            angle = false;
        } else if (!angle && (c == ',' || c == ';')) {
            // ";" ends a group, and with it its last member.
            if (!flush())
                return false;
            continue;
        } else if (!angle && c == ':') {
            entry.clear(); // a group's name is not an address
            continue;
        }
        entry += c;
    }
    if (quoted || depth > 0 || angle || literal) {
        *error = "an unclosed quote, comment or bracket in \"" + std::string(trim(list)) + "\"";
        return false;
    }
    return flush();
}

bool headerRecipients(std::string_view message, std::vector<std::string> *addresses, std::string *error)
{
    bool ok = true;
    forEachField(message, [&](const Field &field) {
        if (!ok ||
            !(equalsNoCase(field.name, "To") || equalsNoCase(field.name, "Cc") || equalsNoCase(field.name, "Bcc")))
            return;
        std::vector<std::string> found;
        if (!addressList(field.body, &found, error)) {
            *error = std::string(field.name) + " field: " + *error;
            ok = false;
            return;
        }
        for (std::string &address : found) {
            bool seen = false;
            for (const std::string &known : *addresses)
                seen = seen || known == address;
            if (!seen)
                addresses->push_back(std::move(address));
        }
    });
    return ok;
}

std::string headerSender(std::string_view message, std::string *error)
{
    error->clear();
    std::string sender;
    bool seen = false;
    forEachField(message, [&](const Field &field) {
        if (seen || !equalsNoCase(field.name, "From"))
            return;
        seen = true;
        std::vector<std::string> found;
        if (!addressList(field.body, &found, error))
            *error = "From field: " + *error;
        else if (found.empty())
            *error = "From field: no address";
        else
            sender = found.front();
    });
    return sender;
}

std::string withoutBcc(std::string_view message)
{
    std::string out;
    std::size_t kept = 0; // bytes of `message` copied to `out` so far
    forEachField(message, [&](const Field &field) {
        std::size_t begin = static_cast<std::size_t>(field.bytes.data() - message.data());
        if (equalsNoCase(field.name, "Bcc")) {
            out.append(message.substr(kept, begin - kept));
            kept = begin + field.bytes.size();
        }
    });
    out.append(message.substr(kept));
    return out;
}

std::string fromField(std::string_view full_name, std::string_view address)
{
    for (std::string_view text : {full_name, address})
        for (char ch : text) {
            unsigned char c = static_cast<unsigned char>(ch);
            if (c < 32 || c == 127)
                return {};
        }
    std::string bare = bareAddress(address);
    if (bare.empty())
        bare = std::string(trim(address));
    std::string_view name = trim(full_name);
    if (name.empty())
        return "From: " + bare + "\r\n";
    return "From: " + displayName(name) + " <" + bare + ">\r\n";
}

} // namespace fvsend

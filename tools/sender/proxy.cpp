// proxy.cpp - the proxy text for the library (proxy.h): the user
// information of "socks5://user@host:port" completed with the password
// from the command or file that the account or the command line names.
#include "proxy.h"

#include "exitcodes.h"
#include "password.h"
#include "system.h"

#include <cstdio>
#include <vector>

namespace fvsend {
namespace {

// The user information of the text ("user" or "user:password"), or npos
// for its end when there is none; *at is where its '@' is.
std::size_t userInfoStart(std::string_view text, std::size_t *at)
{
    std::size_t scheme = text.find("://");
    if (scheme == std::string_view::npos)
        return std::string_view::npos;
    std::size_t start = scheme + 3;
    *at = text.rfind('@');
    if (*at == std::string_view::npos || *at < start)
        return std::string_view::npos;
    return start;
}

// Percent-encodes every octet that is not unreserved (RFC 3986 section 2.3).
std::string encode(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

int failWith(int status, const std::string &problem)
{
    std::fprintf(stderr, "fvsend: %s\n", problem.c_str());
    return status;
}

} // namespace

bool proxyHasPassword(std::string_view text)
{
    std::size_t at = 0;
    std::size_t start = userInfoStart(text, &at);
    return start != std::string_view::npos && text.substr(start, at - start).find(':') != std::string_view::npos;
}

std::string redactedProxy(std::string_view text)
{
    std::size_t at = 0;
    std::size_t start = userInfoStart(text, &at);
    if (start == std::string_view::npos)
        return std::string(text);
    std::size_t colon = text.substr(start, at - start).find(':');
    if (colon == std::string_view::npos)
        return std::string(text);
    return std::string(text.substr(0, start + colon)) + std::string(text.substr(at));
}

int proxyForLibrary(const Options &options, std::string *text)
{
    *text = options.proxy;
    std::size_t at = 0;
    std::size_t start = userInfoStart(*text, &at);
    // Without a user name, or with the password in the text, there is
    // nothing to add.
    if (start == std::string::npos || proxyHasPassword(*text))
        return -1;
    std::string password, error;
    if (!options.proxy_password_command.empty()) {
        std::vector<std::string> args;
        if (!splitCommand(options.proxy_password_command, &args, &error))
            return failWith(kExitConfig, "proxy password command: " + error);
        switch (runPasswordCommand(args, &password, &error)) {
        case CommandOutcome::Password:
            break;
        case CommandOutcome::CannotRun:
            return failWith(kExitConfig, "proxy password command: " + error);
        case CommandOutcome::Failed:
            return failWith(kExitUnavailable, "proxy password command: " + error);
        }
    } else if (!options.proxy_password_file.empty()) {
        if (!readFirstLine(options.proxy_password_file, &password, &error))
            return failWith(options.proxy_secret_from_config ? kExitConfig : kExitNoInput,
                            "cannot read the proxy password file " + options.proxy_password_file + ": " + error);
    } else {
        return -1;
    }
    std::string encoded = encode(password);
    wipe(&password);
    text->insert(at, ":" + encoded);
    wipe(&encoded);
    return -1;
}

} // namespace fvsend

// proxy.h - the SOCKS5 proxy fvsend connects through: the text of --proxy or
// of the account's "proxy" key, with the proxy's password, when one is
// needed, fetched from the account's proxy-password-command or
// proxy-password-file (or --proxy-password-file) and put into the text for
// the library, percent-encoded.
//   proxyHasPassword(text)   the text names a password itself
//                            ("socks5://user:password@host").
//   redactedProxy(text)      the text without its password, for messages.
//   proxyForLibrary(options, &text)  the text to hand SmtpSetProxyA: -1 to
//                            go on, else the exit status (a password source
//                            that fails); the caller wipes *text.
#ifndef FVSEND_PROXY_H
#define FVSEND_PROXY_H

#include "options.h"

#include <string>
#include <string_view>

namespace fvsend {

bool proxyHasPassword(std::string_view text);
// The text with its password, if any, left out (for messages).
std::string redactedProxy(std::string_view text);
int proxyForLibrary(const Options &options, std::string *text);

} // namespace fvsend

#endif

// sendmail.cpp - the sendmail-style flags of fvsend's command line. -i and
// -oi ask that a line holding a single period not end the message; fvsend
// always reads the message to the end of its input and the library doubles
// such a period on the wire, so they are accepted as they are. The other
// -o options, the error modes (-e) and the body type (-B) concern a local
// mail system and are accepted and ignored.
#include "sendmail.h"

#include <string_view>

namespace fvsend {

SendmailFlag readSendmailFlag(int argc, char **argv, int *i)
{
    std::string_view arg = argv[*i];
    SendmailFlag flag;
    if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-')
        return flag;
    char letter = arg[1];
    std::string_view rest = arg.substr(2);

    auto valued = [&](SendmailFlag::Kind kind, const char *what) {
        if (!rest.empty()) {
            flag.value = rest;
        } else if (*i + 1 < argc) {
            flag.value = argv[++*i];
        }
        if (flag.value.empty()) {
            flag.kind = SendmailFlag::Bad;
            flag.problem = std::string("-") + letter + " needs " + what;
        } else {
            flag.kind = kind;
        }
        return flag;
    };

    switch (letter) {
    case 't':
    case 'i':
        if (!rest.empty())
            return flag;
        flag.kind = letter == 't' ? SendmailFlag::ExtractRecipients : SendmailFlag::Ignored;
        return flag;
    case 'f':
    case 'r':
        return valued(SendmailFlag::Sender, "an address");
    case 'F':
        return valued(SendmailFlag::FullName, "a name");
    case 'a':
        return valued(SendmailFlag::Account, "an account name");
    case 'C':
        return valued(SendmailFlag::Config, "a file");
    case 'B':
        return valued(SendmailFlag::Ignored, "a body type");
    case 'o':
    case 'e':
        if (rest.empty()) {
            flag.kind = SendmailFlag::Bad;
            flag.problem = std::string("-") + letter + " needs an option letter";
        } else {
            flag.kind = SendmailFlag::Ignored;
        }
        return flag;
    case 'b':
        if (rest == "m") {
            flag.kind = SendmailFlag::Ignored;
        } else {
            flag.kind = SendmailFlag::Bad;
            flag.problem = std::string(arg) + " is not supported: fvsend only sends a message (-bm)";
        }
        return flag;
    default:
        return flag;
    }
}

} // namespace fvsend

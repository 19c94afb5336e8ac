// sendmail.h - the flags of the sendmail command line that mail programs
// pass (cron, git send-email, mail readers), read for fvsend: the sender
// (-f, -r), the full name (-F), recipients from the header (-t), the
// account (-a) and configuration file (-C), and the flags that change
// nothing here (-i, -oi and the other -o options, -e..., -B..., -bm).
#ifndef FVSEND_SENDMAIL_H
#define FVSEND_SENDMAIL_H

#include <string>

namespace fvsend {

struct SendmailFlag {
    enum Kind {
        NotOurs,           // not a sendmail flag
        Ignored,           // accepted, changes nothing
        Sender,            // -f ADDR, -r ADDR
        FullName,          // -F NAME
        Account,           // -a NAME
        Config,            // -C FILE
        ExtractRecipients, // -t
        Bad,               // a sendmail flag fvsend cannot honour, or one without its value
    };
    Kind kind = NotOurs;
    std::string value;   // the flag's value
    std::string problem; // for Bad
};

// Reads the flag argv[*i]. A flag with a value takes it attached (-fADDR)
// or from the next argument, and then moves *i on to it.
SendmailFlag readSendmailFlag(int argc, char **argv, int *i);

} // namespace fvsend

#endif

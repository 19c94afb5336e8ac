// exitcodes.h - fvsend's exit status: the values of sysexits.h, which mail
// programs that run a sendmail-style command understand (a temporary
// failure to try again, an unknown addressee, a configuration problem), and
// the rule that turns a failed step of the send into one of them.
#ifndef FVSEND_EXITCODES_H
#define FVSEND_EXITCODES_H

#include <fvmail32.h>

namespace fvsend {

// The numbers are those of sysexits.h; they are written out here so the
// tool does not depend on a header that not every system has.
enum ExitStatus {
    kExitSent = 0,
    kExitUsage = 64,       // EX_USAGE: a bad option or command-line address
    kExitDataErr = 65,     // EX_DATAERR: the message (its header or its text)
    kExitNoInput = 66,     // EX_NOINPUT: a file named on the command line cannot be read
    kExitNoUser = 67,      // EX_NOUSER: a recipient refused for good
    kExitNoHost = 68,      // EX_NOHOST: the server's name is not known
    kExitUnavailable = 69, // EX_UNAVAILABLE: the server or TLS cannot serve us
    kExitSoftware = 70,    // EX_SOFTWARE: the library failed inside
    kExitOsErr = 71,       // EX_OSERR: memory, processes
    kExitCantCreat = 73,   // EX_CANTCREAT: the trace file cannot be created
    kExitIoErr = 74,       // EX_IOERR: reading the message failed
    kExitTempFail = 75,    // EX_TEMPFAIL: try again later
    kExitProtocol = 76,    // EX_PROTOCOL: the server does not speak SMTP as it should
    kExitNoPerm = 77,      // EX_NOPERM: login or sender refused
    kExitConfig = 78,      // EX_CONFIG: the configuration file or an account
};

// The steps of a send, for the error line and the exit status.
enum class Stage { Connect, Hello, Login, Sender, Recipient, Data };

// The exit status for a step that failed with the library's `error`.
// `reply` is the code of the server's reply the failure is about, 0 when it
// is not about a reply (refused before sending, the connection failed).
// `from_message` says that the address of a sender or recipient step came
// from the message's header (-t) rather than from the command line.
int exitStatusFor(Stage stage, INT error, int reply, bool from_message);

} // namespace fvsend

#endif

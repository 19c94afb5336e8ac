// cmdline.h - fvsend's command line: the options and sendmail-style flags
// read into Options, checked once the account has filled in the rest, and
// the help text.
#ifndef FVSEND_CMDLINE_H
#define FVSEND_CMDLINE_H

#include "options.h"

#include <string>

namespace fvsend {

// Parses the command line; returns -1 to go on, else the exit status.
int parseOptions(int argc, char **argv, Options *options);

// Checks the options once the account has filled in what they left open;
// returns -1 to go on, else the exit status.
int validateOptions(Options *options);

// Writes the problem and a pointer to --help on standard error; returns
// the usage status.
int usageError(const std::string &problem);

} // namespace fvsend

#endif

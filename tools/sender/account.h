// account.h - fvsend's options completed from an account of the
// configuration file, and the password for the login from wherever the
// options or the account say it is. Each failure is one line on standard
// error and a sysexits.h status.
#ifndef FVSEND_ACCOUNT_H
#define FVSEND_ACCOUNT_H

#include "options.h"

#include <string>

namespace fvsend {

// Reads the configuration file when the command line asks for it (--config,
// --account) or gives no server, and fills in from the account what the
// options left open. Returns -1 to go on, else the exit status.
int applyConfiguration(Options *options);

// The password for the login: from the account's password command or
// password, the password or token file, or the terminal. Returns -1 to go
// on, else the exit status.
int obtainPassword(const Options &options, std::string *password);

} // namespace fvsend

#endif

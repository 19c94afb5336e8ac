// system.h - fvsend's contact with the operating system, kept apart from the
// library's headers: reading files and standard input, asking for a password
// on the terminal without echo, the terminal's width, wiping secrets.
#ifndef FVSEND_SYSTEM_H
#define FVSEND_SYSTEM_H

#include <cstdint>
#include <string>

namespace fvsend {

// True when standard error is a terminal.
bool stderrIsTerminal();

// Columns of the terminal on standard error (80 when unknown).
int stderrColumns();

// Reads the whole of standard input. False with *error on a read failure.
bool readStandardInput(std::string *out, std::string *error);

// Size of the regular file `path`, and its first bytes up to the end of its
// header section (the first empty line) or `limit` bytes, whichever comes
// first. *whole is set when those bytes are the whole file. False with
// *error when the file cannot be read or is not a regular file.
bool readFileStart(const std::string &path, std::size_t limit, std::string *start, std::uint64_t *size, bool *whole,
                   std::string *error);

// The whole of the regular file `path`. False with *error when it cannot
// be read or is not a regular file.
bool readFile(const std::string &path, std::string *out, std::string *error);

// The first line of the file (without its line end), for a password kept
// in a file. False with *error when the file cannot be read or that line is
// empty.
bool readFirstLine(const std::string &path, std::string *line, std::string *error);

// Shows `prompt` on the controlling terminal and reads one line with echo
// off; the terminal's settings come back afterwards, also when the user
// interrupts. False with *error when there is no terminal or reading fails.
bool askPassword(const std::string &prompt, std::string *password, std::string *error);

// Makes the certificate authorities in the PEM file `path` the whole trust
// store of this process (FVMAIL_CA_FILE), for the library's certificate
// check: the system's authorities no longer count. False when the file
// cannot be read.
bool useTrustFile(const std::string &path);

// Overwrites the text's bytes so the secret does not linger in memory.
void wipe(std::string *secret);

} // namespace fvsend

#endif

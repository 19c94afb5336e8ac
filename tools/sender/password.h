// password.h - the password command of an account: its text split into
// arguments the way a shell splits a simple command (blanks, quotes,
// backslashes; nothing is expanded), run without a shell, and the first
// line of its standard output taken as the password.
#ifndef FVSEND_PASSWORD_H
#define FVSEND_PASSWORD_H

#include <string>
#include <string_view>
#include <vector>

namespace fvsend {

// Splits `command` into arguments: blanks separate them; '...' keeps its
// text as it is; "..." too, except that a backslash there keeps the next
// character (for \" and \\); a backslash outside quotes keeps the next
// character. False with *error for an unclosed quote or no argument.
bool splitCommand(std::string_view command, std::vector<std::string> *args, std::string *error);

enum class CommandOutcome { Password, CannotRun, Failed };

// Runs args[0] (found on PATH) with the arguments, standard input from
// /dev/null and standard error shared, and reads the first line of its
// standard output (CR LF or LF ends it) into *password. CannotRun when the
// program cannot be started; Failed when it exits with another status than
// 0, is ended by a signal, or prints no password. *error never holds the
// output.
CommandOutcome runPasswordCommand(const std::vector<std::string> &args, std::string *password, std::string *error);

} // namespace fvsend

#endif

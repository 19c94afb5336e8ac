// password.cpp - runs an account's password command: split into arguments
// here rather than handed to /bin/sh, so the configured text is one program
// and its arguments and nothing in it is expanded or run besides; its
// output is read through a pipe and wiped after use.
#include "password.h"

#include "system.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace fvsend {

bool splitCommand(std::string_view command, std::vector<std::string> *args, std::string *error)
{
    args->clear();
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < command.size(); ++i) {
        char c = command[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (in_word)
                args->push_back(std::move(word));
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\\' && i + 1 < command.size()) {
            word += command[++i];
        } else if (c == '\'' || c == '"') {
            std::size_t end = i + 1;
            for (; end < command.size() && command[end] != c; ++end) {
                if (c == '"' && command[end] == '\\' && end + 1 < command.size())
                    ++end;
                word += command[end];
            }
            if (end >= command.size()) {
                *error = "an unclosed quote in the password command";
                return false;
            }
            i = end;
        } else {
            word += c;
        }
    }
    if (in_word)
        args->push_back(std::move(word));
    if (args->empty()) {
        *error = "the password command is empty";
        return false;
    }
    return true;
}

CommandOutcome runPasswordCommand(const std::vector<std::string> &args, std::string *password, std::string *error)
{
    password->clear();
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        *error = std::strerror(errno);
        return CommandOutcome::CannotRun;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        *error = "cannot run " + args[0] + ": " + std::strerror(spawned);
        return CommandOutcome::CannotRun;
    }

    // All of the output is read, so the command never blocks on a full
    // pipe; only the first line is kept.
    std::string output;
    output.reserve(4096); // grown never, so no copy of the secret is left behind
    char buffer[4096];
    bool line_done = false;
    for (;;) {
        ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::string_view got(buffer, static_cast<std::size_t>(n));
        if (!line_done && output.size() < 4096) {
            std::size_t lf = got.find('\n');
            output.append(got.substr(0, lf));
            line_done = lf != std::string_view::npos;
        }
    }
    ::explicit_bzero(buffer, sizeof buffer);
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!output.empty() && output.back() == '\r')
        output.pop_back();
    if (WIFSIGNALED(status)) {
        *error = "the password command was ended by signal " + std::to_string(WTERMSIG(status));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "the password command exited with status " + std::to_string(WEXITSTATUS(status));
    } else if (output.empty()) {
        *error = "the password command printed no password";
    } else {
        *password = std::move(output);
        return CommandOutcome::Password;
    }
    wipe(&output);
    return CommandOutcome::Failed;
}

} // namespace fvsend

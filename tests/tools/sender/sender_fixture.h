// sender_fixture.h - running fvsend as a process for the tests: a scratch
// folder per test, standard input from a string, standard output and error
// collected, a time limit, extra environment variables; and the start of a
// conversation with the scripted server.
#ifndef FVTEST_SENDER_FIXTURE_H
#define FVTEST_SENDER_FIXTURE_H

#include <gtest/gtest.h>

#include "script.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace fvtest {

inline std::string slurp(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::filesystem::path &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// What one run of fvsend left behind.
struct Outcome {
    int status = -1; // exit status; -1 when it had to be killed or did not start
    std::string out;
    std::string err;
};

// A scratch folder for each test, with fvsend's standard streams as files.
class SenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ =
            std::filesystem::temp_directory_path() / ("fvsend-test-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path file(const std::string &name, const std::string &bytes)
    {
        std::filesystem::path path = dir_ / name;
        spit(path, bytes);
        return path;
    }

    // Runs fvsend with `args` and `input` on standard input, in a session of
    // its own (so it has no terminal to ask on), killed after 60 seconds.
    // Standard error goes to `stderr_path` when given (a terminal, say).
    // `env` holds NAME=value entries that replace or join the environment.
    Outcome run(std::vector<std::string> args, const std::string &input = "", const char *stderr_path = nullptr,
                const std::vector<std::string> &env = {})
    {
        args.insert(args.begin(), FVSEND_PATH);
        return runProgram(std::move(args), input, env, stderr_path);
    }

    // Runs the program argv[0] (a full path) the same way.
    Outcome runProgram(std::vector<std::string> args, const std::string &input, const std::vector<std::string> &env,
                       const char *stderr_path = nullptr)
    {
        using namespace std::chrono_literals;
        std::filesystem::path in = file("stdin", input), out = dir_ / "stdout", err = dir_ / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (stderr_path != nullptr)
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path, O_RDWR | O_NOCTTY, 0);
        else
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment = env;
        for (char **e = environ; *e != nullptr; ++e) {
            const char *equals = std::strchr(*e, '=');
            std::size_t name = equals != nullptr ? static_cast<std::size_t>(equals - *e) + 1 : std::strlen(*e);
            bool replaced = false;
            for (const std::string &entry : env)
                replaced = replaced || entry.compare(0, name, *e, name) == 0;
            if (!replaced)
                environment.push_back(*e);
        }
        std::vector<char *> envp;
        for (std::string &entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);

        Outcome outcome;
        if (spawned != 0)
            return outcome;
        auto end = std::chrono::steady_clock::now() + 60s;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        outcome.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = slurp(out);
        if (stderr_path == nullptr)
            outcome.err = slurp(err);
        return outcome;
    }

    static std::vector<std::string> basics(std::uint16_t port)
    {
        return {"--server", "127.0.0.1", "--port", std::to_string(port), "--helo", "localhost", "--timeout", "10"};
    }

    std::filesystem::path dir_;
};

inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One line that ends in a line break, as every error report must be.
inline bool isOneLine(const std::string &text)
{
    return !text.empty() && text.back() == '\n' && text.find('\n') == text.size() - 1;
}

// The start of a conversation: greeting and EHLO with the given extensions.
inline Script greeted(const std::string &extensions)
{
    Script s;
    s.greet("220 localhost ESMTP test").expect("EHLO localhost").reply("250-localhost\r\n" + extensions);
    return s;
}

} // namespace fvtest

#endif

// fixture.h - what the trace tests of the library share: an initialised
// library that no test leaves with an enable outstanding, and the login they
// watch (a user "someone" with the password "secret", answered by a
// scripted server) with the texts that must never reach a trace.
#ifndef FV_TESTS_TRACE_FIXTURE_H
#define FV_TESTS_TRACE_FIXTURE_H

#include "core/client.h"

#include "tests/support/script.h"
#include "tests/support/script_server.h"
#include "trace_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

// The base64 lines are 14 and 10 bytes with their CR LF.
inline constexpr const char *kUser = "someone";
inline constexpr const char *kPassword = "secret";
inline constexpr const char *kSecrets[] = {"someone", "secret", "c29tZW9uZQ", "c2VjcmV0"};

class TracedLibraryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(1, SmtpInitializeA(nullptr, nullptr)); }
    void TearDown() override
    {
        while (SmtpDisableTrace() != 0) {
        }
        SmtpUninitialize();
    }

    // Ends the conversation, turns the trace off and reads the file back;
    // every line of it must parse.
    static std::vector<TraceEvent> Finish(INT hClient, const fvtest::ScriptServer &server,
                                          const std::filesystem::path &file)
    {
        SmtpDisconnect(hClient);
        EXPECT_TRUE(server.waitDone(std::chrono::seconds(5))) << server.report();
        EXPECT_EQ(1, SmtpDisableTrace());
        std::vector<std::string> bad;
        std::vector<TraceEvent> events = ReadTrace(file, &bad);
        EXPECT_TRUE(bad.empty()) << bad.front();
        return events;
    }

    // EHLO c and the login of LoginScript().
    static void LogIn(INT hClient)
    {
        ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
        EXPECT_EQ(235, SmtpAuthenticateUserA(hClient, kUser, kPassword));
    }
};

// The greeting, EHLO c and the AUTH LOGIN exchange; the caller goes on.
inline fvtest::Script LoginScript()
{
    return fvtest::Script()
        .greet("220 hi")
        .expect("EHLO c")
        .reply("250-x\r\n250 AUTH LOGIN")
        .expect("AUTH LOGIN")
        .reply("334 VXNlcm5hbWU6")
        .expectExact("c29tZW9uZQ==")
        .reply("334 UGFzc3dvcmQ6")
        .expectExact("c2VjcmV0")
        .reply("235 ok");
}

// No credential in the file, neither in its text nor in the bytes of its
// dumps (which a dump line may split).
inline void ExpectNoCredentials(const std::filesystem::path &file, const std::vector<TraceEvent> &events)
{
    const std::string text = ReadFile(file);
    std::string data;
    for (const TraceEvent &event : events)
        data += event.data;
    for (const char *szSecret : kSecrets) {
        EXPECT_EQ(std::string::npos, text.find(szSecret)) << szSecret;
        EXPECT_EQ(std::string::npos, data.find(szSecret)) << szSecret;
    }
}

#endif

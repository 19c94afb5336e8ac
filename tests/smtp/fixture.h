// fixture.h - what the conversation tests share: an initialised library,
// a check that no client outlives its test, and connecting to a scripted
// server on loopback; and, for tests that send files, a folder of the
// test's own.
#ifndef FV_TESTS_SMTP_FIXTURE_H
#define FV_TESTS_SMTP_FIXTURE_H

#include "core/client.h"
#include "tests/support/script_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

using namespace std::chrono_literals;

class ConversationTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(1, SmtpInitializeA(nullptr, nullptr)); }

    void TearDown() override
    {
        EXPECT_EQ(0, LiveClients()) << "a client was left behind";
        SmtpUninitialize();
    }

    static int LiveClients()
    {
        int n = 0;
        for (LPSMTPCLIENT lpClient : ClientTable)
            n += lpClient != nullptr;
        return n;
    }

    static INT Connect(const fvtest::ScriptServer &server, INT nTimeout = 5)
    {
        return SmtpConnectA("127.0.0.1", server.port(), nTimeout);
    }

    // The frame most conversations open with: the greeting, then EHLO
    // `name` answered by `ehloReply`.
    static fvtest::Script Greeted(std::string_view ehloReply, std::string_view name = "client.test")
    {
        return fvtest::Script().greet("220 hi").expect("EHLO " + std::string(name)).reply(ehloReply);
    }

    // Connects and says EHLO `name`, which must be answered with 250.
    static INT ConnectAndGreet(const fvtest::ScriptServer &server, const char *szName = "client.test")
    {
        INT hClient = Connect(server);
        if (hClient != INVALID_CLIENT) {
            EXPECT_EQ(250, SmtpHelloA(hClient, szName));
        }
        return hClient;
    }

    // The bytes a W form sends for lpszWide: its text in the ANSI code page,
    // which is UTF-8 over the platform layer and the system's code page on
    // Windows (1252 in a default Wine prefix).
    static std::string Ansi(LPCWSTR lpszWide)
    {
        INT cb = WideCharToMultiByte(CP_ACP, 0, lpszWide, -1, nullptr, 0, nullptr, nullptr);
        if (cb <= 1)
            return {};
        std::string text(static_cast<size_t>(cb), '\0');
        WideCharToMultiByte(CP_ACP, 0, lpszWide, -1, text.data(), cb, nullptr, nullptr);
        text.resize(static_cast<size_t>(cb - 1));
        return text;
    }

    static std::string ResultString(INT hClient)
    {
        CHAR szText[SMTP_BUFFER_SIZE];
        INT n = SmtpGetResultStringA(hClient, szText, sizeof(szText));
        return std::string(szText, n > 0 ? static_cast<size_t>(n) : 0);
    }

    // Waits (bounded) until the server has played its script and checks it
    // saw no departure from it.
    static void ExpectScriptPlayed(const fvtest::ScriptServer &server)
    {
        EXPECT_TRUE(server.waitDone(5s)) << server.report();
        EXPECT_TRUE(server.errors().empty()) << server.report();
    }

    // An event handler that disconnects its client inside the event: the
    // handle it ended is kept in hDisconnected (reset it to INVALID_CLIENT
    // before use); the QUIT's own event, delivered inside, is let pass.
    static inline INT hDisconnected = INVALID_CLIENT;
    static void CALLBACK DisconnectInEvent(INT hClient, UINT, DWORD, DWORD_PTR)
    {
        if (hDisconnected != INVALID_CLIENT)
            return;
        hDisconnected = hClient;
        SmtpDisconnect(hClient);
    }
};

// A conversation test with a folder of its own under the system's
// temporary folder (named by the prefix, the run's seed and the test),
// removed after it; File() writes a file there and returns its path.
class FileConversationTest : public ConversationTest {
protected:
    explicit FileConversationTest(const char *szPrefix) : lpszPrefix(szPrefix) {}

    void SetUp() override
    {
        ConversationTest::SetUp();
        dir = std::filesystem::temp_directory_path() /
              (std::string(lpszPrefix) + "-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }

    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        ConversationTest::TearDown();
    }

    std::string File(const std::string &name, const std::string &text)
    {
        std::filesystem::path path = dir / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    std::filesystem::path dir;

private:
    const char *lpszPrefix;
};

#endif

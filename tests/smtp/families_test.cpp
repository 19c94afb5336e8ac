// Both address families: a server on ::1 reached by literal and by name, a
// name with an IPv6 address that never answers and an IPv4 one that does,
// the asynchronous connect over IPv6, and the end of a connect to several
// addresses that never answer (time-out, cancel) with every socket closed.
// Names are answered by the test's socket module (FV_TEST_HOSTS).
#include "tests/events/async_fixture.h"
#include "no_answer_listener.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

size_t OpenDescriptors()
{
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
         ++it)
        ++n;
    return n;
}

// A name /etc/hosts gives ::1, or "" when it has none.
std::string HostsNameForIpv6Loopback()
{
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string address, name;
        if (words >> address >> name && address == "::1")
            return name;
    }
    return {};
}

class Families : public AsyncTest {
protected:
    void SetUp() override
    {
        AsyncTest::SetUp();
        fvtest::ServerOptions options;
        options.ipv6 = true;
        probe_ = std::make_unique<ScriptServer>(Script(), options);
        if (probe_->port() == 0)
            GTEST_SKIP() << "::1 is not configured on this machine";
        probe_->stop();
    }
    void TearDown() override
    {
        unsetenv("FV_TEST_HOSTS");
        AsyncTest::TearDown();
    }
    static void SetHosts(const std::string &hosts) { setenv("FV_TEST_HOSTS", hosts.c_str(), 1); }

    std::unique_ptr<ScriptServer> probe_;
};

fvtest::ServerOptions OnIpv6()
{
    fvtest::ServerOptions options;
    options.ipv6 = true;
    return options;
}

TEST_F(Families, AServerOnIpv6LoopbackIsReachedByLiteralAndName)
{
    SetHosts("six.test=::1");
    std::vector<std::string> names = {"::1", "[::1]", "six.test"};
    if (std::string fromHosts = HostsNameForIpv6Loopback(); !fromHosts.empty())
        names.push_back(fromHosts);
    else
        std::cout << "no name for ::1 in /etc/hosts: that form is left out here\n";
    for (const std::string &name : names) {
        ScriptServer server(Script().greet("220 six").quit(), OnIpv6());
        INT hClient = SmtpConnectA(name.c_str(), server.port(), 5);
        ASSERT_NE(INVALID_CLIENT, hClient) << name << ": " << SmtpGetLastError();
        EXPECT_EQ(220, SmtpGetResultCode(hClient)) << name;
        EXPECT_EQ(0, SmtpDisconnect(hClient));
        EXPECT_TRUE(server.errors().empty()) << name << ": " << server.report();
        EXPECT_EQ("QUIT\r\n", server.received()) << name;
    }
}

TEST_F(Families, LiteralsThatAreNotAddressesAreHostNameErrors)
{
    for (const char *name : {"[::1", "[]", "[127.0.0.1]", "[::1]x", "[::1::2]"}) {
        SmtpSetLastError(0);
        EXPECT_EQ(INVALID_CLIENT, SmtpConnectA(name, 25, 1)) << name;
        EXPECT_EQ(ERROR_SMTP_HOSTNAME, SmtpGetLastError()) << name;
    }
}

// The IPv6 address never answers, the IPv4 one on the same port does: the
// IPv4 attempt starts 250 ms in and wins long before the time-out, and the
// pending IPv6 attempt is closed.
TEST_F(Families, AnUnansweringIpv6AddressLosesToAnAnsweringIpv4One)
{
    fvtest::NoAnswerListener quiet(true);
    ASSERT_TRUE(quiet.ready()) << quiet.error();
    fvtest::ServerOptions options;
    options.port = quiet.port();
    ScriptServer server(Script().greet("220 four").quit(), options);
    if (server.port() != quiet.port())
        GTEST_SKIP() << "127.0.0.1 port " << quiet.port() << " is taken";
    SetHosts("dual.test=::1,127.0.0.1");

    auto started = std::chrono::steady_clock::now();
    INT hClient = SmtpConnectA("dual.test", quiet.port(), 10);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "not well within the 10-second time-out";
    EXPECT_EQ(220, SmtpGetResultCode(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    server.stop();
    EXPECT_TRUE(server.errors().empty()) << server.report();
}

TEST_F(Families, AnAsynchronousConnectOverIpv6)
{
    ScriptServer server(Script().greet("220 async six").quit(), OnIpv6());
    INT hClient = SmtpAsyncConnectExA("[::1]", server.port(), 5, 0, hWnd, kNotify);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    RecordAllEvents(hClient);
    ASSERT_TRUE(PumpUntilConnected());
    EXPECT_EQ(0u, FindEvent(SMTP_EVENT_CONNECT)->dwError);
    EXPECT_EQ(220, SmtpGetResultCode(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    EXPECT_TRUE(server.errors().empty()) << server.report();
}

TEST_F(Families, AnAsynchronousConnectRacesTheAddressesFromItsWindow)
{
    fvtest::NoAnswerListener quiet(true);
    ASSERT_TRUE(quiet.ready()) << quiet.error();
    fvtest::ServerOptions options;
    options.port = quiet.port();
    ScriptServer server(Script().greet("220 four").quit(), options);
    if (server.port() != quiet.port())
        GTEST_SKIP() << "127.0.0.1 port " << quiet.port() << " is taken";
    SetHosts("dual.test=::1,127.0.0.1");
    INT hClient = SmtpAsyncConnectExA("dual.test", quiet.port(), 10, 0, hWnd, kNotify);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    RecordAllEvents(hClient);
    ASSERT_TRUE(PumpUntilConnected());
    EXPECT_EQ(0u, FindEvent(SMTP_EVENT_CONNECT)->dwError);
    EXPECT_EQ(220, SmtpGetResultCode(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    server.stop();
}

// Two addresses, neither answering: the time-out ends the whole connect,
// and a cancel from inside the wait ends it at once; no socket stays open.
TEST_F(Families, TimeOutAndCancelOfAPendingRaceCloseEverySocket)
{
    fvtest::NoAnswerListener quiet6(true);
    ASSERT_TRUE(quiet6.ready()) << quiet6.error();
    fvtest::NoAnswerListener quiet4(false, quiet6.port());
    if (!quiet4.ready())
        GTEST_SKIP() << "127.0.0.1 port " << quiet6.port() << ": " << quiet4.error();
    SetHosts("quiet.test=::1,127.0.0.1");

    const size_t nBefore = OpenDescriptors();
    auto started = std::chrono::steady_clock::now();
    SmtpSetLastError(0);
    EXPECT_EQ(INVALID_CLIENT, SmtpConnectA("quiet.test", quiet6.port(), 1));
    EXPECT_EQ(ERROR_SMTP_CONNECT, SmtpGetLastError());
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 900ms) << "failed before its time-out";
    EXPECT_LT(took, 5s) << "the race outlived the client's time-out";
    EXPECT_EQ(nBefore, OpenDescriptors());

    // The cancel that SmtpCancel makes, from a timer inside the wait.
    static LPFN_WSACANCELBLOCKINGCALL lpfnCancel;
    lpfnCancel = reinterpret_cast<LPFN_WSACANCELBLOCKINGCALL>(
        reinterpret_cast<void *>(GetProcAddress(LoadLibraryA("WSOCK32.DLL"), "WSACancelBlockingCall")));
    ASSERT_NE(nullptr, lpfnCancel);
    UINT_PTR idTimer = SetTimer(nullptr, 0, 400, [](HWND, UINT, UINT_PTR id, DWORD) {
        KillTimer(nullptr, id);
        lpfnCancel();
    });
    ASSERT_NE(0u, idTimer);
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(INVALID_CLIENT, SmtpConnectA("quiet.test", quiet6.port(), 20));
    EXPECT_EQ(ERROR_SMTP_CONNECT, SmtpGetLastError());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the cancel did not end the wait";
    EXPECT_EQ(nBefore, OpenDescriptors());
}

} // namespace

// fvsend through a SOCKS5 proxy and over IPv6: --proxy to the scripted proxy
// (the server's name resolved by the proxy), the account's proxy with its
// password from a proxy-password-file, a proxy password on the command line
// and bad proxy text refused before anything is sent, and a server on ::1
// reached directly and through a proxy on ::1.
#include <gtest/gtest.h>

#include "proxy.h"
#include "script.h"
#include "script_server.h"
#include "sender_fixture.h"
#include "socks_proxy.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fvtest {
namespace {

using namespace std::chrono_literals;

const char kMessage[] = "Subject: via the proxy\n\nhello\n";

Script Delivery()
{
    return greeted("250 ok")
        .expect("RSET")
        .reply("250 ok")
        .expect("MAIL FROM:<a@localhost>")
        .reply("250 ok")
        .expect("RCPT TO:<b@localhost>")
        .reply("250 ok")
        .expect("DATA")
        .reply("354 go ahead")
        .data()
        .reply("250 queued")
        .quit()
        .close();
}

std::vector<std::string> Envelope()
{
    return {"--helo", "localhost", "--timeout", "10", "--from", "a@localhost", "--to", "b@localhost"};
}

bool HaveIpv6Loopback()
{
    ServerOptions options;
    options.ipv6 = true;
    ScriptServer probe(Script(), options);
    bool have = probe.port() != 0;
    probe.stop();
    return have;
}

TEST_F(SenderTest, SendsThroughTheProxyWhichResolvesTheServersName)
{
    ScriptServer server(Delivery());
    SocksProxy proxy;
    ASSERT_NE(proxy.port(), 0);
    Outcome r = run(std::vector<std::string>{"--proxy", proxy.url(), "--server", "localhost", "--port",
                                             std::to_string(server.port())} +
                        Envelope(),
                    kMessage);
    EXPECT_EQ(r.status, 0) << r.err << server.report();
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_TRUE(server.errors().empty()) << server.report();
    ASSERT_EQ(server.messages().size(), 1u);
    ASSERT_TRUE(proxy.waitRequests(1, 5s));
    std::vector<SocksRequest> requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].address_type, 3);
    EXPECT_EQ(requests[0].host, "localhost");
    EXPECT_EQ(requests[0].port, server.port());
}

// The account's proxy names the user; its password comes from the
// account's proxy-password-file and reaches the proxy only.
TEST_F(SenderTest, TheAccountsProxyLogsInWithThePasswordFromItsFile)
{
    ScriptServer server(Delivery());
    SocksProxyOptions options;
    options.require_login = true;
    options.user = "carol";
    options.password = "p@ss:w%rd";
    SocksProxy proxy(options);
    ASSERT_NE(proxy.port(), 0);
    std::filesystem::path secret = file("proxy-secret", "p@ss:w%rd\n");
    std::filesystem::path config = file("config", "account default\n"
                                                  "host localhost\n"
                                                  "port " +
                                                      std::to_string(server.port()) +
                                                      "\n"
                                                      "proxy socks5://carol@127.0.0.1:" +
                                                      std::to_string(proxy.port()) +
                                                      "\n"
                                                      "proxy-password-file " +
                                                      secret.string() + "\n");
    Outcome r = run(std::vector<std::string>{"--config", config.string()} + Envelope(), kMessage);
    EXPECT_EQ(r.status, 0) << r.err << server.report();
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_TRUE(server.errors().empty()) << server.report();
    ASSERT_TRUE(proxy.waitRequests(1, 5s));
    std::vector<SocksRequest> requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].login);
    EXPECT_EQ(requests[0].user, "carol");
    EXPECT_EQ(requests[0].password, "p@ss:w%rd");
    EXPECT_EQ(r.out.find("w%rd"), std::string::npos);
    EXPECT_EQ(r.err.find("w%rd"), std::string::npos);
}

// A proxy password on the command line, or text that is no proxy, stops
// the send before anything is sent; a proxy that refuses is a connect
// failure that says so.
TEST_F(SenderTest, BadProxyOptionsStopBeforeAnythingIsSent)
{
    ScriptServer server(Delivery());
    SocksProxy proxy;
    ASSERT_NE(proxy.port(), 0);
    const std::string port = std::to_string(proxy.port());
    struct Case {
        std::string proxy;
        int status;
        const char *says;
    } cases[] = {
        {"socks5://carol:secret@127.0.0.1:" + port, 64, "not taken from the command line"},
        {"socks5://127.0.0.1:0", 64, "not a SOCKS5 proxy"},
        {"socks5://:1080", 64, "not a SOCKS5 proxy"},
        {"http://127.0.0.1:" + port, 64, "not a SOCKS5 proxy"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.proxy);
        Outcome r = run(std::vector<std::string>{"--proxy", c.proxy, "--server", "localhost", "--port",
                                                 std::to_string(server.port())} +
                            Envelope(),
                        kMessage);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
        EXPECT_TRUE(isOneLine(r.err) || r.err.find("Try") != std::string::npos) << r.err;
    }
    EXPECT_EQ(proxy.connections(), 0u);
    EXPECT_EQ(server.connectionCount(), 0u);

    SocksProxyOptions refusing;
    refusing.mode = SocksMode::Reply;
    refusing.reply_code = 5;
    SocksProxy refuser(refusing);
    ASSERT_NE(refuser.port(), 0);
    Outcome r =
        run(std::vector<std::string>{"--proxy", refuser.url(), "--server", "localhost", "--port", "25"} + Envelope(),
            kMessage);
    EXPECT_EQ(r.status, 75) << r.err;
    EXPECT_NE(r.err.find("through the proxy: SOCKS proxy: connection refused"), std::string::npos) << r.err;
}

// A server on ::1: by its literal, and through a proxy listening on ::1.
TEST_F(SenderTest, ReachesAServerOverIpv6DirectlyAndThroughAProxy)
{
    if (!HaveIpv6Loopback()) {
        std::printf("skipped: ::1 is not configured on this machine\n");
        GTEST_SKIP() << "::1 is not configured on this machine";
    }
    ServerOptions v6;
    v6.ipv6 = true;
    {
        ScriptServer server(Delivery(), v6);
        Outcome r =
            run(std::vector<std::string>{"--server", "::1", "--port", std::to_string(server.port())} + Envelope(),
                kMessage);
        EXPECT_EQ(r.status, 0) << r.err << server.report();
        ASSERT_TRUE(server.waitDone(10s));
        EXPECT_TRUE(server.errors().empty()) << server.report();
    }
    SocksProxyOptions options;
    options.ipv6 = true;
    SocksProxy proxy(options);
    ASSERT_NE(proxy.port(), 0);
    ScriptServer server(Delivery(), v6);
    Outcome r = run(
        std::vector<std::string>{"--proxy", proxy.url(), "--server", "::1", "--port", std::to_string(server.port())} +
            Envelope(),
        kMessage);
    EXPECT_EQ(r.status, 0) << r.err << server.report();
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_TRUE(server.errors().empty()) << server.report();
    ASSERT_TRUE(proxy.waitRequests(1, 5s));
    EXPECT_EQ(proxy.requests()[0].address_type, 4);
}

TEST(ProxyText, PasswordsAreFoundAndLeftOutOfMessages)
{
    EXPECT_TRUE(fvsend::proxyHasPassword("socks5://u:p@h:1"));
    EXPECT_FALSE(fvsend::proxyHasPassword("socks5://u@h:1"));
    EXPECT_FALSE(fvsend::proxyHasPassword("socks5://h:1"));
    EXPECT_FALSE(fvsend::proxyHasPassword("socks5://[::1]:1"));
    EXPECT_EQ(fvsend::redactedProxy("socks5://u:p@ss@h:1"), "socks5://u@h:1");
    EXPECT_EQ(fvsend::redactedProxy("socks5://u@h:1"), "socks5://u@h:1");
}

} // namespace
} // namespace fvtest

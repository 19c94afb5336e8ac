// Connects through a SOCKS5 proxy: the proxy text SmtpSetProxy takes (a
// table), the bytes the scripted proxy receives and the conversation that
// reaches the server unchanged behind it (by name, by IPv4 and IPv6
// address, with a login, with each form of bound address, blocking and
// asynchronous), the proxy's failures as connect errors within the time-out,
// and the password kept out of the trace.
#include "net/socks5.h"
#include "tests/events/async_fixture.h"
#include "tests/smtp/loopback.h"
#include "tests/support/socks_proxy.h"
#include "tests/support/test_certs.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

using fvtest::Script;
using fvtest::ScriptServer;
using fvtest::SocksMode;
using fvtest::SocksProxy;
using fvtest::SocksProxyOptions;

namespace {

struct ProxyTextCase {
    const char *szText;
    bool bValid;
    const char *szHost = nullptr;
    int nPort = 0;
    const char *szUser = nullptr;
    const char *szPassword = nullptr;
};

TEST(ProxyText, IsReadAsAProxyOrRefused)
{
    const std::string user255(255, 'u');
    const std::string user256(256, 'u');
    const std::string long255 = "socks5://" + user255 + ":" + user255 + "@h:1";
    const std::string long256 = "socks5://" + user256 + "@h:1";
    const std::string longPassword = "socks5://u:" + user256 + "@h:1";
    const ProxyTextCase cases[] = {
        {"socks5://proxy.test:1080", true, "proxy.test", 1080, nullptr, nullptr},
        {"SOCKS5://127.0.0.1:9050/", true, "127.0.0.1", 9050, nullptr, nullptr},
        {"socks5h://localhost", true, "localhost", 1080, nullptr, nullptr},
        {"socks5://[::1]:1", true, "[::1]", 1, nullptr, nullptr},
        {"socks5://[::1]", true, "[::1]", 1080, nullptr, nullptr},
        {"socks5://alice@h:65535", true, "h", 65535, "alice", ""},
        {"socks5://alice:s3cret@h:2", true, "h", 2, "alice", "s3cret"},
        {"socks5://a%3Ab%40c:p%25w:x@d@h:3", true, "h", 3, "a:b@c", "p%w:x@d"},
        {"socks5://alice:@h", true, "h", 1080, "alice", ""},
        {"", false},
        {"localhost:1080", false},
        {"http://localhost:8080", false},
        {"socks4://localhost:1080", false},
        {"socks5://", false},
        {"socks5://:1080", false},
        {"socks5://user@:1080", false},
        {"socks5://user@", false},
        {"socks5://h:0", false},
        {"socks5://h:65536", false},
        {"socks5://h:99999999999", false},
        {"socks5://h:-1", false},
        {"socks5://h:", false},
        {"socks5://h:80x", false},
        {"socks5://h/path", false},
        {"socks5://h h:1", false},
        {"socks5://h\r\n:1", false},
        {"socks5://[::1:1", false},
        {"socks5://[not-v6]:1", false},
        {"socks5://[::1]x", false},
        {"socks5://@h:1", false},
        {"socks5://:pw@h:1", false},
        {"socks5://a%4@h", false},
        {"socks5://a%00b@h", false},
        {long256.c_str(), false},
        {longPassword.c_str(), false},
        {long255.c_str(), true, "h", 1, user255.c_str(), user255.c_str()},
    };
    for (const ProxyTextCase &c : cases) {
        SCOPED_TRACE(std::string(c.szText).substr(0, 60));
        SOCKSPROXY proxy;
        ASSERT_EQ(c.bValid, ParseProxyText(c.szText, &proxy));
        if (!c.bValid)
            continue;
        EXPECT_STREQ(c.szHost, proxy.szHost);
        EXPECT_EQ(c.nPort, proxy.nPort);
        EXPECT_EQ(c.szUser != nullptr, proxy.bLogin);
        if (c.szUser != nullptr) {
            EXPECT_EQ(c.szUser, std::string(proxy.achUser, proxy.cbUser));
            EXPECT_EQ(c.szPassword, std::string(proxy.achPassword, proxy.cbPassword));
        }
    }
}

class Socks : public AsyncTest {
protected:
    void TearDown() override
    {
        SmtpSetProxyA(nullptr);
        AsyncTest::TearDown();
    }

    static void UseProxy(const std::string &url) { ASSERT_EQ(0, SmtpSetProxyA(url.c_str())) << url; }

    static Script Plain()
    {
        return Script()
            .greet("220 behind the proxy")
            .expect("EHLO client.test")
            .reply("250 ok")
            .expect("QUIT")
            .reply("221 bye")
            .close();
    }

    // A conversation to `host` through the proxy already set: the server
    // must see exactly the bytes a direct connection would carry.
    static void Converse(const char *szHost, const ScriptServer &server)
    {
        INT hClient = SmtpConnectA(szHost, server.port(), 5);
        ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError() << Reason().szText;
        EXPECT_EQ(250, SmtpHelloA(hClient, "client.test"));
        EXPECT_EQ(0, SmtpDisconnect(hClient));
        ExpectScriptPlayed(server);
        EXPECT_EQ("EHLO client.test\r\nQUIT\r\n", server.received());
    }

    static SMTPREASONA Reason()
    {
        SMTPREASONA reason = {};
        reason.dwSize = sizeof(reason);
        EXPECT_TRUE(SmtpGetFailureReasonA(&reason));
        return reason;
    }

    static bool HaveIpv6Loopback()
    {
        fvtest::ServerOptions options;
        options.ipv6 = true;
        ScriptServer probe(Script(), options);
        bool bHave = probe.port() != 0;
        probe.stop();
        return bHave;
    }
};

// The server's name goes to the proxy (no lookup of it here); the proxy's
// reply is read to its end, whatever form its bound address takes, even
// when the greeting arrives in the same segment.
TEST_F(Socks, ReachesTheServerByNameWithEachFormOfBoundAddress)
{
    for (std::uint8_t bType : {1, 3, 4}) {
        SCOPED_TRACE(static_cast<int>(bType));
        SocksProxyOptions options;
        options.bound_type = bType;
        options.reply_with_first_bytes = true;
        SocksProxy proxy(options);
        ASSERT_NE(0, proxy.port());
        ScriptServer server(Plain());
        UseProxy(proxy.url());
        Converse("localhost", server);
        ASSERT_TRUE(proxy.waitRequests(1, 5s));
        std::vector<fvtest::SocksRequest> requests = proxy.requests();
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ(std::string("\x05\x01\x00", 3), requests[0].greeting);
        std::string expected = std::string("\x05\x01\x00\x03\x09localhost", 14);
        expected += static_cast<char>(server.port() >> 8);
        expected += static_cast<char>(server.port() & 0xFF);
        EXPECT_EQ(expected, requests[0].request);
        EXPECT_FALSE(requests[0].login);
    }
}

// An IPv4 literal is sent as an address (type 1), an IPv6 one as type 4.
TEST_F(Socks, SendsAnAddressLiteralAsAnAddress)
{
    SocksProxy proxy;
    ASSERT_NE(0, proxy.port());
    UseProxy(proxy.url());
    {
        ScriptServer server(Plain());
        Converse("127.0.0.1", server);
    }
    size_t nExpected = 1;
    if (HaveIpv6Loopback()) {
        fvtest::ServerOptions options;
        options.ipv6 = true;
        ScriptServer server(Plain(), options);
        Converse("[::1]", server);
        nExpected = 2;
    } else {
        std::printf("skipped the IPv6 literal: ::1 is not configured on this machine\n");
    }
    ASSERT_TRUE(proxy.waitRequests(nExpected, 5s));
    std::vector<fvtest::SocksRequest> requests = proxy.requests();
    ASSERT_EQ(nExpected, requests.size());
    EXPECT_EQ(1, requests[0].address_type);
    EXPECT_EQ("127.0.0.1", requests[0].host);
    EXPECT_EQ(10u, requests[0].request.size());
    if (nExpected == 2) {
        EXPECT_EQ(4, requests[1].address_type);
        EXPECT_EQ("::1", requests[1].host);
        EXPECT_EQ(22u, requests[1].request.size());
    }
}

// A proxy reached on ::1 by its bracketed literal.
TEST_F(Socks, ReachesAProxyOnIpv6)
{
    if (!HaveIpv6Loopback())
        GTEST_SKIP() << "::1 is not configured on this machine";
    SocksProxyOptions options;
    options.ipv6 = true;
    SocksProxy proxy(options);
    ASSERT_NE(0, proxy.port());
    ScriptServer server(Plain());
    UseProxy(proxy.url());
    Converse("localhost", server);
}

// With a user name both methods are offered; the proxy that asks gets the
// RFC 1929 login, and the trace has the login by its length only.
TEST_F(Socks, LogsInWhenTheProxyAsksAndTracesTheLoginByItsLength)
{
    SocksProxyOptions options;
    options.require_login = true;
    options.user = "alice";
    options.password = "pr0xy-s3cret";
    SocksProxy proxy(options);
    ASSERT_NE(0, proxy.port());
    ScriptServer server(Plain());
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("fv-socks-trace-" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(file);
    ASSERT_NE(0, SmtpEnableTraceA(file.string().c_str(), TRACE_HEXDUMP));
    UseProxy("socks5://alice:pr0xy-s3cret@127.0.0.1:" + std::to_string(proxy.port()));
    Converse("localhost", server);
    EXPECT_EQ(1, SmtpDisableTrace());
    std::ifstream in(file, std::ios::binary);
    std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);

    ASSERT_TRUE(proxy.waitRequests(1, 5s));
    std::vector<fvtest::SocksRequest> requests = proxy.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(std::string("\x05\x02\x00\x02", 4), requests[0].greeting);
    EXPECT_TRUE(requests[0].login);
    EXPECT_EQ("alice", requests[0].user);
    EXPECT_EQ("pr0xy-s3cret", requests[0].password);

    ASSERT_NE(std::string::npos, trace.find("EHLO")) << "the trace was written";
    // 1 + 1 + 5 + 1 + 12 bytes.
    EXPECT_NE(std::string::npos, trace.find(", credentials of 20 bytes")) << trace;
    // Neither the text nor its hex dump ("pr0x" is 70 72 30 78).
    for (const char *szSecret : {"pr0xy", "s3cret", "70 72 30 78", "707230"})
        EXPECT_EQ(std::string::npos, trace.find(szSecret)) << szSecret;
}

// Without a user name, a proxy that requires a login has nothing to accept.
TEST_F(Socks, AProxyThatRequiresALoginRefusesAClientWithoutOne)
{
    SocksProxyOptions options;
    options.require_login = true;
    options.user = "alice";
    SocksProxy proxy(options);
    ASSERT_NE(0, proxy.port());
    UseProxy(proxy.url());
    // The scripted proxy asks for the login anyway; the client offered
    // only "no login" and must not send one.
    EXPECT_EQ(INVALID_CLIENT, SmtpConnectA("localhost", 25, 5));
    EXPECT_EQ(ERROR_SMTP_CONNECT, SmtpGetLastError());
    ASSERT_TRUE(proxy.waitRequests(1, 5s));
    EXPECT_FALSE(proxy.requests()[0].login);
}

// Each refusal of the proxy is a connect error, with its reply code in the
// failure reason; a server named by name that the proxy cannot reach is a
// host name error.
TEST_F(Socks, EachReplyCodeIsAConnectErrorWithTheCodeReadable)
{
    for (std::uint8_t bCode : {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(bCode));
        SocksProxyOptions options;
        options.mode = SocksMode::Reply;
        options.reply_code = bCode;
        SocksProxy proxy(options);
        ASSERT_NE(0, proxy.port());
        UseProxy(proxy.url());
        for (const char *szHost : {"mail.example", "127.0.0.1"}) {
            SCOPED_TRACE(szHost);
            EXPECT_EQ(INVALID_CLIENT, SmtpConnectA(szHost, 25, 5));
            bool bName = szHost[0] == 'm';
            EXPECT_EQ(bCode == 4 && bName ? ERROR_SMTP_HOSTNAME : ERROR_SMTP_CONNECT, SmtpGetLastError());
            SMTPREASONA reason = Reason();
            EXPECT_EQ(static_cast<DWORD>(SMTP_REASON_PROXY), reason.dwReason);
            EXPECT_EQ(bCode, reason.dwStatus);
            EXPECT_EQ(0, std::string(reason.szText).rfind("SOCKS proxy: ", 0)) << reason.szText;
        }
        EXPECT_EQ(0, LiveClients());
    }
}

// The grant's own refusals: by the proxy of a name it cannot reach, or an
// address it may not.
TEST_F(Socks, TheProxysRefusalToReachATargetEndsTheConnect)
{
    SocksProxy proxy;
    ASSERT_NE(0, proxy.port());
    UseProxy(proxy.url());
    EXPECT_EQ(INVALID_CLIENT, SmtpConnectA("unknown.invalid", 25, 5));
    EXPECT_EQ(ERROR_SMTP_HOSTNAME, SmtpGetLastError());
    EXPECT_EQ(4u, Reason().dwStatus);
    EXPECT_EQ(INVALID_CLIENT, SmtpConnectA("127.0.0.1", ClosedLoopbackPort(), 5));
    EXPECT_EQ(ERROR_SMTP_CONNECT, SmtpGetLastError());
    EXPECT_EQ(5u, Reason().dwStatus);
}

struct MisbehaviourCase {
    SocksMode mode;
    const char *szName;
    bool bLogin;
    bool bWaits; // fails only when the time-out runs out
};

// A proxy that refuses the methods or the login, closes, answers garbage,
// chooses a method nobody offered, cuts its reply short or never answers:
// ERROR_SMTP_CONNECT, within the client's time-out, and no client left.
TEST_F(Socks, AMisbehavingProxyIsAConnectErrorWithinTheTimeout)
{
    const MisbehaviourCase cases[] = {
        {SocksMode::RefuseMethods, "refuses every method", false, false},
        {SocksMode::RefuseLogin, "refuses the login", true, false},
        {SocksMode::UnofferedMethod, "chooses a method not offered", false, false},
        {SocksMode::CloseAtOnce, "closes at once", false, false},
        {SocksMode::CloseAfterGreeting, "closes after the greeting", false, false},
        {SocksMode::Garbage, "answers garbage", false, false},
        {SocksMode::Silent, "never answers", false, true},
        {SocksMode::CutReply, "cuts its reply short", false, true},
    };
    for (const MisbehaviourCase &c : cases) {
        SCOPED_TRACE(c.szName);
        SocksProxyOptions options;
        options.mode = c.mode;
        SocksProxy proxy(options);
        ASSERT_NE(0, proxy.port());
        std::string url = proxy.url();
        if (c.bLogin)
            url.insert(9, "alice:pw@");
        UseProxy(url);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(INVALID_CLIENT, SmtpConnectA("localhost", 25, 1));
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(ERROR_SMTP_CONNECT, SmtpGetLastError());
        SMTPREASONA reason = Reason();
        EXPECT_EQ(static_cast<DWORD>(SMTP_REASON_PROXY), reason.dwReason);
        EXPECT_EQ(0u, reason.dwStatus);
        // One time-out for the whole negotiation, with room for a busy
        // machine; a failure the proxy states comes well before it.
        EXPECT_LT(elapsed, c.bWaits ? 4s : 900ms);
        if (c.bWaits) {
            EXPECT_GE(elapsed, 900ms);
        }
        EXPECT_EQ(0, LiveClients());
    }
}

// Text that is not a proxy is refused at once, and the thread's connects
// then fail before anything is sent, until a proxy (or none) is set again.
TEST_F(Socks, BadProxyTextStopsTheConnectsBeforeAnythingIsSent)
{
    ScriptServer server(Plain());
    const std::string user256(256, 'u');
    for (std::string text :
         {std::string("socks5://:1080"), std::string("socks5://h:65536"), std::string("socks5://h:0"),
          "socks5://" + user256 + "@h:1", "socks5://u:" + user256 + "@h:1", std::string("localhost:1080")}) {
        SCOPED_TRACE(text.substr(0, 40));
        EXPECT_EQ(SMTP_ERROR, SmtpSetProxyA(text.c_str()));
        EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
        EXPECT_EQ(INVALID_CLIENT, SmtpConnectA("127.0.0.1", server.port(), 5));
        EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
        EXPECT_EQ(INVALID_CLIENT, SmtpAsyncConnectA("127.0.0.1", server.port(), 5, hWnd, kNotify));
        EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    }
    EXPECT_EQ(0u, server.connectionCount());
    // The W form reads the same text.
    EXPECT_EQ(SMTP_ERROR, SmtpSetProxyW(u"socks5://h:65536"));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(0, SmtpSetProxyW(nullptr));
    // Directly again.
    INT hClient = SmtpConnectA("127.0.0.1", server.port(), 5);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(250, SmtpHelloA(hClient, "client.test"));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

// The W form sets the same proxy.
TEST_F(Socks, TheWideFormSetsTheProxy)
{
    SocksProxy proxy;
    ASSERT_NE(0, proxy.port());
    ScriptServer server(Plain());
    std::string url = proxy.url();
    std::u16string wide(url.begin(), url.end());
    ASSERT_EQ(0, SmtpSetProxyW(reinterpret_cast<LPCWSTR>(wide.c_str())));
    Converse("localhost", server);
    EXPECT_TRUE(proxy.waitRequests(1, 5s));
}

// An asynchronous connect negotiates at its connect notification, and the
// connect event reports the outcome either way.
TEST_F(Socks, AnAsynchronousConnectNegotiatesAtItsConnectNotification)
{
    SocksProxy proxy;
    ASSERT_NE(0, proxy.port());
    ScriptServer server(Plain());
    UseProxy(proxy.url());
    INT hClient = SmtpAsyncConnectA("localhost", server.port(), 5, hWnd, kNotify);
    ASSERT_NE(INVALID_CLIENT, hClient);
    RecordAllEvents(hClient);
    ASSERT_TRUE(PumpUntilConnected());
    EXPECT_EQ(0u, FindEvent(SMTP_EVENT_CONNECT)->dwError);
    EXPECT_EQ(220, SmtpGetResultCode(hClient));
    EXPECT_EQ(0, SmtpAsyncNotify(hClient, nullptr, 0));
    EXPECT_EQ(250, SmtpHelloA(hClient, "client.test"));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
    EXPECT_EQ("EHLO client.test\r\nQUIT\r\n", server.received());

    SocksProxyOptions refusing;
    refusing.mode = SocksMode::Reply;
    refusing.reply_code = 2;
    SocksProxy refuser(refusing);
    ASSERT_NE(0, refuser.port());
    UseProxy(refuser.url());
    events.clear();
    hClient = SmtpAsyncConnectA("localhost", 25, 5, hWnd, kNotify);
    ASSERT_NE(INVALID_CLIENT, hClient);
    RecordAllEvents(hClient);
    ASSERT_TRUE(PumpUntilConnected());
    EXPECT_EQ(static_cast<DWORD>(ERROR_SMTP_CONNECT), FindEvent(SMTP_EVENT_CONNECT)->dwError);
    EXPECT_EQ(0, LiveClients());
}

// Implicit TLS runs through the proxy to the server, whose certificate is
// checked against the server's own name.
TEST_F(Socks, ImplicitTlsRunsThroughTheProxy)
{
    const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
    fvtest::ServerOptions options;
    options.tls = fvtest::TlsOptions{};
    options.tls->cert_file = certs.serverLocalhost.cert;
    options.tls->key_file = certs.serverLocalhost.key;
    options.implicit_tls = true;
    ScriptServer server(Plain(), options);
    SocksProxy proxy;
    ASSERT_NE(0, proxy.port());
    UseProxy(proxy.url());
    setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
    INT hClient = SmtpConnectExA("localhost", server.port(), 5, SMTP_OPTION_SECURE | SMTP_OPTION_SECURE_NOEXT);
    unsetenv("SSL_CERT_FILE");
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    EXPECT_EQ(250, SmtpHelloA(hClient, "client.test"));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
    EXPECT_EQ("EHLO client.test\r\nQUIT\r\n", server.received());
    EXPECT_TRUE(server.tls().handshake_done);
}

} // namespace

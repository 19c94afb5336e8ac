// The library through Dante's SOCKS server to the scripted server: plain,
// STARTTLS and implicit TLS, with and without a user name offered, the bytes
// at the server exactly those of a direct connection; and Dante's refusal of
// a name it cannot resolve as the connect's host name error.
#include "dante.h"
#include "secure_client.h"

#include <script_server.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using fvtest::Script;
using fvtest::ScriptServer;

class DanteProxy : public interop::SecureLibraryTest {
protected:
    void SetUp() override
    {
        if (interop::Dante::Program().empty())
            GTEST_SKIP() << "danted is not installed (Debian package dante-server)";
        interop::SecureLibraryTest::SetUp();
        ASSERT_TRUE(m_dante.start()) << m_dante.failure();
    }
    void TearDown() override
    {
        SmtpSetProxyA(nullptr);
        interop::SecureLibraryTest::TearDown();
    }

    fvtest::TlsOptions Tls() const
    {
        fvtest::TlsOptions tls;
        tls.cert_file = certs().serverLocalhost.cert;
        tls.key_file = certs().serverLocalhost.key;
        return tls;
    }

    interop::Dante m_dante;
};

struct DanteCase {
    const char *szName;
    enum { Plain, StartTls, Implicit } mode;
    bool bUser;
};

TEST_F(DanteProxy, CarriesPlainStartTlsAndImplicitTlsConversationsUnchanged)
{
    const DanteCase cases[] = {
        {"plain", DanteCase::Plain, false},           {"plain, a user name offered", DanteCase::Plain, true},
        {"STARTTLS", DanteCase::StartTls, false},     {"STARTTLS, a user name offered", DanteCase::StartTls, true},
        {"implicit TLS", DanteCase::Implicit, false}, {"implicit TLS, a user name offered", DanteCase::Implicit, true},
    };
    for (const DanteCase &c : cases) {
        SCOPED_TRACE(c.szName);
        Script script = Script().greet("220 behind dante ESMTP");
        std::string expected;
        if (c.mode == DanteCase::StartTls) {
            script.expect("EHLO client.test")
                .reply("250-behind dante\r\n250 STARTTLS")
                .expect("STARTTLS")
                .reply("220 go ahead")
                .startTls();
            expected += "EHLO client.test\r\nSTARTTLS\r\n";
        }
        script.expect("EHLO client.test")
            .reply("250 ok")
            .expect("MAIL FROM:<a@client.test>")
            .reply("250 ok")
            .expect("QUIT")
            .reply("221 bye")
            .close();
        expected += "EHLO client.test\r\nMAIL FROM:<a@client.test>\r\nQUIT\r\n";
        fvtest::ServerOptions options;
        if (c.mode != DanteCase::Plain)
            options.tls = Tls();
        options.implicit_tls = c.mode == DanteCase::Implicit;
        ScriptServer server(script, options);
        ASSERT_NE(0, server.port());

        std::string url = m_dante.url();
        if (c.bUser)
            url.insert(9, "alice:not-asked@");
        ASSERT_EQ(0, SmtpSetProxyA(url.c_str()));
        DWORD dwOptions = c.mode == DanteCase::Plain      ? 0
                          : c.mode == DanteCase::StartTls ? SMTP_OPTION_SECURE
                                                          : SMTP_OPTION_SECURE | SMTP_OPTION_SECURE_NOEXT;
        // The port is given, so 465's implied TLS plays no part.
        INT hClient = SmtpConnectExA("localhost", server.port(), 10, dwOptions);
        ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError() << "\n" << m_dante.log();
        EXPECT_EQ(250, SmtpHelloA(hClient, "client.test"));
        EXPECT_EQ(250, SmtpCommandA(hClient, "MAIL FROM:<a@client.test>", nullptr));
        if (c.mode != DanteCase::Plain) {
            interop::SecurityFacts facts = interop::QuerySecurity(hClient);
            EXPECT_TRUE(facts.bQueried);
            EXPECT_EQ(static_cast<DWORD>(SECURITY_CERTIFICATE_VALID), facts.dwCertStatus);
        }
        EXPECT_EQ(0, SmtpDisconnect(hClient));
        EXPECT_TRUE(server.waitDone(10s)) << server.report();
        EXPECT_TRUE(server.errors().empty()) << server.report();
        EXPECT_EQ(expected, server.received());
        EXPECT_EQ(c.mode != DanteCase::Plain, server.tls().handshake_done);
    }
    // Dante passed each connection to the server's port on loopback.
    EXPECT_NE(std::string::npos, m_dante.log().find("pass(1): tcp/connect")) << m_dante.log();
}

// A name Dante cannot resolve (the resolver refuses an empty label without
// asking anyone) comes back as reply 4: the host name error.
TEST_F(DanteProxy, ANameDanteCannotResolveIsAHostNameError)
{
    ASSERT_EQ(0, SmtpSetProxyA(m_dante.url().c_str()));
    EXPECT_EQ(INVALID_CLIENT, SmtpConnectA("no..such", 25, 10));
    EXPECT_EQ(ERROR_SMTP_HOSTNAME, SmtpGetLastError());
    SMTPREASONA reason = {};
    reason.dwSize = sizeof(reason);
    ASSERT_TRUE(SmtpGetFailureReasonA(&reason));
    EXPECT_EQ(static_cast<DWORD>(SMTP_REASON_PROXY), reason.dwReason);
    EXPECT_EQ(4u, reason.dwStatus);
}

} // namespace

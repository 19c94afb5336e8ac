// The library against aiosmtpd over STARTTLS: the upgrade in SmtpHello with
// TLS 1.2 and TLS 1.3, AUTH LOGIN that the server offers only once the
// connection is encrypted, messages stored byte for byte, a certificate
// that no trusted root vouches for, refused unless the client accepts it,
// and a trace of the whole conversation that holds no credential.
#include "messages.h"
#include "secure_client.h"
#include "servers.h"
#include "trace_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using interop::Client;
using interop::Delivery;
using interop::SendText;

class AiosmtpdTls : public interop::SecureLibraryTest {
protected:
    void SetUp() override
    {
        if (interop::Aiosmtpd::Interpreter().empty())
            GTEST_SKIP() << "no Python interpreter that can import aiosmtpd (Debian package python3-aiosmtpd)";
        interop::SecureLibraryTest::SetUp();
    }

    // aiosmtpd offering STARTTLS with `pair`, one TLS version or "any".
    void StartServer(const fvtest::TestKeyPair &pair, const std::string &tlsVersion)
    {
        ASSERT_TRUE(m_server.start(m_store.path(),
                                   {"--tls-cert", pair.chain, "--tls-key", pair.key, "--tls-version", tlsVersion}))
            << m_server.failure();
    }

    std::string Stored(int n) const { return interop::ReadFile(Name(n) + ".eml"); }
    std::string Envelope(int n) const { return interop::ReadFile(Name(n) + ".json"); }

    // Sends `text` and checks that the server stored exactly `expected`.
    void ExpectStored(INT hClient, int n, const std::string &text, UINT fuMode, size_t cbPiece,
                      const std::string &expected)
    {
        Delivery d = SendText(hClient, "sender@client.test", "rcpt@server.test", text, fuMode, cbPiece);
        ASSERT_EQ("", d.failedStep) << "error " << d.nError;
        EXPECT_EQ(250, d.nFinalReply);
        std::string stored = Stored(n);
        EXPECT_EQ(expected.size(), stored.size());
        EXPECT_TRUE(expected == stored)
            << "first difference at byte "
            << std::mismatch(expected.begin(), expected.end(), stored.begin(), stored.end()).first - expected.begin();
    }

    interop::TempDir m_store;
    interop::Aiosmtpd m_server;

private:
    std::string Name(int n) const
    {
        char szName[16];
        std::snprintf(szName, sizeof(szName), "/%04d", n);
        return m_store.path() + szName;
    }
};

class AiosmtpdStartTls : public AiosmtpdTls, public ::testing::WithParamInterface<const char *> {};

TEST_P(AiosmtpdStartTls, LogsInAndDeliversOverTheUpgradedConnection)
{
    const std::string version = GetParam();
    StartServer(certs().server127, version);
    Client client(m_server.port(), 30, SMTP_OPTION_SECURE);
    ASSERT_TRUE(client.connected()) << "connect error " << client.connectError();

    // The greeting was plain: nothing is secured yet.
    interop::SecurityFacts before = interop::QuerySecurity(client.handle());
    EXPECT_TRUE(before.bQueried) << SmtpGetLastError();
    EXPECT_EQ(0u, before.dwProtocol);

    ASSERT_EQ(250, SmtpHelloA(client.handle(), "client.test")) << SmtpGetLastError();
    interop::SecurityFacts facts = interop::QuerySecurity(client.handle());
    ASSERT_TRUE(facts.bQueried) << SmtpGetLastError();
    EXPECT_EQ(interop::ProtocolOf(version), facts.dwProtocol);
    EXPECT_EQ(static_cast<DWORD>(SECURITY_CERTIFICATE_VALID), facts.dwCertStatus);
    EXPECT_NE(std::string::npos, facts.subject.find("CN=127.0.0.1")) << facts.subject;
    EXPECT_NE(std::string::npos, facts.issuer.find("CN=fvtest CA")) << facts.issuer;

    // aiosmtpd lists AUTH only in its answer to the EHLO after STARTTLS.
    DWORD dwOptions = 0;
    ASSERT_TRUE(SmtpGetExtendedOptions(client.handle(), &dwOptions));
    EXPECT_TRUE(dwOptions & SMTP_OPTION_AUTHLOGIN) << std::hex << dwOptions;
    ASSERT_EQ(235, SmtpAuthenticateUserA(client.handle(), "alice", "s3cret")) << SmtpGetLastError();

    int n = 0;
    for (const interop::Sample &sample : interop::SmallSamples()) {
        SCOPED_TRACE(sample.szName);
        ExpectStored(client.handle(), ++n, sample.text, 1, 7, interop::Delivered(interop::ToCrlf(sample.text)));
    }
    std::string text = interop::LongText(2 * 1024 * 1024 + 5, 3);
    std::string crlf = interop::ToCrlf(text);
    {
        SCOPED_TRACE("a long text, convert mode, pieces of 65537 bytes");
        ExpectStored(client.handle(), ++n, text, 1, 65537, interop::Delivered(crlf));
    }
    {
        // One raw write larger than any record: the channel splits it.
        SCOPED_TRACE("the same text stuffed, raw mode, one write");
        ExpectStored(client.handle(), ++n, interop::Stuff(crlf), 0, crlf.size() * 2, interop::Delivered(crlf));
    }
    std::string envelope = Envelope(n);
    EXPECT_NE(std::string::npos, envelope.find("\"authenticated\": true")) << envelope;
    EXPECT_NE(std::string::npos, envelope.find("\"tls\": \"" + interop::TlsName(version) + "\"")) << envelope;
    EXPECT_EQ(0, client.disconnect());
}

INSTANTIATE_TEST_SUITE_P(Versions, AiosmtpdStartTls, ::testing::Values("1.2", "1.3"));

// A certificate no trusted root vouches for ends the upgrade by default; a
// client that accepts unverified certificates goes on, and is told why the
// certificate did not verify.
TEST_F(AiosmtpdTls, SelfSignedCertificateIsRefusedUnlessAccepted)
{
    StartServer(certs().selfSigned, "any");
    {
        Client client(m_server.port(), 30, SMTP_OPTION_SECURE);
        ASSERT_TRUE(client.connected()) << "connect error " << client.connectError();
        EXPECT_EQ(SMTP_ERROR, SmtpHelloA(client.handle(), "client.test"));
        EXPECT_EQ(ERROR_SMTP_SECURE_CERTIFICATE, SmtpGetLastError());
        EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserA(client.handle(), "alice", "s3cret"))
            << "no login on a connection whose server is not verified";
    }

    Client client(m_server.port(), 30, SMTP_OPTION_SECURE | SMTP_OPTION_ACCEPT_UNVERIFIED);
    ASSERT_TRUE(client.connected()) << "connect error " << client.connectError();
    ASSERT_EQ(250, SmtpHelloA(client.handle(), "client.test")) << SmtpGetLastError();
    interop::SecurityFacts facts = interop::QuerySecurity(client.handle());
    ASSERT_TRUE(facts.bQueried) << SmtpGetLastError();
    EXPECT_EQ(static_cast<DWORD>(SECURITY_CERTIFICATE_UNTRUSTED), facts.dwCertStatus);
    EXPECT_NE(0u, facts.dwProtocol & SECURITY_PROTOCOL_TLS);
    EXPECT_NE(std::string::npos, facts.subject.find("CN=fvtest self-signed")) << facts.subject;

    ASSERT_EQ(235, SmtpAuthenticateUserA(client.handle(), "alice", "s3cret")) << SmtpGetLastError();
    std::string text = "X-Case: unverified\r\n\r\naccepted on purpose\r\n";
    ExpectStored(client.handle(), 1, text, 1, text.size(), text);
    EXPECT_EQ(0, client.disconnect());
}

// A login over STARTTLS with the trace on, hex dumps included: the trace
// shows the conversation, and neither the user name nor the password, as
// text or in base64, in any line or dump.
TEST_F(AiosmtpdTls, TraceOfALoginOverTlsHoldsNoCredential)
{
    StartServer(certs().server127, "any");
    interop::TempDir traceDir;
    std::string traceFile = traceDir.path() + "/trace.log";
    ASSERT_NE(0, SmtpEnableTraceA(traceFile.c_str(), TRACE_HEXDUMP)) << SmtpGetLastError();
    {
        Client client(m_server.port(), 30, SMTP_OPTION_SECURE);
        ASSERT_TRUE(client.connected()) << "connect error " << client.connectError();
        ASSERT_EQ(250, SmtpHelloA(client.handle(), "client.test")) << SmtpGetLastError();
        ASSERT_EQ(235, SmtpAuthenticateUserA(client.handle(), "alice", "s3cret")) << SmtpGetLastError();
        std::string text = "X-Case: traced\r\n\r\nafter the login\r\n";
        ExpectStored(client.handle(), 1, text, 1, text.size(), text);
    }
    SmtpDisableTrace();

    std::string trace = interop::ReadFile(traceFile);
    std::string dumped = interop::DumpedBytes(trace);
    // Not vacuous: the dumps hold the commands on both sides of STARTTLS.
    ASSERT_NE(std::string::npos, dumped.find("EHLO client.test\r\n")) << trace.substr(0, 4000);
    ASSERT_NE(std::string::npos, dumped.find("AUTH LOGIN")) << trace.substr(0, 4000);
    ASSERT_NE(std::string::npos, dumped.find("after the login")) << trace.substr(0, 4000);
    for (const char *szSecret : {"s3cret", "czNjcmV0", "alice", "YWxpY2U="}) {
        SCOPED_TRACE(szSecret);
        EXPECT_EQ(std::string::npos, trace.find(szSecret));
        EXPECT_EQ(std::string::npos, dumped.find(szSecret));
    }
}

} // namespace

// The library against Postfix's own SMTP server, smtpd(8), in a private
// instance (postfix_server.py): STARTTLS with TLS 1.2 and with TLS 1.3, and
// messages that smtpd hands on before queueing to aiosmtpd, which stores
// them; what arrives is smtpd's Received header followed by the message
// exactly as written.
#include "messages.h"
#include "secure_client.h"
#include "servers.h"
#include "tls_servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

using interop::Client;
using interop::Delivery;
using interop::SendText;

// The stored message split into the Received header smtpd put in front of
// it (its first line and the folded lines after) and the rest.
struct Arrived {
    std::string received;
    std::string message;
};

Arrived SplitReceived(const std::string &stored)
{
    Arrived arrived;
    if (stored.rfind("Received:", 0) != 0) {
        arrived.message = stored;
        return arrived;
    }
    size_t end = stored.find("\r\n");
    while (end != std::string::npos && end + 2 < stored.size() && (stored[end + 2] == '\t' || stored[end + 2] == ' '))
        end = stored.find("\r\n", end + 2);
    end = end == std::string::npos ? stored.size() : end + 2;
    arrived.received = stored.substr(0, end);
    arrived.message = stored.substr(end);
    return arrived;
}

class PostfixStartTls : public interop::SecureLibraryTest, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override
    {
        if (interop::Aiosmtpd::Interpreter().empty())
            GTEST_SKIP() << "no Python interpreter that can import aiosmtpd (Debian package python3-aiosmtpd)";
        interop::SecureLibraryTest::SetUp();
        ASSERT_TRUE(m_store.start(m_storeDir.path())) << m_store.failure();
        if (!m_postfix.start(m_store.port(), certs().server127.chain, certs().server127.key, GetParam())) {
            if (!m_postfix.skipReason().empty())
                GTEST_SKIP() << m_postfix.skipReason();
            FAIL() << m_postfix.failure();
        }
    }

    std::string Stored(int n) const
    {
        char szName[16];
        std::snprintf(szName, sizeof(szName), "/%04d.eml", n);
        return interop::ReadFile(m_storeDir.path() + szName);
    }

    void ExpectArrived(INT hClient, int n, const std::string &text, UINT fuMode, size_t cbPiece,
                       const std::string &expected, const std::string &version)
    {
        Delivery d = SendText(hClient, "sender@client.test", "rcpt@server.test", text, fuMode, cbPiece);
        ASSERT_EQ("", d.failedStep) << "error " << d.nError << "; " << m_postfix.maillog();
        EXPECT_EQ(250, d.nFinalReply);
        Arrived arrived = SplitReceived(Stored(n));
        EXPECT_NE(std::string::npos, arrived.received.find("using " + interop::TlsName(version))) << arrived.received;
        EXPECT_EQ(expected.size(), arrived.message.size());
        EXPECT_TRUE(expected == arrived.message)
            << "first difference at byte "
            << std::mismatch(expected.begin(), expected.end(), arrived.message.begin(), arrived.message.end()).first -
                   expected.begin();
    }

    interop::TempDir m_storeDir;
    interop::Aiosmtpd m_store;
    interop::PostfixSmtpd m_postfix;
};

TEST_P(PostfixStartTls, DeliversOverTheUpgradedConnection)
{
    const std::string version = GetParam();
    Client client(m_postfix.port(), 30, SMTP_OPTION_SECURE);
    ASSERT_TRUE(client.connected()) << "connect error " << client.connectError() << "; " << m_postfix.maillog();
    ASSERT_EQ(250, SmtpHelloA(client.handle(), "client.test")) << SmtpGetLastError() << "; " << m_postfix.maillog();
    interop::SecurityFacts facts = interop::QuerySecurity(client.handle());
    ASSERT_TRUE(facts.bQueried) << SmtpGetLastError();
    EXPECT_EQ(interop::ProtocolOf(version), facts.dwProtocol);
    EXPECT_EQ(static_cast<DWORD>(SECURITY_CERTIFICATE_VALID), facts.dwCertStatus);
    DWORD dwOptions = 0;
    ASSERT_TRUE(SmtpGetExtendedOptions(client.handle(), &dwOptions));
    EXPECT_EQ(static_cast<DWORD>(SMTP_OPTION_SIZE | SMTP_OPTION_DSN | SMTP_OPTION_8BITMIME | SMTP_OPTION_ETRN),
              dwOptions & (SMTP_OPTION_SIZE | SMTP_OPTION_DSN | SMTP_OPTION_8BITMIME | SMTP_OPTION_ETRN))
        << std::hex << dwOptions;

    int n = 0;
    for (const interop::Sample &sample : interop::SmallSamples()) {
        SCOPED_TRACE(sample.szName);
        ExpectArrived(client.handle(), ++n, sample.text, 1, 5, interop::Delivered(interop::ToCrlf(sample.text)),
                      version);
    }
    std::string text = interop::LongText(1024 * 1024 + 7, 11);
    std::string crlf = interop::ToCrlf(text);
    {
        SCOPED_TRACE("a long text, convert mode, pieces of 65537 bytes");
        ExpectArrived(client.handle(), ++n, text, 1, 65537, interop::Delivered(crlf), version);
    }
    {
        SCOPED_TRACE("the same text stuffed, raw mode, one write");
        ExpectArrived(client.handle(), ++n, interop::Stuff(crlf), 0, crlf.size() * 2, interop::Delivered(crlf),
                      version);
    }
    EXPECT_EQ(0, client.disconnect());

    std::string maillog = m_postfix.maillog();
    EXPECT_NE(std::string::npos, maillog.find("TLS connection established from")) << maillog;
    EXPECT_EQ(std::string::npos, maillog.find("warning:")) << maillog;
}

INSTANTIATE_TEST_SUITE_P(Versions, PostfixStartTls, ::testing::Values("1.2", "1.3"));

} // namespace

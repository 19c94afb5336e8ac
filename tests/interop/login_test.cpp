// SmtpAuthenticateUserEx against aiosmtpd: PLAIN and the automatic choice on
// a plain connection (aiosmtpd offers AUTH LOGIN PLAIN), a refused password,
// a mechanism it does not offer, and PLAIN over STARTTLS with the trace on,
// which holds neither the user name nor the password in any form.
#include "secure_client.h"
#include "servers.h"
#include "trace_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using interop::Client;

class AiosmtpdLogin : public interop::SecureLibraryTest {
protected:
    void SetUp() override
    {
        if (interop::Aiosmtpd::Interpreter().empty())
            GTEST_SKIP() << "no Python interpreter that can import aiosmtpd (Debian package python3-aiosmtpd)";
        interop::SecureLibraryTest::SetUp();
    }

    interop::TempDir m_store;
    interop::Aiosmtpd m_server;
};

TEST_F(AiosmtpdLogin, PlainAndTheAutomaticChoiceOnAPlainConnection)
{
    ASSERT_TRUE(m_server.start(m_store.path())) << m_server.failure();
    const struct {
        const char *szName;
        DWORD dwMechanism;
        const char *szPassword;
        INT nResult;
        INT nError;
    } kCases[] = {
        {"PLAIN", SMTP_AUTH_PLAIN, "s3cret", 235, 0},
        {"automatic", SMTP_AUTH_AUTO, "s3cret", 235, 0},
        {"LOGIN", SMTP_AUTH_LOGIN, "s3cret", 235, 0},
        {"PLAIN, wrong password", SMTP_AUTH_PLAIN, "wrong", SMTP_ERROR, ERROR_SMTP_AUTHFAILED},
        {"XOAUTH2, not offered", SMTP_AUTH_XOAUTH2, "token", SMTP_ERROR, ERROR_SMTP_OPTION},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szName);
        Client client(m_server.port());
        ASSERT_TRUE(client.connected()) << client.connectError();
        ASSERT_EQ(250, SmtpHelloA(client.handle(), "client.test"));
        SmtpSetLastError(0);
        EXPECT_EQ(c.nResult, SmtpAuthenticateUserExA(client.handle(), "alice", c.szPassword, c.dwMechanism));
        EXPECT_EQ(c.nError, SmtpGetLastError());
        EXPECT_EQ(0, client.disconnect());
    }
}

TEST_F(AiosmtpdLogin, PlainOverStartTlsLeavesNoCredentialInTheTrace)
{
    const fvtest::TestKeyPair &pair = certs().server127;
    ASSERT_TRUE(m_server.start(m_store.path(), {"--tls-cert", pair.chain, "--tls-key", pair.key}))
        << m_server.failure();
    interop::TempDir traceDir;
    std::string traceFile = traceDir.path() + "/trace.log";
    ASSERT_NE(0, SmtpEnableTraceA(traceFile.c_str(), TRACE_HEXDUMP)) << SmtpGetLastError();
    {
        Client client(m_server.port(), 30, SMTP_OPTION_SECURE);
        ASSERT_TRUE(client.connected()) << "connect error " << client.connectError();
        ASSERT_EQ(250, SmtpHelloA(client.handle(), "client.test")) << SmtpGetLastError();
        // AUTH is offered only on the encrypted connection.
        DWORD dwOptions = 0;
        ASSERT_TRUE(SmtpGetExtendedOptions(client.handle(), &dwOptions));
        EXPECT_TRUE(dwOptions & SMTP_OPTION_AUTHPLAIN) << std::hex << dwOptions;
        EXPECT_EQ(235, SmtpAuthenticateUserExA(client.handle(), "alice", "s3cret", SMTP_AUTH_PLAIN))
            << SmtpGetLastError();
        EXPECT_EQ(250, SmtpCommandA(client.handle(), "NOOP", nullptr));
    }
    SmtpDisableTrace();

    std::string trace = interop::ReadFile(traceFile);
    std::string dumped = interop::DumpedBytes(trace);
    // Not vacuous: the dumps hold the commands on both sides of STARTTLS.
    ASSERT_NE(std::string::npos, dumped.find("EHLO client.test\r\n")) << trace.substr(0, 4000);
    ASSERT_NE(std::string::npos, dumped.find("NOOP\r\n")) << trace.substr(0, 4000);
    // "\0alice\0s3cret" in base64, and its parts as they would show.
    for (const char *szSecret : {"s3cret", "alice", "AGFsaWNlAHMzY3JldA==", "AUTH PLAIN A"}) {
        SCOPED_TRACE(szSecret);
        EXPECT_EQ(std::string::npos, trace.find(szSecret));
        EXPECT_EQ(std::string::npos, dumped.find(szSecret));
    }
}

} // namespace

// The sender tool, fvsend, against aiosmtpd over STARTTLS: it logs in and
// delivers a message byte for byte, says how the connection was secured,
// and neither its output nor its trace holds the password.
#include "messages.h"
#include "secure_client.h"
#include "servers.h"
#include "trace_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef FVSEND_PATH
#error "FVSEND_PATH names the sender tool"
#endif

namespace {

class SenderTls : public interop::SecureLibraryTest {
protected:
    void SetUp() override
    {
        if (interop::Aiosmtpd::Interpreter().empty())
            GTEST_SKIP() << "no Python interpreter that can import aiosmtpd (Debian package python3-aiosmtpd)";
        interop::SecureLibraryTest::SetUp();
        ASSERT_TRUE(m_server.start(m_store.path(), {"--tls-cert", certs().server127.chain, "--tls-key",
                                                    certs().server127.key, "--tls-version", "1.3"}))
            << m_server.failure();
    }

    interop::TempDir m_store;
    interop::TempDir m_files;
    interop::Aiosmtpd m_server;
};

TEST_F(SenderTls, LogsInOverStartTlsAndKeepsThePasswordOutOfItsOutputAndTrace)
{
    const std::string kPassword = "s3cret";
    std::string passwordFile = m_files.path() + "/password";
    ASSERT_TRUE(interop::WriteFile(passwordFile, kPassword + "\n"));
    std::string message = "Date: Thu, 24 Dec 2026 12:00:00 +0000\r\nSubject: from fvsend\r\nX-Case: sender\r\n\r\n"
                          "over TLS\r\n.a line with a period\r\n";
    std::string messageFile = m_files.path() + "/message.eml";
    ASSERT_TRUE(interop::WriteFile(messageFile, message));
    std::string out = m_files.path() + "/out", err = m_files.path() + "/err", trace = m_files.path() + "/trace";

    int status = interop::RunProgram({FVSEND_PATH,
                                      "--server",
                                      "127.0.0.1",
                                      "--port",
                                      std::to_string(m_server.port()),
                                      "--starttls",
                                      "--require-tls",
                                      "--ca-file",
                                      certs().caCert,
                                      "--verbose",
                                      "--debug",
                                      "--trace",
                                      trace,
                                      "--user",
                                      "alice",
                                      "--password-file",
                                      passwordFile,
                                      "--from",
                                      "sender@client.test",
                                      "--to",
                                      "rcpt@server.test",
                                      messageFile},
                                     out, err, std::chrono::seconds(60));
    std::string output = interop::ReadFile(out) + interop::ReadFile(err);
    ASSERT_EQ(0, status) << output;
    EXPECT_NE(std::string::npos, output.find("TLS 1.3")) << output;
    EXPECT_NE(std::string::npos, output.find("CN=127.0.0.1")) << output;
    EXPECT_EQ(message, interop::ReadFile(m_store.path() + "/0001.eml"));
    std::string envelope = interop::ReadFile(m_store.path() + "/0001.json");
    EXPECT_NE(std::string::npos, envelope.find("\"authenticated\": true")) << envelope;

    std::string traced = interop::ReadFile(trace);
    std::string dumped = interop::DumpedBytes(traced);
    ASSERT_NE(std::string::npos, dumped.find("AUTH LOGIN\r\n")) << "the trace records the conversation";
    for (const char *szSecret : {"s3cret", "czNjcmV0"}) {
        SCOPED_TRACE(szSecret);
        EXPECT_EQ(std::string::npos, output.find(szSecret)) << output;
        EXPECT_EQ(std::string::npos, traced.find(szSecret));
        EXPECT_EQ(std::string::npos, dumped.find(szSecret));
    }
    // --debug shows the conversation in plain text on both sides of the
    // upgrade, not the TLS records, and the login by its length only.
    std::string debug = interop::ReadFile(err);
    for (const char *szLine :
         {"--> STARTTLS\n<-- 220 ", "--> (AUTH command, 10 bytes)\n<-- 334 ", "--> (credentials, 10 bytes)\n<-- 334 ",
          "--> (credentials, 10 bytes)\n<-- 235 ", "--> RCPT TO:<rcpt@server.test>\n<-- 250 ", "--> QUIT\n<-- 221 "})
        EXPECT_NE(std::string::npos, debug.find(szLine)) << szLine << "\n" << debug;
    EXPECT_EQ(std::string::npos, debug.find("<-- \x16")) << debug;
}

} // namespace

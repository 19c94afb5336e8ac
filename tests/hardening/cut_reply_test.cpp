// cut_reply_test.cpp - replies cut off inside a line: the line's deadline
// ends the read and closes the connection. A client whose EHLO failed so
// must count as not greeted with EHLO, as after any EHLO that failed; and
// an encrypted connection closed so must refuse the commands that follow
// without touching the socket it no longer has.
#include "core/client.h"
#include "tests/support/script_server.h"
#include "tests/support/test_certs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

using namespace std::chrono_literals;

namespace {

class CutReplyTest : public ::testing::Test {
protected:
    // The client trusts the test CA, which issued the server's certificate.
    static void SetUpTestSuite()
    {
        const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
        setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
        setenv("SSL_CERT_DIR", (certs.dir + "/no-such-folder").c_str(), 1);
    }

    void SetUp() override { ASSERT_EQ(1, SmtpInitializeA(nullptr, nullptr)); }
    void TearDown() override { SmtpUninitialize(); }
};

TEST_F(CutReplyTest, EhloReplyCutInsideALineLeavesNoExtendedGreeting)
{
    fvtest::ScriptServer server(
        fvtest::Script().greet("220 test").expect("EHLO client.test").send("250-test\r\n250-AUTH LO").silent());
    INT hClient = SmtpConnectA("127.0.0.1", server.port(), 1);
    ASSERT_NE(INVALID_CLIENT, hClient);

    EXPECT_EQ(SMTP_ERROR, SmtpHelloA(hClient, "client.test"));
    EXPECT_EQ(ERROR_SMTP_TIMEOUT, SmtpGetLastError());
    EXPECT_EQ(INVALID_SOCKET, SmtpGetSocket(hClient)) << "the cut-off reply closes the connection";

    DWORD dwOptions = 0xFFFFFFFF;
    EXPECT_FALSE(SmtpGetExtendedOptions(hClient, &dwOptions));
    EXPECT_EQ(ERROR_SMTP_NOSUPPORT, SmtpGetLastError());
    EXPECT_EQ(0u, dwOptions);
    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserA(hClient, "user", "secret"));
    EXPECT_EQ(ERROR_SMTP_NOSUPPORT, SmtpGetLastError());

    EXPECT_EQ(0, SmtpDisconnect(hClient));
    EXPECT_TRUE(server.waitDone(5s)) << server.report();
    EXPECT_EQ("EHLO client.test\r\n", server.received()) << "nothing follows on a closed connection";
}

TEST_F(CutReplyTest, EncryptedConnectionClosedByACutReplyRefusesLaterCommands)
{
    const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
    fvtest::ServerOptions options;
    options.tls = fvtest::TlsOptions{};
    options.tls->cert_file = certs.server127.cert;
    options.tls->key_file = certs.server127.key;
    fvtest::ScriptServer server(fvtest::Script()
                                    .greet("220 test")
                                    .expect("EHLO client.test")
                                    .reply("250-test\r\n250 STARTTLS")
                                    .expect("STARTTLS")
                                    .reply("220 ready")
                                    .startTls()
                                    .expect("EHLO client.test")
                                    .send("250-test\r\n250-AUTH LO")
                                    .silent(),
                                options);
    INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 1, SMTP_OPTION_SECURE);
    ASSERT_NE(INVALID_CLIENT, hClient);

    EXPECT_EQ(SMTP_ERROR, SmtpHelloA(hClient, "client.test"));
    EXPECT_EQ(ERROR_SMTP_TIMEOUT, SmtpGetLastError());
    EXPECT_EQ(INVALID_SOCKET, SmtpGetSocket(hClient)) << "the cut-off reply closes the connection";

    // RSET and MAIL cannot be sent: nothing is left to send them on.
    EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageA(hClient, "from@test"));
    EXPECT_EQ(ERROR_SMTP_WRITE, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(ERROR_SMTP_WRITE, SmtpGetLastError());

    EXPECT_EQ(0, SmtpDisconnect(hClient));
    EXPECT_TRUE(server.waitDone(5s)) << server.report();
    EXPECT_EQ("EHLO client.test\r\nSTARTTLS\r\nEHLO client.test\r\n", server.received());
}

} // namespace

// The trace of a login over TLS with the real component: the secure
// channel's lines for each buffer it encrypts or decrypts with the plain
// bytes dumped, and for the two credential lines the line alone.
#include "core/client.h"
#include "test_certs.h"
#include "fixture.h"
#include "tests/support/script_server.h"
#include "trace_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using TracedSecureChannel = TracedLibraryTest;

TEST_F(TracedSecureChannel, ALoginOverTlsShowsTheCredentialsByTheirLengthOnly)
{
    fvtest::ServerOptions options;
    options.tls = fvtest::TlsOptions{};
    options.tls->cert_file = fvtest::GetTestCertificates().server127.cert;
    options.tls->key_file = fvtest::GetTestCertificates().server127.key;
    options.implicit_tls = true;
    fvtest::ScriptServer server(LoginScript().quit(), options);
    TempFolder folder;
    const std::filesystem::path file = folder / "tls.log";
    ASSERT_NE(0, SmtpEnableTraceA(file.string().c_str(), TRACE_HEXDUMP));
    // The certificate's verdict does not matter here; the test CA is not
    // this process's trust store.
    INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 5,
                                 SMTP_OPTION_SECURE | SMTP_OPTION_SECURE_NOEXT | SMTP_OPTION_ACCEPT_UNVERIFIED);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError() << server.report();
    LogIn(hClient);
    std::vector<TraceEvent> events = Finish(hClient, server, file);
    // Each buffer: its line, then (but for a credential) its plain bytes.
    std::string plain;
    std::vector<size_t> undumped;
    for (size_t i = 0; i < events.size(); ++i) {
        const std::string &text = events[i].text;
        if (text.rfind("Encrypted buffer of ", 0) != 0 && text.rfind("Decrypted buffer of ", 0) != 0)
            continue;
        const size_t cb = std::stoul(text.substr(20));
        if (i + 1 < events.size() && events[i + 1].text == "data of " + std::to_string(cb) + " bytes") {
            EXPECT_EQ(cb, events[i + 1].data.size());
            plain += events[i + 1].data;
        } else {
            EXPECT_EQ(0u, text.find("Encrypted")) << "only sent data goes undumped";
            undumped.push_back(cb);
        }
    }
    EXPECT_EQ((std::vector<size_t>{14, 10}), undumped) << "the two credential lines, by length";
    for (const char *szText : {"220 hi\r\n", "EHLO c\r\n", "AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n", "235 ok\r\n",
                               "QUIT\r\n", "221 bye\r\n"})
        EXPECT_NE(std::string::npos, plain.find(szText)) << szText;

    ExpectNoCredentials(file, events);
}

} // namespace

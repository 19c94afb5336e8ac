// secure_threads_test.cpp - secure connections made on many threads at the
// same moment: the security provider's binding, the credentials and the
// certificate check against the one trust store of the process are shared
// by every thread (run under ThreadSanitizer).
#include "core/client.h"
#include "tests/support/script_server.h"
#include "tests/support/test_certs.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Opens sixteen connections that all go through STARTTLS at one moment and checks that each one
// succeeds. The fixture points the trust store at the test CA once for the suite, then initializes
// and uninitializes the library around the test. The environment has to be set before the threads
// exist, since setenv must not run while other threads read the environment. Each thread talks to
// a scripted server of its own, so what the threads have in common is the client library's state.
class SecureThreadsTest : public ::testing::Test {
protected:
    // The client trusts the test CA, which issued the servers' certificate.
    static void SetUpTestSuite()
    {
        const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
        setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
        // Overriding the folder as well keeps the system's certificate directory out of the
        // lookup.
        setenv("SSL_CERT_DIR", (certs.dir + "/no-such-folder").c_str(), 1);
    }
    void SetUp() override { ASSERT_EQ(1, SmtpInitializeA(nullptr, nullptr)); }
    void TearDown() override { SmtpUninitialize(); }
};

TEST_F(SecureThreadsTest, StartTlsOnSixteenThreadsAtOnce)
{
    constexpr int kThreads = 16;
    const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
    fvtest::ServerOptions options;
    // Gives the TLS options a value first; the two lines below write through it.
    options.tls = fvtest::TlsOptions{};
    options.tls->cert_file = certs.server127.cert;
    options.tls->key_file = certs.server127.key;
    std::vector<std::unique_ptr<fvtest::ScriptServer>> servers;
    for (int i = 0; i < kThreads; ++i)
        servers.push_back(std::make_unique<fvtest::ScriptServer>(fvtest::Script()
                                                                     .greet("220 test")
                                                                     .expect("EHLO client.test")
                                                                     .reply("250-test\r\n250 STARTTLS")
                                                                     .expect("STARTTLS")
                                                                     .reply("220 ready")
                                                                     .startTls()
                                                                     .expect("EHLO client.test")
                                                                     .reply("250-test\r\n250 AUTH LOGIN")
                                                                     .quit()
                                                                     .close(),
                                                                 options));

    // All threads connect, then all greet (and so shake hands and check the
    // certificate) at once.
    std::barrier<> start(kThreads);
    // Sized before the threads start: each thread writes only its own element, so no lock is
    // needed, and join() makes the values visible to the checks.
    std::vector<INT> results(kThreads, 0);
    std::vector<DWORD> extensions(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            INT hClient = SmtpConnectExA("127.0.0.1", servers[i]->port(), 10, SMTP_OPTION_SECURE);
            // Reached even when the connection failed: the barrier waits for all sixteen, so a
            // thread that returned earlier would leave the others blocked.
            start.arrive_and_wait();
            if (hClient == INVALID_CLIENT)
                return;
            results[i] = SmtpHelloA(hClient, "client.test");
            SmtpGetExtendedOptions(hClient, &extensions[i]);
            SmtpDisconnect(hClient);
        });
    for (std::thread &thread : threads)
        thread.join();

    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(250, results[i]) << "thread " << i;
        // Only the reply to the second EHLO, sent after the handshake, offers AUTH LOGIN, so this
        // bit shows that the options were read again over TLS.
        EXPECT_EQ(static_cast<DWORD>(SMTP_OPTION_AUTHLOGIN), extensions[i] & SMTP_OPTION_AUTHLOGIN) << "thread " << i;
        EXPECT_TRUE(servers[i]->waitDone(10s)) << servers[i]->report();
        EXPECT_TRUE(servers[i]->errors().empty()) << servers[i]->report();
        EXPECT_EQ("TLSv1.3", servers[i]->tls().version) << "thread " << i;
    }
}

} // namespace

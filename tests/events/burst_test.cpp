// burst_test.cpp - many asynchronous connects made from one thread at once,
// plain and with implicit TLS: their connect notifications arrive together,
// so the others come in while one completion waits for its greeting (and
// its handshake). Every client must still end with what its own server
// sent: one connect event without error, after its greeting's command
// event, and that server's greeting as its reply.
#include "async_fixture.h"

#include "tests/support/test_certs.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

constexpr int kClients = 200;

class ConnectBurst : public AsyncTest {
protected:
    // The client trusts the test CA, which issued the servers' certificate
    // (on Windows through the system's root store, where the runner put it).
    static void SetUpTestSuite()
    {
#ifndef _WIN32
        const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
        setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
        setenv("SSL_CERT_DIR", (certs.dir + "/no-such-folder").c_str(), 1);
#endif
    }

    void TearDown() override
    {
        for (HWND hClientWnd : windows)
            if (IsWindow(hClientWnd))
                DestroyWindow(hClientWnd);
        AsyncTest::TearDown();
    }

    static std::string Greeting(int i)
    {
        return "burst " + std::to_string(i) + " ready";
    }

    // One server per client, each greeting with a text of its own, in two
    // pieces, so that every completion waits for the rest of its greeting;
    // all are listening before the first connect.
    void StartServers(bool bTls)
    {
        fvtest::ServerOptions options;
        // The last client's QUIT comes after every completion has run.
        options.read_timeout = fvtest::Millis(60000);
        if (bTls) {
            const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
            options.tls = fvtest::TlsOptions{};
            options.tls->cert_file = certs.server127.cert;
            options.tls->key_file = certs.server127.key;
            options.implicit_tls = true;
        }
        for (int i = 0; i < kClients; ++i)
            servers.push_back(std::make_unique<ScriptServer>(
                Script().greet("220 " + Greeting(i)).split({4}).delay(20ms).quit(), options));
    }

    // Connects every client before any notification is dispatched, then
    // pumps until each has had its connect event (bounded).
    void ConnectAll(DWORD dwOptions)
    {
        for (int i = 0; i < kClients; ++i) {
            ASSERT_NE(0, servers[i]->port()) << servers[i]->report();
            HWND hClientWnd = MakeWindow();
            ASSERT_NE(nullptr, hClientWnd);
            windows.push_back(hClientWnd);
            INT hClient = SmtpAsyncConnectExA("127.0.0.1", servers[i]->port(), 30, dwOptions, hClientWnd, kNotify);
            ASSERT_NE(INVALID_CLIENT, hClient) << "client " << i << ": " << SmtpGetLastError();
            RecordAllEvents(hClient);
            clients.push_back(hClient);
        }
        EXPECT_TRUE(Pump(60000, [] { return CountEvents(SMTP_EVENT_CONNECT) >= kClients; }))
            << CountEvents(SMTP_EVENT_CONNECT) << " connect events";
    }

    // Each client: exactly one connect event, without error, after its
    // greeting's command event; its own server's greeting as its reply;
    // then QUIT, which its server answers.
    void CheckEveryClient()
    {
        for (int i = 0; i < kClients; ++i) {
            SCOPED_TRACE("client " + std::to_string(i));
            INT hClient = clients[i];
            const EventRecord *lpGreeting = nullptr;
            int nConnects = 0;
            for (const EventRecord &record : events) {
                if (record.hClient != hClient)
                    continue;
                if (record.nEvent == SMTP_EVENT_COMMAND && lpGreeting == nullptr) {
                    lpGreeting = &record;
                } else if (record.nEvent == SMTP_EVENT_CONNECT) {
                    ++nConnects;
                    EXPECT_EQ(0u, record.dwError);
                    EXPECT_NE(nullptr, lpGreeting) << "the greeting's command event comes first";
                }
            }
            EXPECT_EQ(1, nConnects);
            ASSERT_NE(nullptr, lpGreeting);
            EXPECT_EQ(0u, lpGreeting->dwError);
            ASSERT_NE(nullptr, LookupClient(hClient)) << "a client whose server greeted stays";
            EXPECT_EQ(220, SmtpGetResultCode(hClient));
            EXPECT_EQ(Greeting(i) + " ", ResultString(hClient));
            EXPECT_EQ(0, SmtpDisconnect(hClient));
        }
        for (int i = 0; i < kClients; ++i) {
            SCOPED_TRACE("server " + std::to_string(i));
            ExpectScriptPlayed(*servers[i]);
            EXPECT_EQ("QUIT\r\n", servers[i]->received());
        }
    }

    std::vector<std::unique_ptr<ScriptServer>> servers;
    std::vector<HWND> windows;
    std::vector<INT> clients;
};

TEST_F(ConnectBurst, TwoHundredPlainConnectsFromOneThreadAllSucceed)
{
    StartServers(false);
    ConnectAll(0);
    if (HasFatalFailure())
        return;
    CheckEveryClient();
}

TEST_F(ConnectBurst, TwoHundredImplicitTlsConnectsFromOneThreadAllSucceed)
{
    StartServers(true);
    ConnectAll(SMTP_OPTION_SECURE | SMTP_OPTION_SECURE_NOEXT);
    if (HasFatalFailure())
        return;
    CheckEveryClient();
    for (int i = 0; i < kClients; ++i)
        EXPECT_TRUE(servers[i]->tls().handshake_done) << "server " << i;
}

} // namespace

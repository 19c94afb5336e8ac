// Implicit TLS in asynchronous mode: the connect notification runs the
// handshake and the certificate check inside the window procedure, the
// greeting that follows is waited for there, and the conversation goes on
// encrypted.
#include "secure_fixture.h"

#include <thread>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

constexpr UINT kNotify = WM_USER + 7;

struct ConnectEvents {
    int nCount = 0;
    DWORD dwError = 0xFFFFFFFFu;
};
ConnectEvents connectEvents;

void CALLBACK OnConnect(INT, UINT, DWORD dwError, DWORD_PTR)
{
    ++connectEvents.nCount;
    connectEvents.dwError = dwError;
}

class AsyncSecure : public SecureTest {
protected:
    void SetUp() override
    {
        SecureTest::SetUp();
        WNDCLASSA wc = {};
        wc.lpfnWndProc = DefWindowProcA;
        wc.lpszClassName = "SecureAsyncTestWindow";
        RegisterClassA(&wc);
        hWnd = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, hWnd);
        connectEvents = ConnectEvents{};
    }
    void TearDown() override
    {
        DestroyWindow(hWnd);
        SecureTest::TearDown();
    }

    // Dispatches the thread's messages until the connect event came, at
    // most 10 seconds.
    static bool PumpUntilConnected()
    {
        auto end = std::chrono::steady_clock::now() + 10s;
        while (connectEvents.nCount == 0 && std::chrono::steady_clock::now() < end) {
            MSG msg;
            while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            std::this_thread::sleep_for(5ms);
        }
        return connectEvents.nCount != 0;
    }

    HWND hWnd = nullptr;
};

TEST_F(AsyncSecure, TheHandshakeRunsInTheWindowProcedureBeforeTheGreeting)
{
    ScriptServer server(
        Script().greet("220 secure and late").split({4}).delay(200ms).expect("NOOP").reply("250 ok").quit(),
        Tls(Certs().server127));
    INT hClient = SmtpAsyncConnectExA(FV_TLS_HOST, server.port(), 5, SMTP_OPTION_SECURE | SMTP_OPTION_SECURE_NOEXT,
                                      hWnd, kNotify);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    SmtpRegisterEvent(hClient, SMTP_EVENT_CONNECT, OnConnect, 0);
    ASSERT_TRUE(PumpUntilConnected()) << server.report();
    EXPECT_EQ(0u, connectEvents.dwError);
    ASSERT_NE(nullptr, LookupClient(hClient));
    EXPECT_TRUE(LookupClient(hClient)->bSecure);
    EXPECT_EQ("secure and late ", ResultString(hClient));
    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr)) << SmtpGetLastError();
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ("NOOP\r\nQUIT\r\n", server.received());
    EXPECT_TRUE(server.tls().close_notify_received);
}

} // namespace

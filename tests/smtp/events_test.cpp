// Event delivery: the callback slots, the event window, their order and
// the message layout, freezing in blocking mode, and a handler that ends
// the client inside its own event.
#include "fixture.h"

#include "events/events.h"

#include <vector>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

class Events : public ConversationTest {};

struct Delivery {
    char chChannel; // 'c' callback, 'm' message
    INT hClient;
    UINT nEvent;
    DWORD dwError;
    DWORD_PTR dwParam;
};
std::vector<Delivery> deliveries;
UINT uEventMessage = WM_USER + 7;

void CALLBACK OnEvent(INT hClient, UINT nEvent, DWORD dwError, DWORD_PTR dwParam)
{
    deliveries.push_back({'c', hClient, nEvent, dwError, dwParam});
}

LRESULT CALLBACK EventWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == uEventMessage) {
        deliveries.push_back(
            {'m', static_cast<INT>(wParam), LOWORD(lParam), HIWORD(lParam), static_cast<DWORD_PTR>(lParam)});
        return 77;
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

HWND MakeEventWindow()
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = EventWindowProc;
    wc.lpszClassName = "EventsTestWindow";
    RegisterClassA(&wc);
    return CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
}

TEST_F(Events, RegisterSetsEverySlotNamed)
{
    INT hClient = AllocateClient();
    ASSERT_EQ(0, SmtpRegisterEvent(hClient, SMTP_EVENT_READ | SMTP_EVENT_COMMAND | 0x100, OnEvent, 42));
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    for (int nSlot = 0; nSlot < SMTP_EVENT_COUNT; ++nSlot) {
        bool bSet = nSlot == 2 || nSlot == 4;
        EXPECT_EQ(bSet ? OnEvent : nullptr, lpClient->lpfnCallback[nSlot]) << nSlot;
        EXPECT_EQ(bSet ? 42u : 0u, lpClient->dwCallbackParam[nSlot]) << nSlot;
    }
    ASSERT_EQ(0, SmtpRegisterEvent(hClient, SMTP_EVENT_READ, nullptr, 0));
    EXPECT_EQ(nullptr, lpClient->lpfnCallback[2]);
    EXPECT_EQ(OnEvent, lpClient->lpfnCallback[4]);
    ReleaseClient(hClient);

    SmtpSetLastError(0);
    EXPECT_EQ(-1, SmtpRegisterEvent(hClient, SMTP_EVENT_READ, OnEvent, 0));
    EXPECT_EQ(-1, SmtpEnableEvents(hClient, nullptr, 0));
    EXPECT_EQ(-1, SmtpDisableEvents(hClient));
    EXPECT_EQ(-1, SmtpFreezeEvents(hClient, TRUE));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());

    // A record that a call still holds gets no events once released.
    INT hHeld = AllocateClient();
    ClientRef held(hHeld);
    ReleaseClient(hHeld);
    EXPECT_EQ(-1, RaiseEvent(held.get(), SMTP_EVENT_COMMAND, 0));
}

TEST_F(Events, CallbackComesFirstThenTheMessage)
{
    HWND hWnd = MakeEventWindow();
    ASSERT_NE(nullptr, hWnd);
    ScriptServer server(Script().greet("220 hi").expect("NOOP").reply("550 no").quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);

    // A connected client checks the window and the message number.
    EXPECT_EQ(-1, SmtpEnableEvents(hClient, hWnd, WM_USER - 1));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(-1, SmtpEnableEvents(hClient, reinterpret_cast<HWND>(0x4321), WM_USER));
    EXPECT_EQ(0, SmtpEnableEvents(hClient, hWnd, WM_USER));
    EXPECT_EQ(0, SmtpEnableEvents(hClient, hWnd, uEventMessage));
    SmtpRegisterEvent(hClient, SMTP_EVENT_COMMAND, OnEvent, 5);

    deliveries.clear();
    EXPECT_EQ(SMTP_ERROR, SmtpCommandA(hClient, "NOOP", nullptr));
    ASSERT_EQ(2u, deliveries.size());
    EXPECT_EQ('c', deliveries[0].chChannel);
    EXPECT_EQ(hClient, deliveries[0].hClient);
    EXPECT_EQ(static_cast<UINT>(SMTP_EVENT_COMMAND), deliveries[0].nEvent);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SMTP_MAILBOX), deliveries[0].dwError);
    EXPECT_EQ(5u, deliveries[0].dwParam);
    EXPECT_EQ('m', deliveries[1].chChannel);
    EXPECT_EQ(hClient, deliveries[1].hClient);
    EXPECT_EQ(static_cast<UINT>(SMTP_EVENT_COMMAND), deliveries[1].nEvent);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SMTP_MAILBOX), deliveries[1].dwError);

    // The cancel event's message: error in the high word, event in the low.
    deliveries.clear();
    EXPECT_EQ(77, RaiseEvent(LookupClient(hClient), SMTP_EVENT_CANCEL, ERROR_SMTP_CANCELED)) << "the message's result";
    ASSERT_EQ(1u, deliveries.size()) << "no callback is registered for the cancel event";
    EXPECT_EQ('m', deliveries[0].chChannel);
    EXPECT_EQ(0x69EF0040u, static_cast<DWORD>(deliveries[0].dwParam));

    // Without channels nothing is delivered and the command is unaffected.
    SmtpDisableEvents(hClient);
    SmtpRegisterEvent(hClient, 0x7F, nullptr, 0);
    deliveries.clear();
    EXPECT_EQ(0, RaiseEvent(LookupClient(hClient), SMTP_EVENT_COMMAND, 0));
    EXPECT_TRUE(deliveries.empty());

    // Freezing needs asynchronous mode: in blocking mode it changes nothing.
    EXPECT_EQ(0, SmtpFreezeEvents(hClient, TRUE));
    EXPECT_FALSE(LookupClient(hClient)->bFrozen);

    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
    DestroyWindow(hWnd);
}

TEST_F(Events, AClientWithoutConnectionTakesAnyEventWindow)
{
    INT hClient = AllocateClient();
    EXPECT_EQ(0, SmtpEnableEvents(hClient, reinterpret_cast<HWND>(0x4321), 3));
    EXPECT_EQ(0, SmtpDisableEvents(hClient));
    EXPECT_EQ(nullptr, LookupClient(hClient)->hEventWnd);
    ReleaseClient(hClient);
}

TEST_F(Events, AHandlerMayDisconnectTheClientInsideItsEvent)
{
    ScriptServer server(Script().greet("220 hi").expect("NOOP").reply("250 ok").quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    SmtpRegisterEvent(hClient, SMTP_EVENT_COMMAND, DisconnectInEvent, 0);
    // The NOOP's event disconnects; after the handler nothing of the
    // released client is touched, and the NOOP still gives its code.
    hDisconnected = INVALID_CLIENT;
    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(hClient, hDisconnected);
    EXPECT_EQ(nullptr, LookupClient(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ("NOOP\r\nQUIT\r\n", server.received());
}

} // namespace

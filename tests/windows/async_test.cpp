/* async_test.cpp - asynchronous mode as a Windows program: the library
 * subclasses the application's window, the system's WSAAsyncSelect
 * notifications reach it there and become the connect event, and a
 * conversation driven from the message loop submits a message; the window
 * procedure is restored at the disconnect. */
#include "servers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr UINT kNotifyMessage = WM_USER + 1;
constexpr UINT kEventMessage = WM_USER + 2;
constexpr UINT kStepMessage = WM_APP + 1;
constexpr UINT_PTR kGuardTimer = 1;

struct ASYNCRUN {
    INT hClient = INVALID_CLIENT;
    UINT nConnectEvents = 0;
    DWORD dwConnectError = 0xFFFF;
    UINT nCommandCallbacks = 0;
    INT nHello = 0, nBegin = 0, nRecipient = 0, nEnd = 0, nDisconnect = 1;
    bool bGuardFired = false;
};
ASYNCRUN *lpRun = nullptr;

void CALLBACK OnCommand(INT, UINT nEvent, DWORD, DWORD_PTR dwParam)
{
    if (nEvent == SMTP_EVENT_COMMAND)
        ++reinterpret_cast<ASYNCRUN *>(dwParam)->nCommandCallbacks;
}

LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (lpRun != nullptr && uMsg == kEventMessage) {
        if (LOWORD(lParam) == SMTP_EVENT_CONNECT) {
            ++lpRun->nConnectEvents;
            lpRun->dwConnectError = HIWORD(lParam);
            PostMessageA(hWnd, kStepMessage, 0, 0);
        }
        return 0;
    }
    if (lpRun != nullptr && uMsg == kStepMessage) {
        /* Each step waits for its reply inside the library, in
         * asynchronous mode as well. */
        INT hClient = lpRun->hClient;
        lpRun->nHello = SmtpHelloA(hClient, "windows.test");
        lpRun->nBegin = SmtpBeginMessageA(hClient, "sender@windows.test");
        lpRun->nRecipient = SmtpAddRecipientA(hClient, "one@windows.test");
        const char szText[] = "Subject: asynchronous\r\n\r\nsent from a message loop\r\n";
        SmtpWrite(hClient, szText, static_cast<INT>(std::strlen(szText)));
        lpRun->nEnd = SmtpEndMessage(hClient);
        lpRun->nDisconnect = SmtpDisconnect(hClient);
        PostQuitMessage(0);
        return 0;
    }
    if (lpRun != nullptr && uMsg == WM_TIMER && wParam == kGuardTimer) {
        lpRun->bGuardFired = true;
        PostQuitMessage(1);
        return 0;
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

} // namespace

TEST(WindowsAsync, ASubclassedWindowDrivesAConversation)
{
    const int nPort = fvwin::ServerPort("ASYNC");
    ASSERT_GT(nPort, 0) << "FVWIN_PORT_ASYNC is not set";
    fvwin::Library library;
    ASSERT_TRUE(library.bStarted);

    WNDCLASSA wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "fvwin_async";
    ASSERT_NE(RegisterClassA(&wc), 0);
    HWND hWnd = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(hWnd, nullptr);

    ASYNCRUN run;
    lpRun = &run;
    run.hClient = SmtpAsyncConnectA("127.0.0.1", nPort, 20, hWnd, kNotifyMessage);
    ASSERT_NE(run.hClient, INVALID_CLIENT) << SmtpGetLastError();
    /* The library's procedure now sits in front of ours. */
    EXPECT_NE(GetWindowLongPtrA(hWnd, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&WindowProc));
    ASSERT_EQ(SmtpEnableEvents(run.hClient, hWnd, kEventMessage), 0);
    ASSERT_EQ(SmtpRegisterEvent(run.hClient, SMTP_EVENT_COMMAND, OnCommand, reinterpret_cast<DWORD_PTR>(&run)), 0);

    SetTimer(hWnd, kGuardTimer, 20000, nullptr);
    MSG msg;
    for (int i = 0; i < 100000 && GetMessageA(&msg, nullptr, 0, 0) > 0; ++i) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    KillTimer(hWnd, kGuardTimer);
    lpRun = nullptr;

    EXPECT_FALSE(run.bGuardFired);
    EXPECT_EQ(run.nConnectEvents, 1u);
    EXPECT_EQ(run.dwConnectError, 0u);
    EXPECT_EQ(run.nHello, 250);
    EXPECT_EQ(run.nBegin, 250);
    EXPECT_EQ(run.nRecipient, 250);
    EXPECT_EQ(run.nEnd, 250);
    EXPECT_EQ(run.nDisconnect, 0);
    /* EHLO, RSET (begin), MAIL, RCPT, DATA, the end of data, QUIT: one
     * command event each, at least. */
    EXPECT_GE(run.nCommandCallbacks, 6u);
    /* The release gave the window its own procedure back. */
    EXPECT_EQ(GetWindowLongPtrA(hWnd, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&WindowProc));
    DestroyWindow(hWnd);
    UnregisterClassA(wc.lpszClassName, wc.hInstance);
}

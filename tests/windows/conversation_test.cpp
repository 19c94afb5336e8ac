/* conversation_test.cpp - blocking conversations as a Windows program over
 * the system's Winsock: a whole submission (EHLO, AUTH LOGIN, envelope,
 * converted message text, QUIT) against the scripted server's built-in
 * conversation, and the library's own blocking pump: a timer that fires
 * during a blocking reply wait sees the client blocking and cancels it,
 * and the wait ends at once with the reply reader's ERROR_SMTP_READ. */
#include "servers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

INT hWaitingClient = INVALID_CLIENT;
BOOL bBlockingSeen = FALSE;
INT nCancelResult = 1;
UINT nTimerCalls = 0;

void CALLBACK CancelFromTimer(HWND, UINT, UINT_PTR idEvent, DWORD)
{
    ++nTimerCalls;
    KillTimer(nullptr, idEvent);
    bBlockingSeen = SmtpIsBlocking(hWaitingClient);
    nCancelResult = SmtpCancel(hWaitingClient);
}

} // namespace

TEST(WindowsConversation, SubmitsAMessage)
{
    const int nPort = fvwin::ServerPort("SUBMIT");
    ASSERT_GT(nPort, 0) << "FVWIN_PORT_SUBMIT is not set";
    fvwin::Library library;
    ASSERT_TRUE(library.bStarted);

    INT hClient = SmtpConnectA("127.0.0.1", nPort, 20);
    ASSERT_NE(hClient, INVALID_CLIENT) << SmtpGetLastError();
    EXPECT_EQ(SmtpGetResultCode(hClient), 220);
    EXPECT_EQ(SmtpGetTimeout(hClient), 20);
    EXPECT_NE(SmtpGetSocket(hClient), INVALID_SOCKET);

    EXPECT_EQ(SmtpHelloExA(hClient, "windows.test", TRUE), 250);
    DWORD dwOptions = 0;
    EXPECT_TRUE(SmtpGetExtendedOptions(hClient, &dwOptions));
    EXPECT_EQ(dwOptions & (SMTP_OPTION_SIZE | SMTP_OPTION_AUTHLOGIN | SMTP_OPTION_8BITMIME),
              static_cast<DWORD>(SMTP_OPTION_SIZE | SMTP_OPTION_AUTHLOGIN | SMTP_OPTION_8BITMIME));

    EXPECT_EQ(SmtpAuthenticateUserA(hClient, "user", "secret"), 235);
    EXPECT_EQ(SmtpBeginMessageA(hClient, "Sender <sender@windows.test>"), 250);
    EXPECT_EQ(SmtpAddRecipientA(hClient, "one@windows.test, two@windows.test"), 250);
    const char szText[] = "Subject: from Windows\n\n.a line that starts with a period\nlast line";
    EXPECT_EQ(SmtpWrite(hClient, szText, static_cast<INT>(std::strlen(szText))), static_cast<INT>(std::strlen(szText)));
    EXPECT_EQ(SmtpEndMessage(hClient), 250);
    CHAR szReply[256];
    EXPECT_GT(SmtpGetResultStringA(hClient, szReply, sizeof(szReply)), 0);
    EXPECT_NE(std::strstr(szReply, "Message accepted"), nullptr) << szReply;
    EXPECT_EQ(SmtpDisconnect(hClient), 0);
}

TEST(WindowsConversation, ATimerCancelsABlockingReplyWait)
{
    const int nPort = fvwin::ServerPort("SILENT");
    ASSERT_GT(nPort, 0) << "FVWIN_PORT_SILENT is not set";
    fvwin::Library library;
    ASSERT_TRUE(library.bStarted);

    /* The server answers NOOP with nothing; only the cancel can end the
     * wait before the client's 30 seconds. */
    hWaitingClient = SmtpConnectA("127.0.0.1", nPort, 30);
    ASSERT_NE(hWaitingClient, INVALID_CLIENT) << SmtpGetLastError();
    EXPECT_FALSE(SmtpIsBlocking(hWaitingClient));
    UINT_PTR idTimer = SetTimer(nullptr, 0, 200, CancelFromTimer);
    ASSERT_NE(idTimer, 0u);

    const DWORD dwStart = GetTickCount();
    EXPECT_EQ(SmtpCommandA(hWaitingClient, "NOOP", nullptr), SMTP_ERROR);
    const DWORD dwElapsed = GetTickCount() - dwStart;
    EXPECT_EQ(SmtpGetLastError(), static_cast<DWORD>(ERROR_SMTP_READ));
    EXPECT_EQ(nTimerCalls, 1u);
    EXPECT_TRUE(bBlockingSeen);
    EXPECT_EQ(nCancelResult, 0);
    EXPECT_LT(dwElapsed, 15000u) << "the wait ran into the client's time-out instead of ending at the cancel";
    EXPECT_FALSE(SmtpIsBlocking(hWaitingClient));
    /* The QUIT of the disconnect gets no answer either. */
    SmtpSetTimeout(hWaitingClient, 1);
    SmtpDisconnect(hWaitingClient);
    hWaitingClient = INVALID_CLIENT;
}

// The client table: handle numbering and reuse, ownership by thread, the
// full table, release, defaults and the search by window.
#include "core/client.h"
#include "core/library.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

class ClientTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(1, SmtpInitializeA(nullptr, nullptr));
        dwSavedBase = dwHandleBase;
        dwHandleBase = 200;
    }
    void TearDown() override
    {
        SmtpUninitialize();
        dwHandleBase = dwSavedBase;
    }
    DWORD dwSavedBase = 0;
};

TEST_F(ClientTableTest, HandlesAreSlotPlusBaseAndComeBack)
{
    INT hFirst = AllocateClient();
    INT hSecond = AllocateClient();
    EXPECT_EQ(200, hFirst);
    EXPECT_EQ(201, hSecond);
    ReleaseClient(hFirst);
    EXPECT_EQ(200, AllocateClient());
}

TEST_F(ClientTableTest, HandlesOutOfRangeDoNotResolve)
{
    INT hClient = AllocateClient();
    ASSERT_EQ(200, hClient);
    for (INT hBad : {199, 200 + 256, 0, -1, 201, 0x7FFFFFFF, static_cast<INT>(0x80000000u)}) {
        SmtpSetLastError(0);
        EXPECT_EQ(nullptr, LookupClient(hBad)) << hBad;
        EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError()) << hBad;
    }
}

TEST_F(ClientTableTest, AHandleBelongsToItsThread)
{
    INT hClient = AllocateClient();
    ASSERT_NE(INVALID_CLIENT, hClient);
    LPSMTPCLIENT lpSeen = reinterpret_cast<LPSMTPCLIENT>(1);
    INT nError = 0;
    std::thread([&] {
        lpSeen = LookupClient(hClient);
        nError = SmtpGetLastError();
        ReleaseClient(hClient); // not the owner: does nothing
        EXPECT_EQ(INVALID_CLIENT, FindClientByWindow(nullptr));
    }).join();
    EXPECT_EQ(nullptr, lpSeen);
    EXPECT_EQ(ERROR_SMTP_HANDLE, nError);
    EXPECT_NE(nullptr, LookupClient(hClient));
}

TEST_F(ClientTableTest, TheTableHoldsAtMost256Clients)
{
    std::vector<INT> handles;
    for (int i = 0; i < SMTP_MAX_CLIENTS; ++i) {
        INT hClient = AllocateClient();
        ASSERT_NE(INVALID_CLIENT, hClient) << i;
        handles.push_back(hClient);
    }
    SmtpSetLastError(0);
    EXPECT_EQ(INVALID_CLIENT, AllocateClient());
    EXPECT_EQ(ERROR_SMTP_MEMORY, SmtpGetLastError());

    ReleaseClient(handles[77]);
    EXPECT_EQ(handles[77], AllocateClient());
}

TEST_F(ClientTableTest, ASecondReleaseDoesNothing)
{
    INT hClient = AllocateClient();
    ReleaseClient(hClient);
    SmtpSetLastError(ERROR_SMTP_SERVER);
    ReleaseClient(hClient);
    EXPECT_EQ(ERROR_SMTP_SERVER, SmtpGetLastError());
    EXPECT_EQ(nullptr, ClientTable[0]);
}

TEST_F(ClientTableTest, ANewClientHasTheDefaults)
{
    INT hClient = AllocateClient();
    LPSMTPCLIENT lpClient = LookupClient(hClient);
    ASSERT_NE(nullptr, lpClient);
    EXPECT_EQ(hClient, lpClient->hClient);
    EXPECT_EQ(0u, lpClient->nSlot);
    EXPECT_EQ(GetCurrentThreadId(), lpClient->dwThreadId);
    EXPECT_EQ(INVALID_SOCKET, lpClient->hSocket);
    EXPECT_EQ(60, lpClient->nTimeout);
    EXPECT_NE(nullptr, lpClient->hMemory);
    // A plain client carries no secure channel (its buffers come with it).
    EXPECT_EQ(nullptr, lpClient->lpSecureChannel);
    EXPECT_EQ(0, lpClient->nRefs);
    const BOOL flags[] = {lpClient->bSenderAccepted, lpClient->bBlocking, lpClient->bCanceled,
                          lpClient->bResultPending,  lpClient->bExtended, lpClient->bFrozen,
                          lpClient->bDataMode,       lpClient->bSecure,   lpClient->bInEvent,
                          lpClient->bCredentialData, lpClient->bReleased, lpClient->bClosed};
    for (BOOL bFlag : flags)
        EXPECT_EQ(FALSE, bFlag);
    EXPECT_EQ(0u, lpClient->dwOptions);
    EXPECT_EQ(nullptr, lpClient->hAsyncWnd);
    EXPECT_EQ('\0', lpClient->szHostName[0]);
}

LRESULT CALLBACK PlainWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

LRESULT CALLBACK OtherWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

TEST_F(ClientTableTest, SearchByWindowFindsTheLowerSlotAndReleaseRestoresTheProcedure)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = PlainWindowProc;
    wc.lpszClassName = "ClientTableTestWindow";
    RegisterClassA(&wc);
    HWND hWnd = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, hWnd);

    INT hUnrelated = AllocateClient();
    INT hLower = AllocateClient();
    INT hHigher = AllocateClient();
    LookupClient(hLower)->hAsyncWnd = hWnd;
    LookupClient(hHigher)->hAsyncWnd = hWnd;
    EXPECT_EQ(hLower, FindClientByWindow(hWnd));

    // The library's procedure is installed on the window; release puts the
    // window's own back.
    LPSMTPCLIENT lpClient = LookupClient(hLower);
    lpClient->lpfnPrevWndProc =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&OtherWindowProc)));
    ReleaseClient(hLower);
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(&PlainWindowProc), GetWindowLongPtrA(hWnd, GWLP_WNDPROC));
    EXPECT_EQ(hHigher, FindClientByWindow(hWnd));

    SmtpSetLastError(0);
    EXPECT_EQ(INVALID_CLIENT, FindClientByWindow(reinterpret_cast<HWND>(0x1234)));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    (void)hUnrelated;
    DestroyWindow(hWnd);
}

} // namespace

/* core_test.cpp - the library core as a Windows program: initialisation,
 * the error texts from the DLL's string resource (ANSI and UTF-16), the
 * per-thread last error, DllGetVersion, and handles that do not resolve. */
#include "servers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

TEST(WindowsCore, InitializeFillsTheRecordAndClearsTheLastError)
{
    // Planting an error first makes the check after the call meaningful: a successful
    // initialisation has to reset the last error, not just find it clear.
    SmtpSetLastError(ERROR_SMTP_MEMORY);
    INITDATAA data;
    std::memset(&data, 0, sizeof(data));
    // The caller states the record's size before the call. The second half of the test shows why
    // it matters.
    data.dwSize = sizeof(data);
    ASSERT_EQ(SmtpInitializeA(nullptr, &data), 1);
    EXPECT_EQ(SmtpGetLastError(), static_cast<DWORD>(ERROR_SMTP_NONE));
    EXPECT_EQ(data.dwVersionMajor, 3u);
    EXPECT_EQ(data.dwVersionMinor, 60u);
    EXPECT_EQ(data.dwVersionBuild, 3640u);
    EXPECT_STREQ(data.szDescription, "Ferrovane Simple Mail Transfer Protocol Library");
    // Pairs with the one successful initialisation; the refused call below gets no matching
    // uninitialise.
    SmtpUninitialize();

    // One byte short of the structure is enough for a refusal: the result is 0 instead of 1, with
    // ERROR_SMTP_PARAMETER as the reason.
    data.dwSize = sizeof(data) - 1;
    EXPECT_EQ(SmtpInitializeA(nullptr, &data), 0);
    EXPECT_EQ(SmtpGetLastError(), static_cast<DWORD>(ERROR_SMTP_PARAMETER));
}

TEST(WindowsCore, ErrorTextsComeFromTheStringResource)
{
    struct Case {
        DWORD dwError;
        const char *lpszText;
    };
    const Case cases[] = {
        {ERROR_SMTP_NETWORK, "Network subsystem failed to initialize"},
        {ERROR_SMTP_HANDLE, "Invalid handle passed to function"},
        {ERROR_SMTP_TIMEOUT, "Operation timed out waiting for response from server"},
        {ERROR_SMTP_CANCELED, "Operation canceled by client"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dwError);
        CHAR szText[128];
        // The result counts characters without the terminator, so "Operation canceled by client"
        // gives 28.
        INT cch = SmtpGetErrorStringA(c.dwError, szText, sizeof(szText));
        EXPECT_EQ(cch, static_cast<INT>(std::strlen(c.lpszText)));
        EXPECT_STREQ(szText, c.lpszText);

        WCHAR szWide[128];
        // The wide form is given its buffer size in WCHARs, 128, not the 256 bytes that sizeof
        // would yield.
        INT cchWide = SmtpGetErrorStringW(c.dwError, szWide, 128);
        // An assertion, because the loop below reads szWide up to cch; a shorter wide text would
        // leave it comparing uninitialised elements.
        ASSERT_EQ(cchWide, cch);
        for (INT i = 0; i < cch; ++i)
            EXPECT_EQ(szWide[i], static_cast<WCHAR>(c.lpszText[i]));
        EXPECT_EQ(szWide[cch], 0);
    }
    // ERROR_SMTP_BASE has no text of its own, so the length is 0. What happens to the buffer is
    // not checked.
    CHAR szText[16] = "untouched";
    EXPECT_EQ(SmtpGetErrorStringA(ERROR_SMTP_BASE, szText, sizeof(szText)), 0);
}

TEST(WindowsCore, TheLastErrorBelongsToEachThread)
{
    SmtpSetLastError(ERROR_SMTP_TIMEOUT);
    DWORD dwOther = 1;
    // The thread reads before it writes. The read shows that the time-out set by the parent is not
    // inherited, and the write that a child's error does not leak back.
    std::thread other([&] {
        dwOther = SmtpGetLastError();
        SmtpSetLastError(ERROR_SMTP_READ);
    });
    // The join must precede the checks: it orders the thread's write to dwOther before the read
    // here.
    other.join();
    EXPECT_EQ(dwOther, static_cast<DWORD>(ERROR_SMTP_NONE));
    EXPECT_EQ(SmtpGetLastError(), static_cast<DWORD>(ERROR_SMTP_TIMEOUT));
}

TEST(WindowsCore, DllGetVersionChecksItsRecord)
{
    DLLVERSIONINFO info;
    std::memset(&info, 0, sizeof(info));
    info.cbSize = sizeof(info);
    ASSERT_EQ(DllGetVersion(&info), S_OK);
    EXPECT_EQ(info.dwMajorVersion, 3u);
    EXPECT_EQ(info.dwMinorVersion, 60u);
    EXPECT_EQ(info.dwBuildNumber, 3640u);
    EXPECT_EQ(info.dwPlatformID, static_cast<DWORD>(DLLVER_PLATFORM_WINDOWS));
    // Four bytes too many is refused as well, so a larger record does not pass as a compatible
    // one.
    info.cbSize = sizeof(info) + 4;
    EXPECT_NE(DllGetVersion(&info), S_OK);
    EXPECT_NE(DllGetVersion(nullptr), S_OK);
}

TEST(WindowsCore, HandlesThatDoNotResolveFail)
{
    fvwin::Library library;
    ASSERT_TRUE(library.bStarted);
    const INT handles[] = {INVALID_CLIENT, 0, 127, 384, 100000};
    for (INT hClient : handles) {
        SCOPED_TRACE(hClient);
        // Cleared on each pass, so that ERROR_SMTP_HANDLE must come from this handle and not from
        // the previous one.
        SmtpSetLastError(ERROR_SMTP_NONE);
        EXPECT_EQ(SmtpGetTimeout(hClient), -1);
        EXPECT_EQ(SmtpGetLastError(), static_cast<DWORD>(ERROR_SMTP_HANDLE));
        EXPECT_EQ(SmtpCancel(hClient), -1);
        // FALSE is also the answer for an idle client, so this result alone does not reveal a bad
        // handle.
        EXPECT_EQ(SmtpIsBlocking(hClient), FALSE);
        EXPECT_EQ(SmtpDisconnect(hClient), -1);
    }
    EXPECT_EQ(SmtpConnectA(nullptr, 25, 5), INVALID_CLIENT);
    // 70000 lies above 65535, the highest TCP port. The last error checked next is the one left by
    // this call.
    EXPECT_EQ(SmtpConnectA("127.0.0.1", 70000, 5), INVALID_CLIENT);
    EXPECT_EQ(SmtpGetLastError(), static_cast<DWORD>(ERROR_SMTP_PARAMETER));
}

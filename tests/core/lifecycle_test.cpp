// Library start and stop, the per-thread last error, the error texts and the
// version query.
#include "core/client.h"
#include "core/library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

// Each test starts from a library with no initialisation outstanding.
class Lifecycle : public ::testing::Test {
protected:
    void TearDown() override
    {
        while (nInitCount > 0)
            SmtpUninitialize();
    }
};

TEST_F(Lifecycle, InitializeWithNullArgumentsSucceedsAndResetsLastError)
{
    SmtpSetLastError(ERROR_SMTP_TIMEOUT);
    EXPECT_EQ(1, SmtpInitializeA(nullptr, nullptr));
    EXPECT_EQ(ERROR_SMTP_NONE, SmtpGetLastError());
    EXPECT_EQ(1u, nInitCount);
}

TEST_F(Lifecycle, InitializeFillsTheRecord)
{
    INITDATAA data;
    std::memset(&data, 0x55, sizeof(data));
    data.dwSize = sizeof(data);
    ASSERT_EQ(1, SmtpInitializeA("ignored", &data));
    EXPECT_EQ(3u, data.dwVersionMajor);
    EXPECT_EQ(60u, data.dwVersionMinor);
    EXPECT_EQ(3640u, data.dwVersionBuild);
    EXPECT_EQ(0u, data.dwOptions);
    EXPECT_EQ(0u, data.dwReserved1);
    EXPECT_EQ(0u, data.dwReserved2);
    EXPECT_STREQ("Ferrovane Simple Mail Transfer Protocol Library", data.szDescription);

    INITDATAW dataW;
    std::memset(&dataW, 0x55, sizeof(dataW));
    dataW.dwSize = sizeof(dataW);
    ASSERT_EQ(1, SmtpInitializeW(u"ignored", &dataW));
    EXPECT_EQ(3640u, dataW.dwVersionBuild);
    EXPECT_EQ(0u, dataW.dwReserved2);
    EXPECT_EQ(std::u16string(u"Ferrovane Simple Mail Transfer Protocol Library"),
              std::u16string(reinterpret_cast<const char16_t *>(dataW.szDescription)));
    EXPECT_EQ(2u, nInitCount);
}

TEST_F(Lifecycle, RecordSizeOfTheOtherFormIsRefused)
{
    INITDATAA data = {};
    data.dwSize = 288;
    EXPECT_EQ(0, SmtpInitializeA(nullptr, &data));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(0u, data.dwVersionMajor);

    INITDATAW dataW = {};
    dataW.dwSize = 160;
    EXPECT_EQ(0, SmtpInitializeW(nullptr, &dataW));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(0u, dataW.dwVersionMajor);
    EXPECT_EQ(0u, nInitCount);
}

TEST_F(Lifecycle, ClientsLiveUntilTheLastUninitialize)
{
    ASSERT_EQ(1, SmtpInitializeA(nullptr, nullptr));
    ASSERT_EQ(1, SmtpInitializeA(nullptr, nullptr));
    INT hClient = AllocateClient();
    ASSERT_NE(INVALID_CLIENT, hClient);

    SmtpUninitialize();
    EXPECT_NE(nullptr, LookupClient(hClient)) << "one initialisation is still outstanding";

    // A client created by another thread is taken over and released too.
    INT hOther = INVALID_CLIENT;
    std::thread([&] { hOther = AllocateClient(); }).join();
    ASSERT_NE(INVALID_CLIENT, hOther);

    SmtpUninitialize();
    SmtpSetLastError(0);
    EXPECT_EQ(nullptr, LookupClient(hClient));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    for (LPSMTPCLIENT lpClient : ClientTable)
        EXPECT_EQ(nullptr, lpClient);

    // Extra uninitialisations do nothing; a client can still be created.
    SmtpUninitialize();
    EXPECT_EQ(0u, nInitCount);
    INT hLater = AllocateClient();
    EXPECT_NE(INVALID_CLIENT, hLater);
    ReleaseClient(hLater);
}

TEST(LastError, IsPerThread)
{
    SmtpSetLastError(ERROR_SMTP_CONNECT);
    INT nSeen = -1;
    std::thread([&] {
        nSeen = SmtpGetLastError();
        SmtpSetLastError(ERROR_SMTP_TIMEOUT);
    }).join();
    EXPECT_EQ(0, nSeen);
    EXPECT_EQ(ERROR_SMTP_CONNECT, SmtpGetLastError());
}

struct ErrorText {
    INT nCode;
    const char *szText;
};

const ErrorText kErrorTexts[] = {
    {27101, "Network subsystem failed to initialize"},
    {27103, "No handles available to this process"},
    {27104, "Handle is not owned by current thread or process"},
    {27105, "Invalid handle passed to function"},
    {27106, "Memory allocation failed"},
    {27107, "Invalid parameter passed to function"},
    {27108, "Invalid host name specified"},
    {27109, "Invalid socket descriptor passed to function"},
    {27110, "Unable to establish connection with server"},
    {27111, "Operation timed out waiting for response from server"},
    {27112, "Invalid response from server"},
    {27113, "Failed to read data from server"},
    {27114, "Failed to write data to server"},
    {27115, "Operation should be retried"},
    {27116, "Internal buffer overflow"},
    {27117, "Connection to server is closed"},
    {27118, "Blocking operation in progress"},
    {27119, "Operation canceled by client"},
    {27120, "No valid return address specified"},
    {27121, "No valid recipients specified"},
    {27122, "Remote host receiving message data"},
    {27123, "No message message data received"},
    {27124, "Invalid address format specified"},
    {27125, "Invalid file name specified"},
    {27126, "Invalid file type specified"},
    {27127, "Unable to access system clipboard"},
    {27128, "Server does not support extended commands"},
    {27129, "Server not available at this time"},
    {27130, "Command aborted by server"},
    {27131, "Insufficient storage space for message"},
    {27132, "Invalid or unrecognized command"},
    {27133, "Invalid command sequence"},
    {27134, "Mailbox is invalid or unavailable"},
    {27135, "Server will not relay messages"},
    {27136, "Server transaction failed"},
    {27137, "Unexpected result code returned by server"},
    {27138, "Server does not support this option"},
    {27139, "User authentication is required"},
    {27140, "User authentication failed"},
    {27181, "Unable to initialize security interface for this process"},
    {27182, "Unable to establish security context for this session"},
    {27183, "Unable to open client certificate store or establish client credentials"},
    {27184, "Unable to validate server certificate"},
};

TEST(ErrorString, EveryCodeHasItsTextInBothForms)
{
    for (const ErrorText &entry : kErrorTexts) {
        char szText[256];
        INT nLength = static_cast<INT>(std::strlen(entry.szText));
        EXPECT_EQ(nLength, SmtpGetErrorStringA(entry.nCode, szText, sizeof(szText))) << entry.nCode;
        EXPECT_STREQ(entry.szText, szText);

        WCHAR szWide[256];
        ASSERT_EQ(nLength, SmtpGetErrorStringW(entry.nCode, szWide, 256)) << entry.nCode;
        for (INT i = 0; i <= nLength; ++i)
            ASSERT_EQ(static_cast<WCHAR>(static_cast<unsigned char>(entry.szText[i])), szWide[i]) << entry.nCode;
    }
}

TEST(ErrorString, IsCutToTheBuffer)
{
    char szText[10];
    EXPECT_EQ(9, SmtpGetErrorStringA(ERROR_SMTP_CONNECT, szText, 10));
    EXPECT_STREQ("Unable to", szText);

    WCHAR szWide[10];
    EXPECT_EQ(9, SmtpGetErrorStringW(ERROR_SMTP_CONNECT, szWide, 10));
    EXPECT_EQ(std::u16string(u"Unable to"), std::u16string(reinterpret_cast<const char16_t *>(szWide)));

    EXPECT_EQ(0, SmtpGetErrorStringA(ERROR_SMTP_CONNECT, szText, 1));
    EXPECT_EQ('\0', szText[0]);
}

TEST(ErrorString, RefusedArgumentsLeaveBufferAndLastErrorAlone)
{
    SmtpSetLastError(ERROR_SMTP_SERVER);
    char szText[16];
    std::memset(szText, 'x', sizeof(szText));
    for (INT nCode : {0, -1, 27099}) {
        EXPECT_EQ(0, SmtpGetErrorStringA(nCode, szText, sizeof(szText)));
        EXPECT_EQ('x', szText[0]);
    }
    EXPECT_EQ(0, SmtpGetErrorStringA(ERROR_SMTP_CONNECT, nullptr, 16));
    EXPECT_EQ(0, SmtpGetErrorStringA(ERROR_SMTP_CONNECT, szText, 0));
    EXPECT_EQ(0, SmtpGetErrorStringA(ERROR_SMTP_CONNECT, szText, -5));
    EXPECT_EQ(0, SmtpGetErrorStringW(ERROR_SMTP_CONNECT, nullptr, 16));
    EXPECT_EQ('x', szText[0]);
    // Codes without a text give 0.
    for (INT nCode : {27100, 27102, 27141, 27180, 27185})
        EXPECT_EQ(0, SmtpGetErrorStringA(nCode, szText, sizeof(szText))) << nCode;
    EXPECT_EQ(ERROR_SMTP_SERVER, SmtpGetLastError());
}

TEST(DllGetVersion, FillsTheRecordOrRefuses)
{
    EXPECT_EQ(static_cast<HRESULT>(0x80000005u), DllGetVersion(nullptr));

    DLLVERSIONINFO info;
    std::memset(&info, 0x11, sizeof(info));
    info.cbSize = 24;
    EXPECT_EQ(static_cast<HRESULT>(0x80000003u), DllGetVersion(&info));
    EXPECT_EQ(0x11111111u, info.dwMajorVersion);

    info.cbSize = 20;
    EXPECT_EQ(0, DllGetVersion(&info));
    EXPECT_EQ(3u, info.dwMajorVersion);
    EXPECT_EQ(60u, info.dwMinorVersion);
    EXPECT_EQ(3640u, info.dwBuildNumber);
    EXPECT_EQ(1u, info.dwPlatformID);
}

} // namespace

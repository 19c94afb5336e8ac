/* trace_test.cpp - the trace as a Windows program: the first
 * SmtpEnableTrace loads WIRELOG32.DLL by name, and a conversation's socket
 * calls appear in its trace file. */
#include "servers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(WindowsTrace, TheTraceComponentRecordsTheConversation)
{
    const int nPort = fvwin::ServerPort("TRACE");
    ASSERT_GT(nPort, 0) << "FVWIN_PORT_TRACE is not set";
    fvwin::Library library;
    ASSERT_TRUE(library.bStarted);

    CHAR szFolder[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, szFolder), 0u);
    // GetTempPathA returns a path ending in a backslash, so the name can be appended directly.
    const std::string file = std::string(szFolder) + "fvwin_trace.log";
    // Removes what an earlier run may have left, since old lines could satisfy the searches below.
    DeleteFileA(file.c_str());

    // Tracing has to be on before the connect, or the file would lack the "connect(" entry.
    ASSERT_NE(SmtpEnableTraceA(file.c_str(), TRACE_INFO), 0);
    EXPECT_NE(GetModuleHandleA("WIRELOG32.DLL"), nullptr);
    INT hClient = SmtpConnectA("127.0.0.1", nPort, 20);
    ASSERT_NE(hClient, INVALID_CLIENT) << SmtpGetLastError();
    EXPECT_EQ(SmtpHelloA(hClient, "windows.test"), 250);
    EXPECT_EQ(SmtpDisconnect(hClient), 0);
    // Tracing is switched off before the file is read back and deleted.
    SmtpDisableTrace();

    std::string text;
    // If the file cannot be opened, text stays empty and the three searches below report the
    // failure.
    if (FILE *lpFile = std::fopen(file.c_str(), "rb")) {
        char buffer[4096];
        size_t cb;
        while ((cb = std::fread(buffer, 1, sizeof(buffer), lpFile)) > 0)
            text.append(buffer, cb);
        std::fclose(lpFile);
    }
    EXPECT_NE(text.find("connect("), std::string::npos) << text;
    EXPECT_NE(text.find("send("), std::string::npos) << text;
    EXPECT_NE(text.find("recv("), std::string::npos) << text;
    DeleteFileA(file.c_str());
}

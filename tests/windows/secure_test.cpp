/* secure_test.cpp - STARTTLS through the system's security provider and
 * certificate functions: a server whose certificate chains to the test CA
 * that the runner added to the machine's root store is accepted and the
 * conversation continues encrypted; a server whose CA is not trusted is
 * refused with ERROR_SMTP_SECURE_CERTIFICATE. The certificates name
 * "localhost" (the runner makes them): Wine's SSL policy matches a host
 * name, not an IP address entry. */
#include "servers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(WindowsSecure, StartTlsWithATrustedCertificate)
{
    const int nPort = fvwin::ServerPort("STARTTLS");
    ASSERT_GT(nPort, 0) << "FVWIN_PORT_STARTTLS is not set";
    fvwin::Library library;
    ASSERT_TRUE(library.bStarted);

    INT hClient = SmtpConnectExA("localhost", nPort, 20, SMTP_OPTION_SECURE);
    ASSERT_NE(hClient, INVALID_CLIENT) << SmtpGetLastError();
    ASSERT_EQ(SmtpHelloExA(hClient, "windows.test", TRUE), 250) << SmtpGetLastError();

    SECURITYINFOA info;
    std::memset(&info, 0, sizeof(info));
    info.dwSize = sizeof(info);
    ASSERT_TRUE(SmtpGetSecurityInformationA(hClient, &info)) << SmtpGetLastError();
    EXPECT_EQ(info.dwSize, sizeof(info));
    EXPECT_NE(info.dwProtocol & (SECURITY_PROTOCOL_TLS12 | SECURITY_PROTOCOL_TLS13), 0u) << info.dwProtocol;
    EXPECT_EQ(info.dwCertStatus, static_cast<DWORD>(SECURITY_CERTIFICATE_VALID));
    ASSERT_NE(info.lpszCertIssuer, nullptr);
    EXPECT_NE(std::string(info.lpszCertIssuer).find("fvwin trusted CA"), std::string::npos) << info.lpszCertIssuer;

    EXPECT_EQ(SmtpBeginMessageA(hClient, "sender@windows.test"), 250);
    EXPECT_EQ(SmtpAddRecipientA(hClient, "one@windows.test"), 250);
    const char szText[] = "Subject: encrypted\r\n\r\nover TLS\r\n";
    EXPECT_EQ(SmtpWrite(hClient, szText, static_cast<INT>(std::strlen(szText))), static_cast<INT>(std::strlen(szText)));
    EXPECT_EQ(SmtpEndMessage(hClient), 250);
    EXPECT_EQ(SmtpDisconnect(hClient), 0);
}

TEST(WindowsSecure, AnUntrustedCertificateIsRefused)
{
    const int nPort = fvwin::ServerPort("UNTRUSTED");
    ASSERT_GT(nPort, 0) << "FVWIN_PORT_UNTRUSTED is not set";
    fvwin::Library library;
    ASSERT_TRUE(library.bStarted);

    INT hClient = SmtpConnectExA("localhost", nPort, 20, SMTP_OPTION_SECURE);
    ASSERT_NE(hClient, INVALID_CLIENT) << SmtpGetLastError();
    EXPECT_EQ(SmtpHelloExA(hClient, "windows.test", TRUE), SMTP_ERROR);
    EXPECT_EQ(SmtpGetLastError(), static_cast<DWORD>(ERROR_SMTP_SECURE_CERTIFICATE));
    /* Nothing goes out in the clear after the refusal. */
    EXPECT_EQ(SmtpBeginMessageA(hClient, "sender@windows.test"), SMTP_ERROR);
    SmtpDisconnect(hClient);
}

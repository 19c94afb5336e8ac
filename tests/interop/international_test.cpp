// SMTPUTF8 and 8BITMIME against real servers: aiosmtpd offering SMTPUTF8
// (and no CHUNKING: the DATA path) and Postfix's smtpd with
// smtputf8_enable = yes, each storing messages to non-ASCII recipients byte
// for byte with SMTPUTF8 and BODY=8BITMIME on their MAIL; and aiosmtpd
// without SMTPUTF8, to which such a recipient is refused before MAIL while
// the connection stays good for the next message.
#include "client.h"
#include "messages.h"
#include "servers.h"
#include "test_certs.h"
#include "tls_servers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using interop::Client;

// "jörg@exämple.org" in UTF-8, and the same in the JSON escapes of the
// envelope aiosmtpd's store writes.
constexpr const char *kJoerg = "j\xC3\xB6rg@ex\xC3\xA4mple.org";
constexpr const char *kJoergJson = "j\\u00f6rg@ex\\u00e4mple.org";
const std::string kEightBit = "Subject: caf\xC3\xA9\r\n\r\nna\xC3\xAFve \xE2\x82\xAC\r\n.leading period\r\n";
const std::string kAscii = "Subject: plain\r\n\r\nbody\r\n";

// The refused entries of the last list, for failure messages.
std::string Refusals(INT hClient)
{
    std::string text;
    INT nCount = SmtpGetRefusedRecipientA(hClient, 0, nullptr);
    for (INT i = 0; i < nCount; ++i) {
        SMTPREFUSALA refusal = {};
        refusal.dwSize = sizeof(refusal);
        if (SmtpGetRefusedRecipientA(hClient, i, &refusal) == nCount)
            text.append(refusal.szAddress)
                .append(": ")
                .append(std::to_string(refusal.nResultCode))
                .append(" ")
                .append(refusal.szResultString)
                .append("; ");
    }
    return text;
}

class International : public interop::LibraryTest {
protected:
    void SetUp() override
    {
        if (interop::Aiosmtpd::Interpreter().empty())
            GTEST_SKIP() << "no Python interpreter that can import aiosmtpd (Debian package python3-aiosmtpd)";
        interop::LibraryTest::SetUp();
    }

    std::string File(const std::string &name, const std::string &text) const
    {
        std::string path = m_files.path() + "/" + name;
        EXPECT_TRUE(interop::WriteFile(path, text));
        return path;
    }

    std::string Stored(int n, const char *szKind) const
    {
        char szName[24];
        std::snprintf(szName, sizeof(szName), "/%04d.%s", n, szKind);
        return interop::ReadFile(m_store.path() + szName);
    }

    static void Greet(const Client &client)
    {
        ASSERT_TRUE(client.connected()) << "connect error " << client.connectError();
        ASSERT_EQ(250, SmtpHelloA(client.handle(), "client.test")) << SmtpGetLastError();
    }

    interop::TempDir m_store;
    interop::TempDir m_files;
    interop::Aiosmtpd m_server;
};

TEST_F(International, AiosmtpdWithSmtputf8StoresEachMessageAsSent)
{
    ASSERT_TRUE(m_server.start(m_store.path(), {"--smtputf8"})) << m_server.failure();
    Client client(m_server.port());
    Greet(client);
    DWORD dwOptions = 0;
    ASSERT_TRUE(SmtpGetExtendedOptions(client.handle(), &dwOptions));
    EXPECT_EQ(static_cast<DWORD>(SMTP_OPTION_SMTPUTF8 | SMTP_OPTION_8BITMIME),
              dwOptions & (SMTP_OPTION_SMTPUTF8 | SMTP_OPTION_8BITMIME | SMTP_OPTION_CHUNKING));

    const std::string recipients = std::string("ann@server.test, ") + kJoerg;
    EXPECT_EQ(250, SmtpSendMessageA(client.handle(), "sender@client.test", recipients.c_str(),
                                    File("8bit.eml", kEightBit).c_str()))
        << SmtpGetLastError();
    EXPECT_EQ(kEightBit, Stored(1, "eml"));
    std::string envelope = Stored(1, "json");
    EXPECT_NE(std::string::npos, envelope.find("\"SMTPUTF8\"")) << envelope;
    EXPECT_NE(std::string::npos, envelope.find("\"BODY=8BITMIME\"")) << envelope;
    EXPECT_NE(std::string::npos, envelope.find(kJoergJson)) << envelope;

    // The W form sends UTF-8 of its own; an ASCII text declares no body.
    EXPECT_EQ(250, SmtpSendMessageW(client.handle(), u"s\u00e9nder@client.test", u"ann@server.test",
                                    std::filesystem::path(File("ascii.eml", kAscii)).u16string().c_str()))
        << SmtpGetLastError();
    EXPECT_EQ(kAscii, Stored(2, "eml"));
    envelope = Stored(2, "json");
    EXPECT_NE(std::string::npos, envelope.find("s\\u00e9nder@client.test")) << envelope;
    EXPECT_EQ(std::string::npos, envelope.find("BODY=")) << envelope;
    EXPECT_EQ(0, client.disconnect());
}

TEST_F(International, AiosmtpdWithoutSmtputf8GetsNoNonAsciiAddress)
{
    ASSERT_TRUE(m_server.start(m_store.path())) << m_server.failure();
    Client client(m_server.port());
    Greet(client);
    const std::string file = File("8bit.eml", kEightBit);
    EXPECT_EQ(SMTP_ERROR, SmtpSendMessageA(client.handle(), "sender@client.test", kJoerg, file.c_str()));
    EXPECT_EQ(ERROR_SMTP_ADDRESS, SmtpGetLastError());
    EXPECT_EQ(1, SmtpGetRefusedRecipientA(client.handle(), 0, nullptr));
    EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageA(client.handle(), kJoerg));
    EXPECT_EQ(ERROR_SMTP_ADDRESS, SmtpGetLastError());
    EXPECT_TRUE(m_store.files().empty());

    // The conversation is untouched: the next message goes as before.
    EXPECT_EQ(250, SmtpSendMessageA(client.handle(), "sender@client.test", "ann@server.test", file.c_str()));
    EXPECT_EQ(kEightBit, Stored(1, "eml"));
    EXPECT_NE(std::string::npos, Stored(1, "json").find("\"BODY=8BITMIME\""));
    EXPECT_EQ(0, client.disconnect());
}

TEST_F(International, PostfixSmtpdWithSmtputf8)
{
    ASSERT_TRUE(m_server.start(m_store.path(), {"--smtputf8"})) << m_server.failure();
    interop::PostfixSmtpd postfix;
    const auto &certificates = fvtest::GetTestCertificates();
    if (!postfix.start(m_server.port(), certificates.server127.chain, certificates.server127.key, "any")) {
        if (!postfix.skipReason().empty())
            GTEST_SKIP() << postfix.skipReason();
        FAIL() << postfix.failure();
    }
    Client client(postfix.port(), 30);
    Greet(client);
    DWORD dwOptions = 0;
    ASSERT_TRUE(SmtpGetExtendedOptions(client.handle(), &dwOptions));
    const DWORD kWanted = SMTP_OPTION_SMTPUTF8 | SMTP_OPTION_8BITMIME | SMTP_OPTION_ENHANCEDSTATUSCODES;
    EXPECT_EQ(kWanted, dwOptions & kWanted) << std::hex << dwOptions;

    const std::string file = File("8bit.eml", kEightBit);
    EXPECT_EQ(250, SmtpSendMessageA(client.handle(), kJoerg, "ann@server.test, \xE6\x9D\x8E@server.test", file.c_str()))
        << SmtpGetLastError() << "; " << Refusals(client.handle()) << postfix.maillog();
    // Step by step, with the W forms: the caller declares the 8-bit text
    // and asks for SMTPUTF8 up front, as its sender is ASCII.
    ASSERT_TRUE(SmtpSetDeliveryOptions(client.handle(), SMTP_DELIVER_8BITMIME | SMTP_DELIVER_SMTPUTF8));
    EXPECT_EQ(250, SmtpBeginMessageW(client.handle(), u"ann@server.test")) << SmtpGetLastError();
    EXPECT_EQ(250, SmtpAddRecipientW(client.handle(), u"\u674e@server.test, J\u00f6rg <j\u00f6rg@ex\u00e4mple.org>"))
        << SmtpGetLastError() << "; " << Refusals(client.handle());
    EXPECT_EQ(0, SmtpAppendMessageA(client.handle(), file.c_str()));
    EXPECT_EQ(250, SmtpEndMessage(client.handle())) << SmtpGetLastError() << "; " << postfix.maillog();
    for (int n = 1; n <= 2; ++n) {
        std::string stored = Stored(n, "eml");
        // smtpd's Received header, then the message exactly as written.
        ASSERT_GE(stored.size(), kEightBit.size());
        EXPECT_EQ(0u, stored.rfind("Received:", 0));
        EXPECT_EQ(kEightBit, stored.substr(stored.size() - kEightBit.size())) << n;
        std::string envelope = Stored(n, "json");
        EXPECT_NE(std::string::npos, envelope.find("\"SMTPUTF8\"")) << envelope;
        EXPECT_NE(std::string::npos, envelope.find("\"BODY=8BITMIME\"")) << envelope;
        EXPECT_NE(std::string::npos, envelope.find(kJoergJson)) << envelope;
        EXPECT_NE(std::string::npos, envelope.find("\\u674e@server.test")) << envelope;
    }
    EXPECT_EQ(0, client.disconnect());
    std::string maillog = postfix.maillog();
    EXPECT_EQ(std::string::npos, maillog.find("warning:")) << maillog;
}

} // namespace

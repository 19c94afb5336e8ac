// The library against aiosmtpd, a real SMTP server: logging in with AUTH
// LOGIN, and messages stored by the server byte for byte as they were
// written (periods at line starts, 8-bit and zero bytes, a long body, raw
// and converted writes, several messages and recipients on one connection).
#include "client.h"
#include "messages.h"
#include "servers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using interop::Client;
using interop::Delivery;
using interop::SendText;

class Aiosmtpd : public interop::LibraryTest {
protected:
    void SetUp() override
    {
        if (interop::Aiosmtpd::Interpreter().empty())
            GTEST_SKIP() << "no Python interpreter that can import aiosmtpd (Debian package python3-aiosmtpd)";
        interop::LibraryTest::SetUp();
        ASSERT_TRUE(m_server.start(m_store.path(), ServerOptions())) << m_server.failure();
    }

    virtual std::vector<std::string> ServerOptions() const { return {}; }

    // A client greeted with EHLO; logged in as alice unless told otherwise.
    void Greet(Client &client, bool bLogin = true)
    {
        ASSERT_TRUE(client.connected()) << "connect error " << client.connectError();
        ASSERT_EQ(250, SmtpHelloA(client.handle(), "client.test")) << SmtpGetLastError();
        if (bLogin) {
            ASSERT_EQ(235, SmtpAuthenticateUserA(client.handle(), "alice", "s3cret")) << SmtpGetLastError();
        }
    }

    // The nth message the server stored (1 for the first), and its envelope.
    std::string Stored(int n) const { return interop::ReadFile(Name(n) + ".eml"); }
    std::string Envelope(int n) const { return interop::ReadFile(Name(n) + ".json"); }
    size_t StoredCount() const
    {
        size_t count = 0;
        for (const std::string &name : m_store.files())
            count += name.size() > 4 && name.compare(name.size() - 4, 4, ".eml") == 0;
        return count;
    }

    // Sends `text` and checks that the server stored exactly `expected`.
    void ExpectStored(INT hClient, int n, const std::string &text, UINT fuMode, size_t cbPiece,
                      const std::string &expected, long long nExpectWritten)
    {
        Delivery d = SendText(hClient, "sender@client.test", "rcpt@server.test", text, fuMode, cbPiece);
        ASSERT_EQ("", d.failedStep) << "error " << d.nError;
        EXPECT_EQ(250, d.nFinalReply);
        EXPECT_EQ(nExpectWritten, d.nWritten) << "the writes report the bytes put on the wire";
        std::string stored = Stored(n);
        EXPECT_EQ(expected.size(), stored.size());
        EXPECT_TRUE(expected == stored)
            << "first difference at byte "
            << std::mismatch(expected.begin(), expected.end(), stored.begin(), stored.end()).first - expected.begin();
    }

    interop::TempDir m_store;
    interop::TempDir m_fileDir;
    interop::Aiosmtpd m_server;

private:
    std::string Name(int n) const
    {
        char szName[16];
        std::snprintf(szName, sizeof(szName), "/%04d", n);
        return m_store.path() + szName;
    }
};

TEST_F(Aiosmtpd, GreetingListsItsExtensionsAndLoginSucceeds)
{
    Client client(m_server.port());
    Greet(client, false);
    DWORD dwOptions = 0;
    ASSERT_TRUE(SmtpGetExtendedOptions(client.handle(), &dwOptions));
    // aiosmtpd offers SIZE, 8BITMIME, SMTPUTF8, AUTH LOGIN PLAIN and HELP.
    EXPECT_EQ(
        static_cast<DWORD>(SMTP_OPTION_SIZE | SMTP_OPTION_8BITMIME | SMTP_OPTION_AUTHLOGIN | SMTP_OPTION_AUTHPLAIN),
        dwOptions);
    EXPECT_NE(std::string::npos, client.resultString().find("AUTH LOGIN PLAIN")) << client.resultString();

    EXPECT_EQ(235, SmtpAuthenticateUserA(client.handle(), "alice", "s3cret"));
    EXPECT_EQ(0, client.disconnect());
}

TEST_F(Aiosmtpd, WrongPasswordIsRefusedAndTheClientCanTryAgain)
{
    Client client(m_server.port());
    Greet(client, false);
    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserA(client.handle(), "alice", "wrong"));
    EXPECT_EQ(ERROR_SMTP_AUTHFAILED, SmtpGetLastError());
    EXPECT_EQ(535, SmtpGetResultCode(client.handle()));

    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserA(client.handle(), "mallory", "s3cret"));
    EXPECT_EQ(ERROR_SMTP_AUTHFAILED, SmtpGetLastError());

    EXPECT_EQ(235, SmtpAuthenticateUserA(client.handle(), "alice", "s3cret"));
}

TEST_F(Aiosmtpd, TooLongCredentialAbandonsTheExchangeAndLeavesTheConnectionUsable)
{
    Client client(m_server.port());
    Greet(client, false);
    std::string longName(170, 'u');
    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserA(client.handle(), longName.c_str(), "s3cret"));
    EXPECT_EQ(ERROR_SMTP_MEMORY, SmtpGetLastError());
    // The server was told to drop the exchange, so the next command is
    // understood as a command again.
    EXPECT_EQ(235, SmtpAuthenticateUserA(client.handle(), "alice", "s3cret"));
}

class AiosmtpdRequiringLogin : public Aiosmtpd {
protected:
    std::vector<std::string> ServerOptions() const override { return {"--require-auth"}; }
};

TEST_F(AiosmtpdRequiringLogin, RefusesMailUntilLoggedIn)
{
    Client client(m_server.port());
    Greet(client, false);
    EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageA(client.handle(), "sender@client.test"));
    EXPECT_EQ(ERROR_SMTP_UNEXPECTED, SmtpGetLastError()) << "530 has no error of its own";
    EXPECT_EQ(530, SmtpGetResultCode(client.handle())) << client.resultString();

    ASSERT_EQ(235, SmtpAuthenticateUserA(client.handle(), "alice", "s3cret"));
    std::string text = "X-Case: after-login\r\n\r\nhello\r\n";
    ExpectStored(client.handle(), 1, text, 1, text.size(), text, static_cast<long long>(text.size()));
    EXPECT_NE(std::string::npos, Envelope(1).find("\"authenticated\": true")) << Envelope(1);
}

// Convert mode: the server must store the text with CR LF line ends and its
// periods as written, whatever the pieces the text was written in (a CR LF
// pair or a line start split between two writes included).
TEST_F(Aiosmtpd, ConvertedMessagesArriveByteForByte)
{
    Client client(m_server.port());
    Greet(client);
    int n = 0;
    for (const interop::Sample &sample : interop::SmallSamples()) {
        for (size_t cbPiece : {size_t(1), size_t(2), size_t(5), sample.text.size()}) {
            SCOPED_TRACE(std::string(sample.szName) + ", pieces of " + std::to_string(cbPiece));
            std::string crlf = interop::ToCrlf(sample.text);
            ExpectStored(client.handle(), ++n, sample.text, 1, cbPiece, interop::Delivered(crlf),
                         static_cast<long long>(interop::Stuff(crlf).size()));
        }
    }
    EXPECT_EQ(static_cast<size_t>(n), StoredCount());
}

// Raw mode: the caller's bytes go out as they are, so a caller that stuffed
// its text gets it stored unchanged.
TEST_F(Aiosmtpd, RawMessagesArriveByteForByte)
{
    Client client(m_server.port());
    Greet(client);
    int n = 0;
    for (const interop::Sample &sample : interop::SmallSamples()) {
        for (size_t cbPiece : {size_t(1), size_t(3), sample.text.size()}) {
            SCOPED_TRACE(std::string(sample.szName) + ", pieces of " + std::to_string(cbPiece));
            std::string crlf = interop::ToCrlf(sample.text);
            std::string wire = interop::Stuff(crlf);
            ExpectStored(client.handle(), ++n, wire, 0, cbPiece, interop::Delivered(crlf),
                         static_cast<long long>(wire.size()));
        }
    }
}

TEST_F(Aiosmtpd, SevenBitModeClearsTheHighBitBeforeConverting)
{
    Client client(m_server.port());
    Greet(client);
    // 0x8A is LF and 0xAE a period once bit 7 is cleared; 0xE9 becomes 'i'.
    std::string text = "X-Case: seven-bit\r\n\r\nline\x8A\xAE"
                       "dotted \xE9\r\n";
    ExpectStored(client.handle(), 1, text, 3, 4, "X-Case: seven-bit\r\n\r\nline\r\n.dotted i\r\n",
                 static_cast<long long>(text.size() + 2));
}

TEST_F(Aiosmtpd, LongMessagesArriveByteForByte)
{
    Client client(m_server.port(), 60);
    Greet(client);
    std::string text = interop::LongText(6 * 1024 * 1024 + 17, 1);
    std::string crlf = interop::ToCrlf(text);
    std::string wire = interop::Stuff(crlf);
    {
        SCOPED_TRACE("convert mode, pieces of 65537 bytes");
        ExpectStored(client.handle(), 1, text, 1, 65537, interop::Delivered(crlf), static_cast<long long>(wire.size()));
    }
    {
        SCOPED_TRACE("convert mode, pieces of 4093 bytes");
        ExpectStored(client.handle(), 2, text, 1, 4093, interop::Delivered(crlf), static_cast<long long>(wire.size()));
    }
    {
        SCOPED_TRACE("raw mode, one write");
        ExpectStored(client.handle(), 3, wire, 0, wire.size(), interop::Delivered(crlf),
                     static_cast<long long>(wire.size()));
    }
}

TEST_F(Aiosmtpd, EnvelopeCarriesSizeAndEveryRecipient)
{
    Client client(m_server.port());
    Greet(client);
    std::string text = "X-Case: envelope\r\n\r\nto three\r\n";
    Delivery d =
        SendText(client.handle(), "Sender Name <sender@client.test>",
                 "one@server.test, \"Two, Second\" <two@server.test>,three@server.test", text, 1, text.size(), 4321);
    ASSERT_EQ("", d.failedStep) << d.nError;
    EXPECT_EQ(250, d.nFinalReply);
    std::string envelope = Envelope(1);
    EXPECT_NE(std::string::npos, envelope.find("\"mail_from\": \"sender@client.test\"")) << envelope;
    EXPECT_NE(std::string::npos, envelope.find("\"mail_options\": [\"SIZE=4321\"]")) << envelope;
    EXPECT_NE(std::string::npos,
              envelope.find("\"rcpt_tos\": [\"one@server.test\", \"two@server.test\", \"three@server.test\"]"))
        << envelope;
    EXPECT_EQ(text, Stored(1));
}

TEST_F(Aiosmtpd, EmptyMessageIsStoredEmpty)
{
    Client client(m_server.port());
    Greet(client);
    Delivery d = SendText(client.handle(), "sender@client.test", "rcpt@server.test", "", 1, 1);
    ASSERT_EQ("", d.failedStep) << d.nError;
    EXPECT_EQ(250, d.nFinalReply);
    EXPECT_EQ("", Stored(1));
}

TEST_F(Aiosmtpd, MessageFromAFileIsSentInOneCall)
{
    Client client(m_server.port());
    Greet(client);
    std::string text = "X-Case: file\nSubject: from a file\n\n";
    while (text.size() < 1500)
        text += ".a line of the file with LF line ends\n";
    text.resize(1500);
    std::string fileName = m_fileDir.path() + "/message.txt";
    ASSERT_TRUE(interop::WriteFile(fileName, text));

    EXPECT_EQ(250, SmtpSendMessageA(client.handle(), "sender@client.test", "rcpt@server.test", fileName.c_str()))
        << SmtpGetLastError();
    DWORD dwSize = 0;
    EXPECT_EQ(1500, SmtpGetMessageBytesCopied(client.handle(), &dwSize));
    EXPECT_EQ(1500u, dwSize);
    EXPECT_EQ(interop::Delivered(interop::ToCrlf(text)), Stored(1));
    EXPECT_NE(std::string::npos, Envelope(1).find("\"mail_options\": [\"SIZE=2048\"]")) << Envelope(1);
}

} // namespace

// A message arrives as it was given: aiosmtpd (offering PIPELINING, plain
// and over STARTTLS) stores what it received, and a text whose last line
// ends with CR LF is stored byte for byte, with no empty line added, through
// every way of sending it: SmtpSendMessage (pipelined and step by step),
// SmtpAppendMessage with a file, converted and raw writes, and a message
// ended by SmtpDisconnect.
#include "messages.h"
#include "secure_client.h"
#include "servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using interop::Client;

// The texts, as given, and what the server must store of each.
struct Text {
    const char *szName;
    std::string given;
    std::string stored;
};

std::vector<Text> Texts()
{
    const std::string kEndsWithCrlf = "X-Case: crlf\r\nSubject: t\r\n\r\n.a period\r\nlast line\r\n";
    const std::string kEndsWithEmptyLine = "X-Case: empty-line\r\nSubject: t\r\n\r\nbody\r\n\r\n";
    const std::string kNoLineEnd = "X-Case: open\r\nSubject: t\r\n\r\nlast line without its end";
    return {
        {"ends with CR LF", kEndsWithCrlf, kEndsWithCrlf},
        {"ends with an empty line", kEndsWithEmptyLine, kEndsWithEmptyLine},
        {"ends without a line end", kNoLineEnd, kNoLineEnd + "\r\n"},
        {"ends with a CR", kNoLineEnd + "\r", kNoLineEnd + "\r\n"},
    };
}

// One way of sending a text on a greeted client; the result of the call
// that ends the message (its final reply, or SmtpDisconnect's 0).
struct Path {
    const char *szName;
    std::function<INT(Client &client, const Text &text, const std::string &file)> send;
    bool bDisconnects; // the path ends the connection itself
};

bool Envelope(INT hClient)
{
    return SmtpBeginMessageA(hClient, "sender@client.test") != SMTP_ERROR &&
           SmtpAddRecipientA(hClient, "rcpt@server.test") != SMTP_ERROR;
}

bool Write(INT hClient, const std::string &bytes, UINT fuMode, size_t cbPiece)
{
    for (size_t at = 0; at < bytes.size(); at += cbPiece) {
        size_t cb = std::min(cbPiece, bytes.size() - at);
        if (SmtpWriteEx(hClient, bytes.data() + at, static_cast<INT>(cb), fuMode) == SMTP_ERROR)
            return false;
    }
    return true;
}

std::vector<Path> Paths()
{
    return {
        {"SmtpSendMessage",
         [](Client &client, const Text &, const std::string &file) {
             return SmtpSendMessageA(client.handle(), "sender@client.test", "rcpt@server.test", file.c_str());
         },
         false},
        {"SmtpAppendMessage, then SmtpEndMessage",
         [](Client &client, const Text &, const std::string &file) {
             INT hClient = client.handle();
             if (!Envelope(hClient) || SmtpAppendMessageA(hClient, file.c_str()) == SMTP_ERROR)
                 return SMTP_ERROR;
             return SmtpEndMessage(hClient);
         },
         false},
        {"converted writes of 5 bytes",
         [](Client &client, const Text &text, const std::string &) {
             INT hClient = client.handle();
             if (!Envelope(hClient) || !Write(hClient, text.given, 1, 5))
                 return SMTP_ERROR;
             return SmtpEndMessage(hClient);
         },
         false},
        {"raw writes of the stuffed text, one byte at the end",
         [](Client &client, const Text &text, const std::string &) {
             INT hClient = client.handle();
             std::string wire = interop::Stuff(text.given);
             if (!Envelope(hClient) || !Write(hClient, wire.substr(0, wire.size() - 1), 0, wire.size()) ||
                 SmtpWrite(hClient, wire.data() + wire.size() - 1, 1) != 1)
                 return SMTP_ERROR;
             return SmtpEndMessage(hClient);
         },
         false},
        {"converted writes, ended by SmtpDisconnect",
         [](Client &client, const Text &text, const std::string &) {
             INT hClient = client.handle();
             if (!Envelope(hClient) || !Write(hClient, text.given, 1, text.given.size()))
                 return SMTP_ERROR;
             return client.disconnect();
         },
         true},
    };
}

class StoredAsGiven : public interop::SecureLibraryTest {
protected:
    void SetUp() override
    {
        if (interop::Aiosmtpd::Interpreter().empty())
            GTEST_SKIP() << "no Python interpreter that can import aiosmtpd (Debian package python3-aiosmtpd)";
        interop::SecureLibraryTest::SetUp();
    }
};

TEST_F(StoredAsGiven, EveryPathPlainAndTlsPipelinedAndNot)
{
    for (bool bTls : {false, true}) {
        interop::TempDir store;
        interop::Aiosmtpd server;
        std::vector<std::string> options = {"--pipelining"};
        if (bTls)
            options.insert(options.end(), {"--tls-cert", certs().server127.chain, "--tls-key", certs().server127.key});
        ASSERT_TRUE(server.start(store.path(), options)) << server.failure();
        interop::TempDir files;
        int nStored = 0;
        for (DWORD dwPipeline : {static_cast<DWORD>(SMTP_OPTION_PIPELINE), DWORD{0}}) {
            for (const Path &path : Paths()) {
                for (const Text &text : Texts()) {
                    SCOPED_TRACE(std::string(bTls ? "TLS, " : "plain, ") + (dwPipeline ? "pipelined, " : "") +
                                 path.szName + ": " + text.szName);
                    std::string file = files.path() + "/message.txt";
                    ASSERT_TRUE(interop::WriteFile(file, text.given));
                    Client client(server.port(), 20, dwPipeline | (bTls ? SMTP_OPTION_SECURE : 0));
                    ASSERT_TRUE(client.connected()) << client.connectError();
                    ASSERT_EQ(250, SmtpHelloA(client.handle(), "client.test")) << SmtpGetLastError();
                    DWORD dwOffered = 0;
                    ASSERT_TRUE(SmtpGetExtendedOptions(client.handle(), &dwOffered));
                    EXPECT_TRUE(dwOffered & SMTP_OPTION_PIPELINING);
                    INT nEnded = path.send(client, text, file);
                    EXPECT_EQ(path.bDisconnects ? 0 : 250, nEnded) << SmtpGetLastError();
                    if (!path.bDisconnects) {
                        EXPECT_EQ(0, client.disconnect());
                    }
                    char szName[32];
                    std::snprintf(szName, sizeof(szName), "/%04d.eml", ++nStored);
                    ASSERT_TRUE(interop::WaitUntil([&] { return !interop::ReadFile(store.path() + szName).empty(); },
                                                   std::chrono::seconds(5)));
                    EXPECT_EQ(text.stored, interop::ReadFile(store.path() + szName));
                }
            }
        }
    }
}

} // namespace

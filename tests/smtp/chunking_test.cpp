// chunking_test.cpp - message text in BDAT chunks against the scripted
// server: the bytes stored are those the DATA path stores (from a file and
// from converted writes, plain and over TLS, pipelined and not), the chunk
// lines, BINARYMIME byte for byte, and servers that refuse, drop or do not
// know a chunk.
#include "tests/smtp/fixture.h"
#include "tests/support/test_certs.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

const char *const kEhlo = "250-mail.test\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-CHUNKING\r\n250 BINARYMIME";
constexpr size_t kMiB = 1u << 20;

// A clean text of exactly `size` bytes (lines of 78 characters and CR LF).
std::string Lines(size_t size)
{
    std::string text;
    text.reserve(size);
    while (text.size() < size) {
        size_t n = std::min<size_t>(78, size - text.size());
        text.append(n, static_cast<char>('a' + text.size() % 26));
        if (text.size() + 2 <= size)
            text.append("\r\n");
    }
    text.resize(size);
    return text;
}

// Runs of every length from 1 to 300 bytes, each ended by one of CR LF,
// bare LF, bare CR or CR CR LF in turn, so that the line ends the converter
// must mend fall at every offset of its word and step scans; with what the
// server must store (every line end CR LF, no period doubled).
std::pair<std::string, std::string> MixedLineEnds()
{
    static const char *const kEnds[] = {"\r\n", "\n", "\r", "\r\r\n"};
    static const char *const kStored[] = {"\r\n", "\r\n", "\r\n", "\r\n\r\n"};
    std::string text, stored;
    for (size_t nRun = 1; nRun <= 300; ++nRun) {
        std::string run(nRun, static_cast<char>('a' + nRun % 26));
        text += run + kEnds[nRun % 4];
        stored += run + kStored[nRun % 4];
    }
    return {text, stored};
}

struct TextCase {
    const char *name;
    std::string text;
    std::string stored; // what the server must store either way
};

std::vector<TextCase> Texts()
{
    std::string mib = Lines(kMiB - 2) + "\r\n";
    std::string mibPlus = Lines(kMiB - 2) + "\r\nx";
    // Long texts whose line ends are right nearly everywhere: a bare LF or
    // CR deep inside, LF line ends only, and a CR LF or a bare CR on the
    // 64 KiB seam where well-formed text is judged in blocks.
    std::string clean = Lines(300000) + "\r\n";
    std::string lfOnly = clean, lfOnlyStored = clean;
    for (size_t at = lfOnly.find("\r\n"); at != std::string::npos; at = lfOnly.find("\r\n", at))
        lfOnly.erase(at, 1);
    std::string seam(65535, 's');
    auto [mixed, mixedStored] = MixedLineEnds();
    return {
        {"periods", "a\r\n.b\r\n..c\r\n.\r\nd\r\n", "a\r\n.b\r\n..c\r\n.\r\nd\r\n"},
        {"bare line ends", "one\ntwo\rthree\r\r\n\n.\r", "one\r\ntwo\r\nthree\r\n\r\n\r\n.\r\n"},
        {"no last line end", "Subject: x\r\n\r\nlast", "Subject: x\r\n\r\nlast\r\n"},
        {"8-bit", "caf\xC3\xA9 \xFF\x80\r\n", "caf\xC3\xA9 \xFF\x80\r\n"},
        {"exactly 1 MiB", mib, mib},
        {"1 MiB + 1", mibPlus, mibPlus + "\r\n"},
        {"empty", "", ""},
        {"bare LF deep inside", clean.substr(0, 200000) + "x\ny" + clean.substr(200000),
         clean.substr(0, 200000) + "x\r\ny" + clean.substr(200000)},
        {"bare CR deep inside", clean.substr(0, 200000) + "x\ry" + clean.substr(200000),
         clean.substr(0, 200000) + "x\r\ny" + clean.substr(200000)},
        {"LF line ends only", lfOnly, lfOnlyStored},
        {"CR LF on the seam", seam + "\r\n" + clean, seam + "\r\n" + clean},
        {"bare CR on the seam", seam + "\r" + clean, seam + "\r\n" + clean},
        {"mixed line ends at every offset", mixed, mixedStored},
        {"a clean text, then mixed line ends", clean + mixed, clean + mixedStored},
    };
}

class Chunking : public FileConversationTest {
protected:
    Chunking() : FileConversationTest("fv-chunking") {}

    static fvtest::ServerOptions Tls()
    {
        fvtest::ServerOptions options;
        options.tls = fvtest::TlsOptions{};
        options.tls->cert_file = fvtest::GetTestCertificates().server127.cert;
        options.tls->key_file = fvtest::GetTestCertificates().server127.key;
        options.implicit_tls = true;
        return options;
    }

    // The envelope of SmtpSendMessage, then the text by DATA or in chunks.
    static Script Envelope(const char *ehlo = kEhlo)
    {
        return Greeted(ehlo)
            .expectExact("RSET")
            .reply("250 reset")
            .expect("MAIL FROM:<me@example.com>*")
            .reply("250 ok")
            .expect("RCPT TO:<you@example.com>")
            .reply("250 ok");
    }
    static Script ByData() { return Envelope().expectExact("DATA").reply("354 go").data().reply("250 queued").quit(); }
    static Script ByChunks() { return Envelope().bdatAll().reply("250 queued").quit(); }

    static INT ConnectWith(const ScriptServer &server, bool bTls, DWORD dwOptions)
    {
        if (bTls)
            dwOptions |= SMTP_OPTION_SECURE | SMTP_OPTION_SECURE_NOEXT | SMTP_OPTION_ACCEPT_UNVERIFIED;
        INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 5, dwOptions);
        if (hClient != INVALID_CLIENT) {
            EXPECT_EQ(250, SmtpHelloA(hClient, "client.test"));
        }
        return hClient;
    }
};

struct Sent {
    std::string received;
    std::string message;
    INT nCopied = -1;
    DWORD dwSource = 0;
};

// The bytes a server stores for each text are the same through DATA and
// through BDAT, and the counters of the source agree; BDAT sends no DATA,
// chunks of at most 1 MiB, and BDAT 0 LAST where the text ended on a chunk
// boundary.
TEST_F(Chunking, StoresWhatDataStoresFromAFile)
{
    for (const TextCase &c : Texts()) {
        const std::string file = File("m.txt", c.text);
        for (bool bTls : {false, true}) {
            for (bool bPipelined : {false, true}) {
                Sent sent[2];
                for (int nPath = 0; nPath < 2; ++nPath) {
                    SCOPED_TRACE(std::string(c.name) + (bTls ? ", TLS" : ", plain") +
                                 (bPipelined ? ", pipelined" : "") + (nPath ? ", BDAT" : ", DATA"));
                    ScriptServer server(nPath ? ByChunks() : ByData(), bTls ? Tls() : fvtest::ServerOptions{});
                    DWORD dwOptions = (bPipelined ? SMTP_OPTION_PIPELINE : 0) | (nPath ? SMTP_OPTION_BDAT : 0);
                    INT hClient = ConnectWith(server, bTls, dwOptions);
                    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
                    EXPECT_EQ(250, SmtpSendMessageA(hClient, "me@example.com", "you@example.com", file.c_str()))
                        << SmtpGetLastError();
                    sent[nPath].nCopied = SmtpGetMessageBytesCopied(hClient, &sent[nPath].dwSource);
                    SmtpDisconnect(hClient);
                    ExpectScriptPlayed(server);
                    sent[nPath].received = server.received();
                    ASSERT_EQ(1u, server.messages().size()) << server.report();
                    sent[nPath].message = server.messages()[0];
                }
                EXPECT_EQ(c.stored, sent[0].message);
                EXPECT_EQ(sent[0].message, sent[1].message);
                EXPECT_EQ(static_cast<INT>(c.text.size()), sent[1].nCopied);
                EXPECT_EQ(sent[0].nCopied, sent[1].nCopied);
                EXPECT_EQ(sent[0].dwSource, sent[1].dwSource);
                EXPECT_EQ(std::string::npos, sent[1].received.find("DATA\r\n"));
                EXPECT_EQ(c.stored.size() >= kMiB, sent[1].received.find("BDAT 1048576\r\n") != std::string::npos);
                EXPECT_EQ(c.stored.size() == kMiB || c.stored.empty(),
                          sent[1].received.find("BDAT 0 LAST\r\n") != std::string::npos);
            }
        }
    }
}

// Converted writes in small pieces (a CR and its LF in different writes), a
// raw write among them, and SmtpEndMessage: the same bytes both ways.
TEST_F(Chunking, StoresWhatDataStoresFromWrites)
{
    struct Piece {
        std::string bytes;
        UINT fuMode;
    };
    const std::vector<std::vector<Piece>> cases = {
        {{"line one\r", 1}, {"\nline two\n.dot\r", 1}, {"x", 1}},
        {{"raw\r\n", 0}, {".conv\n", 1}, {"raw bare lf\n", 0}},
        {{"seven \xE9\xC3\r\n", 3}, {"end\r", 1}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string stored[2];
        for (int nPath = 0; nPath < 2; ++nPath) {
            SCOPED_TRACE("case " + std::to_string(i) + (nPath ? ", BDAT" : ", DATA"));
            Script script = Greeted(kEhlo)
                                .expectExact("RSET")
                                .reply("250 reset")
                                .expect("MAIL *")
                                .reply("250 ok")
                                .expect("RCPT *")
                                .reply("250 ok");
            if (nPath)
                script.bdatAll().reply("250 queued").quit();
            else
                script.expectExact("DATA").reply("354 go").data().reply("250 queued").quit();
            ScriptServer server(script);
            INT hClient = ConnectWith(server, false, nPath ? SMTP_OPTION_BDAT : 0);
            ASSERT_NE(INVALID_CLIENT, hClient);
            ASSERT_EQ(250, SmtpBeginMessageA(hClient, "me@example.com"));
            ASSERT_EQ(250, SmtpAddRecipientA(hClient, "you@example.com"));
            for (const Piece &piece : cases[i])
                for (char ch : piece.bytes)
                    ASSERT_NE(SMTP_ERROR, SmtpWriteEx(hClient, &ch, 1, piece.fuMode));
            EXPECT_EQ(250, SmtpEndMessage(hClient));
            SmtpDisconnect(hClient);
            ExpectScriptPlayed(server);
            ASSERT_EQ(1u, server.messages().size()) << server.report();
            stored[nPath] = server.messages()[0];
        }
        EXPECT_EQ(stored[0], stored[1]);
    }
}

// Each text of the table in one converted write, as a caller with the
// whole text in memory gives it: the same bytes stored both ways, and the
// ones the table gives.
TEST_F(Chunking, StoresWhatDataStoresFromOneWrite)
{
    for (const TextCase &c : Texts()) {
        for (int nPath = 0; nPath < 2; ++nPath) {
            SCOPED_TRACE(std::string(c.name) + (nPath ? ", BDAT" : ", DATA"));
            ScriptServer server(nPath ? ByChunks() : ByData());
            INT hClient = ConnectWith(server, false, nPath ? SMTP_OPTION_BDAT : 0);
            ASSERT_NE(INVALID_CLIENT, hClient);
            ASSERT_EQ(250, SmtpBeginMessageA(hClient, "me@example.com"));
            ASSERT_EQ(250, SmtpAddRecipientA(hClient, "you@example.com"));
            if (!c.text.empty()) {
                EXPECT_NE(SMTP_ERROR, SmtpWriteEx(hClient, c.text.data(), static_cast<INT>(c.text.size()), 1));
            }
            EXPECT_EQ(250, SmtpEndMessage(hClient)) << SmtpGetLastError();
            SmtpDisconnect(hClient);
            ExpectScriptPlayed(server);
            ASSERT_EQ(1u, server.messages().size()) << server.report();
            EXPECT_EQ(c.stored, server.messages()[0]);
        }
    }
}

// Without CHUNKING from the server the DATA path runs, option or not; a
// client without the option sends DATA to a server that offers it.
TEST_F(Chunking, DataWhereChunkingIsNotOffered)
{
    const std::string file = File("m.txt", "body\r\n");
    ScriptServer server(Greeted("250-mail.test\r\n250 PIPELINING")
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expect("MAIL *")
                            .reply("250 ok")
                            .expect("RCPT *")
                            .reply("250 ok")
                            .expectExact("DATA")
                            .reply("354 go")
                            .data()
                            .reply("250 queued")
                            .quit());
    INT hClient = ConnectWith(server, false, SMTP_OPTION_BDAT | SMTP_OPTION_PIPELINE);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(250, SmtpSendMessageA(hClient, "me@example.com", "you@example.com", file.c_str()));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
    EXPECT_EQ(std::string::npos, server.received().find("BDAT"));
}

// BINARYMIME: BODY=BINARYMIME on MAIL, the text byte for byte in chunks
// (converted writes included, nothing added at the end); against a server
// without it, ERROR_SMTP_OPTION before MAIL.
TEST_F(Chunking, BinaryMimeByteForByte)
{
    static const char kBinary[] = "a\nb\r.\r\n\0\xFF no end";
    const std::string binary(kBinary, sizeof(kBinary) - 1);
    const std::string file = File("b.bin", binary);
    ScriptServer server(Greeted(kEhlo)
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expectExact("MAIL FROM:<me@example.com> BODY=BINARYMIME")
                            .reply("250 ok")
                            .expect("RCPT *")
                            .reply("250 ok")
                            .bdatAll()
                            .reply("250 queued")
                            .quit());
    INT hClient = ConnectWith(server, false, 0);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_TRUE(SmtpSetDeliveryOptions(hClient, SMTP_DELIVER_BINARYMIME));
    EXPECT_EQ(250, SmtpSendMessageA(hClient, "me@example.com", "you@example.com", file.c_str())) << SmtpGetLastError();
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
    ASSERT_EQ(1u, server.messages().size()) << server.report();
    EXPECT_EQ(binary, server.messages()[0]);

    for (const char *ehlo : {"250-mail.test\r\n250 CHUNKING", "250-mail.test\r\n250 BINARYMIME"}) {
        ScriptServer without(Greeted(ehlo).quit());
        hClient = ConnectWith(without, false, SMTP_OPTION_BDAT);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_TRUE(SmtpSetDeliveryOptions(hClient, SMTP_DELIVER_BINARYMIME));
        EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageA(hClient, "me@example.com"));
        EXPECT_EQ(ERROR_SMTP_OPTION, SmtpGetLastError());
        EXPECT_EQ(SMTP_ERROR, SmtpSendMessageA(hClient, "me@example.com", "you@example.com", file.c_str()));
        EXPECT_EQ(ERROR_SMTP_OPTION, SmtpGetLastError());
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(without);
        EXPECT_EQ("EHLO client.test\r\nQUIT\r\n", without.received());
    }
}

// Servers that fail a chunk: the error of the reply (or of the wait), no
// chunk after a refused one, the connection closed where the conversation
// cannot be trusted, and never a LAST the server could take for the whole
// message. A refused chunk leaves the client ready for the next message.
TEST_F(Chunking, HostileServers)
{
    const std::string large = File("large.txt", Lines(2 * kMiB + 10));
    const std::string small = File("small.txt", "small\r\n");
    struct HostileCase {
        const char *name;
        Script script;
        INT nError;
        bool bClosed; // the client closed the connection
    };
    std::vector<HostileCase> cases;
    cases.push_back({"no reply to the first chunk", Envelope().bdat().silent(), ERROR_SMTP_TIMEOUT, true});
    cases.push_back({"second chunk refused",
                     Envelope()
                         .bdat()
                         .reply("250 2.0.0 chunk ok")
                         .bdat()
                         .reply("554 5.3.4 too big")
                         .expectExact("RSET")
                         .reply("250 reset")
                         .expect("MAIL *")
                         .reply("250 ok")
                         .expect("RCPT *")
                         .reply("250 ok")
                         .bdatAll()
                         .reply("250 queued")
                         .quit(),
                     ERROR_SMTP_FAILED, false});
    cases.push_back({"421 between chunks",
                     Envelope().bdat().reply("250 2.0.0 chunk ok").bdat().reply("421 4.3.2 going down").close(),
                     ERROR_SMTP_UNAVAILABLE, false});
    cases.push_back({"BDAT unknown", Envelope().expect("BDAT *").reply("500 5.5.1 unknown command").readToClose(),
                     ERROR_SMTP_COMMAND, true});
    for (HostileCase &c : cases) {
        SCOPED_TRACE(c.name);
        fvtest::ServerOptions options;
        options.read_timeout = 5000ms;
        ScriptServer server(c.script, options);
        INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 1, SMTP_OPTION_BDAT);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_EQ(250, SmtpHelloA(hClient, "client.test"));
        EXPECT_EQ(SMTP_ERROR, SmtpSendMessageA(hClient, "me@example.com", "you@example.com", large.c_str()));
        EXPECT_EQ(c.nError, SmtpGetLastError());
        EXPECT_FALSE(LookupClient(hClient)->bDataMode);
        if (c.bClosed) {
            EXPECT_EQ(INVALID_SOCKET, SmtpGetSocket(hClient));
        }
        if (c.nError == ERROR_SMTP_FAILED) {
            EXPECT_EQ(250, SmtpSendMessageA(hClient, "me@example.com", "you@example.com", small.c_str()));
        }
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
        if (c.nError == ERROR_SMTP_FAILED) {
            ASSERT_EQ(1u, server.messages().size());
            EXPECT_EQ("small\r\n", server.messages()[0]);
        } else {
            EXPECT_TRUE(server.messages().empty());
            EXPECT_EQ(std::string::npos, server.received().find(" LAST\r\n"));
        }
    }
}

} // namespace

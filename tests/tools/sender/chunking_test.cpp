// chunking_test.cpp - how fvsend hands over the message: in BDAT chunks where
// the server offers CHUNKING, after DATA with --no-chunking or without the
// server's CHUNKING; BODY=8BITMIME for a text with 8-bit bytes and SMTPUTF8
// for a non-ASCII address; and what --verbose says about each.
#include <gtest/gtest.h>

// First, so that <regex> comes in with the warning settings script.h gives it.
#include "script.h"
#include "script_server.h"
#include "sender_fixture.h"

#include <chrono>
#include <string>
#include <vector>

namespace fvtest {
namespace {

using namespace std::chrono_literals;

struct TransferCase {
    const char *name;
    const char *extensions;         // the EHLO reply after its first line
    std::vector<std::string> extra; // options before the message file
    const char *from;
    const char *text;
    bool bdat;                          // the text goes in BDAT chunks, otherwise after DATA
    const char *mail;                   // the exact MAIL command
    std::vector<const char *> said;     // lines --verbose must write
    std::vector<const char *> not_said; // and lines it must not
};

const char kPlain[] = "Date: Thu, 24 Dec 2026 10:00:00 +0000\r\nSubject: x\r\n\r\nbody\r\n.period\r\n";
const char kEightBit[] = "Date: Thu, 24 Dec 2026 10:00:00 +0000\r\nSubject: x\r\n\r\ncaf\xc3\xa9\r\n.period\r\n";
const char kBdatSaid[] = "fvsend: the message goes in BDAT chunks (the server offers CHUNKING)\n";
const char kDataSaid[] = "fvsend: the message goes after DATA\n";
const char kEightBitSaid[] = "fvsend: MAIL carries BODY=8BITMIME (the message holds 8-bit bytes)\n";
const char kUtf8Said[] = "fvsend: the addresses go as UTF-8 (SMTPUTF8)\n";

const TransferCase kTransferCases[] = {
    {"ChunkingOffered",
     "250-8BITMIME\r\n250 CHUNKING",
     {},
     "a@localhost",
     kPlain,
     true,
     "MAIL FROM:<a@localhost>",
     {kBdatSaid},
     {kDataSaid, kEightBitSaid, kUtf8Said}},
    {"NoChunkingOption",
     "250-8BITMIME\r\n250 CHUNKING",
     {"--no-chunking"},
     "a@localhost",
     kPlain,
     false,
     "MAIL FROM:<a@localhost>",
     {kDataSaid},
     {kBdatSaid, kEightBitSaid}},
    {"ChunkingNotOffered",
     "250 8BITMIME",
     {},
     "a@localhost",
     kPlain,
     false,
     "MAIL FROM:<a@localhost>",
     {kDataSaid},
     {kBdatSaid}},
    {"EightBitInChunks",
     "250-8BITMIME\r\n250 CHUNKING",
     {},
     "a@localhost",
     kEightBit,
     true,
     "MAIL FROM:<a@localhost> BODY=8BITMIME",
     {kBdatSaid, kEightBitSaid},
     {kDataSaid}},
    {"EightBitAfterData",
     "250-8BITMIME\r\n250 CHUNKING",
     {"--no-chunking"},
     "a@localhost",
     kEightBit,
     false,
     "MAIL FROM:<a@localhost> BODY=8BITMIME",
     {kDataSaid, kEightBitSaid},
     {kBdatSaid}},
    {"EightBitWithout8BitMime",
     "250 CHUNKING",
     {},
     "a@localhost",
     kEightBit,
     true,
     "MAIL FROM:<a@localhost>",
     {kBdatSaid},
     {kEightBitSaid}},
    {"Utf8Address",
     "250-SMTPUTF8\r\n250 CHUNKING",
     {},
     "\xc3\xa4@localhost",
     kPlain,
     true,
     "MAIL FROM:<\xc3\xa4@localhost> SMTPUTF8",
     {kBdatSaid, kUtf8Said},
     {kDataSaid}},
};

class TransferTest : public SenderTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(TransferTest, SendsAndSaysHow)
{
    const TransferCase &c = GetParam();
    Script script = greeted(c.extensions)
                        .expect("RSET")
                        .reply("250 ok")
                        .expectExact(c.mail)
                        .reply("250 ok")
                        .expect("RCPT TO:<b@localhost>")
                        .reply("250 ok");
    if (c.bdat)
        script.bdatAll();
    else
        script.expect("DATA").reply("354 go ahead").data();
    ScriptServer server(script.reply("250 2.0.0 queued").quit().close());
    ASSERT_NE(server.port(), 0) << server.report();
    std::filesystem::path message = file("message.eml", c.text);

    Outcome r =
        run(basics(server.port()) + std::vector<std::string>{"--verbose", "--from", c.from, "--to", "b@localhost"} +
            c.extra + std::vector<std::string>{message.string()});
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(server.errors().empty()) << server.report();
    EXPECT_EQ(server.messages(), std::vector<std::string>{c.text}) << server.report();
    // Chunks go unstuffed; after DATA the line that starts with a period has
    // it doubled.
    const std::string received = server.received();
    EXPECT_EQ(received.find("\r\nDATA\r\n") != std::string::npos, !c.bdat) << quote(received);
    EXPECT_EQ(received.find("\r\nBDAT ") != std::string::npos, c.bdat) << quote(received);
    EXPECT_EQ(received.find("\r\n..period\r\n") != std::string::npos, !c.bdat) << quote(received);
    for (const char *line : c.said)
        EXPECT_NE(r.err.find(line), std::string::npos) << "missing: " << line << " in:\n" << r.err;
    for (const char *line : c.not_said)
        EXPECT_EQ(r.err.find(line), std::string::npos) << "unexpected: " << line << " in:\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(Fvsend, TransferTest, ::testing::ValuesIn(kTransferCases),
                         [](const ::testing::TestParamInfo<TransferCase> &info) { return info.param.name; });

// Without --verbose nothing of this is said.
TEST_F(SenderTest, QuietAboutTheTransferWithoutVerbose)
{
    ScriptServer server(greeted("250-8BITMIME\r\n250 CHUNKING")
                            .expect("RSET")
                            .reply("250 ok")
                            .expectExact("MAIL FROM:<a@localhost> BODY=8BITMIME")
                            .reply("250 ok")
                            .expect("RCPT TO:<b@localhost>")
                            .reply("250 ok")
                            .bdatAll()
                            .reply("250 2.0.0 queued")
                            .quit()
                            .close());
    ASSERT_NE(server.port(), 0) << server.report();
    std::filesystem::path message = file("message.eml", kEightBit);

    Outcome r = run(basics(server.port()) +
                    std::vector<std::string>{"--from", "a@localhost", "--to", "b@localhost", message.string()});
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(server.errors().empty()) << server.report();
    EXPECT_EQ(server.messages(), std::vector<std::string>{kEightBit});
    EXPECT_EQ(r.err, "");
}

// A non-ASCII recipient behind an ASCII sender: MAIL asks for SMTPUTF8, so
// the recipient is sent and the message delivered.
TEST_F(SenderTest, AUtf8RecipientBehindAnAsciiSenderAsksForSmtpUtf8)
{
    ScriptServer server(greeted("250-SMTPUTF8\r\n250 8BITMIME")
                            .expect("RSET")
                            .reply("250 ok")
                            .expectExact("MAIL FROM:<a@localhost> SMTPUTF8")
                            .reply("250 ok")
                            .expectExact("RCPT TO:<\xc3\xa4@localhost>")
                            .reply("250 ok")
                            .expect("DATA")
                            .reply("354 go ahead")
                            .data()
                            .reply("250 2.0.0 queued")
                            .quit()
                            .close());
    ASSERT_NE(server.port(), 0) << server.report();
    std::filesystem::path message = file("message.eml", kPlain);
    Outcome r = run(basics(server.port()) +
                    std::vector<std::string>{"--from", "a@localhost", "--to", "\xc3\xa4@localhost", message.string()});
    ASSERT_TRUE(server.waitDone(10s));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.messages(), std::vector<std::string>{kPlain});
}

} // namespace
} // namespace fvtest

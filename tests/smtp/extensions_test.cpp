// The extensions of today's servers against the scripted server: the
// extension bits of an EHLO reply, SMTPUTF8 for non-ASCII addresses (and
// their refusal before anything is sent where the server lacks it), the
// utf-8 ORCPT, BODY=8BITMIME, REQUIRETLS, the refused entries of a recipient
// list (step by step and pipelined alike) and enhanced status codes.
#include "smtp/enhanced.h"
#include "smtp/extensions.h"
#include "smtp/utf8.h"
#include "test_certs.h"
#include "tests/smtp/fixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

constexpr const char *kUtf8Ehlo = "250-mail.test\r\n250-8BITMIME\r\n250-PIPELINING\r\n250 SMTPUTF8";
constexpr const char *kPlainEhlo = "250-mail.test\r\n250-8BITMIME\r\n250 PIPELINING";
// "jörg@exämple.org" and "李@例子.中国" in UTF-8.
constexpr const char *kJoerg = "j\xC3\xB6rg@ex\xC3\xA4mple.org";
constexpr const char *kLi = "\xE6\x9D\x8E@\xE4\xBE\x8B\xE5\xAD\x90.\xE4\xB8\xAD\xE5\x9B\xBD";

std::string Cat(std::initializer_list<std::string_view> pieces)
{
    std::string text;
    for (std::string_view piece : pieces)
        text.append(piece);
    return text;
}

// The refused entries as "entry:code:error:status:address" strings.
std::vector<std::string> Refusals(INT hClient)
{
    std::vector<std::string> list;
    INT nCount = SmtpGetRefusedRecipientA(hClient, 0, nullptr);
    for (INT i = 0; i < nCount; ++i) {
        SMTPREFUSALA refusal = {};
        refusal.dwSize = sizeof(refusal);
        EXPECT_EQ(nCount, SmtpGetRefusedRecipientA(hClient, i, &refusal));
        list.push_back(std::to_string(refusal.nEntry) + ":" + std::to_string(refusal.nResultCode) + ":" +
                       std::to_string(refusal.nError) + ":" + refusal.szStatus + ":" + refusal.szAddress);
    }
    return list;
}

class Extensions : public FileConversationTest {
protected:
    Extensions() : FileConversationTest("fv-extensions") {}
};

TEST(ExtensionScan, NewKeywordsCountOnlyAsTheFirstWordOfALineAfterTheFirst)
{
    // Folded text: lines two spaces apart, the first one the server's name.
    const struct {
        const char *szText;
        DWORD dwExpected;
    } kCases[] = {
        {"mail.test  SMTPUTF8  CHUNKING  BINARYMIME  REQUIRETLS  ENHANCEDSTATUSCODES ",
         SMTP_OPTION_SMTPUTF8 | SMTP_OPTION_CHUNKING | SMTP_OPTION_BINARYMIME | SMTP_OPTION_REQUIRETLS |
             SMTP_OPTION_ENHANCEDSTATUSCODES},
        {"mail.test  smtputf8  Chunking", SMTP_OPTION_SMTPUTF8 | SMTP_OPTION_CHUNKING}, // any case, last word too
        {"SMTPUTF8 greets you  SIZE 100 ", SMTP_OPTION_SIZE},                           // the server's own line
        {"mail.test  X-SMTPUTF8  XREQUIRETLS  AUTH CHUNKING ", 0},
        {"mail.test  SMTPUTF8X  ENHANCEDSTATUSCODESX ", 0},
        {"mail.test  8BITMIME  BINARYMIME ", SMTP_OPTION_8BITMIME | SMTP_OPTION_BINARYMIME},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szText);
        EXPECT_EQ(c.dwExpected, TextExtensions(c.szText));
    }
}

TEST_F(Extensions, TheBitsComeFromTheEhloReplyAndTheSpecBitsStay)
{
    ScriptServer server(Greeted("250-mail.test\r\n250-SIZE 100\r\n250-smtputf8\r\n250-REQUIRETLS\r\n250-CHUNKING\r\n"
                                "250 ENHANCEDSTATUSCODES")
                            .quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    DWORD dwOptions = 0;
    ASSERT_TRUE(SmtpGetExtendedOptions(hClient, &dwOptions));
    EXPECT_EQ(SMTP_OPTION_SIZE | SMTP_OPTION_SMTPUTF8 | SMTP_OPTION_REQUIRETLS | SMTP_OPTION_CHUNKING |
                  SMTP_OPTION_ENHANCEDSTATUSCODES,
              dwOptions);
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

TEST(Utf8Address, KindsAndTheOrcptForm)
{
    EXPECT_EQ(ADDRESS_ASCII, ClassifyAddress("joe@example.com"));
    EXPECT_EQ(ADDRESS_UTF8, ClassifyAddress(kJoerg));
    EXPECT_EQ(ADDRESS_UTF8, ClassifyAddress(kLi));
    EXPECT_EQ(ADDRESS_UTF8, ClassifyAddress("\xF0\x9F\x98\x80@example.org")); // four bytes
    for (const char *szBad : {"j\xF6rg@example.org",                          // Latin-1
                              "\xC0\xAF@example.org",                         // overlong
                              "\xED\xA0\x80@example.org",                     // surrogate
                              "\xF4\x90\x80\x80@example",                     // above U+10FFFF
                              "\xE6\x9D"})                                    // cut short
        EXPECT_EQ(ADDRESS_MALFORMED, ClassifyAddress(szBad)) << szBad;

    CHAR szText[64];
    EXPECT_EQ(std::string("j\xC3\xB6\\x{2B}rg\\x{3D}\\x{5C}@ex.org"),
              std::string(szText, Utf8AddressText("j\xC3\xB6+rg=\\@ex.org", szText, sizeof(szText))));
    // Cut at a character boundary, never inside an escape or a character.
    EXPECT_EQ(std::string("j\xC3\xB6"), std::string(szText, Utf8AddressText("j\xC3\xB6+rg", szText, 5)));
    EXPECT_EQ(std::string("j"), std::string(szText, Utf8AddressText("j\xC3\xB6+rg", szText, 3)));
}

// Step by step: a non-ASCII sender brings SMTPUTF8 where it is offered, and
// its recipients may be non-ASCII too; where it is not offered, nothing is
// sent at all. The W forms send UTF-8.
TEST_F(Extensions, NonAsciiSenderGetsSmtputf8OrIsRefusedBeforeAnything)
{
    ScriptServer server(Greeted(kUtf8Ehlo)
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expectExact(Cat({"MAIL FROM:<", kJoerg, "> SMTPUTF8"}))
                            .reply("250 ok")
                            .expectExact("RCPT TO:<ann@example.com>")
                            .reply("250 ok")
                            .expectExact(Cat({"RCPT TO:<", kLi, ">"}))
                            .reply("250 ok")
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expectExact(Cat({"MAIL FROM:<", kJoerg, "> SMTPUTF8"}))
                            .reply("250 ok")
                            .quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(250, SmtpBeginMessageA(hClient, Cat({"J\xC3\xB6rg <", kJoerg, ">"}).c_str()));
    EXPECT_EQ(250, SmtpAddRecipientA(hClient, Cat({"ann@example.com, ", kLi}).c_str()));
    EXPECT_EQ(0, SmtpGetRefusedRecipientA(hClient, 0, nullptr));
    EXPECT_EQ(250, SmtpBeginMessageW(hClient, u"J\u00f6rg <j\u00f6rg@ex\u00e4mple.org>"));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);

    ScriptServer plain(Greeted(kPlainEhlo).quit());
    hClient = ConnectAndGreet(plain);
    ASSERT_NE(INVALID_CLIENT, hClient);
    SmtpSetLastError(0);
    EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageA(hClient, kJoerg));
    EXPECT_EQ(ERROR_SMTP_ADDRESS, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageW(hClient, u"\u674e@example.org"));
    EXPECT_EQ(ERROR_SMTP_ADDRESS, SmtpGetLastError());
    // Bytes that are not UTF-8 go nowhere, whatever the server offers.
    EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageA(hClient, "j\xF6rg@example.org"));
    EXPECT_EQ(ERROR_SMTP_ADDRESS, SmtpGetLastError());
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(plain);
    EXPECT_EQ("EHLO client.test\r\nQUIT\r\n", plain.received());
}

// After a MAIL without SMTPUTF8 a non-ASCII recipient cannot be added: it
// is passed over with ERROR_SMTP_ADDRESS and nothing sent for it, and
// reads as refused. SMTP_DELIVER_SMTPUTF8 puts SMTPUTF8 on an ASCII MAIL.
TEST_F(Extensions, NonAsciiRecipientNeedsSmtputf8OnTheMail)
{
    ScriptServer server(Greeted(kUtf8Ehlo)
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expectExact("MAIL FROM:<joe@example.com>")
                            .reply("250 ok")
                            .expectExact("RCPT TO:<ann@example.com>")
                            .reply("250 ok")
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expectExact("MAIL FROM:<joe@example.com> SMTPUTF8")
                            .reply("250 ok")
                            .expectExact(Cat({"RCPT TO:<", kJoerg, ">"}))
                            .reply("250 ok")
                            .quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(250, SmtpBeginMessageA(hClient, "joe@example.com"));
    EXPECT_EQ(250, SmtpAddRecipientA(hClient, Cat({kJoerg, ", ann@example.com"}).c_str()));
    EXPECT_EQ((std::vector<std::string>{"0:0:" + std::to_string(ERROR_SMTP_ADDRESS) + "::" + kJoerg}),
              Refusals(hClient));
    SmtpSetLastError(0);
    EXPECT_EQ(SMTP_ERROR, SmtpAddRecipientA(hClient, kLi));
    EXPECT_EQ(ERROR_SMTP_RECIPIENT, SmtpGetLastError());

    ASSERT_TRUE(SmtpSetDeliveryOptions(hClient, SMTP_DELIVER_SMTPUTF8)) << "no DSN needed";
    EXPECT_EQ(250, SmtpBeginMessageA(hClient, "joe@example.com"));
    EXPECT_EQ(0, SmtpGetRefusedRecipientA(hClient, 0, nullptr)) << "a new transaction starts clean";
    EXPECT_EQ(250, SmtpAddRecipientW(hClient, u"j\u00f6rg@ex\u00e4mple.org"));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

TEST_F(Extensions, OrcptOfANonAsciiRecipientIsUtf8Typed)
{
    ScriptServer server(Greeted("250-mail.test\r\n250-DSN\r\n250 SMTPUTF8")
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expectExact("MAIL FROM:<joe@example.com> RET=HDRS SMTPUTF8")
                            .reply("250 ok")
                            .expectExact(Cat({"RCPT TO:<j\xC3\xB6+r=g@example.org> NOTIFY=SUCCESS,FAILURE "
                                              "ORCPT=utf-8;j\xC3\xB6\\x{2B}r\\x{3D}g@example.org"}))
                            .reply("250 ok")
                            .expectExact("RCPT TO:<ann+x@example.com> NOTIFY=SUCCESS,FAILURE "
                                         "ORCPT=rfc822;ann+2Bx@example.com")
                            .reply("250 ok")
                            .quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_TRUE(SmtpSetDeliveryOptions(hClient, SMTP_NOTIFY_SUCCESS | SMTP_NOTIFY_FAILURE | SMTP_RETURN_HEADERS |
                                                    SMTP_DELIVER_SMTPUTF8));
    EXPECT_EQ(250, SmtpBeginMessageA(hClient, "joe@example.com"));
    EXPECT_EQ(250, SmtpAddRecipientA(hClient, "j\xC3\xB6+r=g@example.org, ann+x@example.com"));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

// The new delivery options need no DSN; the notification bits still do, and
// a client that never had a new option gets the old answer for 0.
TEST_F(Extensions, DeliveryOptionsBeyondDsn)
{
    ScriptServer server(Greeted(kPlainEhlo).quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_FALSE(SmtpSetDeliveryOptions(hClient, 0));
    EXPECT_EQ(ERROR_SMTP_NOSUPPORT, SmtpGetLastError());
    EXPECT_FALSE(SmtpSetDeliveryOptions(hClient, SMTP_NOTIFY_SUCCESS | SMTP_DELIVER_8BITMIME));
    EXPECT_EQ(ERROR_SMTP_NOSUPPORT, SmtpGetLastError());
    EXPECT_TRUE(SmtpSetDeliveryOptions(hClient, SMTP_DELIVER_8BITMIME | SMTP_DELIVER_REQUIRETLS));
    DWORD dwOptions = 0;
    EXPECT_TRUE(SmtpGetDeliveryOptions(hClient, &dwOptions));
    EXPECT_EQ(static_cast<DWORD>(SMTP_DELIVER_8BITMIME | SMTP_DELIVER_REQUIRETLS), dwOptions);
    EXPECT_TRUE(SmtpSetDeliveryOptions(hClient, 0)) << "clearing them";
    EXPECT_TRUE(SmtpGetDeliveryOptions(hClient, &dwOptions));
    EXPECT_EQ(0u, dwOptions);
    EXPECT_FALSE(SmtpSetDeliveryOptions(hClient, 0));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);
}

// SmtpSendMessage knows its text and its recipients: BODY=8BITMIME for
// 8-bit text where offered, SMTPUTF8 for any non-ASCII address, pipelined
// or not; an ASCII message is sent as before.
TEST_F(Extensions, SendMessageDeclaresWhatItsTextAndAddressesNeed)
{
    const std::string eightBit = File("8bit.txt", "Subject: caf\xC3\xA9\r\n\r\nna\xC3\xAFve\r\n");
    const std::string ascii = File("ascii.txt", "Subject: plain\r\n\r\nbody\r\n");
    const struct {
        const char *szName;
        const char *szEhlo;
        std::string file;
        std::string recipients;
        std::string mail;
    } kCases[] = {
        {"8-bit text, 8BITMIME offered", kPlainEhlo, eightBit, "ann@example.com",
         "MAIL FROM:<me@example.com> BODY=8BITMIME"},
        {"8-bit text, no 8BITMIME", "250-mail.test\r\n250 PIPELINING", eightBit, "ann@example.com",
         "MAIL FROM:<me@example.com>"},
        {"ASCII text", kUtf8Ehlo, ascii, "ann@example.com", "MAIL FROM:<me@example.com>"},
        {"a non-ASCII recipient", kUtf8Ehlo, eightBit, Cat({"ann@example.com, ", kLi}),
         "MAIL FROM:<me@example.com> SMTPUTF8 BODY=8BITMIME"},
    };
    for (const auto &c : kCases) {
        for (DWORD dwOptions : {0u, static_cast<DWORD>(SMTP_OPTION_PIPELINE)}) {
            SCOPED_TRACE(std::string(c.szName) + (dwOptions ? ", pipelined" : ""));
            Script script =
                Greeted(c.szEhlo).expectExact("RSET").reply("250 reset").expectExact(c.mail).reply("250 ok");
            std::string::size_type nStart = 0;
            while (nStart <= c.recipients.size()) {
                std::string::size_type nComma = c.recipients.find(", ", nStart);
                std::string one = c.recipients.substr(nStart, nComma == std::string::npos ? nComma : nComma - nStart);
                script.expectExact("RCPT TO:<" + one + ">").reply("250 ok");
                if (nComma == std::string::npos)
                    break;
                nStart = nComma + 2;
            }
            ScriptServer server(script.expectExact("DATA").reply("354 go").data().reply("250 queued").quit());
            INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 5, dwOptions);
            ASSERT_NE(INVALID_CLIENT, hClient);
            ASSERT_EQ(250, SmtpHelloA(hClient, "client.test"));
            EXPECT_EQ(250, SmtpSendMessageA(hClient, "me@example.com", c.recipients.c_str(), c.file.c_str()))
                << SmtpGetLastError();
            SmtpDisconnect(hClient);
            ExpectScriptPlayed(server);
        }
    }
}

// The scan for 8-bit text and the text that follows read the same file:
// whatever its size around the piece read at once, and wherever its one
// 8-bit byte lies, the declaration follows the text and every byte of it
// goes out, pipelined or not.
TEST_F(Extensions, SendMessageScansAndSendsFilesOfEverySize)
{
    auto Text = [](size_t cbText, size_t nEightBit) {
        std::string text;
        while (text.size() < cbText)
            text.append(text.size() % 80 == 78 ? "\r\n" : "x");
        text.resize(cbText);
        if (text.back() == '\r')
            text.back() = 'x';
        if (nEightBit < cbText) {
            size_t i = nEightBit;
            while (text[i] == '\r' || text[i] == '\n')
                --i;
            text[i] = '\xE9';
        }
        return text;
    };
    const struct {
        size_t cbText;
        size_t nEightBit; /* past the end: none */
    } kCases[] = {{1, 0},       {3000, 5000}, {3000, 2999},   {8191, 8190},  {8192, 8191},
                  {8193, 8192}, {8193, 9000}, {20000, 15000}, {20000, 30000}};
    for (const auto &c : kCases) {
        const std::string text = Text(c.cbText, c.nEightBit);
        const std::string file = File("sized.txt", text);
        const bool b8Bit = c.nEightBit < c.cbText;
        for (DWORD dwOptions : {0u, static_cast<DWORD>(SMTP_OPTION_PIPELINE)}) {
            SCOPED_TRACE(std::to_string(c.cbText) + " bytes, 8-bit at " + std::to_string(c.nEightBit) +
                         (dwOptions ? ", pipelined" : ""));
            ScriptServer server(
                Greeted(kPlainEhlo)
                    .expectExact("RSET")
                    .reply("250 reset")
                    .expectExact(b8Bit ? "MAIL FROM:<me@example.com> BODY=8BITMIME" : "MAIL FROM:<me@example.com>")
                    .reply("250 ok")
                    .expectExact("RCPT TO:<ann@example.com>")
                    .reply("250 ok")
                    .expectExact("DATA")
                    .reply("354 go")
                    .data()
                    .reply("250 queued")
                    .quit());
            INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 5, dwOptions);
            ASSERT_NE(INVALID_CLIENT, hClient);
            ASSERT_EQ(250, SmtpHelloA(hClient, "client.test"));
            EXPECT_EQ(250, SmtpSendMessageA(hClient, "me@example.com", "ann@example.com", file.c_str()))
                << SmtpGetLastError();
            SmtpDisconnect(hClient);
            ExpectScriptPlayed(server);
            std::vector<std::string> messages = server.messages();
            ASSERT_EQ(messages.size(), 1u);
            std::string expected = text;
            if (expected.size() < 2 || expected.compare(expected.size() - 2, 2, "\r\n") != 0)
                expected.append("\r\n");
            EXPECT_EQ(messages[0], expected);
        }
    }
}

// A recipient that needs SMTPUTF8, to a server without it: the whole call
// fails before anything is sent (RFC 6531 section 3.2), and the entry reads
// as refused.
TEST_F(Extensions, SendMessageToANonAsciiRecipientWithoutSmtputf8SendsNothing)
{
    const std::string file = File("m.txt", "Subject: x\r\n\r\nbody\r\n");
    for (DWORD dwOptions : {0u, static_cast<DWORD>(SMTP_OPTION_PIPELINE)}) {
        SCOPED_TRACE(dwOptions);
        ScriptServer server(Greeted(kPlainEhlo).quit());
        INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 5, dwOptions);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_EQ(250, SmtpHelloA(hClient, "client.test"));
        EXPECT_EQ(SMTP_ERROR, SmtpSendMessageA(hClient, "me@example.com", Cat({"ann@example.com, ", kJoerg}).c_str(),
                                               file.c_str()));
        EXPECT_EQ(ERROR_SMTP_ADDRESS, SmtpGetLastError());
        EXPECT_EQ((std::vector<std::string>{"1:0:" + std::to_string(ERROR_SMTP_ADDRESS) + "::" + kJoerg}),
                  Refusals(hClient));
        EXPECT_EQ(SMTP_ERROR, SmtpSendMessageW(hClient, u"m\u00e9@example.com", u"ann@example.com",
                                               std::filesystem::path(file).u16string().c_str()));
        EXPECT_EQ(ERROR_SMTP_ADDRESS, SmtpGetLastError());
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
        EXPECT_EQ("EHLO client.test\r\nQUIT\r\n", server.received());
    }
}

TEST_F(Extensions, StepByStepEightBitIsTheCallersDeclaration)
{
    ScriptServer server(Greeted(kPlainEhlo)
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expectExact("MAIL FROM:<me@example.com> BODY=8BITMIME")
                            .reply("250 ok")
                            .quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_TRUE(SmtpSetDeliveryOptions(hClient, SMTP_DELIVER_8BITMIME));
    EXPECT_EQ(250, SmtpBeginMessageA(hClient, "me@example.com"));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);

    ScriptServer without(Greeted("250-mail.test\r\n250 SIZE")
                             .expectExact("RSET")
                             .reply("250 reset")
                             .expectExact("MAIL FROM:<me@example.com>")
                             .reply("250 ok")
                             .quit());
    hClient = ConnectAndGreet(without);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_TRUE(SmtpSetDeliveryOptions(hClient, SMTP_DELIVER_8BITMIME));
    EXPECT_EQ(250, SmtpBeginMessageA(hClient, "me@example.com"));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(without);
}

// REQUIRETLS goes only over TLS to a server that offers it there; anything
// else fails before MAIL with nothing sent.
TEST_F(Extensions, RequireTlsOnlyOverTlsWhereOffered)
{
    const char *kRequireEhlo = "250-mail.test\r\n250 REQUIRETLS";
    fvtest::ServerOptions options;
    options.tls = fvtest::TlsOptions{};
    options.tls->cert_file = fvtest::GetTestCertificates().server127.cert;
    options.tls->key_file = fvtest::GetTestCertificates().server127.key;
    options.implicit_tls = true;
    const DWORD kSecure = SMTP_OPTION_SECURE | SMTP_OPTION_SECURE_NOEXT | SMTP_OPTION_ACCEPT_UNVERIFIED;

    ScriptServer secure(Greeted(kRequireEhlo)
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expectExact("MAIL FROM:<me@example.com> REQUIRETLS")
                            .reply("250 ok")
                            .quit(),
                        options);
    INT hClient = SmtpConnectExA("127.0.0.1", secure.port(), 5, kSecure);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    ASSERT_EQ(250, SmtpHelloA(hClient, "client.test"));
    ASSERT_TRUE(SmtpSetDeliveryOptions(hClient, SMTP_DELIVER_REQUIRETLS));
    EXPECT_EQ(250, SmtpBeginMessageA(hClient, "me@example.com"));
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(secure);

    ScriptServer notOffered(Greeted("250 mail.test").quit(), options);
    hClient = SmtpConnectExA("127.0.0.1", notOffered.port(), 5, kSecure);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    ASSERT_EQ(250, SmtpHelloA(hClient, "client.test"));
    ASSERT_TRUE(SmtpSetDeliveryOptions(hClient, SMTP_DELIVER_REQUIRETLS));
    EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageA(hClient, "me@example.com"));
    EXPECT_EQ(ERROR_SMTP_SECURE_CONTEXT, SmtpGetLastError());
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(notOffered);
    EXPECT_EQ(std::string::npos, notOffered.received().find("MAIL"));

    const std::string file = File("m.txt", "body\r\n");
    ScriptServer plain(Greeted(kRequireEhlo).quit());
    hClient = ConnectAndGreet(plain);
    ASSERT_NE(INVALID_CLIENT, hClient);
    ASSERT_TRUE(SmtpSetDeliveryOptions(hClient, SMTP_DELIVER_REQUIRETLS));
    EXPECT_EQ(SMTP_ERROR, SmtpBeginMessageA(hClient, "me@example.com"));
    EXPECT_EQ(ERROR_SMTP_SECURE_CONTEXT, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpSendMessageA(hClient, "me@example.com", "you@example.com", file.c_str()));
    EXPECT_EQ(ERROR_SMTP_SECURE_CONTEXT, SmtpGetLastError());
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(plain);
    EXPECT_EQ("EHLO client.test\r\nQUIT\r\n", plain.received());
}

// Which entries of a list were not accepted, and why: the same records
// whether SmtpSendMessage pipelines its envelope or not, and the call's
// result unchanged (the last accepted recipient's code).
TEST_F(Extensions, RefusedEntriesReadTheSameStepByStepAndPipelined)
{
    const std::string file = File("m.txt", "Subject: x\r\n\r\nbody\r\n");
    const std::string kList = "a@test, x@@y, b@test, c@test, d@test";
    for (DWORD dwOptions : {0u, static_cast<DWORD>(SMTP_OPTION_PIPELINE)}) {
        SCOPED_TRACE(dwOptions);
        ScriptServer server(Greeted("250-mail.test\r\n250-PIPELINING\r\n250 ENHANCEDSTATUSCODES")
                                .expectExact("RSET")
                                .reply("250 2.0.0 reset")
                                .expectExact("MAIL FROM:<me@test>")
                                .reply("250 2.1.0 ok")
                                .expectExact("RCPT TO:<a@test>")
                                .reply("250 2.1.5 ok")
                                .expectExact("RCPT TO:<b@test>")
                                .reply("550-5.1.1 No such\r\n550 5.1.1 user")
                                .expectExact("RCPT TO:<c@test>")
                                .reply("452 4.5.3 Too many recipients")
                                .expectExact("RCPT TO:<d@test>")
                                .reply("250 2.1.5 ok")
                                .expectExact("DATA")
                                .reply("354 go")
                                .data()
                                .reply("250 2.0.0 queued as 1")
                                .quit());
        INT hClient = SmtpConnectExA("127.0.0.1", server.port(), 5, dwOptions);
        ASSERT_NE(INVALID_CLIENT, hClient);
        ASSERT_EQ(250, SmtpHelloA(hClient, "client.test"));
        EXPECT_EQ(250, SmtpSendMessageA(hClient, "me@test", kList.c_str(), file.c_str()));
        EXPECT_EQ((std::vector<std::string>{"1:0:" + std::to_string(ERROR_SMTP_ADDRESS) + ":: x@@y",
                                            "2:550:" + std::to_string(ERROR_SMTP_MAILBOX) + ":5.1.1:b@test",
                                            "3:452:" + std::to_string(ERROR_SMTP_STORAGE) + ":4.5.3:c@test"}),
                  Refusals(hClient));
        SMTPREFUSALW refusal = {};
        refusal.dwSize = sizeof(refusal);
        ASSERT_EQ(3, SmtpGetRefusedRecipientW(hClient, 1, &refusal));
        EXPECT_EQ(std::u16string(u"5.1.1 No such  5.1.1 user "), std::u16string(refusal.szResultString));
        EXPECT_EQ(std::u16string(u"b@test"), std::u16string(refusal.szAddress));
        EXPECT_EQ(std::u16string(u"5.1.1"), std::u16string(refusal.szStatus));

        CHAR szStatus[16];
        EXPECT_EQ(5, SmtpGetEnhancedStatusA(hClient, szStatus, sizeof(szStatus)));
        EXPECT_STREQ("2.0.0", szStatus);
        WCHAR szWide[4];
        EXPECT_EQ(3, SmtpGetEnhancedStatusW(hClient, szWide, 4)) << "cut to fit";
        EXPECT_EQ(std::u16string(u"2.0"), std::u16string(szWide));
        SmtpDisconnect(hClient);
        ExpectScriptPlayed(server);
    }
}

TEST_F(Extensions, RefusalAndStatusArgumentsAreChecked)
{
    ScriptServer server(Greeted("250 mail.test")
                            .expectExact("RSET")
                            .reply("250 reset")
                            .expectExact("MAIL FROM:<me@test>")
                            .reply("250 ok")
                            .expectExact("RCPT TO:<b@test>")
                            .reply("550 5.1.1 unknown")
                            .expectExact("RCPT TO:<c@test>")
                            .reply("250 ok")
                            .quit());
    INT hClient = ConnectAndGreet(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(0, SmtpGetRefusedRecipientA(hClient, 0, nullptr)) << "nothing before the first list";
    EXPECT_EQ(250, SmtpBeginMessageA(hClient, "me@test"));
    EXPECT_EQ(250, SmtpAddRecipientA(hClient, "b@test,c@test"));
    // Without ENHANCEDSTATUSCODES no text is taken for a status code.
    EXPECT_EQ((std::vector<std::string>{"0:550:" + std::to_string(ERROR_SMTP_MAILBOX) + "::b@test"}),
              Refusals(hClient));
    CHAR szStatus[16] = "x";
    EXPECT_EQ(0, SmtpGetEnhancedStatusA(hClient, szStatus, sizeof(szStatus)));
    EXPECT_STREQ("", szStatus);

    SMTPREFUSALA refusal = {};
    refusal.dwSize = sizeof(refusal) - 1;
    EXPECT_EQ(SMTP_ERROR, SmtpGetRefusedRecipientA(hClient, 0, &refusal));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    refusal.dwSize = sizeof(refusal);
    for (INT nIndex : {-1, 1}) {
        EXPECT_EQ(SMTP_ERROR, SmtpGetRefusedRecipientA(hClient, nIndex, &refusal)) << nIndex;
        EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    }
    SMTPREFUSALW wide = {};
    wide.dwSize = sizeof(SMTPREFUSALA); // the A form's size is too small for W
    EXPECT_EQ(SMTP_ERROR, SmtpGetRefusedRecipientW(hClient, 0, &wide));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpGetEnhancedStatusA(hClient, nullptr, 4));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpGetEnhancedStatusW(hClient, reinterpret_cast<LPWSTR>(szStatus), 0));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    SmtpDisconnect(hClient);
    ExpectScriptPlayed(server);

    for (INT hBad : {hClient, INVALID_CLIENT}) {
        EXPECT_EQ(SMTP_ERROR, SmtpGetRefusedRecipientA(hBad, 0, nullptr));
        EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
        EXPECT_EQ(SMTP_ERROR, SmtpGetEnhancedStatusA(hBad, szStatus, sizeof(szStatus)));
        EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
        EXPECT_EQ(SMTP_ERROR, SmtpGetEnhancedStatusW(hBad, nullptr, 0));
        EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    }
}

TEST(EnhancedStatus, OnlyAWellFormedCodeOfTheRepliesClass)
{
    SMTPCLIENT client = {};
    client.bExtended = TRUE;
    client.dwExtendedOptions = SMTP_OPTION_ENHANCEDSTATUSCODES;
    const struct {
        INT nCode;
        const char *szText;
        const char *szStatus;
    } kCases[] = {
        {550, "5.1.1 User unknown", "5.1.1"},
        {250, "2.0.0", "2.0.0"},
        {452, "4.123.456 busy", "4.123.456"},
        {550, "4.1.1 wrong class", ""},
        {354, "3.0.0 go ahead", ""},
        {550, "5.1234.1 too long", ""},
        {550, "5.1.1x", ""},
        {550, "5.1. x", ""},
        {550, "5..1 x", ""},
        {550, " 5.1.1", ""},
        {550, "User unknown", ""},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szText);
        CHAR szStatus[SMTP_MAX_STATUS];
        EXPECT_EQ(std::strlen(c.szStatus), EnhancedStatus(client, c.nCode, c.szText, szStatus));
        EXPECT_STREQ(c.szStatus, szStatus);
    }
    client.dwExtendedOptions = 0;
    CHAR szStatus[SMTP_MAX_STATUS];
    EXPECT_EQ(0u, EnhancedStatus(client, 550, "5.1.1 User unknown", szStatus));
}

} // namespace

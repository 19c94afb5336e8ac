// headers_test.cpp - fvsend's sendmail-style header work on its own: the
// address lists of -t, the message without its Bcc fields, the From field
// that -F adds.
#include <gtest/gtest.h>

#include "headers.h"

namespace fvsend {
namespace {

TEST(SenderHeaders, AddressListsGiveBareAddresses)
{
    const struct {
        const char *list;
        std::vector<std::string> addresses;
    } cases[] = {
        {" a@x", {"a@x"}},
        {"Bob <b@x>, c@x", {"b@x", "c@x"}},
        {"\"Doe, John\" <j@x>, 'Quoted' <q@x>", {"j@x", "q@x"}},
        {"d@x (Dave, boss), (only a comment) e@x", {"d@x", "e@x"}},
        {"team: f@x, G <g@x>;, h@x", {"f@x", "g@x", "h@x"}},
        {"undisclosed-recipients:;", {}},
        {"<@relay.x:r@x>", {"r@x"}},
        {"\"odd, local\"@x", {"\"odd, local\"@x"}},
        {"i@[127.0.0.1], , root", {"i@[127.0.0.1]", "root"}},
        {"Name <k@x> (comment with <angle>)", {"k@x"}},
        {"", {}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> addresses;
        std::string error;
        EXPECT_TRUE(addressList(c.list, &addresses, &error)) << c.list << ": " << error;
        EXPECT_EQ(addresses, c.addresses) << c.list;
    }
    for (const char *bad : {"Bob Smith", "a@x, Bob <b@x", "\"open", "(open", "<>", "x <a b@x>"}) {
        std::vector<std::string> addresses;
        std::string error;
        EXPECT_FALSE(addressList(bad, &addresses, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

TEST(SenderHeaders, RecipientsComeFromToCcAndBccOfTheHeaderOnly)
{
    const char *message = "to: a@x,\r\n b@x\r\n"
                          "Subject: c@x\r\n"
                          "CC: a@x, c@x\n"
                          "Resent-To: r@x\n"
                          "BCC:\r\n"
                          "\td@x\r\n"
                          "\r\n"
                          "To: body@x\r\n";
    std::vector<std::string> addresses = {"z@x", "b@x"};
    std::string error;
    ASSERT_TRUE(headerRecipients(message, &addresses, &error)) << error;
    EXPECT_EQ(addresses, (std::vector<std::string>{"z@x", "b@x", "a@x", "c@x", "d@x"}));

    addresses.clear();
    EXPECT_FALSE(headerRecipients("To: a@x\nCc: nobody here\n\n", &addresses, &error));
    EXPECT_EQ(error, "Cc field: no address in \"nobody here\"");
}

TEST(SenderHeaders, BccFieldsAreTakenOutWithTheirContinuations)
{
    const struct {
        const char *text;
        const char *sent;
    } cases[] = {
        {"To: a@x\r\nBcc: b@x,\r\n c@x\r\nSubject: s\r\n\r\nBcc: body\r\n",
         "To: a@x\r\nSubject: s\r\n\r\nBcc: body\r\n"},
        {"Bcc: b@x\nbcc : c@x\nTo: a@x\n\nbody", "To: a@x\n\nbody"},
        {"To: a@x\nBcc: b@x", "To: a@x\n"},
        {"Bcc: b@x", ""},
        {"X-Bcc: b@x\nTo: a@x\n\n", "X-Bcc: b@x\nTo: a@x\n\n"},
        {"no header\nBcc: b@x\n", "no header\nBcc: b@x\n"},
        {"To: a@x\n", "To: a@x\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(withoutBcc(c.text), c.sent) << c.text;
}

TEST(SenderHeaders, FromFieldQuotesOrEncodesTheName)
{
    const struct {
        const char *name;
        const char *address;
        const char *field;
    } cases[] = {
        {"CronDaemon", "root@x", "From: CronDaemon <root@x>\r\n"},
        {"Cron Daemon", "Root <root@x>", "From: Cron Daemon <root@x>\r\n"},
        {"Doe, John", "j@x", "From: \"Doe, John\" <j@x>\r\n"},
        {"Say \"hi\" \\o/", "j@x", "From: \"Say \\\"hi\\\" \\\\o/\" <j@x>\r\n"},
        {"J\xC3\xBCrgen", "j@x", "From: =?UTF-8?B?SsO8cmdlbg==?= <j@x>\r\n"},
        {"", "j@x", "From: j@x\r\n"},
        {"a\r\nBcc: x@y", "j@x", ""},
        {"tab\there", "j@x", ""},
        {"Name", "j@x\r\nBcc: x@y", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fromField(c.name, c.address), c.field) << c.name;

    // A long name beyond ASCII becomes several words of at most 75
    // characters, none of them cutting a character in two.
    std::string name;
    for (int i = 0; i < 40; ++i)
        name += "\xC3\xA9"; // é
    std::string field = fromField(name, "j@x");
    ASSERT_EQ(field.rfind("From: =?UTF-8?B?", 0), 0u) << field;
    std::size_t words = 0;
    for (std::size_t at = field.find("=?"); at != std::string::npos; at = field.find("=?", at + 1)) {
        std::size_t end = field.find("?=", at + 10);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end + 2 - at, 75u);
        at = end;
        ++words;
    }
    EXPECT_EQ(words, 2u) << field;
}

} // namespace
} // namespace fvsend

// script_test.cpp - tests of the script builder: line patterns, escapes, and
// the text form against the fluent form it must equal (TLS steps included).
#include <gtest/gtest.h>

#include <stdexcept>

#include "script.h"

namespace fvtest {
namespace {

std::vector<std::string> describeAll(const std::vector<Step> &steps)
{
    std::vector<std::string> out;
    for (const Step &s : steps) {
        out.push_back(s.describe());
        for (const std::string &inner : describeAll(s.body))
            out.push_back("  " + inner);
    }
    return out;
}

TEST(Pattern, GlobExactAndRegex)
{
    struct Case {
        Pattern pattern;
        const char *line;
        bool match;
    };
    const Case cases[] = {
        {Pattern::glob("EHLO *"), "EHLO client.example", true},
        {Pattern::glob("EHLO *"), "EHLO ", true},
        {Pattern::glob("EHLO *"), "EHLO", false},
        {Pattern::glob("EHLO *"), "HELO x", false},
        {Pattern::glob("QUIT"), "QUIT", true},
        {Pattern::glob("QUIT"), "QUIT ", false},
        {Pattern::glob("MAIL FROM:<*> SIZE=*"), "MAIL FROM:<a@b> SIZE=12", true},
        {Pattern::glob("MAIL FROM:<*> SIZE=*"), "MAIL FROM:<a@b>", false},
        {Pattern::glob("*a*a"), "xaya", true},
        {Pattern::glob("*a*a"), "xayab", false},
        {Pattern::glob("*"), "", true},
        {Pattern::exact("*"), "*", true},
        {Pattern::exact("*"), "anything", false},
        {Pattern::regex("RCPT TO:<[a-z]+@example\\.org>"), "RCPT TO:<bob@example.org>", true},
        {Pattern::regex("RCPT TO:<[a-z]+@example\\.org>"), "RCPT TO:<bob@example.org> X", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.pattern.matches(c.line), c.match) << c.pattern.describe() << " on " << c.line;
}

TEST(Script, TextFormEqualsFluentForm)
{
    Script fluent = Script()
                        .greet("220 test ESMTP")
                        .expect("EHLO *")
                        .reply("250-test\r\n250 AUTH LOGIN")
                        .split({3, 4})
                        .delay(Millis(20))
                        .ifNext("AUTH LOGIN", Script().reply("334 VXNlcm5hbWU6").expectExact("*"))
                        .whileNext("RCPT *", Script().reply("250 OK"))
                        .expectRegex("DATA|BDAT [0-9]+")
                        .send("354 go")
                        .splitEvery(2)
                        .data()
                        .timeout(Millis(1500))
                        .silent(Millis(100))
                        .stall()
                        .reply("250 OK")
                        .closeAfter(2)
                        .expectClose()
                        .readToClose()
                        .abort()
                        .close();
    const char *text = "# comment line\n"
                       "greet 220 test ESMTP\n"
                       "expect   EHLO *\r\n"
                       "reply 250-test\\r\\n250 AUTH LOGIN\n"
                       "  split 3 4\n"
                       "  delay 20\n"
                       "\n"
                       "if AUTH LOGIN\n"
                       "  reply 334 VXNlcm5hbWU6\n"
                       "  expect-exact *\n"
                       "end\n"
                       "while RCPT *\n"
                       "  reply 250 OK\n"
                       "end\n"
                       "expect-regex DATA|BDAT [0-9]+\n"
                       "send 354 go\n"
                       "split-every 2\n"
                       "data\n"
                       "timeout 1500\n"
                       "silent 100\n"
                       "stall\n"
                       "reply 250 OK\n"
                       "close-after 2\n"
                       "expect-close\n"
                       "read-to-close\n"
                       "abort\n"
                       "close";
    std::string error;
    auto parsed = Script::parse(text, &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(describeAll(parsed->steps()), describeAll(fluent.steps()));

    // The parts describe() does not show.
    const auto &p = parsed->steps();
    ASSERT_EQ(p.size(), fluent.steps().size());
    EXPECT_EQ(p[2].bytes, "250-test\r\n250 AUTH LOGIN\r\n");
    EXPECT_EQ(p[2].pieces, (std::vector<std::size_t>{3, 4}));
    EXPECT_EQ(p[2].delay, Millis(20));
    EXPECT_EQ(p[6].bytes, "354 go");
    EXPECT_EQ(p[6].piece_every, 2u);
    EXPECT_EQ(p[11].close_after, std::optional<std::size_t>(2));
    EXPECT_FALSE(fluent.steps()[0].close_after);
    EXPECT_TRUE(parsed->hasStall());
}

TEST(Script, EscapesInTexts)
{
    std::string out, error;
    ASSERT_TRUE(unescape("a\\r\\n\\t\\\\\\x00\\xFfz", &out, &error)) << error;
    EXPECT_EQ(out, std::string("a\r\n\t\\\0\xFFz", 8));
    for (const char *bad : {"tail\\", "\\q", "\\x4", "\\xZZ"})
        EXPECT_FALSE(unescape(bad, &out, &error)) << bad;
}

TEST(Script, TextFormErrorsNameTheLine)
{
    struct Case {
        const char *text;
        const char *error;
    };
    const Case cases[] = {
        {"greet 220 x\nfrobnicate\n", "line 2: unknown step 'frobnicate'"},
        {"expect QUIT\nsplit 1\n", "line 2: split must follow greet, reply or send"},
        {"reply 250\nsplit 1 x\n", "line 2: split takes byte counts above 0"},
        {"reply 250\nsplit 0\n", "line 2: split takes byte counts above 0"},
        {"reply 250\ndelay\n", "line 2: delay takes one number"},
        {"silent soon\n", "line 1: silent takes nothing or milliseconds"},
        {"timeout 0\n", "line 1: timeout takes milliseconds above 0"},
        {"data now\n", "line 1: data takes no argument"},
        {"reply bad\\q\n", "line 1: unknown escape \\q"},
        {"send\n", "line 1: send needs bytes"},
        {"greet 220\nend\n", "line 2: end without if or while"},
        {"greet 220\nwhile RCPT *\n  reply 250\n", "line 2: if or while without end"},
        {"expect-regex (unclosed\n", "line 1: bad regular expression"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_FALSE(Script::parse(c.text, &error)) << c.text;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << "got: " << error;
    }
}

TEST(Script, ModifierWithoutReplyThrows)
{
    EXPECT_THROW(Script().split({1}), std::logic_error);
    EXPECT_THROW(Script().expect("QUIT").delay(Millis(5)), std::logic_error);
    EXPECT_THROW(Script().reply("250 OK").splitEvery(0), std::logic_error);
    EXPECT_NO_THROW(Script().reply("250 OK").closeAfter(1));
}

TEST(Script, BuiltInSubmissionScriptParses)
{
    Script s = submissionScript();
    ASSERT_FALSE(s.steps().empty());
    EXPECT_EQ(s.steps().front().bytes, "220 localhost ESMTP fvscriptserver\r\n");
    EXPECT_EQ(s.steps()[2].bytes, "250-localhost\r\n250-SIZE 10240000\r\n250-AUTH LOGIN\r\n250 8BITMIME\r\n");
    EXPECT_FALSE(s.hasStall());
}

TEST(Script, TextFormKnowsTheTlsSteps)
{
    std::string error;
    auto script =
        Script::parse("reply 250-a\nhold\nsend-raw \\x15\\x03\\x03\nstarttls\nrenegotiate 3\nkey-update\n", &error);
    ASSERT_TRUE(script) << error;
    const auto &steps = script->steps();
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_TRUE(steps[0].hold);
    EXPECT_TRUE(steps[1].raw);
    EXPECT_EQ(steps[1].bytes, "\x15\x03\x03");
    EXPECT_EQ(steps[2].kind, Step::Kind::StartTls);
    EXPECT_EQ(steps[3].kind, Step::Kind::Renegotiate);
    EXPECT_EQ(steps[3].count, 3u);
    EXPECT_EQ(steps[4].kind, Step::Kind::KeyUpdate);
    for (const char *bad : {"renegotiate 0\n", "starttls now\n", "hold\n", "send-raw\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Script::parse(bad, &error));
    }
}

} // namespace
} // namespace fvtest

namespace fvtest {
namespace {

// What a step holds, all of it, for comparing scripts step by step.
std::string fields(const std::vector<Step> &steps)
{
    std::string out;
    for (const Step &s : steps) {
        out += s.describe() + "|" + quote(s.bytes) + "|" + std::to_string(s.piece_every) + "|" +
               std::to_string(s.delay.count()) + "|" + (s.raw ? "raw" : "") + (s.hold ? "hold" : "") + "|" +
               std::to_string(static_cast<int>(s.pattern.kind)) + quote(s.pattern.text) + "|";
        for (std::size_t n : s.pieces)
            out += std::to_string(n) + ",";
        out += "{" + fields(s.body) + "}\n";
    }
    return out;
}

// The text form made from a script reads back into the very same steps,
// whatever bytes the replies hold (a leading space or '#', CR LF, bytes
// outside ASCII) and whatever modifiers they carry.
TEST(Script, TextOfAScriptParsesBackIntoTheSameSteps)
{
    Script inner;
    inner.expect("RCPT *").reply("250 ok").whileNext("NOOP", Script().reply("250 again"));
    Script script;
    script.greet(" 220 leading space")
        .split({1, 2})
        .splitEvery(3)
        .delay(Millis(7))
        .reply("# not a comment")
        .closeAfter(4)
        .send(std::string("\x01\xff\\x\r\n\t end \0", 13))
        .hold()
        .sendRaw("\x16\x03\x01")
        .expect("EHLO *")
        .expectExact("A * B")
        .expectRegex("MAIL FROM:<[^>]*>( SIZE=\\d+)?")
        .ifNext("RSET", inner)
        .data()
        .silent(Millis(20))
        .silent()
        .stall(Millis(30))
        .timeout(Millis(900))
        .startTls()
        .renegotiate(2)
        .keyUpdate()
        .expectClose()
        .readToClose()
        .abort()
        .close();
    std::string error;
    std::optional<Script> back = Script::parse(script.text(), &error);
    ASSERT_TRUE(back.has_value()) << error << "\n" << script.text();
    EXPECT_EQ(fields(script.steps()), fields(back->steps())) << script.text();
    EXPECT_EQ(script.text(), back->text());
}

TEST(Script, EscapeIsTheInverseOfUnescape)
{
    for (std::string bytes : {std::string(""), std::string(" a"), std::string("#a b "), std::string("\\\r\n\t"),
                              std::string("\0\x7f\x80\xff", 4)}) {
        std::string out, error;
        ASSERT_TRUE(unescape(escape(bytes), &out, &error)) << error;
        EXPECT_EQ(bytes, out);
        EXPECT_EQ(std::string::npos, escape(bytes).find_first_of("\r\n")) << quote(bytes);
    }
}

} // namespace
} // namespace fvtest

// script_server_test.cpp - the scripted server seen from a plain socket
// client: replies and their pieces, recording, mismatch reports, the data
// phase, closing and silence, stalled reading, and several connections.
#include <gtest/gtest.h>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "raw_client.h"
#include "script_server.h"

namespace fvtest {
namespace {

using namespace std::chrono_literals;

constexpr Millis kWait = 5s; // upper bound of every wait in these tests

// Joins the errors into one line for a failure message.
std::string joined(const std::vector<std::string> &errors)
{
    // Each error ends in a line break, and an empty list gives an empty string.
    // ClientEndingAgainstTheScriptIsReported relies on both, since it compares the result with one
    // message plus a line break, or with nothing.
    std::string text;
    for (const std::string &e : errors)
        text += e + "\n";
    return text;
}

TEST(ScriptServer, PlaysGreetingAndExpectReply)
{
    // greet() and reply() take their text without the final CR LF and the server adds it, so "221
    // bye" arrives as "221 bye\r\n". Line breaks inside a reply, as after "250-test", have to be
    // written out.
    ScriptServer server(Script()
                            .greet("220 test ESMTP")
                            .expect("EHLO *")
                            .reply("250-test\r\n250 AUTH LOGIN")
                            .expect("QUIT")
                            .reply("221 bye")
                            .close());
    ASSERT_NE(server.port(), 0) << server.report();
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.receiveUntil("\r\n", kWait), "220 test ESMTP\r\n");
    ASSERT_TRUE(client.send("EHLO me.example\r\n"));
    // The reply has two lines, so the wait is for the end of the last one. Waiting for a bare CR
    // LF would be satisfied by "250-test\r\n" alone.
    EXPECT_EQ(client.receiveUntil("AUTH LOGIN\r\n", kWait), "250-test\r\n250 AUTH LOGIN\r\n");
    ASSERT_TRUE(client.send("QUIT\r\n"));
    // receiveAll() reads until the stream ends. The end comes from the script's close() step here,
    // because the client has not closed its side yet.
    EXPECT_EQ(client.receiveAll(kWait), "221 bye\r\n");
    EXPECT_TRUE(client.eof());
    client.close();

    // The server plays its script while the test runs, so errors and recordings are examined after
    // waitDone() has confirmed that the playing is over.
    ASSERT_TRUE(server.waitDone(kWait));
    EXPECT_TRUE(server.errors().empty()) << server.report();
    EXPECT_EQ(server.received(0), "EHLO me.example\r\nQUIT\r\n");
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_TRUE(server.waitClosed(0, kWait));
}

TEST(ScriptServer, PipelinedLinesAreTakenOneByOne)
{
    // Both lines go out in one send. The server has to cut at the first CR LF, answer "A", and
    // keep "B\r\n" for the second expect instead of dropping it or matching it together with the
    // first.
    ScriptServer server(Script().expect("A").reply("1").expect("B").reply("2").expectClose());
    RawClient client(server.port());
    ASSERT_TRUE(client.send("A\r\nB\r\n"));
    EXPECT_EQ(client.receiveUntil("2\r\n", kWait), "1\r\n2\r\n");
    client.close();
    ASSERT_TRUE(server.waitDone(kWait));
    EXPECT_TRUE(server.errors().empty()) << server.report();
}

TEST(ScriptServer, PiecesArriveSeparatelyAndInOrder)
{
    // Pieces 200 ms apart reach the client as separate arrivals; held bytes
    // wait for the next reply.
    struct Case {
        // The table is not const because each script is extended and then moved into its server.
        Script script;
        std::vector<std::string> arrivals;
    };
    // The first reply is 17 bytes with its CR LF: split({3, 4}) cuts off 3 and 4 bytes, and the
    // remaining 10 follow as one piece. With splitEvery(3) added, the rest is cut further: 8 bytes
    // go as 1, 2, 3 and the last 2. send() adds no CR LF, so "354 go" is 6 bytes, cut into 4 and
    // 2.
    Case cases[] = {
        {Script().reply("250 hello world").split({3, 4}).delay(200ms), {"250", " hel", "lo world\r\n"}},
        {Script().send("354 go").splitEvery(4).delay(200ms), {"354 ", "go"}},
        {Script().send("250 OK\r\n").split({1, 2}).splitEvery(3).delay(200ms), {"2", "50", " OK", "\r\n"}},
        // A held reply leaves with the first piece of the next one.
        {Script().reply("250-a").hold().reply("250 b").split({2}).delay(200ms), {"250-a\r\n25", "0 b\r\n"}},
    };
    for (Case &c : cases) {
        // The closing step has to be added before the script is moved into the server. It makes
        // the client's own close the expected end of the conversation.
        c.script.expectClose();
        ScriptServer server(std::move(c.script));
        RawClient client(server.port());
        std::vector<std::string> got;
        // One read is made per expected arrival. If two pieces ran together, an entry would be too
        // long and a later read would come back empty after its time-out, so the comparison fails
        // either way.
        for (std::size_t i = 0; i < c.arrivals.size(); ++i)
            got.push_back(client.receiveSome(kWait));
        EXPECT_EQ(got, c.arrivals);
        client.close();
        ASSERT_TRUE(server.waitDone(kWait));
        EXPECT_TRUE(server.errors().empty()) << server.report();
    }
}

TEST(ScriptServer, MismatchesAreReportedWithWhatArrived)
{
    struct Case {
        const char *sent;
        bool close_after_sending;
        const char *error;
    };
    // Connections count from 0 and steps from 1. The timeout() call is a step of its own, which is
    // why the expect is step 2. Control characters appear escaped in the message, so the expected
    // texts hold a literal backslash followed by r or n.
    const Case cases[] = {
        {"HELO x\r\n", false, "connection 0, step 2 (expect \"EHLO *\"): received \"HELO x\\r\\n\""},
        {"EHLO x\n", false,
         "connection 0, step 2 (expect \"EHLO *\"): the line does not end in CR LF: received "
         "\"EHLO x\\n\""},
        {"EHL", false, "connection 0, step 2 (expect \"EHLO *\"): no line within 300 ms; received \"EHL\""},
        {"EH", true,
         "connection 0, step 2 (expect \"EHLO *\"): the client closed the connection before a "
         "line arrived; received \"EH\""},
    };
    for (const Case &c : cases) {
        // The short limit decides how long the "EHL" case takes, and it appears in that case's
        // message. Changing it here means changing "300 ms" in the table.
        ScriptServer server(Script().timeout(300ms).expect("EHLO *").reply("250 OK"));
        RawClient client(server.port());
        ASSERT_TRUE(client.send(c.sent));
        // Only the sending direction is shut down. The server sees the end of input after "EH",
        // while the client can still read and check that no reply came before the server ended the
        // stream.
        if (c.close_after_sending)
            ::shutdown(client.fd(), SHUT_WR);
        // The server gives up on the connection: no reply, the stream ends.
        EXPECT_EQ(client.receiveAll(kWait), "");
        EXPECT_TRUE(client.eof());
        ASSERT_TRUE(server.waitDone(kWait));
        EXPECT_EQ(server.errors(), std::vector<std::string>{c.error});
        // What arrived is recorded even when it did not match, including an incomplete line.
        EXPECT_EQ(server.received(), c.sent);
    }
}

TEST(ScriptServer, ClientEndingAgainstTheScriptIsReported)
{
    struct Case {
        Script script;
        const char *sent;
        const char *error; // "" for none
    };
    // The same late "NOOP" is judged by how the script ends. After a plain last reply it is
    // reported for the connection as a whole, after expectClose() it is an error of that step, and
    // readToClose() accepts it. The first case sends nothing and shows that a client may simply
    // close after the last reply.
    Case cases[] = {
        {Script().reply("221 bye"), "", ""},
        {Script().reply("221 bye"), "NOOP\r\n", "connection 0: received after the end of the script: \"NOOP\\r\\n\""},
        {Script().reply("221 bye").expectClose(), "NOOP\r\n",
         "connection 0, step 2 (expect-close): expected the client to close; received "
         "\"NOOP\\r\\n\""},
        {Script().reply("221 bye").readToClose(), "NOOP\r\n", ""},
    };
    for (Case &c : cases) {
        ScriptServer server(std::move(c.script));
        RawClient client(server.port());
        EXPECT_EQ(client.receiveUntil("\r\n", kWait), "221 bye\r\n");
        ASSERT_TRUE(client.send(c.sent));
        client.close();
        ASSERT_TRUE(server.waitDone(kWait));
        // The first character of the expected text tells whether an error is due: an empty string
        // starts with its terminating zero, which selects the empty result.
        EXPECT_EQ(joined(server.errors()), *c.error ? std::string(c.error) + "\n" : "") << c.sent;
        EXPECT_EQ(server.received(), c.sent);
    }
}

TEST(ScriptServer, DataPhaseReadsToTheMarkerAndUnstuffs)
{
    struct Case {
        std::vector<std::string> sends; // after "DATA\r\n"
        std::string message;
    };
    // In the first case the cuts fall inside a CR LF, between the two periods of "..x", and inside
    // the marker. "..dot" and "..x" each lose one period, and the lone period line ends the
    // message. QUIT arrives together with the end of the marker and must be left for the next
    // expect. The last case gives its length of 5 because a string built from the bare literal
    // would stop at the zero byte.
    const Case cases[] = {
        {{"Subject: x\r\n\r\n..dot\r", "\n.", ".x\r\nline\r\n.", "\r\nQUIT\r\n"},
         "Subject: x\r\n\r\n.dot\r\n.x\r\nline\r\n"},
        {{"\r\n.\r\nQUIT\r\n"}, "\r\n"},            // an empty message: one empty line
        {{".\r\nQUIT\r\n"}, ""},                    // the marker right after DATA's line
        {{"..\r\n", ".\r", "\nQUIT\r\n"}, ".\r\n"}, // a stuffed line of one period
        {{std::string("a\0b\r\n", 5), ".\r\nQUIT\r\n"}, std::string("a\0b\r\n", 5)},
    };
    for (const Case &c : cases) {
        ScriptServer server(Script()
                                .expect("DATA")
                                .reply("354 go")
                                .data()
                                .reply("250 accepted")
                                .expect("QUIT")
                                .reply("221 bye")
                                .close());
        RawClient client(server.port());
        ASSERT_TRUE(client.send("DATA\r\n"));
        EXPECT_EQ(client.receiveUntil("\r\n", kWait), "354 go\r\n");
        // The server's recording starts with the DATA command, so the running total has to include
        // it. In the first case the server must have 6 + 20 = 26 bytes before the second part is
        // sent.
        std::string sent = "DATA\r\n";
        for (const std::string &part : c.sends) {
            ASSERT_TRUE(client.send(part));
            sent += part;
            // Let each part arrive on its own so the marker search spans reads.
            ASSERT_TRUE(server.waitReceived(0, sent.size(), kWait));
        }
        EXPECT_EQ(client.receiveAll(kWait), "250 accepted\r\n221 bye\r\n");
        client.close();
        ASSERT_TRUE(server.waitDone(kWait));
        EXPECT_TRUE(server.errors().empty()) << server.report();
        // The message is kept without the marker and with the added periods removed, while
        // received() below holds the bytes exactly as they were sent.
        EXPECT_EQ(server.messages(), std::vector<std::string>{c.message});
        EXPECT_EQ(server.received(), sent);
    }
}

TEST(ScriptServer, DataPhaseWithoutMarkerIsReported)
{
    ScriptServer server(Script().timeout(300ms).data().reply("250 accepted"));
    RawClient client(server.port());
    // These are 8 bytes: four letters, CR LF, a period and a CR. The marker lacks just its final
    // LF, so the server has to go on waiting until the 300 ms are over.
    ASSERT_TRUE(client.send("text\r\n.\r"));
    EXPECT_EQ(client.receiveAll(kWait), "");
    ASSERT_TRUE(server.waitDone(kWait));
    EXPECT_EQ(server.errors(), std::vector<std::string>{"connection 0, step 2 (data): no end-of-data marker within "
                                                        "300 ms after 8 bytes of data"});
    // Text that was cut off before the marker is not listed as a message, even though its bytes
    // were counted in the error.
    EXPECT_TRUE(server.messages().empty());
}

TEST(ScriptServer, ClosesAfterTheScriptedByteCount)
{
    struct Case {
        Script script;
        std::string arrives;
    };
    // With its CR LF the reply is 8 bytes. A limit of 3 leaves "250", and 0 closes without sending
    // any of it. The limit counts across pieces: after a first piece of 1 byte, 3 more go out to
    // reach 4. A limit of 100 is beyond the end, so the whole reply is sent before closing. Steps
    // after close() are not played.
    Case cases[] = {
        {Script().reply("250 OK").closeAfter(3), "250"},
        {Script().reply("250 OK").closeAfter(0), ""},
        {Script().reply("250 OK").split({1}).delay(50ms).closeAfter(4), "250 "},
        {Script().reply("250 OK").closeAfter(100), "250 OK\r\n"},
        {Script().reply("250 OK").close().reply("never sent"), "250 OK\r\n"},
    };
    for (Case &c : cases) {
        ScriptServer server(std::move(c.script));
        RawClient client(server.port());
        EXPECT_EQ(client.receiveAll(kWait), c.arrives);
        EXPECT_TRUE(client.eof());
        EXPECT_EQ(client.error(), 0); // an orderly end, not a reset
        client.close();
        ASSERT_TRUE(server.waitDone(kWait));
        EXPECT_TRUE(server.errors().empty()) << server.report();
    }
}

TEST(ScriptServer, AbortResetsTheConnection)
{
    ScriptServer server(Script().reply("250 OK").abort());
    RawClient client(server.port());
    // The client's read ends here because of the reset, not an orderly end of the stream, so it is
    // error() that tells the two apart.
    std::string got = client.receiveAll(kWait);
    EXPECT_TRUE(got == "250 OK\r\n" || got.empty()) << got; // the reset may overtake the reply
    EXPECT_EQ(client.error(), ECONNRESET);
    ASSERT_TRUE(server.waitDone(kWait));
    EXPECT_TRUE(server.errors().empty()) << server.report();
}

TEST(ScriptServer, SilentStepRecordsButAnswersNothingUntilStopped)
{
    // Without a duration silent() has no end of its own, so the reply after it cannot be reached
    // and the test must call stop().
    ScriptServer server(Script().greet("220 test").silent().reply("not sent"));
    RawClient client(server.port());
    EXPECT_EQ(client.receiveUntil("\r\n", kWait), "220 test\r\n");
    ASSERT_TRUE(client.send("NOOP\r\n"));
    // Waiting for the 6 bytes of "NOOP\r\n" proves that the server read the command. The quiet
    // that follows is then a refusal to answer, not a command still on its way.
    ASSERT_TRUE(server.waitReceived(0, 6, kWait));
    EXPECT_EQ(server.received(), "NOOP\r\n");
    // An empty result can mean a time-out or the end of the stream. The eof() check that follows
    // settles that the connection is still open.
    EXPECT_EQ(client.receiveSome(300ms), "");
    EXPECT_FALSE(client.eof());
    EXPECT_FALSE(server.done());

    // done() is checked right after this call without a wait, so stop() must not return before the
    // playing has ended.
    server.stop();
    EXPECT_TRUE(server.done());
    EXPECT_EQ(client.receiveAll(kWait), "");
    EXPECT_TRUE(client.eof());
    EXPECT_TRUE(server.errors().empty()) << server.report(); // an endless step may be stopped
}

TEST(ScriptServer, TimedSilenceThenTheScriptGoesOn)
{
    // The command arrives while the server is silent. It has to be kept for the expect step that
    // comes next, or the client would wait for its reply in vain.
    ScriptServer server(Script().silent(200ms).expect("NOOP").reply("250 OK").expectClose());
    RawClient client(server.port());
    ASSERT_TRUE(client.send("NOOP\r\n")); // arrives during the silence, answered after it
    EXPECT_EQ(client.receiveUntil("\r\n", kWait), "250 OK\r\n");
    client.close();
    ASSERT_TRUE(server.waitDone(kWait));
    EXPECT_TRUE(server.errors().empty()) << server.report();
}

TEST(ScriptServer, StopCutsAWaitingStepShortAndSaysSo)
{
    ScriptServer server(Script().expect("QUIT").reply("221 bye"));
    RawClient client(server.port());
    ASSERT_TRUE(server.waitReceived(0, 0, kWait)); // the connection was taken
    server.stop();
    // An expect step is supposed to finish, so cutting it short counts as an error, in contrast to
    // the endless silent() step above.
    EXPECT_EQ(server.errors(), std::vector<std::string>{"connection 0, step 1 (expect \"QUIT\"): the server was "
                                                        "stopped before the step was done"});
}

TEST(ScriptServer, StalledServerMakesTheClientsWritesBlock)
{
    // During the 1500 ms stall the server does not read, so the client's bytes pile up in the
    // socket buffers until those are full. The stall has to last longer than filling them takes,
    // and less than kWait, which bounds the wait for the socket to become writable again.
    ScriptServer server(Script().expect("DATA").reply("354 go").stall(1500ms).data().reply("250 OK").expectClose());
    RawClient client(server.port());
    ASSERT_TRUE(client.send("DATA\r\n"));
    EXPECT_EQ(client.receiveUntil("\r\n", kWait), "354 go\r\n");

    // Write without blocking until the socket takes no more (bounded at 64 MB).
    const std::string chunk(64 * 1024, 'x');
    std::size_t sent = 0;
    bool blocked = false;
    while (sent < (64u << 20)) {
        // MSG_DONTWAIT makes this one call non-blocking and leaves the socket's mode alone.
        // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that
        // would end the test program. A send may take part of the chunk, so the returned count is
        // added up, not the chunk size.
        ssize_t n = ::send(client.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
            blocked = true;
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    ASSERT_TRUE(blocked) << "64 MB went out without the write blocking";
    // The difference is what still sits in the socket buffers, accepted from the client but not
    // yet read by the server.
    EXPECT_LT(server.received().size(), sent);

    // When the stall ends, the server reads again: the socket takes the rest.
    pollfd p{client.fd(), POLLOUT, 0};
    // The result 1 means that the one socket is ready; a time-out would give 0.
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kWait.count())), 1);
    ASSERT_TRUE(client.send("\r\n.\r\n"));
    EXPECT_EQ(client.receiveUntil("\r\n", kWait), "250 OK\r\n");
    client.close();
    ASSERT_TRUE(server.waitDone(kWait));
    EXPECT_TRUE(server.errors().empty()) << server.report();
    ASSERT_EQ(server.messages().size(), 1u);
    // The CR LF sent after the last x ends the text line and belongs to the message, hence the 2
    // extra bytes. The period line after it is the marker and is not counted.
    EXPECT_EQ(server.messages()[0].size(), sent + 2);
}

TEST(ScriptServer, ServesConnectionsInSequence)
{
    // Three connections, two scripts: the last script serves the third as well.
    ScriptServer server({Script().greet("220 first").expect("QUIT").reply("221 a"),
                         Script().greet("220 second").expect("QUIT").reply("221 b")},
                        {.connections = 3});
    const char *greetings[] = {"220 first\r\n", "220 second\r\n", "220 second\r\n"};
    for (std::size_t i = 0; i < 3; ++i) {
        RawClient client(server.port());
        EXPECT_EQ(client.receiveUntil("\r\n", kWait), greetings[i]);
        ASSERT_TRUE(client.send("QUIT\r\n"));
        // Just the code is compared because the two scripts say goodbye with different texts.
        EXPECT_EQ(client.receiveUntil("\r\n", kWait).substr(0, 3), "221");
        client.close();
        // The server must have finished with connection i before the next client connects. This
        // keeps the loop index in step with the server's numbering and with the greeting expected.
        EXPECT_TRUE(server.waitClosed(i, kWait));
    }
    ASSERT_TRUE(server.waitDone(kWait));
    EXPECT_TRUE(server.errors().empty()) << server.report();
    EXPECT_EQ(server.connectionCount(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(server.received(i), "QUIT\r\n");

    // All played: the listener is gone, so a further connect is refused.
    RawClient late(server.port());
    EXPECT_FALSE(late.connected());
    EXPECT_EQ(late.error(), ECONNREFUSED);
}

TEST(ScriptServer, MissingConnectionIsReported)
{
    // No client connects here. The server has to give up by itself after 200 ms and count as done,
    // or the wait below would fail.
    ScriptServer server(Script().greet("220 x"), {.accept_timeout = 200ms});
    ASSERT_TRUE(server.waitDone(kWait));
    EXPECT_EQ(server.errors(), std::vector<std::string>{"connection 0: did not arrive within 200 ms"});
}

TEST(ScriptServer, SubmissionScriptTakesOptionalAuthAndRepeatedCommands)
{
    struct Case {
        bool auth;
        int recipients;
    };
    for (Case c : {Case{true, 3}, Case{false, 1}}) {
        ScriptServer server(submissionScript());
        RawClient client(server.port());
        std::string sent;
        // A failed ASSERT inside the lambda leaves the lambda, not the test, and requires it to
        // return nothing. Reply codes are compared with the space behind them: "250 " marks the
        // last line of a reply, whereas "250-" would announce more lines.
        auto say = [&](const std::string &line, const std::string &reply_code) {
            ASSERT_TRUE(client.send(line));
            sent += line;
            EXPECT_EQ(client.receiveUntil("\r\n", kWait).substr(0, 4), reply_code) << line;
        };
        EXPECT_EQ(client.receiveUntil("\r\n", kWait).substr(0, 4), "220 ");
        // EHLO does not go through say(), which reads up to the first CR LF and would find "250-"
        // there, leaving the rest of the four-line reply for the next command.
        ASSERT_TRUE(client.send("EHLO me\r\n"));
        sent += "EHLO me\r\n";
        EXPECT_EQ(client.receiveUntil("250 8BITMIME\r\n", kWait),
                  "250-localhost\r\n250-SIZE 10240000\r\n250-AUTH LOGIN\r\n250 8BITMIME\r\n");
        if (c.auth) {
            say("AUTH LOGIN\r\n", "334 ");
            say("dXNlcg==\r\n", "334 ");
            say("cGFzcw==\r\n", "235 ");
        }
        // The second message shows that the script returns to MAIL after a finished data phase,
        // without a new EHLO or login.
        for (int message = 0; message < 2; ++message) {
            say("MAIL FROM:<a@example.org>\r\n", "250 ");
            for (int r = 0; r < c.recipients; ++r)
                say("RCPT TO:<b@example.org>\r\n", "250 ");
            say("DATA\r\n", "354 ");
            say("Subject: " + std::to_string(message) + "\r\n\r\n..x\r\n.\r\n", "250 ");
        }
        say("QUIT\r\n", "221 ");
        client.close();
        ASSERT_TRUE(server.waitDone(kWait));
        EXPECT_TRUE(server.errors().empty()) << server.report();
        EXPECT_EQ(server.received(), sent);
        // The extra parentheses around the expected list are needed because the macro would
        // otherwise take the comma between the braces as the start of another argument.
        EXPECT_EQ(server.messages(),
                  (std::vector<std::string>{"Subject: 0\r\n\r\n.x\r\n", "Subject: 1\r\n\r\n.x\r\n"}));
    }
}

} // namespace
} // namespace fvtest

// The trace through the library with the real component: a plain login
// with the trace on (the two credential lines by their length only, the
// rest of the conversation in full, the non-blocking connect's would-block
// seen by the connect), and the default trace file in the current
// directory.
#include "core/client.h"
#include "fixture.h"
#include "tests/support/script_server.h"
#include "trace_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class TracedLibrary : public TracedLibraryTest {
protected:
    // The bytes of every event whose text starts with prefix, in order.
    static std::string DataOf(const std::vector<TraceEvent> &events, const std::string &prefix)
    {
        std::string data;
        for (const TraceEvent &event : Starting(events, prefix))
            data += event.data;
        return data;
    }

    TempFolder folder;
};

TEST_F(TracedLibrary, APlainLoginShowsTheCredentialsByTheirLengthOnly)
{
    fvtest::ScriptServer server(LoginScript().expect("MAIL FROM:<a@b.test>").reply("250 sender ok").quit());
    const std::filesystem::path file = folder / "login.log";
    ASSERT_NE(0, SmtpEnableTraceA(file.string().c_str(), TRACE_HEXDUMP));
    INT hClient = SmtpConnectA("127.0.0.1", server.port(), 5);
    ASSERT_NE(INVALID_CLIENT, hClient) << "the connect must still see its would-block with the trace on";
    LogIn(hClient);
    EXPECT_EQ(250, SmtpCommandA(hClient, "MAIL FROM:<a@b.test>", nullptr));
    std::vector<TraceEvent> events = Finish(hClient, server, file);
    std::vector<TraceEvent> connects = Starting(events, "connect(");
    ASSERT_FALSE(connects.empty());
    EXPECT_NE(std::string::npos, connects[0].text.find("127.0.0.1:" + std::to_string(server.port())));
    EXPECT_NE(std::string::npos, connects[0].text.find("= -1 WSAEWOULDBLOCK (10035)")) << connects[0].text;

    EXPECT_EQ("EHLO c\r\nAUTH LOGIN\r\nMAIL FROM:<a@b.test>\r\nQUIT\r\n", DataOf(events, "send("));
    size_t nCredentialLines = 0;
    for (const TraceEvent &event : Starting(events, "send("))
        nCredentialLines += event.text.find(", credentials of ") != std::string::npos;
    EXPECT_EQ(2u, nCredentialLines) << "each credential line is one send of its length alone";
    const std::string replies = DataOf(events, "recv(");
    for (const char *szReply :
         {"220 hi\r\n", "250 AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n", "235 ok\r\n", "221 bye\r\n"})
        EXPECT_NE(std::string::npos, replies.find(szReply)) << szReply;

    const std::string text = ReadFile(file);
    EXPECT_NE(std::string::npos, text.find(", credentials of 14 bytes) = 14\n"));
    EXPECT_NE(std::string::npos, text.find(", credentials of 10 bytes) = 10\n"));
    ExpectNoCredentials(file, events);
}

// A reply that arrives whole is taken by one receive, its code and text
// together (a single-line, a multi-line one, the greeting and QUIT's).
TEST_F(TracedLibrary, AReplyThatArrivesWholeTakesOneReceive)
{
    fvtest::ScriptServer server(
        fvtest::Script().greet("220 hi").expect("NOOP").reply("250 ok").expect("NOOP").reply("250-a\r\n250 b").quit());
    const std::filesystem::path file = folder / "replies.log";
    ASSERT_NE(0, SmtpEnableTraceA(file.string().c_str(), TRACE_HEXDUMP));
    INT hClient = SmtpConnectA("127.0.0.1", server.port(), 5);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr));
    std::vector<TraceEvent> events = Finish(hClient, server, file);
    std::vector<std::string> received;
    for (const TraceEvent &event : Starting(events, "recv("))
        if (!event.data.empty())
            received.push_back(event.data);
    EXPECT_EQ((std::vector<std::string>{"220 hi\r\n", "250 ok\r\n", "250-a\r\n250 b\r\n", "221 bye\r\n"}), received);
}

TEST_F(TracedLibrary, NoFileNameTracesToTheDefaultFileInTheCurrentDirectory)
{
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    INT nResult = SmtpEnableTraceW(nullptr, TRACE_INFO);
    std::filesystem::current_path(previous);
    ASSERT_NE(0, nResult);
    EXPECT_EQ(1, SmtpDisableTrace());
    std::vector<TraceEvent> events = ReadTrace(folder / "wirelog32.log", nullptr);
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(0u, events[0].text.find("WSAEnableTrace(\"" +
                                      (std::filesystem::canonical(folder.path()) / "wirelog32.log").string()));
}

} // namespace

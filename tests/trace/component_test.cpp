// The trace component on its own, loaded by name as the library loads it:
// the lines it writes and their parsing, what the flags record, the trace
// writes, the enable depth and queries, two threads at once, and the
// default file in the current directory.
#include "net/traceapi.h"
#include "trace_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace {

template <class Fn>
Fn Resolve(HMODULE hModule, const char *szName)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(hModule, szName)));
}

struct Component {
    HMODULE hModule = LoadLibraryA("WIRELOG32.DLL");
    LPFN_WSASETUPTRACE WSASetupTrace = Resolve<LPFN_WSASETUPTRACE>(hModule, "WSASetupTrace");
    LPFN_WSAENABLETRACE WSAEnableTrace = Resolve<LPFN_WSAENABLETRACE>(hModule, "WSAEnableTrace");
    LPFN_WSADISABLETRACE WSADisableTrace = Resolve<LPFN_WSADISABLETRACE>(hModule, "WSADisableTrace");
    LPFN_WSATRACEWRITE WSATraceWrite = Resolve<LPFN_WSATRACEWRITE>(hModule, "WSATraceWrite");
    LPFN_WSAGETTRACEUSAGE WSAGetTraceUsage = Resolve<LPFN_WSAGETTRACEUSAGE>(hModule, "WSAGetTraceUsage");
    LPFN_WSAGETTRACEFILE WSAGetTraceFile = Resolve<LPFN_WSAGETTRACEFILE>(hModule, "WSAGetTraceFile");
    LPFN_WSASETTRACEFILE WSASetTraceFile = Resolve<LPFN_WSASETTRACEFILE>(hModule, "WSASetTraceFile");
    LPFN_WSASETTRACEFLAGS WSASetTraceFlags = Resolve<LPFN_WSASETTRACEFLAGS>(hModule, "WSASetTraceFlags");
    LPFN_WSAGETTRACEFLAGS WSAGetTraceFlags = Resolve<LPFN_WSAGETTRACEFLAGS>(hModule, "WSAGetTraceFlags");
    LPFN_TX_RECV TX_recv = Resolve<LPFN_TX_RECV>(hModule, "TX_recv");
    LPFN_TX_SEND TX_send = Resolve<LPFN_TX_SEND>(hModule, "TX_send");
    LPFN_TX_CONNECT TX_connect = Resolve<LPFN_TX_CONNECT>(hModule, "TX_connect");
    LPFN_TX_SELECT TX_select = Resolve<LPFN_TX_SELECT>(hModule, "TX_select");
    LPFN_TX_GETHOSTBYNAME TX_gethostbyname = Resolve<LPFN_TX_GETHOSTBYNAME>(hModule, "TX_gethostbyname");
};

const Component &Wl()
{
    static const Component component;
    return component;
}

// The socket library's last error as the component sees it.
thread_local INT nSocketError = 0;
INT WINAPI GetError(void)
{
    return nSocketError;
}
void WINAPI SetError(INT iError)
{
    nSocketError = iError;
}

class TraceComponent : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, Wl().hModule) << "WIRELOG32.DLL did not load";
        static const TRACESETUP setup = {GetError, SetError};
        ASSERT_NE(0, Wl().WSASetupTrace(&setup));
        ASSERT_EQ(0u, Wl().WSAGetTraceUsage()) << "a test left the trace on";
    }
    void TearDown() override
    {
        while (Wl().WSAGetTraceUsage() > 0)
            Wl().WSADisableTrace();
    }

    std::vector<TraceEvent> Events(const char *szName = "trace.log")
    {
        std::vector<std::string> bad;
        std::vector<TraceEvent> events = ReadTrace(folder / szName, &bad);
        EXPECT_TRUE(bad.empty()) << "a line that does not parse: " << bad.front();
        return events;
    }

    std::string File(const char *szName = "trace.log") const { return (folder / szName).string(); }

    TempFolder folder;
};

SOCKADDR_IN Loopback(USHORT port)
{
    SOCKADDR_IN address{};
    address.sin_family = AF_INET;
    address.sin_port = static_cast<USHORT>(port >> 8 | (port & 0xFF) << 8);
    address.sin_addr.s_addr = 0x0100007F; // 127.0.0.1 in memory order on a little-endian machine
    return address;
}

TEST_F(TraceComponent, EachCallIsOneParsableLineWithItsDataDumped)
{
    ASSERT_EQ(1, Wl().WSAEnableTrace(File().c_str(), TRACE_HEXDUMP));
    CHAR buf[64] = "220 ready\r\n";
    nSocketError = 0;
    EXPECT_EQ(11, Wl().TX_recv(11, 5, buf, sizeof(buf), 0));

    nSocketError = WSAEWOULDBLOCK;
    const SOCKADDR_IN address = Loopback(25);
    EXPECT_EQ(SOCKET_ERROR,
              Wl().TX_connect(SOCKET_ERROR, 5, reinterpret_cast<const struct sockaddr *>(&address), sizeof(address)));
    EXPECT_EQ(WSAEWOULDBLOCK, nSocketError) << "the last error is left as the call left it";

    nSocketError = WSAECONNRESET;
    EXPECT_EQ(SOCKET_ERROR, Wl().TX_send(SOCKET_ERROR, 5, "QUIT\r\n", 6, 0));
    EXPECT_EQ(WSAECONNRESET, nSocketError);
    nSocketError = WSAHOST_NOT_FOUND;
    EXPECT_EQ(nullptr, Wl().TX_gethostbyname(nullptr, "mail.example"));
    EXPECT_EQ(1, Wl().WSADisableTrace());

    std::vector<TraceEvent> events = Events();
    ASSERT_EQ(6u, events.size());
    EXPECT_EQ(0u, events[0].text.find("WSAEnableTrace(\"" + File() + "\", 0x4) = 1")) << events[0].text;
    const TraceEvent &recv = events[1];
    EXPECT_EQ('I', recv.level);
    EXPECT_EQ(GetCurrentThreadId(), recv.thread);
    EXPECT_TRUE(std::regex_match(recv.text, std::regex(R"(recv\(5, 0x[0-9a-f]+, 64, 0\) = 11)"))) << recv.text;
    EXPECT_EQ("220 ready\r\n", recv.data);
    EXPECT_EQ('W', events[2].level) << "a call that would block is a warning";
    EXPECT_EQ("connect(5, 127.0.0.1:25, 16) = -1 WSAEWOULDBLOCK (10035)", events[2].text);
    EXPECT_EQ('E', events[3].level);
    EXPECT_NE(std::string::npos, events[3].text.find(", 6, 0) = -1 WSAECONNRESET (10054)")) << events[3].text;
    EXPECT_EQ("", events[3].data) << "nothing was sent, so nothing is dumped";
    EXPECT_EQ("gethostbyname(\"mail.example\") = NULL WSAHOST_NOT_FOUND (11001)", events[4].text);
    EXPECT_EQ("WSADisableTrace()", events[5].text);
}

TEST_F(TraceComponent, TheFlagsChooseWhatIsRecorded)
{
    const struct {
        DWORD dwFlags;
        bool bInfo, bWarning, bError, bDump;
    } kCases[] = {
        {TRACE_INFO, true, true, true, false},
        {TRACE_HEXDUMP, true, true, true, true},
        {TRACE_WARNING, false, true, true, false},
        {TRACE_ERROR, false, false, true, false},
        {TRACE_ERROR | TRACE_HEXDUMP, false, false, true, true},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.dwFlags);
        std::filesystem::remove(File());
        ASSERT_NE(0, Wl().WSAEnableTrace(File().c_str(), c.dwFlags));
        CHAR buf[8] = "250 ok";
        Wl().TX_recv(6, 3, buf, sizeof(buf), 0); // information
        nSocketError = WSAEWOULDBLOCK;
        Wl().TX_recv(SOCKET_ERROR, 3, buf, sizeof(buf), 0); // warning
        nSocketError = WSAECONNREFUSED;
        Wl().TX_send(SOCKET_ERROR, 3, buf, 6, 0);                  // error
        Wl().WSATraceWrite(TRACE_ERROR | TRACE_HEXDUMP, "abc", 3); // an error with data
        Wl().WSADisableTrace();

        std::vector<TraceEvent> events = Events();
        EXPECT_EQ(c.bInfo, !Starting(events, "recv(3").empty() && Starting(events, "recv(3")[0].level == 'I');
        EXPECT_EQ(c.bWarning, !Starting(events, "recv(3").empty() && Starting(events, "recv(3").back().level == 'W');
        EXPECT_EQ(c.bError, Starting(events, "send(3").size() == 1);
        ASSERT_EQ(1u, Starting(events, "data of 3 bytes").size());
        EXPECT_EQ(c.bDump ? "abc" : "", Starting(events, "data of 3 bytes")[0].data);
        if (c.bInfo) {
            EXPECT_EQ(c.bDump ? "250 ok" : "", Starting(events, "recv(3")[0].data);
        }
    }
}

TEST_F(TraceComponent, WritesAreLinesOrDataAndNeedAnEnable)
{
    EXPECT_EQ(0, Wl().WSATraceWrite(TRACE_INFO, "before", 0)) << "nothing is written while the trace is off";
    ASSERT_NE(0, Wl().WSAEnableTrace(File().c_str(), TRACE_HEXDUMP));
    EXPECT_NE(0, Wl().WSATraceWrite(TRACE_INFO, "Decrypted buffer of 20 bytes", 0));
    const char bytes[] = "EHLO client.test\r\n\x01\xff";
    EXPECT_NE(0, Wl().WSATraceWrite(TRACE_HEXDUMP, bytes, 20));
    EXPECT_NE(0, Wl().WSATraceWrite(TRACE_WARNING, "two\r\nlines", 0));
    EXPECT_NE(0, Wl().WSATraceWrite(TRACE_INFO, "counted text", 7));
    EXPECT_EQ(0, Wl().WSATraceWrite(TRACE_INFO, nullptr, 0));
    Wl().WSADisableTrace();

    std::vector<TraceEvent> events = Events();
    ASSERT_EQ(6u, events.size());
    EXPECT_EQ("Decrypted buffer of 20 bytes", events[1].text);
    EXPECT_EQ("data of 20 bytes", events[2].text);
    EXPECT_EQ(std::string(bytes, 20), events[2].data);
    EXPECT_EQ('W', events[3].level);
    EXPECT_EQ("two\\r\\nlines", events[3].text) << "one event, one line";
    EXPECT_EQ("counted", events[4].text);
    EXPECT_EQ(std::string::npos, ReadFile(File()).find("before"));
}

// The dump lines of the data, formatted plainly: the offset in at least
// four hex digits, 16 hex pairs with one more space after the eighth, the
// printable characters between bars.
std::vector<std::string> DumpLines(const std::string &bytes)
{
    std::vector<std::string> lines;
    for (size_t offset = 0; offset < bytes.size(); offset += 16) {
        char szLine[128];
        int n = std::snprintf(szLine, sizeof(szLine), "    %04zx  ", offset);
        for (size_t i = 0; i < 16; ++i) {
            if (offset + i < bytes.size())
                n += std::snprintf(szLine + n, sizeof(szLine) - static_cast<size_t>(n), "%02x ",
                                   static_cast<unsigned char>(bytes[offset + i]));
            else
                n += std::snprintf(szLine + n, sizeof(szLine) - static_cast<size_t>(n), "   ");
            if (i == 7)
                szLine[n++] = ' ';
        }
        std::string line(szLine, static_cast<size_t>(n));
        line += " |";
        for (size_t i = offset; i < offset + 16 && i < bytes.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(bytes[i]);
            line += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
        }
        line += '|';
        lines.push_back(line);
    }
    return lines;
}

// The layout of every line, character for character: the time stamp and
// thread, a pointer as the C library's %p writes it, the sockets of a set
// wherever they lie in it, and dump lines (a five-digit offset past 64 KiB,
// a last line that is not full, every byte value) against a plain
// formatter of the same layout.
TEST_F(TraceComponent, LinesKeepTheirExactLayout)
{
    ASSERT_NE(0, Wl().WSAEnableTrace(File().c_str(), TRACE_HEXDUMP));
    CHAR buf[64] = "250 ok\r\n";
    nSocketError = 0;
    Wl().TX_recv(8, 5, buf, sizeof(buf), 0);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(3, &readable);
    FD_SET(200, &readable);
    FD_SET(201, &readable);
    Wl().TX_select(3, 202, &readable, nullptr, nullptr, nullptr);
    std::string bytes(65536 + 21, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 256);
    Wl().WSATraceWrite(TRACE_HEXDUMP, bytes.data(), static_cast<DWORD>(bytes.size()));
    Wl().WSADisableTrace();

    std::vector<std::string> lines;
    std::istringstream file(ReadFile(File()));
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    const std::regex prefix(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} T(\d+) [IWE] )");
    std::vector<std::string> texts;
    std::vector<std::string> dump;
    for (const std::string &line : lines) {
        std::smatch m;
        if (std::regex_search(line, m, prefix)) {
            EXPECT_EQ(std::to_string(GetCurrentThreadId()), m[1].str());
            texts.push_back(m.suffix().str());
        } else {
            dump.push_back(line);
        }
    }
    ASSERT_EQ(5u, texts.size());
    char szPointer[32];
    std::snprintf(szPointer, sizeof(szPointer), "%p", static_cast<void *>(buf));
    EXPECT_EQ(std::string("recv(5, ") + szPointer + ", 64, 0) = 8", texts[1]);
    EXPECT_EQ("select(202, {3,200,201}, NULL, NULL, NULL) = 3", texts[2]);
    EXPECT_EQ("data of 65557 bytes", texts[3]);

    std::vector<std::string> expected = DumpLines("250 ok\r\n");
    const std::vector<std::string> written = DumpLines(bytes);
    expected.insert(expected.end(), written.begin(), written.end());
    ASSERT_EQ(expected.size(), dump.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(expected[i], dump[i]) << "dump line " << i;
}

TEST_F(TraceComponent, EnablesNestAndTheLastDisableEndsTheTrace)
{
    ASSERT_EQ(1, Wl().WSAEnableTrace(File("first.log").c_str(), TRACE_INFO));
    ASSERT_EQ(2, Wl().WSAEnableTrace(File("second.log").c_str(), TRACE_HEXDUMP));
    EXPECT_EQ(2u, Wl().WSAGetTraceUsage());
    CHAR szName[512];
    EXPECT_EQ(static_cast<INT>(File("second.log").size()), Wl().WSAGetTraceFile(szName, sizeof(szName)));
    EXPECT_EQ(File("second.log"), szName) << "the last enable's file holds";
    EXPECT_EQ(0, Wl().WSAGetTraceFile(szName, 4)) << "too small a buffer";
    EXPECT_EQ(static_cast<DWORD>(TRACE_HEXDUMP), Wl().WSASetTraceFlags(TRACE_ERROR));
    EXPECT_EQ(static_cast<DWORD>(TRACE_ERROR), Wl().WSAGetTraceFlags());
    Wl().WSASetTraceFlags(TRACE_INFO);

    EXPECT_EQ(1, Wl().WSADisableTrace());
    CHAR buf[4] = "abc";
    Wl().TX_recv(3, 9, buf, sizeof(buf), 0);
    EXPECT_EQ(1, Wl().WSADisableTrace());
    EXPECT_EQ(0u, Wl().WSAGetTraceUsage());
    EXPECT_EQ(0, Wl().WSADisableTrace()) << "no enable is outstanding";
    EXPECT_EQ(3, Wl().TX_recv(3, 8, buf, sizeof(buf), 0)) << "a twin returns the result while the trace is off";

    EXPECT_EQ(1u, Starting(Events("second.log"), "recv(9").size());
    EXPECT_TRUE(Starting(Events("second.log"), "recv(8").empty());
    EXPECT_EQ(1u, Events("first.log").size()) << "only its own enable line";
    EXPECT_EQ(0, Wl().WSASetTraceFile(File("third.log").c_str())) << "no file to switch while off";
}

TEST_F(TraceComponent, TwoThreadsAtOnceWriteWholeLines)
{
    ASSERT_NE(0, Wl().WSAEnableTrace(File().c_str(), TRACE_HEXDUMP));
    constexpr int kCalls = 400;
    auto run = [](SOCKET s, char c) {
        std::string payload(40, c);
        for (int i = 0; i < kCalls; ++i)
            Wl().TX_send(40, s, payload.data(), 40, 0);
    };
    std::thread a(run, 11, 'a');
    std::thread b(run, 12, 'b');
    a.join();
    b.join();
    Wl().WSADisableTrace();

    std::vector<TraceEvent> events = Events();
    std::vector<TraceEvent> fromA = Starting(events, "send(11");
    std::vector<TraceEvent> fromB = Starting(events, "send(12");
    ASSERT_EQ(static_cast<size_t>(kCalls), fromA.size());
    ASSERT_EQ(static_cast<size_t>(kCalls), fromB.size());
    EXPECT_NE(fromA[0].thread, fromB[0].thread);
    for (const TraceEvent &event : fromA)
        ASSERT_EQ(std::string(40, 'a'), event.data);
    for (const TraceEvent &event : fromB)
        ASSERT_EQ(std::string(40, 'b'), event.data);
}

TEST_F(TraceComponent, NoFileNameGivesTheDefaultInTheCurrentDirectory)
{
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    INT nDepth = Wl().WSAEnableTrace(nullptr, TRACE_INFO);
    std::filesystem::current_path(previous);
    ASSERT_EQ(1, nDepth);
    CHAR szName[512];
    ASSERT_NE(0, Wl().WSAGetTraceFile(szName, sizeof(szName)));
    EXPECT_EQ(std::filesystem::canonical(folder.path()) / "wirelog32.log", std::filesystem::path(szName));
    Wl().WSADisableTrace();
    EXPECT_EQ(2u, Events("wirelog32.log").size()) << "the enable and the disable";
}

} // namespace

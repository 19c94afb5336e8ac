// load_test.cpp - one process, 16 threads, 256 clients at once (the whole
// client table, so that a 257th connect fails cleanly), each sending many
// messages to the test's own sink: every message arrives once and byte for
// byte, and the open descriptors are as many after the messages as after
// the first rounds of them (and, once all clients are gone, as before).
// The sink runs in a child process, so that the figures are the client's.
//
// FV_LOAD_MESSAGES sets the number of messages in all (default 2048, spread
// over the 256 clients); the long run is FV_LOAD_MESSAGES=100000. The test
// prints the resident memory and the descriptors at each stage.
#include "core/client.h"
#include "sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr int kThreads = 16;
constexpr int kClientsPerThread = 16;
constexpr int kClients = kThreads * kClientsPerThread;
static_assert(kClients == SMTP_MAX_CLIENTS, "the test fills the client table");
// Rounds after which every kind of message has been sent once (the long one
// is every eighth), so that buffers have reached their size.
constexpr int kWarmRounds = 8;

int MessagesInAll()
{
    const char *szCount = std::getenv("FV_LOAD_MESSAGES");
    int nCount = szCount != nullptr ? std::atoi(szCount) : 0;
    return nCount > 0 ? nCount : 2048;
}

// The message of client nClient's nSeq-th turn, with bare LF line ends and
// no line end at the end: its identity (nClient * nPerClient + nSeq) first,
// then lines of varied length (every eighth message long enough to span
// several staging fills), some beginning with a period, some nothing but one.
std::string MessageText(int nClient, int nSeq, int nPerClient)
{
    std::mt19937 random(static_cast<unsigned>(nClient * 100003 + nSeq));
    std::string text = "X-Load-Id: " + std::to_string(nClient * nPerClient + nSeq) + "\nSubject: load\n";
    int nLines = nSeq % kWarmRounds == kWarmRounds - 1 ? 400 : 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < nLines; ++i) {
        text += '\n';
        unsigned nKind = random() % 8;
        if (nKind == 0) {
            text += '.';
            continue;
        }
        if (nKind == 1)
            text += '.';
        int cbLine = static_cast<int>(random() % 120);
        for (int j = 0; j < cbLine; ++j)
            text += static_cast<char>(' ' + random() % 95);
    }
    return text;
}

// What the sink keeps of it: CR LF line ends, and a CR LF that ends the
// last line where it has none (its last line may be empty).
std::string Delivered(const std::string &text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 2);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return text.back() == '\n' ? out : out + "\r\n";
}

size_t OpenDescriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

long ResidentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long nPages = 0, nResident = 0;
    statm >> nPages >> nResident;
    return nResident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes of the heap in use (glibc's count over all arenas; 0 under the
// sanitizers, whose allocators it does not see).
size_t HeapInUse()
{
    return mallinfo2().uordblks;
}

int LiveClients()
{
    int n = 0;
    for (LPSMTPCLIENT lpClient : ClientTable)
        n += lpClient != nullptr;
    return n;
}

// Failures of the sending threads, reported by the main thread.
class Failures {
public:
    void Add(std::string text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (++nCount <= 20)
            texts.push_back(std::move(text));
    }
    int Count() const { return nCount; }
    std::string Text() const
    {
        std::string all;
        for (const std::string &text : texts)
            all += "  " + text + "\n";
        return all;
    }

private:
    std::mutex mutex;
    int nCount = 0;
    std::vector<std::string> texts;
};

// Checks that every message of nClients clients with nPerClient messages
// each arrived once and byte for byte, and nothing else did; returns how
// many did.
int ExpectDelivered(const fvtest::SinkProcess::Results &results, int nClients, int nPerClient)
{
    size_t nMessages = static_cast<size_t>(nClients) * static_cast<size_t>(nPerClient);
    EXPECT_EQ(nMessages, results.deliveries.size()) << "the sink's results did not come back";
    if (results.deliveries.size() != nMessages)
        return 0;
    int nWrong = 0, nVerified = 0;
    for (int nClient = 0; nClient < nClients; ++nClient) {
        for (int nSeq = 0; nSeq < nPerClient; ++nSeq) {
            const fvtest::LoadSink::Delivery &delivery =
                results.deliveries[static_cast<size_t>(nClient * nPerClient + nSeq)];
            std::string expected = Delivered(MessageText(nClient, nSeq, nPerClient));
            bool bRight = delivery.nCount == 1 && delivery.cbSize == expected.size() &&
                          delivery.nChecksum == fvtest::Checksum(expected);
            nVerified += bRight;
            if (!bRight && ++nWrong <= 10)
                ADD_FAILURE() << "message " << nClient << "-" << nSeq << ": "
                              << (delivery.nCount == 0   ? "lost"
                                  : delivery.nCount != 1 ? "arrived " + std::to_string(delivery.nCount) + " times"
                                                         : "arrived changed");
        }
    }
    EXPECT_EQ(0, nWrong);
    EXPECT_EQ(nMessages, results.nMessages);
    EXPECT_TRUE(results.errors.empty()) << results.errors.front();
    return nVerified;
}

// Sends message nSeq of client nClient (of nPerClient) on hClient; false,
// with the failure added, when a step fails.
bool SendMessage(INT hClient, int nClient, int nSeq, int nPerClient, Failures &failures)
{
    std::string text = MessageText(nClient, nSeq, nPerClient);
    const char *szStep = nullptr;
    if (SmtpBeginMessageA(hClient, "load@sender.test") != 250)
        szStep = "MAIL";
    else if (SmtpAddRecipientA(hClient, "sink@receiver.test") != 250)
        szStep = "RCPT";
    else if (SmtpWriteEx(hClient, text.data(), static_cast<INT>(text.size()), 1) <= 0)
        szStep = "the data";
    else if (SmtpEndMessage(hClient) != 250)
        szStep = "the end of data";
    if (szStep == nullptr)
        return true;
    failures.Add("message " + std::to_string(nClient) + "-" + std::to_string(nSeq) + ": " + szStep + " failed with " +
                 std::to_string(SmtpGetLastError()));
    return false;
}

class LoadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(1, SmtpInitializeA(nullptr, nullptr)); }
    void TearDown() override { SmtpUninitialize(); }
};

TEST_F(LoadTest, FullTableOfClientsOnSixteenThreadsDeliversEveryMessageOnce)
{
    const int nPerClient = (MessagesInAll() + kClients - 1) / kClients;
    const int nWarmRounds = nPerClient < kWarmRounds ? nPerClient : kWarmRounds;
    const size_t nMessages = static_cast<size_t>(kClients) * static_cast<size_t>(nPerClient);
    fvtest::SinkProcess sink(nMessages, std::chrono::seconds(3600));
    ASSERT_NE(0, sink.port()) << "the sink did not start";
    const size_t nDescriptorsBefore = OpenDescriptors();
    const long nResidentBefore = ResidentKiB();
    const size_t cbHeapBefore = HeapInUse();

    // The main thread joins each stage: all connected, the first rounds
    // sent (every kind of message once), all sent, and all measured (before
    // the disconnects).
    std::barrier<> stage(kThreads + 1);
    Failures failures;
    std::atomic<int> nSent{0};

    auto send = [&](int nThread) {
        INT handles[kClientsPerThread];
        for (int i = 0; i < kClientsPerThread; ++i) {
            handles[i] = SmtpConnectA("127.0.0.1", sink.port(), 30);
            if (handles[i] == INVALID_CLIENT)
                failures.Add("connect failed with " + std::to_string(SmtpGetLastError()));
            else if (SmtpHelloA(handles[i], "load.test") != 250)
                failures.Add("EHLO failed with " + std::to_string(SmtpGetLastError()));
        }
        stage.arrive_and_wait();
        for (int nSeq = 0; nSeq < nPerClient; ++nSeq) {
            for (int i = 0; i < kClientsPerThread; ++i) {
                int nClient = nThread * kClientsPerThread + i;
                if (SendMessage(handles[i], nClient, nSeq, nPerClient, failures))
                    ++nSent;
            }
            if (nSeq == nWarmRounds - 1)
                stage.arrive_and_wait();
        }
        stage.arrive_and_wait();
        stage.arrive_and_wait();
        for (INT hClient : handles)
            if (hClient != INVALID_CLIENT && SmtpDisconnect(hClient) != 0)
                failures.Add("disconnect failed");
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(send, i);

    stage.arrive_and_wait();
    EXPECT_EQ(kClients, LiveClients());
    // The table is full: one more client fails cleanly and leaves nothing.
    SmtpSetLastError(0);
    EXPECT_EQ(INVALID_CLIENT, SmtpConnectA("127.0.0.1", sink.port(), 30));
    EXPECT_EQ(ERROR_SMTP_MEMORY, SmtpGetLastError());
    EXPECT_EQ(kClients, LiveClients());

    stage.arrive_and_wait();
    const size_t nDescriptorsWarm = OpenDescriptors();
    const long nResidentWarm = ResidentKiB();
    const size_t cbHeapWarm = HeapInUse();
    stage.arrive_and_wait();
    const size_t nDescriptorsEnd = OpenDescriptors();
    const long nResidentEnd = ResidentKiB();
    const size_t cbHeapEnd = HeapInUse();
    stage.arrive_and_wait();
    for (std::thread &thread : threads)
        thread.join();
    fvtest::SinkProcess::Results results = sink.finish(30s);
    const size_t nDescriptorsAfter = OpenDescriptors();

    EXPECT_EQ(0, failures.Count()) << failures.Text();
    EXPECT_EQ(0, LiveClients());
    EXPECT_TRUE(results.bIdle) << "the sink still had connections open";
    EXPECT_EQ(static_cast<size_t>(kClients), results.nAccepted) << "the 257th connect reached the server";
    EXPECT_EQ(nDescriptorsWarm, nDescriptorsEnd) << "descriptors grew with the messages";
    EXPECT_EQ(nDescriptorsBefore, nDescriptorsAfter) << "descriptors were left open";

    int nVerified = ExpectDelivered(results, kClients, nPerClient);

    std::cout << "load: " << nSent.load() << " messages sent and " << nVerified << " verified by " << kClients
              << " clients on " << kThreads << " threads\n"
              << "  resident KiB: before " << nResidentBefore << ", after " << nWarmRounds << " rounds "
              << nResidentWarm << ", after the last " << nResidentEnd << "\n"
              << "  heap in use, KiB: before " << cbHeapBefore / 1024 << ", after " << nWarmRounds << " rounds "
              << cbHeapWarm / 1024 << ", after the last " << cbHeapEnd / 1024 << "\n"
              << "  descriptors: before " << nDescriptorsBefore << ", after " << nWarmRounds << " rounds "
              << nDescriptorsWarm << ", after the last " << nDescriptorsEnd << ", after the disconnects "
              << nDescriptorsAfter << "\n";
}

// The trace turned on and off by two threads while eight others send: the
// enable count, the one loading of the trace component and its entry
// points are shared by every thread (run under ThreadSanitizer).
TEST_F(LoadTest, TraceTurnedOnAndOffWhileThreadsSend)
{
    constexpr int kSenders = 8;
    constexpr int kMessagesEach = 16;
    fvtest::SinkProcess sink(kSenders * kMessagesEach, std::chrono::seconds(600));
    ASSERT_NE(0, sink.port()) << "the sink did not start";
    char szDir[] = "/tmp/fvload-trace-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(szDir));
    const std::string trace = std::string(szDir) + "/trace.log";
    if (SmtpEnableTraceA(trace.c_str(), TRACE_HEXDUMP) == 0)
        GTEST_SKIP() << "the trace component is not there";
    SmtpDisableTrace();

    Failures failures;
    std::atomic<int> nRunning{kSenders};
    std::vector<std::thread> threads;
    for (int nClient = 0; nClient < kSenders; ++nClient)
        threads.emplace_back([&, nClient] {
            INT hClient = SmtpConnectA("127.0.0.1", sink.port(), 30);
            if (hClient == INVALID_CLIENT || SmtpHelloA(hClient, "load.test") != 250)
                failures.Add("client " + std::to_string(nClient) + " could not connect");
            else
                for (int nSeq = 0; nSeq < kMessagesEach; ++nSeq)
                    if (!SendMessage(hClient, nClient, nSeq, kMessagesEach, failures))
                        break;
            if (hClient != INVALID_CLIENT)
                SmtpDisconnect(hClient);
            --nRunning;
        });
    std::atomic<int> nEnables{0};
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            // A short pause between turns, so that the senders are not
            // starved where threads take turns (valgrind).
            for (int n = 0; n < 100000 && nRunning.load() > 0; ++n) {
                if (SmtpEnableTraceA(trace.c_str(), n % 2 ? TRACE_HEXDUMP : TRACE_INFO) != 0) {
                    ++nEnables;
                    SmtpDisableTrace();
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    fvtest::SinkProcess::Results results = sink.finish(30s);

    EXPECT_EQ(0, failures.Count()) << failures.Text();
    EXPECT_LT(0, nEnables.load());
    EXPECT_EQ(0, SmtpDisableTrace()) << "an enable was left outstanding";
    ExpectDelivered(results, kSenders, kMessagesEach);
    std::filesystem::remove_all(szDir);
}

} // namespace

// sink.h - an SMTP sink for load tests: listens on 127.0.0.1 (port 0),
// serves every connection on a thread of its own with a fixed, accepting
// conversation (EHLO, RSET, MAIL, RCPT, DATA, QUIT), and keeps of each
// message its identity (the number in its first header, "X-Load-Id: N",
// below the sink's number of slots) and a checksum of its un-stuffed data,
// so that a test can tell whether every message arrived once and byte for
// byte. The slots are made at the start, so that what the sink keeps does
// not grow with the messages.
//
// Every wait is bounded: a connection whose client says nothing for the
// read time-out is dropped, and stop() (or the destructor) ends all
// threads at once.
#ifndef FV_TESTS_HARDENING_SINK_H
#define FV_TESTS_HARDENING_SINK_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fvtest {

// FNV-1a, 64 bits: the checksum of a message's data.
std::uint64_t Checksum(std::string_view bytes);

class LoadSink {
public:
    struct Delivery {
        std::uint64_t nChecksum = 0;
        std::size_t cbSize = 0;
        std::size_t nCount = 0; // times a message of this identity arrived
    };

    explicit LoadSink(std::size_t nSlots, std::chrono::milliseconds readTimeout = std::chrono::seconds(30));
    ~LoadSink();
    LoadSink(const LoadSink &) = delete;
    LoadSink &operator=(const LoadSink &) = delete;

    std::uint16_t port() const { return nPort; }
    void stop();

    // Connections being served now, and ever accepted.
    std::size_t openConnections() const { return nOpen.load(); }
    std::size_t acceptedConnections() const { return nAccepted.load(); }
    // Waits (at most `limit`) until no connection is open.
    bool waitIdle(std::chrono::milliseconds limit) const;

    // The delivery of each identity (nCount 0: none arrived).
    std::vector<Delivery> deliveries() const;
    std::size_t messageCount() const;
    // Departures from SMTP that the sink saw (a line without CR LF, a
    // message without an identity, a dropped connection...).
    std::vector<std::string> errors() const;

private:
    void Accept();
    void Serve(int fd);
    void Deliver(std::string_view data);
    void AddError(std::string text);

    int fdListen = -1;
    int fdWake = -1;
    std::uint16_t nPort = 0;
    std::chrono::milliseconds readTimeout;
    std::atomic<bool> bStopping{false};
    std::atomic<std::size_t> nOpen{0};
    std::atomic<std::size_t> nAccepted{0};

    mutable std::mutex mutex;
    std::vector<Delivery> slots;
    std::size_t nMessages = 0;
    std::vector<std::string> errorList;
    std::vector<std::thread> workers; // under mutex
    std::thread acceptor;
};

// A LoadSink in a child process of its own, so that what it keeps and its
// threads do not count in the measurements of the test's process. The child
// is forked at construction (call it while the process has one thread);
// finish() stops it and brings back what it kept. The child ends by itself
// when the parent goes away or after `lifetime`.
class SinkProcess {
public:
    struct Results {
        std::vector<LoadSink::Delivery> deliveries;
        std::size_t nMessages = 0;
        std::size_t nAccepted = 0;
        bool bIdle = false; // no connection was open at the end
        std::vector<std::string> errors;
    };

    SinkProcess(std::size_t nSlots, std::chrono::seconds lifetime);
    ~SinkProcess();
    SinkProcess(const SinkProcess &) = delete;
    SinkProcess &operator=(const SinkProcess &) = delete;

    std::uint16_t port() const { return nPort; }
    // Waits (at most `idleLimit`) until the sink has no connection open,
    // stops it and returns what it kept; empty results if the child failed.
    Results finish(std::chrono::milliseconds idleLimit);

private:
    int pid = -1;
    std::size_t nSlotCount = 0;
    int fdFromChild = -1;
    int fdToChild = -1;
    std::uint16_t nPort = 0;
};

} // namespace fvtest

#endif

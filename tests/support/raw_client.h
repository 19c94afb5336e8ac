// raw_client.h - a plain blocking TCP client on 127.0.0.1 for tests that talk
// to a server byte by byte (the scripted server's own tests, tool tests).
// Every receive waits at most the given time.
#ifndef FVTEST_RAW_CLIENT_H
#define FVTEST_RAW_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "script.h"

namespace fvtest {

class RawClient {
public:
    RawClient() = default;
    explicit RawClient(std::uint16_t port) { connect(port); }
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connect(std::uint16_t port); // to 127.0.0.1:port
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(std::string_view bytes); // all of them
    // One receive: the bytes of one arrival, "" on time-out or at the end of
    // the stream (eof() tells which), or after an error (error() is errno).
    std::string receiveSome(Millis limit);
    // Receives until `text` has arrived (returning everything up to and
    // including it), the stream ends, or `limit` passes for one wait.
    std::string receiveUntil(std::string_view text, Millis limit);
    // Receives until the peer closes or a wait runs out.
    std::string receiveAll(Millis limit);

    bool eof() const { return eof_; }
    int error() const { return error_; }
    void close();

private:
    int fd_ = -1;
    bool eof_ = false;
    int error_ = 0;
    std::string pending_; // received past the text receiveUntil looked for
};

} // namespace fvtest

#endif

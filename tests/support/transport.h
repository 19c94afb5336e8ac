// transport.h - the byte stream under one connection of the scripted server.
// The server only reads, writes and waits through this interface, so that an
// encrypted stream can take the place of the plain TCP one (tls_transport.h).
#ifndef FVTEST_TRANSPORT_H
#define FVTEST_TRANSPORT_H

#include <cstddef>
#include <memory>
#include <string>

namespace fvtest {

// Result of one non-blocking read or write.
struct IoResult {
    enum class Status {
        Done,   // `count` bytes moved (above 0)
        Retry,  // nothing moved: wait for `wait_events` on fd() and try again
        Closed, // read: the peer ended the stream
        Failed  // the connection is broken; `error` holds the errno value, or
                // 0 when failure() says what went wrong
    };
    Status status = Status::Failed;
    std::size_t count = 0;
    short wait_events = 0; // poll events (POLLIN, POLLOUT) for Retry
    int error = 0;
};

class TlsTransport;

class Transport {
public:
    virtual ~Transport() = default;

    // The socket that waits are made on.
    virtual int fd() const = 0;

    // True when read() can deliver bytes without waiting on fd() (an encrypted
    // stream may hold decrypted bytes of a record already received).
    virtual bool buffered() const { return false; }

    virtual IoResult read(void *buffer, std::size_t size) = 0;
    // A write that answers Retry is repeated with the same bytes.
    virtual IoResult write(const void *buffer, std::size_t size) = 0;

    // While corked, writes are queued (and report Done); the first write after
    // cork(false) sends the queue and its own bytes in one go. flush() sends
    // the queue alone (Done once it is empty, else Retry or Failed).
    virtual void cork(bool) {}
    virtual IoResult flush() { return {IoResult::Status::Done, 0, 0, 0}; }

    // What went wrong in a Failed result whose `error` is 0.
    virtual std::string failure() const { return {}; }

    // The TLS controls when this is a TLS stream, else null.
    virtual TlsTransport *tls() { return nullptr; }

    // Ends the sending direction in order (FIN after the queued bytes); the
    // transport can still read what the peer sends afterwards.
    virtual void shutdownSend() = 0;

    // Closes the connection at once with a reset (RST), dropping queued bytes.
    virtual void abort() = 0;
};

// Plain TCP over a connected socket, which the transport makes non-blocking
// and owns (closes on destruction).
std::unique_ptr<Transport> makeTcpTransport(int fd);

} // namespace fvtest

#endif

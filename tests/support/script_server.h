// script_server.h - an SMTP server for tests: listens on 127.0.0.1, plays a
// Script on each connection it accepts, records every byte it receives, and
// reports where the client departed from the script.
//
// With ServerOptions::tls it speaks TLS (implicit, or after a startTls()
// step); received() holds the decrypted bytes, so tests compare the same
// bytes either way, and tls() tells what was negotiated.
//
// Typical use:
//   ScriptServer server(Script().greet("220 test").expect("QUIT").reply("221 bye"));
//   ... connect to 127.0.0.1:server.port(), talk, disconnect ...
//   ASSERT_TRUE(server.waitDone(5s));
//   EXPECT_TRUE(server.errors().empty()) << server.report();
//   EXPECT_EQ(server.received(), "QUIT\r\n");
//
// Nothing here aborts the test process: mismatches, time-outs and failed
// writes become entries of errors(). Every wait is bounded; the server thread
// ends by itself at the end of its scripts and is stopped and joined on
// destruction.
#ifndef FVTEST_SCRIPT_SERVER_H
#define FVTEST_SCRIPT_SERVER_H

#ifdef _WIN32
// The Windows build of the suites reaches the same server on the Linux side.
#include "remote_server.h"
#else

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "script.h"
#include "tls_transport.h"
#include "transport.h"

namespace fvtest {

// What the server kept of one connection.
struct ConnectionRecord {
    std::size_t index = 0;             // 0 for the first connection
    std::string received;              // every byte, in order of arrival
    std::vector<std::string> messages; // message data of each data step,
                                       // dot-stuffing removed, marker excluded
    bool closed = false;               // the server is done with the connection
    TlsInfo tls;                       // after a TLS handshake (implicit or STARTTLS)
};

struct ServerOptions {
    std::uint16_t port = 0; // 0: the kernel chooses
    bool ipv6 = false;      // listen on ::1 (IPv6 only) instead of 127.0.0.1
    // How many connections to serve one after the other. 0 means as many as
    // the scripts give; a count above the number of scripts plays the last
    // script again for the remaining connections. With `unlimited`, the last
    // script serves every further connection until the server is stopped or
    // no connection arrives within accept_timeout (which is then no error).
    std::size_t connections = 0;
    bool unlimited = false;
    Millis read_timeout{5000};    // each wait for client bytes or for room to write
    Millis accept_timeout{30000}; // each wait for the next connection
    // Receive buffer of the listener, which accepted connections inherit. Unset:
    // small (a few KB) when a script holds a stall step, so that a client's
    // writes soon block, else the system's default. 0: the system's default.
    std::optional<int> receive_buffer{};
    // Makes the transport of an accepted socket; unset: plain TCP.
    std::function<std::unique_ptr<Transport>(int fd)> make_transport{};
    // TLS on the connections: with `implicit_tls` from the accept (the
    // handshake comes before the first step), else where a script says
    // startTls(). A failed handshake is an error of that connection.
    std::optional<TlsOptions> tls{};
    bool implicit_tls = false;
    // Called on the server thread when a connection is finished.
    std::function<void(const ConnectionRecord &)> on_connection_end{};
};

class ScriptServer {
public:
    explicit ScriptServer(Script script, ServerOptions options = {});
    explicit ScriptServer(std::vector<Script> scripts, ServerOptions options = {});
    ~ScriptServer();
    ScriptServer(const ScriptServer &) = delete;
    ScriptServer &operator=(const ScriptServer &) = delete;

    // The listening port on 127.0.0.1 (or ::1); 0 if the listener could not be made
    // (errors() says why).
    std::uint16_t port() const { return port_; }

    // Waits until all connections are played (or the server gave up);
    // true if it finished within `limit`.
    bool waitDone(Millis limit) const;
    bool done() const;

    // Ends every wait at once, closes the connection and the listener, and
    // joins the server thread. Steps that were cut short count as errors,
    // except a silent or stall step without a duration.
    void stop();

    std::size_t connectionCount() const;
    // Bytes connection `index` received so far (empty if it does not exist yet).
    std::string received(std::size_t index = 0) const;
    std::vector<std::string> messages(std::size_t index = 0) const;
    // The TLS facts of connection `index` (default-made if there was no TLS).
    TlsInfo tls(std::size_t index = 0) const;
    std::optional<ConnectionRecord> connection(std::size_t index) const;

    // Wait until connection `index` has received at least `count` bytes; true
    // if it did within `limit`.
    bool waitReceived(std::size_t index, std::size_t count, Millis limit) const;
    // Wait until the server is done with connection `index`.
    bool waitClosed(std::size_t index, Millis limit) const;

    // Every mismatch and failure so far, one line each, naming the connection,
    // the step, what was expected and what arrived.
    std::vector<std::string> errors() const;
    // errors() joined into one text, followed by what each connection
    // received; meant for a test's failure message.
    std::string report() const;

private:
    class Player; // plays one script over one connection

    std::string listen();
    void run();
    void addError(std::string text);
    void recordBytes(std::size_t index, std::string_view bytes);
    void recordMessage(std::size_t index, std::string message);
    void recordTls(std::size_t index, const TlsInfo &info);
    ConnectionRecord &record(std::size_t index); // under mutex_

    std::vector<Script> scripts_;
    ServerOptions options_;
    int listener_ = -1;
    int wake_ = -1; // eventfd that stop() signals
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<ConnectionRecord> records_;
    std::vector<std::string> errors_;
    bool done_ = false;

    std::thread thread_;
};

} // namespace fvtest

#endif /* _WIN32 */

#endif

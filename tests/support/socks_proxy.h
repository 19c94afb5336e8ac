// socks_proxy.h - a SOCKS5 proxy for tests: listens on 127.0.0.1 (or ::1),
// answers each connection as its options say (grant, refuse with a reply
// code, refuse every method or the login, close, answer garbage, fall
// silent), records what the client sent, and relays a granted connection to
// a loopback target.
//
// It reaches only loopback: "localhost" is 127.0.0.1, an IPv4 literal must
// be 127.x, an IPv6 one ::1; any other name gets reply 4 (host unreachable)
// and any other address reply 2 (not allowed), without a lookup.
//
// Typical use:
//   SocksProxy proxy;
//   SmtpSetProxyA(("socks5://127.0.0.1:" + std::to_string(proxy.port())).c_str());
//   ... connect to "localhost" port server.port() ...
//   ASSERT_TRUE(proxy.waitRequests(1, 5s));
//   EXPECT_EQ(proxy.requests()[0].host, "localhost");
//
// Every wait is bounded; the thread is stopped and joined on destruction.
#ifndef FVTEST_SOCKS_PROXY_H
#define FVTEST_SOCKS_PROXY_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fvtest {

enum class SocksMode {
    Grant,              // negotiate and relay to the target
    Reply,              // answer CONNECT with reply_code
    RefuseMethods,      // choose 0xFF
    RefuseLogin,        // ask for the login and refuse it
    UnofferedMethod,    // choose a method the client did not offer (0x01)
    CloseAtOnce,        // close on accept
    CloseAfterGreeting, // read the greeting, then close
    Garbage,            // answer the greeting with `garbage`
    Silent,             // never answer
    CutReply,           // a granting reply cut off after its first 6 bytes, then silence
};

struct SocksProxyOptions {
    SocksMode mode = SocksMode::Grant;
    std::uint8_t reply_code = 1;
    bool ipv6 = false;          // listen on ::1
    bool require_login = false; // choose method 2; the login must match
    std::string user;
    std::string password;
    std::uint8_t bound_type = 1; // address type of the bound address: 1, 3 or 4
    std::string garbage = "HTTP/1.1 400 Bad Request\r\n\r\n";
    // Send the reply together with the target's first bytes (its greeting)
    // in one write, so that a client reading past the reply would eat them.
    bool reply_with_first_bytes = false;
};

// What one connection asked for.
struct SocksRequest {
    std::string greeting; // the method selection message, as received
    std::vector<int> methods;
    std::string user; // the RFC 1929 login, when one came
    std::string password;
    bool login = false;
    int address_type = 0; // 1, 3, 4
    std::string host;     // the name, or the address as text
    int port = 0;
    std::string request; // the CONNECT message, as received
    bool granted = false;
};

class SocksProxy {
public:
    explicit SocksProxy(SocksProxyOptions options = {});
    ~SocksProxy();
    SocksProxy(const SocksProxy &) = delete;
    SocksProxy &operator=(const SocksProxy &) = delete;

    std::uint16_t port() const { return port_; } // 0 when the listener could not be made
    std::string url() const;                     // "socks5://127.0.0.1:port" (or [::1])
    std::size_t connections() const { return connections_.load(); }
    std::vector<SocksRequest> requests() const;
    // Until `count` connections have been answered (or closed); true if in time.
    bool waitRequests(std::size_t count, std::chrono::milliseconds limit) const;
    void stop();

private:
    void run();
    void serve(int fd);
    void record(const SocksRequest &request);

    SocksProxyOptions options_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::size_t> answered_{0};
    mutable std::mutex mutex_;
    std::vector<SocksRequest> requests_;
    std::thread thread_;
};

} // namespace fvtest

#endif

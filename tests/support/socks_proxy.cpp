// socks_proxy.cpp - the test SOCKS5 proxy (socks_proxy.h): one thread that
// accepts connections one after the other, answers each as its mode says and
// relays a granted one until either side closes. Every wait is a poll of at
// most 100 ms that also looks at the stop flag, within an overall limit.
#include "socks_proxy.h"

#include <cerrno>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fvtest {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStepLimit = std::chrono::seconds(10);  // each read of the negotiation
constexpr auto kRelayLimit = std::chrono::seconds(60); // a relay without any traffic

bool WaitReadable(int fd, const std::atomic<bool> &stop, Clock::time_point deadline)
{
    while (!stop.load() && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, 100);
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// Exactly n bytes appended to *out; false at the end, a failure or the limit.
bool ReadExact(int fd, std::size_t n, std::string *out, const std::atomic<bool> &stop)
{
    auto deadline = Clock::now() + kStepLimit;
    while (n > 0) {
        if (!WaitReadable(fd, stop, deadline))
            return false;
        char buffer[512];
        ssize_t got = ::recv(fd, buffer, n < sizeof buffer ? n : sizeof buffer, 0);
        if (got <= 0)
            return false;
        out->append(buffer, static_cast<std::size_t>(got));
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool SendAll(int fd, const std::string &data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// A loopback socket connected to the request's target, or -1 with the reply
// code that says why not.
int ConnectTarget(const SocksRequest &request, std::uint8_t *reply)
{
    sockaddr_storage storage{};
    socklen_t size = 0;
    bool v6 = false;
    if (request.address_type == 3) {
        if (request.host != "localhost") {
            *reply = 4;
            return -1;
        }
    } else if (request.address_type == 1) {
        if (request.host.rfind("127.", 0) != 0) {
            *reply = 2;
            return -1;
        }
    } else if (request.host == "::1") {
        v6 = true;
    } else {
        *reply = 2;
        return -1;
    }
    if (v6) {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<std::uint16_t>(request.port));
        sin6->sin6_addr = in6addr_loopback;
        size = sizeof *sin6;
    } else {
        auto *sin = reinterpret_cast<sockaddr_in *>(&storage);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<std::uint16_t>(request.port));
        ::inet_pton(AF_INET, request.address_type == 3 ? "127.0.0.1" : request.host.c_str(), &sin->sin_addr);
        size = sizeof *sin;
    }
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&storage), size) != 0) {
        if (fd >= 0)
            ::close(fd);
        *reply = 5;
        return -1;
    }
    return fd;
}

std::string BoundAddress(std::uint8_t type)
{
    if (type == 3)
        return std::string("\x03\x09localhost", 11) + std::string("\x04\x38", 2);
    if (type == 4)
        return std::string("\x04", 1) + std::string(15, '\0') + std::string("\x01\x04\x38", 3);
    return std::string("\x01\x7f\x00\x00\x01\x04\x38", 7);
}

void Relay(int a, int b, const std::atomic<bool> &stop)
{
    auto deadline = Clock::now() + kRelayLimit;
    while (!stop.load() && Clock::now() < deadline) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        int n = ::poll(p, 2, 100);
        if (n < 0 && errno != EINTR)
            return;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[16384];
            ssize_t got = ::recv(p[i].fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                // One side ended: the other learns it, then the relay ends
                // once that side has closed too (or soon after).
                ::shutdown(p[1 - i].fd, SHUT_WR);
                std::string rest;
                auto end = Clock::now() + std::chrono::seconds(5);
                while (WaitReadable(p[1 - i].fd, stop, end)) {
                    got = ::recv(p[1 - i].fd, buffer, sizeof buffer, 0);
                    if (got <= 0 || !SendAll(p[i].fd, std::string(buffer, static_cast<std::size_t>(got))))
                        break;
                }
                return;
            }
            if (!SendAll(p[1 - i].fd, std::string(buffer, static_cast<std::size_t>(got))))
                return;
            deadline = Clock::now() + kRelayLimit;
        }
    }
}

} // namespace

SocksProxy::SocksProxy(SocksProxyOptions options) : options_(std::move(options))
{
    const int family = options_.ipv6 ? AF_INET6 : AF_INET;
    listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        return;
    sockaddr_storage storage{};
    socklen_t size;
    if (options_.ipv6) {
        int one = 1;
        ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6addr_loopback;
        size = sizeof *sin6;
    } else {
        auto *sin = reinterpret_cast<sockaddr_in *>(&storage);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof *sin;
    }
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&storage), size) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&storage), &size) != 0) {
        ::close(listener_);
        listener_ = -1;
        return;
    }
    port_ = ntohs(options_.ipv6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                                : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
    thread_ = std::thread([this] { run(); });
}

SocksProxy::~SocksProxy()
{
    stop();
}

std::string SocksProxy::url() const
{
    return std::string(options_.ipv6 ? "socks5://[::1]:" : "socks5://127.0.0.1:") + std::to_string(port_);
}

void SocksProxy::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
    }
}

std::vector<SocksRequest> SocksProxy::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool SocksProxy::waitRequests(std::size_t count, std::chrono::milliseconds limit) const
{
    auto deadline = Clock::now() + limit;
    while (answered_.load() < count) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void SocksProxy::record(const SocksRequest &request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
}

void SocksProxy::run()
{
    // The proxy serves until stopped, accepting one connection at a time.
    while (!stop_.load()) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++connections_;
        serve(fd);
        ::close(fd);
        ++answered_;
    }
}

void SocksProxy::serve(int fd)
{
    SocksRequest request;
    if (options_.mode == SocksMode::CloseAtOnce) {
        record(request);
        return;
    }
    if (options_.mode == SocksMode::Silent) {
        // Reads whatever comes and never answers, until stopped.
        std::string ignored;
        while (!stop_.load()) {
            if (WaitReadable(fd, stop_, Clock::now() + std::chrono::milliseconds(200))) {
                char buffer[512];
                if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
                    break;
            }
        }
        record(request);
        return;
    }
    // The method selection: version, count, methods.
    std::string &greeting = request.greeting;
    if (!ReadExact(fd, 2, &greeting, stop_) ||
        !ReadExact(fd, static_cast<unsigned char>(greeting[1]), &greeting, stop_)) {
        record(request);
        return;
    }
    for (std::size_t i = 2; i < greeting.size(); ++i)
        request.methods.push_back(static_cast<unsigned char>(greeting[i]));
    switch (options_.mode) {
    case SocksMode::CloseAfterGreeting:
        record(request);
        return;
    case SocksMode::Garbage:
        SendAll(fd, options_.garbage);
        record(request);
        return;
    case SocksMode::RefuseMethods:
        SendAll(fd, std::string("\x05\xff", 2));
        record(request);
        return;
    case SocksMode::UnofferedMethod:
        SendAll(fd, std::string("\x05\x01", 2));
        record(request);
        return;
    default:
        break;
    }
    bool askLogin = options_.require_login || options_.mode == SocksMode::RefuseLogin;
    SendAll(fd, std::string("\x05", 1) + std::string(1, askLogin ? '\x02' : '\x00'));
    if (askLogin) {
        std::string login;
        if (!ReadExact(fd, 2, &login, stop_) || !ReadExact(fd, static_cast<unsigned char>(login[1]), &login, stop_) ||
            !ReadExact(fd, 1, &login, stop_) ||
            !ReadExact(fd, static_cast<unsigned char>(login.back()), &login, stop_)) {
            record(request);
            return;
        }
        std::size_t cbUser = static_cast<unsigned char>(login[1]);
        request.login = true;
        request.user = login.substr(2, cbUser);
        request.password = login.substr(3 + cbUser);
        bool ok = options_.mode != SocksMode::RefuseLogin && request.user == options_.user &&
                  request.password == options_.password;
        SendAll(fd, std::string("\x01", 1) + std::string(1, ok ? '\x00' : '\x01'));
        if (!ok) {
            record(request);
            return;
        }
    }
    // CONNECT: version, command, reserved, address type, address, port.
    std::string &message = request.request;
    if (!ReadExact(fd, 4, &message, stop_)) {
        record(request);
        return;
    }
    request.address_type = static_cast<unsigned char>(message[3]);
    bool read = false;
    if (request.address_type == 1 && ReadExact(fd, 4, &message, stop_)) {
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, message.data() + 4, text, sizeof text);
        request.host = text;
        read = true;
    } else if (request.address_type == 4 && ReadExact(fd, 16, &message, stop_)) {
        char text[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, message.data() + 4, text, sizeof text);
        request.host = text;
        read = true;
    } else if (request.address_type == 3 && ReadExact(fd, 1, &message, stop_) &&
               ReadExact(fd, static_cast<unsigned char>(message[4]), &message, stop_)) {
        request.host = message.substr(5);
        read = true;
    }
    if (!read || !ReadExact(fd, 2, &message, stop_)) {
        record(request);
        return;
    }
    request.port = static_cast<unsigned char>(message[message.size() - 2]) * 256 +
                   static_cast<unsigned char>(message[message.size() - 1]);

    if (options_.mode == SocksMode::Reply) {
        SendAll(fd, std::string("\x05", 1) + std::string(1, static_cast<char>(options_.reply_code)) +
                        std::string("\x00", 1) + BoundAddress(1));
        record(request);
        return;
    }
    if (options_.mode == SocksMode::CutReply) {
        SendAll(fd, (std::string("\x05\x00\x00", 3) + BoundAddress(1)).substr(0, 6));
        record(request);
        while (WaitReadable(fd, stop_, Clock::now() + kStepLimit)) {
            char buffer[512];
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
                break;
        }
        return;
    }
    std::uint8_t code = 0;
    int target = ConnectTarget(request, &code);
    if (target < 0) {
        SendAll(fd, std::string("\x05", 1) + std::string(1, static_cast<char>(code)) + std::string("\x00", 1) +
                        BoundAddress(1));
        record(request);
        return;
    }
    request.granted = true;
    record(request);
    std::string reply = std::string("\x05\x00\x00", 3) + BoundAddress(options_.bound_type);
    if (options_.reply_with_first_bytes && WaitReadable(target, stop_, Clock::now() + kStepLimit)) {
        char buffer[4096];
        ssize_t got = ::recv(target, buffer, sizeof buffer, 0);
        if (got > 0)
            reply.append(buffer, static_cast<std::size_t>(got));
    }
    if (SendAll(fd, reply))
        Relay(fd, target, stop_);
    ::close(target);
}

} // namespace fvtest

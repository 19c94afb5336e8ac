// remote_server.h - the scripted test server for the Windows build of the
// integration suites: the same fvtest::ScriptServer interface as
// tests/support/script_server.h, but each server is made and queried by
// fvscriptserver --control on the Linux side, over a loopback control line
// whose port is in FVWIN_CONTROL_PORT. The scripts travel in their text form.
#ifndef FVTEST_REMOTE_SERVER_H
#define FVTEST_REMOTE_SERVER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "script.h"

#ifndef TLS1_2_VERSION
#define TLS1_2_VERSION 0x0303
#define TLS1_3_VERSION 0x0304
#endif

namespace fvtest {

// Paths on the server's side (the Linux file system).
struct TlsOptions {
    std::string cert_file;
    std::string key_file;
    std::string chain_file;
    int min_version = TLS1_2_VERSION;
    int max_version = TLS1_3_VERSION;
};

struct TlsInfo {
    bool handshake_done = false;
    std::string version;
    int version_number = 0;
    std::string cipher;
    std::string server_name;
    std::string error;
    bool close_notify_received = false;
};

struct ServerOptions {
    std::uint16_t port = 0;
    std::size_t connections = 0;
    bool unlimited = false;
    Millis read_timeout{5000};
    Millis accept_timeout{30000};
    std::optional<int> receive_buffer{};
    std::optional<TlsOptions> tls{};
    bool implicit_tls = false;
};

class ScriptServer {
public:
    explicit ScriptServer(Script script, ServerOptions options = {});
    explicit ScriptServer(std::vector<Script> scripts, ServerOptions options = {});
    ~ScriptServer();
    ScriptServer(const ScriptServer &) = delete;
    ScriptServer &operator=(const ScriptServer &) = delete;

    std::uint16_t port() const { return port_; }
    bool waitDone(Millis limit) const;
    bool done() const;
    void stop();
    std::size_t connectionCount() const;
    std::string received(std::size_t index = 0) const;
    std::vector<std::string> messages(std::size_t index = 0) const;
    TlsInfo tls(std::size_t index = 0) const;
    bool waitReceived(std::size_t index, std::size_t count, Millis limit) const;
    bool waitClosed(std::size_t index, Millis limit) const;
    std::vector<std::string> errors() const;
    std::string report() const;

private:
    // One request and its one-line answer; "" (and a recorded failure) when
    // the control line is gone.
    std::string ask(const std::string &request) const;
    std::vector<std::string> askList(const std::string &request) const;
    bool askYes(const std::string &request) const { return ask(request) == "1"; }
    bool sendLine(const std::string &line) const;
    std::optional<std::string> readLine() const;

    std::uintptr_t control_;
    std::uint16_t port_ = 0;
    mutable std::string buffer_;
    mutable std::string failure_;
};

} // namespace fvtest

#endif

// control.cpp - fvscriptserver's control mode: scripted servers made on
// request over a loopback control line, for test programs that cannot embed
// the server (a Windows build under Wine). Each control connection asks for
// one ScriptServer, gets its port, then queries it; closing the line stops it.
// The protocol is one line per request and per answer; texts are escaped as
// in the script text form (so no line holds a CR or LF of its own):
//   before serving:  connections N | unlimited | read-timeout MS |
//                    accept-timeout MS | receive-buffer N | port N |
//                    tls-cert FILE | tls-chain FILE | tls-key FILE |
//                    tls-min V | tls-max V | implicit-tls |
//                    script, the script's text lines, end-script (once per
//                    script) | serve  -> "port N" or "error TEXT"
//   then:            wait-done MS | done | connection-count | stop |
//                    received I | messages I | errors | report |
//                    wait-received I COUNT MS | wait-closed I MS | tls I
//   answers:         "1"/"0", a number, one escaped text, or a count
//                    followed by that many escaped texts; "ok" for stop.
#include "control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "script_server.h"

namespace {

using namespace std::chrono_literals;

// The longest a control line may stay silent before the session is dropped.
constexpr int kLineIdleMillis = 600000;
// Each wait for the line, after which a stop of the program is seen.
constexpr int kPollMillis = 200;

class Line {
public:
    Line(int fd, const std::atomic<bool> &interrupted) : fd_(fd), interrupted_(interrupted) {}
    ~Line() { ::close(fd_); }
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    // The next line without its LF; nothing at the end or after the idle limit.
    std::optional<std::string> read()
    {
        for (;;) {
            std::size_t eol = buffer_.find('\n');
            if (eol != std::string::npos) {
                std::string line = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return line;
            }
            pollfd p = {fd_, POLLIN, 0};
            int r = ::poll(&p, 1, kPollMillis);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 || interrupted_)
                return std::nullopt;
            if (r == 0) {
                idle_ += kPollMillis;
                if (idle_ >= kLineIdleMillis)
                    return std::nullopt;
                continue;
            }
            idle_ = 0;
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    bool write(const std::string &text)
    {
        std::string line = text + "\n";
        std::size_t done = 0;
        while (done < line.size()) {
            ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_;
    const std::atomic<bool> &interrupted_;
    int idle_ = 0;
    std::string buffer_;
};

std::pair<std::string, std::string> split(const std::string &line)
{
    std::size_t gap = line.find(' ');
    if (gap == std::string::npos)
        return {line, {}};
    return {line.substr(0, gap), line.substr(gap + 1)};
}

std::vector<unsigned long> numbers(const std::string &text)
{
    std::vector<unsigned long> out;
    const char *p = text.c_str();
    while (*p != '\0') {
        char *end = nullptr;
        unsigned long v = std::strtoul(p, &end, 10);
        if (end == p)
            return {};
        out.push_back(v);
        p = end;
        while (*p == ' ')
            ++p;
    }
    return out;
}

std::string listAnswer(const std::vector<std::string> &texts)
{
    std::string out = std::to_string(texts.size());
    for (const std::string &t : texts)
        out += "\n" + fvtest::escape(t);
    return out;
}

// Reads the options and scripts up to "serve"; false when the line ended or
// a request was not understood (its answer is sent).
bool readRequest(Line &line, fvtest::ServerOptions *options, std::vector<fvtest::Script> *scripts)
{
    fvtest::TlsOptions tls;
    bool tls_wanted = false;
    for (;;) {
        auto request = line.read();
        if (!request)
            return false;
        auto [key, arg] = split(*request);
        auto n = numbers(arg);
        std::string file;
        std::string problem;
        if (key == "serve") {
            if (scripts->empty())
                return line.write("error no script") && false;
            if (tls_wanted)
                options->tls = tls;
            return true;
        } else if (key == "script") {
            std::string text;
            for (;;) {
                auto l = line.read();
                if (!l)
                    return false;
                if (*l == "end-script")
                    break;
                text += *l + "\n";
            }
            auto parsed = fvtest::Script::parse(text, &problem);
            if (!parsed)
                return line.write("error " + fvtest::escape(problem)) && false;
            scripts->push_back(std::move(*parsed));
        } else if (key == "unlimited") {
            options->unlimited = true;
        } else if (key == "implicit-tls") {
            options->implicit_tls = true;
        } else if ((key == "connections" || key == "read-timeout" || key == "accept-timeout" ||
                    key == "receive-buffer" || key == "port" || key == "tls-min" || key == "tls-max") &&
                   n.size() == 1) {
            if (key == "connections")
                options->connections = n[0];
            else if (key == "read-timeout")
                options->read_timeout = fvtest::Millis(n[0]);
            else if (key == "accept-timeout")
                options->accept_timeout = fvtest::Millis(n[0]);
            else if (key == "receive-buffer")
                options->receive_buffer = static_cast<int>(n[0]);
            else if (key == "port")
                options->port = static_cast<std::uint16_t>(n[0]);
            else
                (key == "tls-min" ? tls.min_version : tls.max_version) = static_cast<int>(n[0]);
        } else if ((key == "tls-cert" || key == "tls-chain" || key == "tls-key") &&
                   fvtest::unescape(arg, &file, &problem)) {
            (key == "tls-cert" ? tls.cert_file : key == "tls-chain" ? tls.chain_file : tls.key_file) = file;
            tls_wanted = true;
        } else {
            return line.write("error " + fvtest::escape("not understood: " + *request)) && false;
        }
    }
}

std::string tlsAnswer(const fvtest::TlsInfo &t)
{
    return listAnswer({t.handshake_done ? "1" : "0", t.version, std::to_string(t.version_number), t.cipher,
                       t.server_name, t.error, t.close_notify_received ? "1" : "0"});
}

void serveSession(int fd, const std::atomic<bool> *interrupted)
{
    Line line(fd, *interrupted);
    fvtest::ServerOptions options;
    std::vector<fvtest::Script> scripts;
    if (!readRequest(line, &options, &scripts))
        return;
    fvtest::ScriptServer server(std::move(scripts), options);
    if (server.port() == 0) {
        line.write("error " + fvtest::escape(server.report()));
        return;
    }
    if (!line.write("port " + std::to_string(server.port())))
        return;
    for (;;) {
        auto request = line.read();
        if (!request)
            break;
        auto [key, arg] = split(*request);
        auto n = numbers(arg);
        std::string answer;
        if (key == "wait-done" && n.size() == 1)
            answer = server.waitDone(fvtest::Millis(n[0])) ? "1" : "0";
        else if (key == "done")
            answer = server.done() ? "1" : "0";
        else if (key == "connection-count")
            answer = std::to_string(server.connectionCount());
        else if (key == "stop")
            server.stop(), answer = "ok";
        else if (key == "received" && n.size() == 1)
            answer = fvtest::escape(server.received(n[0]));
        else if (key == "messages" && n.size() == 1)
            answer = listAnswer(server.messages(n[0]));
        else if (key == "errors")
            answer = listAnswer(server.errors());
        else if (key == "report")
            answer = fvtest::escape(server.report());
        else if (key == "wait-received" && n.size() == 3)
            answer = server.waitReceived(n[0], n[1], fvtest::Millis(n[2])) ? "1" : "0";
        else if (key == "wait-closed" && n.size() == 2)
            answer = server.waitClosed(n[0], fvtest::Millis(n[1])) ? "1" : "0";
        else if (key == "tls" && n.size() == 1)
            answer = tlsAnswer(server.tls(n[0]));
        else
            answer = "error " + fvtest::escape("not understood: " + *request);
        if (!line.write(answer))
            break;
    }
    server.stop();
}

} // namespace

int RunControlServer(std::chrono::seconds idle, const std::atomic<bool> &interrupted)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) {
        std::perror("fvscriptserver: socket");
        return 1;
    }
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::perror("fvscriptserver: control listener");
        ::close(listener);
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);

    // Sessions run on their own threads, so a test may hold several servers
    // at once; the program ends after `idle` without a new control line.
    std::vector<std::thread> sessions;
    auto last = std::chrono::steady_clock::now();
    while (!interrupted && std::chrono::steady_clock::now() - last < idle) {
        pollfd p = {listener, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        last = std::chrono::steady_clock::now();
        sessions.emplace_back(serveSession, fd, &interrupted);
    }
    ::close(listener);
    for (std::thread &t : sessions)
        t.join();
    return 0;
}

// control.cpp - fvscriptserver's control mode: scripted servers made on
// request over a loopback control line, for test programs that cannot embed
// the server (a Windows build under Wine). Each control connection asks for
// one ScriptServer, gets its port, then queries it; closing the line stops it.
// The protocol is one line per request and per answer; texts are escaped as
// in the script text form (so no line holds a CR or LF of its own):
//   before serving:  connections N | unlimited | read-timeout MS |
//                    accept-timeout MS | receive-buffer N | port N |
//                    tls-cert FILE | tls-chain FILE | tls-key FILE |
//                    tls-min V | tls-max V | tls-cipher-list TEXT |
//                    tls-ciphersuites TEXT | tls-security-level N |
//                    tls-request-client-cert | tls-require-client-cert |
//                    tls-client-ca FILE | tls-no-close-notify |
//                    tls-segment N | tls-segment-delay MS | tls-coalesce |
//                    tls-cut-handshake N | implicit-tls |
//                    script, the script's text lines, end-script (once per
//                    script) | serve  -> "port N" or "error TEXT"
//   instead of a server, at the start of a line:
//                    certificates -> the test certificates of this process
//                    (server127 and intermediateLeaf also name localhost;
//                    made once, the folder removed at exit: the fields of
//                    TestCertificates in order, see certificateAnswer);
//                    make-certificate, then one escaped line each for the
//                    file, CN, SAN, CA (0/1), key kind (its number),
//                    digest, issuer certificate, issuer key, self-issued
//                    (0/1) -> cert, key, chain, subject;
//                    no-answer 0|1 -> "port N" of a listener on 127.0.0.1
//                    (or ::1) that answers no connect, kept while the line
//                    stays open.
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

#include "no_answer_listener.h"
#include "script_server.h"
#include "test_certs.h"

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
    for (const std::string &t : texts) {
        out += '\n';
        out += fvtest::escape(t);
    }
    return out;
}

std::string pairAnswer(const fvtest::TestKeyPair &p)
{
    return listAnswer({p.cert, p.key, p.chain, p.subject});
}

// The fixed set, in the order of TestCertificates' fields.
std::string certificateAnswer()
{
    const fvtest::TestCertificates &c = fvtest::GetTestCertificates();
    std::string out =
        listAnswer({c.dir, c.caCert, c.caKey, c.caSubjectDer, c.otherCaCert, c.otherCaKey, c.otherCaSubjectDer,
                    c.intermediateCert, c.storeDir, c.storeClientSubject, c.storeOtherSubject});
    for (const fvtest::TestKeyPair *p :
         {&c.server127, &c.serverLocalhost, &c.expired, &c.otherName, &c.selfSigned, &c.intermediateLeaf, &c.client})
        out.append(1, '\n').append(pairAnswer(*p));
    return out;
}

// make-certificate's nine lines, then the certificate it makes.
std::string makeCertificate(Line &line)
{
    std::vector<std::string> f;
    for (int i = 0; i < 9; ++i) {
        auto l = line.read();
        std::string text, problem;
        if (!l || !fvtest::unescape(*l, &text, &problem))
            return "error " + fvtest::escape("make-certificate needs nine escaped lines");
        f.push_back(text);
    }
    fvtest::CertRequest r;
    r.file = f[0];
    r.cn = f[1];
    r.san = f[2];
    r.ca = f[3] == "1";
    r.key = static_cast<fvtest::KeyKind>(std::atoi(f[4].c_str()));
    r.digest = f[5];
    r.issuerCert = f[6];
    r.issuerKey = f[7];
    r.selfIssued = f[8] == "1";
    return pairAnswer(fvtest::MakeTestCertificate(r));
}

enum class Request { Serve, Done, Failed };

// Reads the options and scripts up to "serve", or serves one request that
// makes no server; Failed when the line ended or a request was not
// understood (its answer is sent).
Request readRequest(Line &line, fvtest::ServerOptions *options, std::vector<fvtest::Script> *scripts,
                    std::unique_ptr<fvtest::NoAnswerListener> *quiet)
{
    fvtest::TlsOptions tls;
    bool tls_wanted = false;
    bool first = true;
    for (;; first = false) {
        auto request = line.read();
        if (!request)
            return Request::Failed;
        auto [key, arg] = split(*request);
        auto n = numbers(arg);
        std::string file;
        std::string problem;
        if (first && (key == "certificates" || key == "make-certificate" || key == "no-answer")) {
            std::string answer;
            try {
                if (key == "certificates") {
                    answer = certificateAnswer();
                } else if (key == "make-certificate") {
                    answer = makeCertificate(line);
                } else {
                    *quiet = std::make_unique<fvtest::NoAnswerListener>(arg == "1");
                    answer = (*quiet)->ready() ? "port " + std::to_string((*quiet)->port())
                                               : "error " + fvtest::escape((*quiet)->error());
                }
            } catch (const std::exception &e) {
                answer = "error " + fvtest::escape(e.what());
            }
            return line.write(answer) ? Request::Done : Request::Failed;
        } else if (key == "serve") {
            if (scripts->empty())
                return line.write("error no script"), Request::Failed;
            if (tls_wanted)
                options->tls = tls;
            return Request::Serve;
        } else if (key == "script") {
            std::string text;
            for (;;) {
                auto l = line.read();
                if (!l)
                    return Request::Failed;
                if (*l == "end-script")
                    break;
                text += *l + "\n";
            }
            auto parsed = fvtest::Script::parse(text, &problem);
            if (!parsed)
                return line.write("error " + fvtest::escape(problem)), Request::Failed;
            scripts->push_back(std::move(*parsed));
        } else if (key == "unlimited") {
            options->unlimited = true;
        } else if (key == "implicit-tls") {
            options->implicit_tls = true;
        } else if (key == "tls-request-client-cert" || key == "tls-require-client-cert") {
            (key == "tls-request-client-cert" ? tls.request_client_cert : tls.require_client_cert) = true;
        } else if (key == "tls-no-close-notify") {
            tls.send_close_notify = false;
        } else if (key == "tls-coalesce") {
            tls.coalesce_handshake = true;
        } else if ((key == "connections" || key == "read-timeout" || key == "accept-timeout" ||
                    key == "receive-buffer" || key == "port" || key == "tls-min" || key == "tls-max" ||
                    key == "tls-segment" || key == "tls-segment-delay" || key == "tls-cut-handshake") &&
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
            else if (key == "tls-segment")
                tls.segment_size = n[0];
            else if (key == "tls-segment-delay")
                tls.segment_delay = fvtest::Millis(n[0]);
            else if (key == "tls-cut-handshake")
                tls.cut_handshake_after = n[0];
            else
                (key == "tls-min" ? tls.min_version : tls.max_version) = static_cast<int>(n[0]);
        } else if (key == "tls-security-level") {
            tls.security_level = std::atoi(arg.c_str());
        } else if ((key == "tls-cert" || key == "tls-chain" || key == "tls-key" || key == "tls-client-ca" ||
                    key == "tls-cipher-list" || key == "tls-ciphersuites") &&
                   fvtest::unescape(arg, &file, &problem)) {
            (key == "tls-cert"          ? tls.cert_file
             : key == "tls-chain"       ? tls.chain_file
             : key == "tls-key"         ? tls.key_file
             : key == "tls-client-ca"   ? tls.client_ca_file
             : key == "tls-cipher-list" ? tls.cipher_list
                                        : tls.ciphersuites) = file;
            tls_wanted = true;
        } else {
            return line.write("error " + fvtest::escape("not understood: " + *request)), Request::Failed;
        }
    }
}

std::string tlsAnswer(const fvtest::TlsInfo &t)
{
    return listAnswer({t.handshake_done ? "1" : "0", t.version, std::to_string(t.version_number), t.cipher,
                       t.server_name, t.error, t.close_notify_received ? "1" : "0", t.client_cert ? "1" : "0",
                       t.client_subject, std::to_string(t.client_verify), std::to_string(t.renegotiations),
                       t.close_notify_sent ? "1" : "0"});
}

void serveSession(int fd, const std::atomic<bool> *interrupted)
{
    Line line(fd, *interrupted);
    fvtest::ServerOptions options;
    std::vector<fvtest::Script> scripts;
    std::unique_ptr<fvtest::NoAnswerListener> quiet;
    switch (readRequest(line, &options, &scripts, &quiet)) {
    case Request::Failed:
        return;
    case Request::Done:
        // What the request made (a quiet listener) lives as long as the line.
        while (line.read()) {
        }
        return;
    case Request::Serve:
        break;
    }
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
            answer.assign(1, server.waitDone(fvtest::Millis(n[0])) ? '1' : '0');
        else if (key == "done")
            answer.assign(1, server.done() ? '1' : '0');
        else if (key == "connection-count")
            answer = std::to_string(server.connectionCount());
        else if (key == "stop")
            server.stop(), answer.assign("ok", 2);
        else if (key == "received" && n.size() == 1)
            answer = fvtest::escape(server.received(n[0]));
        else if (key == "messages" && n.size() == 1)
            answer = listAnswer(server.messages(n[0]));
        else if (key == "errors")
            answer = listAnswer(server.errors());
        else if (key == "report")
            answer = fvtest::escape(server.report());
        else if (key == "wait-received" && n.size() == 3)
            answer.assign(1, server.waitReceived(n[0], n[1], fvtest::Millis(n[2])) ? '1' : '0');
        else if (key == "wait-closed" && n.size() == 2)
            answer.assign(1, server.waitClosed(n[0], fvtest::Millis(n[1])) ? '1' : '0');
        else if (key == "tls" && n.size() == 1)
            answer = tlsAnswer(server.tls(n[0]));
        else
            answer.assign("error ").append(fvtest::escape(std::string("not understood: ").append(*request)));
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
    // The test certificates are made before the first line so that the
    // runner can trust their CA (the second line) before any test asks.
    // Their leaves for 127.0.0.1 name localhost too: the Windows programs
    // connect by that name, since Wine's SSL policy matches no iPAddress
    // entry.
    std::string ca;
    try {
        fvtest::NameLocalhostWithTheAddress();
        ca = fvtest::GetTestCertificates().caCert;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "fvscriptserver: %s\n", e.what());
        ::close(listener);
        return 1;
    }
    std::printf("%u\n%s\n", static_cast<unsigned>(ntohs(address.sin_port)), ca.c_str());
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

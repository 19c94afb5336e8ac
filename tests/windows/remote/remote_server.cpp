// remote_server.cpp - the Windows side of the control line to fvscriptserver
// --control (see remote_server.h): one Winsock connection per server, one
// request line and one answer line at a time, every wait bounded.
#include "remote_server.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>

namespace fvtest {

namespace {

// The longest the server side may take to answer one request: above every
// wait a request asks for.
constexpr DWORD kAnswerMillis = 120000;

struct WinsockStarted {
    WinsockStarted()
    {
        WSADATA data;
        bStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockStarted()
    {
        if (bStarted)
            WSACleanup();
    }
    bool bStarted = false;
};

SOCKET Dial(std::string *failure)
{
    static WinsockStarted winsock;
    const char *port = std::getenv("FVWIN_CONTROL_PORT");
    if (!winsock.bStarted || port == nullptr || std::atoi(port) <= 0) {
        *failure = "no control line: FVWIN_CONTROL_PORT is not set (scripts/check-windows.sh sets it)";
        return INVALID_SOCKET;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        *failure = "the control line could not be opened (error " + std::to_string(WSAGetLastError()) + ")";
        if (s != INVALID_SOCKET)
            closesocket(s);
        return INVALID_SOCKET;
    }
    DWORD timeout = kAnswerMillis;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
    return s;
}

std::string Unescaped(const std::string &text)
{
    std::string out, problem;
    return unescape(text, &out, &problem) ? out : text;
}

} // namespace

ScriptServer::ScriptServer(Script script, ServerOptions options)
    : ScriptServer(std::vector<Script>{std::move(script)}, std::move(options))
{
}

ScriptServer::ScriptServer(std::vector<Script> scripts, ServerOptions options)
{
    control_ = static_cast<std::uintptr_t>(Dial(&failure_));
    if (static_cast<SOCKET>(control_) == INVALID_SOCKET)
        return;
    std::string request;
    auto option = [&](const std::string &line) { request += line + "\n"; };
    if (options.port != 0)
        option("port " + std::to_string(options.port));
    if (options.connections != 0)
        option("connections " + std::to_string(options.connections));
    if (options.unlimited)
        option("unlimited");
    option("read-timeout " + std::to_string(options.read_timeout.count()));
    option("accept-timeout " + std::to_string(options.accept_timeout.count()));
    if (options.receive_buffer)
        option("receive-buffer " + std::to_string(*options.receive_buffer));
    if (options.tls) {
        if (!options.tls->cert_file.empty())
            option("tls-cert " + escape(options.tls->cert_file));
        if (!options.tls->chain_file.empty())
            option("tls-chain " + escape(options.tls->chain_file));
        option("tls-key " + escape(options.tls->key_file));
        option("tls-min " + std::to_string(options.tls->min_version));
        option("tls-max " + std::to_string(options.tls->max_version));
    }
    if (options.implicit_tls)
        option("implicit-tls");
    for (const Script &script : scripts)
        request += "script\n" + script.text() + "end-script\n";
    request += "serve";
    std::string answer = ask(request);
    if (answer.rfind("port ", 0) == 0)
        port_ = static_cast<std::uint16_t>(std::atoi(answer.c_str() + 5));
    else if (failure_.empty())
        failure_ = "the control server refused the request: " + Unescaped(answer);
}

ScriptServer::~ScriptServer()
{
    if (static_cast<SOCKET>(control_) != INVALID_SOCKET) {
        ask("stop");
        closesocket(static_cast<SOCKET>(control_));
    }
}

bool ScriptServer::sendLine(const std::string &line) const
{
    std::string bytes = line + "\n";
    size_t done = 0;
    while (done < bytes.size()) {
        int n = send(static_cast<SOCKET>(control_), bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> ScriptServer::readLine() const
{
    for (;;) {
        size_t eol = buffer_.find('\n');
        if (eol != std::string::npos) {
            std::string line = buffer_.substr(0, eol);
            buffer_.erase(0, eol + 1);
            return line;
        }
        char chunk[4096];
        int n = recv(static_cast<SOCKET>(control_), chunk, sizeof chunk, 0);
        if (n <= 0)
            return std::nullopt;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

std::string ScriptServer::ask(const std::string &request) const
{
    if (static_cast<SOCKET>(control_) == INVALID_SOCKET)
        return {};
    std::optional<std::string> answer;
    if (sendLine(request))
        answer = readLine();
    if (!answer) {
        if (failure_.empty())
            failure_ = "the control line broke at: " + request.substr(0, request.find('\n'));
        return {};
    }
    return *answer;
}

std::vector<std::string> ScriptServer::askList(const std::string &request) const
{
    std::vector<std::string> out;
    long count = std::atol(ask(request).c_str());
    for (long i = 0; i < count; ++i) {
        auto line = readLine();
        if (!line)
            break;
        out.push_back(Unescaped(*line));
    }
    return out;
}

bool ScriptServer::waitDone(Millis limit) const
{
    return askYes("wait-done " + std::to_string(limit.count()));
}

bool ScriptServer::done() const
{
    return askYes("done");
}

void ScriptServer::stop()
{
    ask("stop");
}

std::size_t ScriptServer::connectionCount() const
{
    return static_cast<std::size_t>(std::atol(ask("connection-count").c_str()));
}

std::string ScriptServer::received(std::size_t index) const
{
    return Unescaped(ask("received " + std::to_string(index)));
}

std::vector<std::string> ScriptServer::messages(std::size_t index) const
{
    return askList("messages " + std::to_string(index));
}

TlsInfo ScriptServer::tls(std::size_t index) const
{
    std::vector<std::string> f = askList("tls " + std::to_string(index));
    TlsInfo info;
    if (f.size() == 7) {
        info.handshake_done = f[0] == "1";
        info.version = f[1];
        info.version_number = std::atoi(f[2].c_str());
        info.cipher = f[3];
        info.server_name = f[4];
        info.error = f[5];
        info.close_notify_received = f[6] == "1";
    }
    return info;
}

bool ScriptServer::waitReceived(std::size_t index, std::size_t count, Millis limit) const
{
    return askYes("wait-received " + std::to_string(index) + " " + std::to_string(count) + " " +
                  std::to_string(limit.count()));
}

bool ScriptServer::waitClosed(std::size_t index, Millis limit) const
{
    return askYes("wait-closed " + std::to_string(index) + " " + std::to_string(limit.count()));
}

std::vector<std::string> ScriptServer::errors() const
{
    std::vector<std::string> out = askList("errors");
    if (!failure_.empty())
        out.insert(out.begin(), failure_);
    return out;
}

std::string ScriptServer::report() const
{
    std::string text = Unescaped(ask("report"));
    return failure_.empty() ? text : failure_ + "\n" + text;
}

} // namespace fvtest

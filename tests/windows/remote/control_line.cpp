// control_line.cpp - one Winsock connection to fvscriptserver --control (see
// control_line.h), with receive and send time-outs above every wait that a
// request asks the server side for.
#include "control_line.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>

#include "script.h"

namespace fvtest {

namespace {

// The longest the server side may take to answer one request.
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

} // namespace

std::string Unescaped(const std::string &text)
{
    std::string out, problem;
    return unescape(text, &out, &problem) ? out : text;
}

ControlLine::ControlLine() : socket_(static_cast<std::uintptr_t>(INVALID_SOCKET))
{
    static WinsockStarted winsock;
    const char *port = std::getenv("FVWIN_CONTROL_PORT");
    if (!winsock.bStarted || port == nullptr || std::atoi(port) <= 0) {
        fail("no control line: FVWIN_CONTROL_PORT is not set (scripts/check-windows.sh sets it)");
        return;
    }
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        fail("the control line could not be opened (error " + std::to_string(WSAGetLastError()) + ")");
        if (s != INVALID_SOCKET)
            closesocket(s);
        return;
    }
    DWORD timeout = kAnswerMillis;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
    socket_ = static_cast<std::uintptr_t>(s);
}

ControlLine::~ControlLine()
{
    if (open())
        closesocket(static_cast<SOCKET>(socket_));
}

bool ControlLine::open() const
{
    return static_cast<SOCKET>(socket_) != INVALID_SOCKET;
}

bool ControlLine::sendLine(const std::string &line)
{
    std::string bytes = line + "\n";
    size_t done = 0;
    while (done < bytes.size()) {
        int n = send(static_cast<SOCKET>(socket_), bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> ControlLine::readLine()
{
    for (;;) {
        size_t eol = buffer_.find('\n');
        if (eol != std::string::npos) {
            std::string line = buffer_.substr(0, eol);
            buffer_.erase(0, eol + 1);
            return line;
        }
        char chunk[4096];
        int n = recv(static_cast<SOCKET>(socket_), chunk, sizeof chunk, 0);
        if (n <= 0)
            return std::nullopt;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

std::string ControlLine::ask(const std::string &request)
{
    if (!open())
        return {};
    std::optional<std::string> answer;
    if (sendLine(request))
        answer = readLine();
    if (!answer) {
        fail("the control line broke at: " + request.substr(0, request.find('\n')));
        return {};
    }
    return *answer;
}

std::vector<std::string> ControlLine::askList(const std::string &request)
{
    std::string head = ask(request);
    if (head.rfind("error ", 0) == 0) {
        fail("the control server refused " + request.substr(0, request.find('\n')) + ": " + Unescaped(head.substr(6)));
        return {};
    }
    return listOf(head);
}

std::vector<std::string> ControlLine::readList()
{
    auto head = readLine();
    if (!head) {
        fail("the control line broke in an answer");
        return {};
    }
    return listOf(*head);
}

std::vector<std::string> ControlLine::listOf(const std::string &head)
{
    std::vector<std::string> out;
    long count = std::atol(head.c_str());
    for (long i = 0; i < count; ++i) {
        auto line = readLine();
        if (!line) {
            fail("the control line broke in an answer");
            break;
        }
        out.push_back(Unescaped(*line));
    }
    return out;
}

} // namespace fvtest

// main.cpp - fvasyncsend: sends one message the way a windowed application
// does in asynchronous mode. The connect returns at once; a plain message
// loop (GetMessage, DispatchMessage) then runs everything: the connect
// event arrives at the window as an event message, and each step of the
// conversation after it (EHLO, MAIL, RCPT, the message file, the end of
// data, QUIT) runs from a message the window posts to itself, so that no
// step runs inside an event and the loop stays in charge between steps.
// A progress line on standard error follows the message text.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fvmail32.h>

namespace {

enum ExitStatus { kSent = 0, kUsage = 1, kConnection = 2, kRefused = 4, kInput = 5 };

const char kUsageText[] = "usage: fvasyncsend [options] --server HOST --from ADDRESS --to ADDRESS... MESSAGE\n"
                          "Sends the message file MESSAGE through an SMTP server with the library in\n"
                          "asynchronous mode, driven by a window message loop.\n"
                          "\n"
                          "  --server HOST      the mail server (host name or dotted address)\n"
                          "  --port N           its port (default 25)\n"
                          "  --helo DOMAIN      the name to greet the server with (default localhost)\n"
                          "  --timeout SECONDS  limit of the connect and of each wait, 1 to 600 (default 60)\n"
                          "  --from ADDRESS     the return address (MAIL FROM)\n"
                          "  --to ADDRESS       a recipient; repeat for more\n"
                          "  -q, --quiet        no progress line and no line on success\n"
                          "  -h, --help         show this text\n"
                          "\n"
                          "Exit status: 0 sent, 1 usage, 2 connection, 4 refused by the server,\n"
                          "5 the message file cannot be read.\n";

constexpr UINT kNotifyMessage = WM_USER + 1; // socket notifications, for the library
constexpr UINT kEventMessage = WM_USER + 2;  // the library's events
constexpr UINT kStepMessage = WM_APP + 1;    // the next step of the conversation
constexpr UINT_PTR kConnectTimer = 1;

struct Options {
    std::string server;
    INT port = 0;
    INT timeout = 60;
    std::string helo = "localhost";
    std::string from;
    std::vector<std::string> to;
    std::string message;
    bool quiet = false;
};

enum class Step { Hello, Sender, Recipients, Text, End, Quit };

// What the window procedure works with: one send.
struct Send {
    Options options;
    INT client = INVALID_CLIENT;
    HWND window = nullptr;
    std::uintmax_t size = 0;
    bool progressShown = false;
    int status = kSent;
};

Send *g_send = nullptr;

std::string ErrorText(INT nError)
{
    char text[256];
    if (SmtpGetErrorStringA(nError, text, sizeof text) > 0)
        return text;
    return "error " + std::to_string(nError);
}

// The last reply on one line, for a failure message.
std::string LastReply(INT hClient)
{
    char text[512];
    INT n = SmtpGetResultStringA(hClient, text, sizeof text);
    std::string line(text, n > 0 ? static_cast<size_t>(n) : 0);
    for (char &c : line)
        if (c == '\r' || c == '\n')
            c = ' ';
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

void EndProgressLine(Send &send)
{
    if (send.progressShown)
        std::fputc('\n', stderr);
    send.progressShown = false;
}

// Ends the conversation with status: QUIT (the library's disconnect) when the
// client is still there, then the message loop.
void Finish(Send &send, int status)
{
    EndProgressLine(send);
    send.status = status;
    if (send.client != INVALID_CLIENT)
        SmtpDisconnect(send.client);
    send.client = INVALID_CLIENT;
    PostQuitMessage(status);
}

void Fail(Send &send, const char *szStep, int status)
{
    INT nError = SmtpGetLastError();
    std::string reply = send.client != INVALID_CLIENT ? LastReply(send.client) : std::string();
    std::fprintf(stderr, "fvasyncsend: %s failed: %s%s%s\n", szStep, ErrorText(nError).c_str(),
                 reply.empty() ? "" : ": ", reply.c_str());
    // A reply that refused the step is the server's word; anything else is
    // the connection's failure.
    bool bRefused = status == kRefused && SmtpGetResultCode(send.client) >= 400;
    Finish(send, bRefused ? kRefused : kConnection);
}

void Next(Send &send, Step step)
{
    PostMessageA(send.window, kStepMessage, static_cast<WPARAM>(step), 0);
}

// One step of the conversation, run from the message loop.
void RunStep(Send &send, Step step)
{
    switch (step) {
    case Step::Hello:
        if (SmtpHelloA(send.client, send.options.helo.c_str()) == SMTP_ERROR)
            return Fail(send, "EHLO", kConnection);
        return Next(send, Step::Sender);
    case Step::Sender:
        if (SmtpBeginMessageA(send.client, send.options.from.c_str()) == SMTP_ERROR)
            return Fail(send, "MAIL", kRefused);
        return Next(send, Step::Recipients);
    case Step::Recipients:
        for (const std::string &to : send.options.to)
            if (SmtpAddRecipientA(send.client, to.c_str()) == SMTP_ERROR)
                return Fail(send, "RCPT", kRefused);
        return Next(send, Step::Text);
    case Step::Text:
        if (SmtpAppendMessageA(send.client, send.options.message.c_str()) == SMTP_ERROR)
            return Fail(send, "message text", kConnection);
        return Next(send, Step::End);
    case Step::End:
        if (SmtpEndMessage(send.client) == SMTP_ERROR)
            return Fail(send, "end of data", kRefused);
        EndProgressLine(send);
        if (!send.options.quiet)
            std::printf("sent: %s\n", LastReply(send.client).c_str());
        return Next(send, Step::Quit);
    case Step::Quit:
        return Finish(send, kSent);
    }
}

// An event of the library: the connect event starts the conversation, the
// progress events redraw the progress line. Handlers only post: the steps
// run from the message loop, outside the event.
void OnEvent(Send &send, UINT nEvent, DWORD dwError)
{
    switch (nEvent) {
    case SMTP_EVENT_CONNECT:
        KillTimer(send.window, kConnectTimer);
        if (dwError != 0) {
            // The library has released the client already.
            send.client = INVALID_CLIENT;
            std::fprintf(stderr, "fvasyncsend: connect failed: %s\n", ErrorText(static_cast<INT>(dwError)).c_str());
            Finish(send, kConnection);
            return;
        }
        if (!send.options.quiet)
            std::printf("connected: %s\n", LastReply(send.client).c_str());
        Next(send, Step::Hello);
        return;
    case SMTP_EVENT_PROGRESS:
        if (!send.options.quiet) {
            INT nCopied = SmtpGetMessageBytesCopied(send.client, nullptr);
            std::fprintf(stderr, "\rmessage text: %d of %ju bytes", nCopied, send.size);
            std::fflush(stderr);
            send.progressShown = true;
        }
        return;
    default:
        return;
    }
}

LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (g_send != nullptr) {
        Send &send = *g_send;
        if (uMsg == kEventMessage) {
            OnEvent(send, LOWORD(lParam), HIWORD(lParam));
            return 0;
        }
        if (uMsg == kStepMessage) {
            RunStep(send, static_cast<Step>(wParam));
            return 0;
        }
        if (uMsg == WM_TIMER && wParam == kConnectTimer) {
            KillTimer(hWnd, kConnectTimer);
            std::fprintf(stderr, "fvasyncsend: connect failed: no connection within %d seconds\n",
                         send.options.timeout);
            Finish(send, kConnection);
            return 0;
        }
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

bool ParseNumber(const char *szText, INT nLow, INT nHigh, INT *lpnValue)
{
    char *end = nullptr;
    long value = std::strtol(szText, &end, 10);
    if (end == szText || *end != '\0' || value < nLow || value > nHigh)
        return false;
    *lpnValue = static_cast<INT>(value);
    return true;
}

// The options, or the exit status of a usage error (-1: go on).
int ParseOptions(int argc, char **argv, Options *lpOptions)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto takes = [&](std::string_view name) {
            if (arg != name)
                return false;
            if (value == nullptr)
                throw std::string(arg) + " needs a value";
            ++i;
            return true;
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsageText, stdout);
            return kSent;
        } else if (arg == "-q" || arg == "--quiet") {
            lpOptions->quiet = true;
        } else if (takes("--server")) {
            lpOptions->server = value;
        } else if (takes("--port")) {
            if (!ParseNumber(value, 1, 65535, &lpOptions->port))
                throw std::string("--port must be 1 to 65535");
        } else if (takes("--timeout")) {
            if (!ParseNumber(value, 1, 600, &lpOptions->timeout))
                throw std::string("--timeout must be 1 to 600");
        } else if (takes("--helo")) {
            lpOptions->helo = value;
        } else if (takes("--from")) {
            lpOptions->from = value;
        } else if (takes("--to")) {
            lpOptions->to.push_back(value);
        } else if (!arg.empty() && arg[0] == '-') {
            throw "unknown option " + std::string(arg);
        } else if (lpOptions->message.empty()) {
            lpOptions->message = std::string(arg);
        } else {
            throw std::string("one message file only");
        }
    }
    if (lpOptions->server.empty() || lpOptions->from.empty() || lpOptions->to.empty() || lpOptions->message.empty())
        throw std::string("--server, --from, --to and MESSAGE are needed");
    return -1;
}

int Run(Send &send)
{
    std::error_code ec;
    send.size = std::filesystem::file_size(send.options.message, ec);
    if (ec) {
        std::fprintf(stderr, "fvasyncsend: cannot read %s\n", send.options.message.c_str());
        return kInput;
    }

    WNDCLASSA wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.lpszClassName = "fvasyncsend";
    if (RegisterClassA(&wc) == 0)
        return kConnection;
    send.window = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (send.window == nullptr)
        return kConnection;

    if (SmtpInitializeA(nullptr, nullptr) != 1) {
        std::fprintf(stderr, "fvasyncsend: the library cannot start: %s\n", ErrorText(SmtpGetLastError()).c_str());
        return kConnection;
    }
    int status = kConnection;
    send.client = SmtpAsyncConnectA(send.options.server.c_str(), send.options.port, send.options.timeout, send.window,
                                    kNotifyMessage);
    if (send.client == INVALID_CLIENT) {
        std::fprintf(stderr, "fvasyncsend: connect failed: %s\n", ErrorText(SmtpGetLastError()).c_str());
    } else {
        SmtpEnableEvents(send.client, send.window, kEventMessage);
        // The connect event normally comes at once; the timer bounds a
        // connection that is never answered.
        SetTimer(send.window, kConnectTimer, static_cast<UINT>(send.options.timeout) * 1000, nullptr);
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        status = send.status;
    }
    SmtpUninitialize();
    DestroyWindow(send.window);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    Send send;
    try {
        int status = ParseOptions(argc, argv, &send.options);
        if (status >= 0)
            return status;
    } catch (const std::string &problem) {
        std::fprintf(stderr, "fvasyncsend: %s\n%s", problem.c_str(), kUsageText);
        return kUsage;
    }
    g_send = &send;
    int status = Run(send);
    g_send = nullptr;
    return status;
}

// bench_async.cpp - the benchmark's client in asynchronous mode: many small
// messages over one connection, sent as a windowed application sends them.
// The connect completes in the message loop (the connect event), and each
// step of each message (envelope, recipient, text, end of data) runs from a
// message the window posts to itself, with the socket's notifications
// arriving at the same window and turned into events meanwhile.
//   bench_async small PORT COUNT FILE   seconds for COUNT messages
// Prints "seconds S".
#include <fvmail32.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr UINT kNotifyMessage = WM_USER + 1;
constexpr UINT kEventMessage = WM_USER + 2;
constexpr UINT kStepMessage = WM_APP + 1;
constexpr long kWarmUp = 20;

enum Step { kBegin, kRecipient, kText, kEnd };

struct Run {
    INT client = INVALID_CLIENT;
    HWND window = nullptr;
    std::string text;
    long count = 0;
    long sent = 0; // warm-up messages included
    Clock::time_point start;
    double seconds = 0;
};

Run g_run;

[[noreturn]] void Fail(const char *szStep)
{
    std::fprintf(stderr, "bench_async: %s failed, error %d\n", szStep, SmtpGetLastError());
    std::exit(1);
}

void Post(Step step)
{
    PostMessageA(g_run.window, kStepMessage, static_cast<WPARAM>(step), 0);
}

void RunStep(Step step)
{
    switch (step) {
    case kBegin:
        if (g_run.sent == kWarmUp)
            g_run.start = Clock::now();
        if (SmtpBeginMessageA(g_run.client, "bench@client.test") == SMTP_ERROR)
            Fail("MAIL");
        return Post(kRecipient);
    case kRecipient:
        if (SmtpAddRecipientA(g_run.client, "sink@server.test") == SMTP_ERROR)
            Fail("RCPT");
        return Post(kText);
    case kText:
        if (SmtpWriteEx(g_run.client, g_run.text.data(), static_cast<INT>(g_run.text.size()), 1) == SMTP_ERROR)
            Fail("write");
        return Post(kEnd);
    case kEnd:
        if (SmtpEndMessage(g_run.client) == SMTP_ERROR)
            Fail("end of data");
        if (++g_run.sent < kWarmUp + g_run.count)
            return Post(kBegin);
        g_run.seconds = std::chrono::duration<double>(Clock::now() - g_run.start).count();
        PostQuitMessage(0);
        return;
    }
}

LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == kEventMessage && LOWORD(lParam) == SMTP_EVENT_CONNECT) {
        if (HIWORD(lParam) != 0) {
            SmtpSetLastError(HIWORD(lParam));
            Fail("connect");
        }
        // EHLO runs from the loop too, then the messages.
        PostMessageA(hWnd, kStepMessage + 1, 0, 0);
        return 0;
    }
    if (uMsg == kStepMessage + 1) {
        if (SmtpHelloA(g_run.client, "client.test") == SMTP_ERROR)
            Fail("EHLO");
        Post(kBegin);
        return 0;
    }
    if (uMsg == kStepMessage) {
        RunStep(static_cast<Step>(wParam));
        return 0;
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5 || std::strcmp(argv[1], "small") != 0) {
        std::fprintf(stderr, "usage: bench_async small PORT COUNT FILE\n");
        return 2;
    }
    std::ifstream in(argv[4], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "bench_async: cannot read %s\n", argv[4]);
        return 1;
    }
    g_run.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    g_run.count = std::atol(argv[3]);

    WNDCLASSA wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.lpszClassName = "bench_async";
    RegisterClassA(&wc);
    g_run.window = CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    if (g_run.window == nullptr || SmtpInitializeA(nullptr, nullptr) != 1)
        Fail("start");
    g_run.client = SmtpAsyncConnectA("127.0.0.1", std::atoi(argv[2]), 60, g_run.window, kNotifyMessage);
    if (g_run.client == INVALID_CLIENT)
        Fail("connect");
    SmtpEnableEvents(g_run.client, g_run.window, kEventMessage);

    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    SmtpDisconnect(g_run.client);
    SmtpUninitialize();
    DestroyWindow(g_run.window);
    std::printf("seconds %.6f\n", g_run.seconds);
    return 0;
}

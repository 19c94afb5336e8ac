// bench_ours.cpp - the benchmark's client built on the library: many small
// messages over one connection (with the heap allocations each costs), or
// one large message in convert or raw mode, or appended from its file, or
// in convert or raw mode on a client connected with SMTP_OPTION_BDAT (BDAT
// chunks where the server offers CHUNKING; raw text goes unstuffed).
//   bench_ours small PORT COUNT FILE                           seconds for COUNT messages
//   bench_ours big PORT FILE convert|raw|append|bdat|bdat_raw  seconds for one message
// FV_BENCH_TRACE=loaded (the trace component loaded, the trace off) or
// FV_BENCH_TRACE=FILE (the trace on, into FILE) measures the trace's cost.
// Prints "seconds S" (and "allocations_per_message A" for small, where the
// allocation counter is linked in: not in the Windows build).
#ifndef _WIN32
#include "alloc_counter.h"
#endif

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

[[noreturn]] void Fail(const char *szStep)
{
    std::fprintf(stderr, "bench_ours: %s failed, error %d\n", szStep, SmtpGetLastError());
    std::exit(1);
}

std::string ReadWhole(const char *szPath)
{
    std::ifstream in(szPath, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "bench_ours: cannot read %s\n", szPath);
        std::exit(1);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

INT ConnectAndGreet(INT nPort, DWORD dwOptions = 0)
{
    INT hClient = SmtpConnectExA("127.0.0.1", nPort, 60, dwOptions);
    if (hClient == INVALID_CLIENT)
        Fail("connect");
    if (SmtpHelloA(hClient, "client.test") == SMTP_ERROR)
        Fail("EHLO");
    return hClient;
}

void BeginOne(INT hClient)
{
    if (SmtpBeginMessageA(hClient, "bench@client.test") == SMTP_ERROR)
        Fail("MAIL");
    if (SmtpAddRecipientA(hClient, "sink@server.test") == SMTP_ERROR)
        Fail("RCPT");
}

void EndOne(INT hClient)
{
    if (SmtpEndMessage(hClient) == SMTP_ERROR)
        Fail("end of data");
}

void SendOne(INT hClient, const std::string &text, UINT fuMode)
{
    BeginOne(hClient);
    if (SmtpWriteEx(hClient, text.data(), static_cast<INT>(text.size()), fuMode) == SMTP_ERROR)
        Fail("write");
    EndOne(hClient);
}

void AppendOne(INT hClient, const char *szPath)
{
    BeginOne(hClient);
    if (SmtpAppendMessageA(hClient, szPath) == SMTP_ERROR)
        Fail("append");
    EndOne(hClient);
}

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    bool bSmall = argc >= 5 && std::strcmp(argv[1], "small") == 0;
    bool bBig = argc >= 5 && std::strcmp(argv[1], "big") == 0;
    if ((!bSmall && !bBig) || argc > 5) {
        std::fprintf(stderr,
                     "usage: bench_ours small PORT COUNT FILE | big PORT FILE convert|raw|append|bdat|bdat_raw\n");
        return 2;
    }
    if (SmtpInitializeA(nullptr, nullptr) != 1)
        Fail("SmtpInitialize");
    // FV_BENCH_TRACE: "loaded" loads the trace component and turns it off
    // again (a loaded but idle trace); a file name traces into that file,
    // with hex dumps.
    if (const char *szTrace = std::getenv("FV_BENCH_TRACE"); szTrace != nullptr && *szTrace != '\0') {
        bool bLoadedOnly = std::strcmp(szTrace, "loaded") == 0;
        if (SmtpEnableTraceA(bLoadedOnly ? "/dev/null" : szTrace, TRACE_HEXDUMP) == 0)
            Fail("SmtpEnableTrace");
        if (bLoadedOnly)
            SmtpDisableTrace();
    }
    INT nPort = std::atoi(argv[2]);

    if (bSmall) {
        long nCount = std::atol(argv[3]);
        std::string text = ReadWhole(argv[4]);
        INT hClient = ConnectAndGreet(nPort);
        for (int i = 0; i < 20; ++i) // warm-up: first-use allocations are not per message
            SendOne(hClient, text, 1);
#ifndef _WIN32
        unsigned long long nBefore = AllocationCount();
#endif
        auto start = Clock::now();
        for (long i = 0; i < nCount; ++i)
            SendOne(hClient, text, 1);
        double dSeconds = Seconds(start);
        SmtpDisconnect(hClient);
#ifdef _WIN32
        std::printf("seconds %.6f\n", dSeconds);
#else
        unsigned long long nAllocations = AllocationCount() - nBefore;
        std::printf("seconds %.6f allocations_per_message %.3f\n", dSeconds,
                    static_cast<double>(nAllocations) / static_cast<double>(nCount));
#endif
    } else if (std::strcmp(argv[4], "append") == 0) {
        auto start = Clock::now();
        INT hClient = ConnectAndGreet(nPort);
        AppendOne(hClient, argv[3]);
        double dSeconds = Seconds(start);
        SmtpDisconnect(hClient);
        std::printf("seconds %.6f\n", dSeconds);
    } else {
        std::string text = ReadWhole(argv[3]);
        UINT fuMode = std::strcmp(argv[4], "raw") == 0 || std::strcmp(argv[4], "bdat_raw") == 0 ? 0 : 1;
        bool bChunks = std::strncmp(argv[4], "bdat", 4) == 0;
        auto start = Clock::now();
        INT hClient = ConnectAndGreet(nPort, bChunks ? SMTP_OPTION_BDAT : 0);
        DWORD dwOffered = 0;
        if (bChunks && (!SmtpGetExtendedOptions(hClient, &dwOffered) || !(dwOffered & SMTP_OPTION_CHUNKING))) {
            std::fprintf(stderr, "bench_ours: the server does not offer CHUNKING\n");
            return 1;
        }
        SendOne(hClient, text, fuMode);
        double dSeconds = Seconds(start);
        SmtpDisconnect(hClient);
        std::printf("seconds %.6f\n", dSeconds);
    }
    SmtpUninitialize();
    return 0;
}

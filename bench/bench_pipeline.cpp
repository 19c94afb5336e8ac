// bench_pipeline.cpp - the benchmark's client for the one-call send: COUNT
// messages of FILE over one connection, each with SmtpSendMessage, on a
// client connected with SMTP_OPTION_PIPELINE (its envelope in one batch
// where the server offers PIPELINING) or without it (step by step), or with
// SMTP_OPTION_PIPELINE and SMTP_OPTION_BDAT (the text in BDAT chunks; the
// server must offer PIPELINING and CHUNKING).
//   bench_pipeline PORT COUNT FILE pipelined|stepwise|chunked
// Prints "seconds S allocations_per_message A".
#include "alloc_counter.h"

#include <fvmail32.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const char *szStep)
{
    std::fprintf(stderr, "bench_pipeline: %s failed, error %d\n", szStep, SmtpGetLastError());
    std::exit(1);
}

void SendOne(INT hClient, const char *szFile)
{
    if (SmtpSendMessageA(hClient, "bench@client.test", "sink@server.test", szFile) == SMTP_ERROR)
        Fail("SmtpSendMessage");
}

} // namespace

int main(int argc, char **argv)
{
    bool bKnown = argc == 5 && (std::strcmp(argv[4], "pipelined") == 0 || std::strcmp(argv[4], "stepwise") == 0 ||
                                std::strcmp(argv[4], "chunked") == 0);
    if (!bKnown) {
        std::fprintf(stderr, "usage: bench_pipeline PORT COUNT FILE pipelined|stepwise|chunked\n");
        return 2;
    }
    if (SmtpInitializeA(nullptr, nullptr) != 1)
        Fail("SmtpInitialize");
    bool bChunked = std::strcmp(argv[4], "chunked") == 0;
    bool bPipelined = bChunked || std::strcmp(argv[4], "pipelined") == 0;
    long nCount = std::atol(argv[2]);
    const char *szFile = argv[3];

    DWORD dwOptions = (bPipelined ? SMTP_OPTION_PIPELINE : 0) | (bChunked ? SMTP_OPTION_BDAT : 0);
    INT hClient = SmtpConnectExA("127.0.0.1", std::atoi(argv[1]), 60, dwOptions);
    if (hClient == INVALID_CLIENT)
        Fail("connect");
    if (SmtpHelloA(hClient, "client.test") == SMTP_ERROR)
        Fail("EHLO");
    DWORD dwOffered = 0;
    if (bPipelined && (!SmtpGetExtendedOptions(hClient, &dwOffered) || !(dwOffered & SMTP_OPTION_PIPELINING))) {
        std::fprintf(stderr, "bench_pipeline: the server does not offer PIPELINING\n");
        return 1;
    }
    if (bChunked && !(dwOffered & SMTP_OPTION_CHUNKING)) {
        std::fprintf(stderr, "bench_pipeline: the server does not offer CHUNKING\n");
        return 1;
    }
    for (int i = 0; i < 20; ++i) // warm-up: first-use allocations are not per message
        SendOne(hClient, szFile);
    unsigned long long nBefore = AllocationCount();
    auto start = Clock::now();
    for (long i = 0; i < nCount; ++i)
        SendOne(hClient, szFile);
    double dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    unsigned long long nAllocations = AllocationCount() - nBefore;
    SmtpDisconnect(hClient);
    SmtpUninitialize();
    std::printf("seconds %.6f allocations_per_message %.3f\n", dSeconds,
                static_cast<double>(nAllocations) / static_cast<double>(nCount));
    return 0;
}

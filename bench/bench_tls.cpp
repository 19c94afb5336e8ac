// bench_tls.cpp - the benchmark's TLS client built on the library: implicit
// TLS (SMTP_OPTION_SECURE | SMTP_OPTION_SECURE_NOEXT), the server's
// certificate verified against the trust store that SSL_CERT_FILE names.
//   bench_tls big PORT FILE          one message of FILE in convert mode
//   bench_tls handshakes PORT COUNT  COUNT times: connect, handshake,
//                                    greeting, EHLO, QUIT
// Prints "seconds S", timed from the first connect to the last reply. Fails
// unless the connection is TLS 1.3.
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
    std::fprintf(stderr, "bench_tls: %s failed, error %d\n", szStep, SmtpGetLastError());
    std::exit(1);
}

std::string ReadWhole(const char *szPath)
{
    std::ifstream in(szPath, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "bench_tls: cannot read %s\n", szPath);
        std::exit(1);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

INT ConnectAndGreet(INT nPort)
{
    INT hClient = SmtpConnectExA("127.0.0.1", nPort, 60, SMTP_OPTION_SECURE | SMTP_OPTION_SECURE_NOEXT);
    if (hClient == INVALID_CLIENT)
        Fail("connect");
    if (SmtpHelloA(hClient, "client.test") == SMTP_ERROR)
        Fail("EHLO");
    return hClient;
}

void CheckTls13(INT hClient)
{
    SECURITYINFOA info{};
    info.dwSize = sizeof(info);
    if (!SmtpGetSecurityInformationA(hClient, &info))
        Fail("SmtpGetSecurityInformation");
    if (info.dwProtocol != SECURITY_PROTOCOL_TLS13) {
        std::fprintf(stderr, "bench_tls: protocol %lu, not TLS 1.3\n", static_cast<unsigned long>(info.dwProtocol));
        std::exit(1);
    }
}

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    bool bBig = argc == 4 && std::strcmp(argv[1], "big") == 0;
    bool bHandshakes = argc == 4 && std::strcmp(argv[1], "handshakes") == 0;
    if (!bBig && !bHandshakes) {
        std::fprintf(stderr, "usage: bench_tls big PORT FILE | handshakes PORT COUNT\n");
        return 2;
    }
    if (SmtpInitializeA(nullptr, nullptr) != 1)
        Fail("SmtpInitialize");
    INT nPort = std::atoi(argv[2]);

    if (bBig) {
        std::string text = ReadWhole(argv[3]);
        auto start = Clock::now();
        INT hClient = ConnectAndGreet(nPort);
        if (SmtpBeginMessageA(hClient, "bench@client.test") == SMTP_ERROR)
            Fail("MAIL");
        if (SmtpAddRecipientA(hClient, "sink@server.test") == SMTP_ERROR)
            Fail("RCPT");
        if (SmtpWriteEx(hClient, text.data(), static_cast<INT>(text.size()), 1) == SMTP_ERROR)
            Fail("write");
        if (SmtpEndMessage(hClient) == SMTP_ERROR)
            Fail("end of data");
        double dSeconds = Seconds(start);
        CheckTls13(hClient);
        SmtpDisconnect(hClient);
        std::printf("seconds %.6f\n", dSeconds);
    } else {
        long nCount = std::atol(argv[3]);
        INT hFirst = ConnectAndGreet(nPort); // warm-up: the provider's binding is once per process
        CheckTls13(hFirst);
        SmtpDisconnect(hFirst);
        auto start = Clock::now();
        for (long i = 0; i < nCount; ++i)
            SmtpDisconnect(ConnectAndGreet(nPort));
        std::printf("seconds %.6f\n", Seconds(start));
    }
    SmtpUninitialize();
    return 0;
}

// bench_login.cpp - the benchmark's login client: COUNT times connect,
// greeting, EHLO, one login with the given mechanism, QUIT, on a plain
// connection to 127.0.0.1:PORT.
//   bench_login plain|scram PORT COUNT USER PASSWORD
// Prints "seconds S", timed from the first connect to the last reply.
#include <fvmail32.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 6 || (std::strcmp(argv[1], "plain") != 0 && std::strcmp(argv[1], "scram") != 0)) {
        std::fprintf(stderr, "usage: bench_login plain|scram PORT COUNT USER PASSWORD\n");
        return 2;
    }
    DWORD dwMechanism = std::strcmp(argv[1], "plain") == 0 ? SMTP_AUTH_PLAIN : SMTP_AUTH_SCRAMSHA256;
    INT nPort = std::atoi(argv[2]);
    long nCount = std::atol(argv[3]);
    if (SmtpInitializeA(nullptr, nullptr) != 1) {
        std::fprintf(stderr, "bench_login: cannot initialise the library\n");
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < nCount; ++i) {
        INT hClient = SmtpConnectA("127.0.0.1", nPort, 20);
        if (hClient == INVALID_CLIENT || SmtpHelloA(hClient, "bench.test") == SMTP_ERROR ||
            SmtpAuthenticateUserExA(hClient, argv[4], argv[5], dwMechanism) != 235) {
            std::fprintf(stderr, "bench_login: login %ld failed, error %d\n", i, SmtpGetLastError());
            return 1;
        }
        SmtpDisconnect(hClient);
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("seconds %.6f\n", elapsed.count());
    SmtpUninitialize();
    return 0;
}

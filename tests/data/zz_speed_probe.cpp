// temporary throughput probe (not part of the suite)
#include "data_fixture.h"
#include <chrono>
using fvtest::Script;
using fvtest::ScriptServer;
namespace {
class Probe : public DataTest {};
TEST_F(Probe, Speed)
{
    std::string line = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod\r\n";
    std::string text; while (text.size() < (64u<<20)) text += line;
    for (int mode = 0; mode < 3; ++mode) {
        ScriptServer server(OneMessage());
        INT h = ConnectWithEnvelope(server, 20);
        auto t0 = std::chrono::steady_clock::now();
        if (mode == 0) { for (size_t i = 0; i < text.size(); i += 4096) SmtpWriteEx(h, text.data()+i, 4096, 0); }
        else if (mode == 1) { for (size_t i = 0; i < text.size(); i += 4096) SmtpWriteEx(h, text.data()+i, 4096, 1); }
        else SmtpWriteEx(h, text.data(), (INT)text.size(), 1);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        printf("mode %d: %.3f s, %.2f GB/s\n", mode, s, text.size()/s/1e9);
        SmtpEndMessage(h); SmtpDisconnect(h); server.waitDone(30s);
    }
}
}

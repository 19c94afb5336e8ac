// remote_certs.cpp - the test certificates for the Windows build of the
// suites (the declarations of tests/support/test_certs.h): made by
// fvscriptserver --control on the Linux side, where the scripted servers
// that present them run; the paths are the Linux side's. The runner adds
// the CA to the prefix's root store. Failures throw std::runtime_error.
#include "test_certs.h"

#include <mutex>
#include <stdexcept>

#include "control_line.h"
#include "script.h"

namespace fvtest {

namespace {

TestKeyPair Pair(const std::vector<std::string> &f, size_t at)
{
    return TestKeyPair{f[at], f[at + 1], f[at + 2], f[at + 3]};
}

} // namespace

const TestCertificates &GetTestCertificates()
{
    static std::once_flag once;
    static TestCertificates certs;
    std::call_once(once, [] {
        ControlLine line;
        std::vector<std::string> f = line.askList("certificates");
        for (int i = 0; i < 7; ++i) {
            std::vector<std::string> pair = line.readList();
            f.insert(f.end(), pair.begin(), pair.end());
        }
        if (f.size() != 11 + 7 * 4)
            throw std::runtime_error("the test certificates did not come: " + line.failure());
        certs = TestCertificates{f[0],        f[1],        f[2],        f[3],        f[4],        f[5],
                                 f[6],        f[7],        Pair(f, 11), Pair(f, 15), Pair(f, 19), Pair(f, 23),
                                 Pair(f, 27), Pair(f, 31), Pair(f, 35), f[8],        f[9],        f[10]};
    });
    return certs;
}

TestKeyPair MakeTestCertificate(const CertRequest &r)
{
    GetTestCertificates();
    ControlLine line;
    std::string request = "make-certificate";
    for (const std::string &field :
         {r.file, r.cn, r.san, std::string(r.ca ? "1" : "0"), std::to_string(static_cast<int>(r.key)), r.digest,
          r.issuerCert, r.issuerKey, std::string(r.selfIssued ? "1" : "0")})
        request += "\n" + escape(field);
    std::vector<std::string> f = line.askList(request);
    if (f.size() != 4)
        throw std::runtime_error("the certificate " + r.file + " was not made: " + line.failure());
    return Pair(f, 0);
}

} // namespace fvtest

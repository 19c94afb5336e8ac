// The server certificate's judgement: certificates that fail validation end
// the secure set-up (implicit TLS and STARTTLS) unless the connect accepts
// unverified certificates, and the security query then says why.
#include "secure_fixture.h"

using fvtest::Script;
using fvtest::ScriptServer;
using fvtest::ServerOptions;

namespace {

struct CertCase {
    const char *name;
    const fvtest::TestKeyPair &(*pair)();
    const char *host;
    bool chain;     // the server sends its chain, not the leaf alone
    DWORD dwStatus; // what the security query reports
};

void PrintTo(const CertCase &c, std::ostream *os)
{
    *os << c.name;
}

const fvtest::TestCertificates &C()
{
    return fvtest::GetTestCertificates();
}

const CertCase kCases[] = {
    {"Valid", []() -> const fvtest::TestKeyPair & { return C().server127; }, FV_TLS_HOST, false,
     SECURITY_CERTIFICATE_VALID},
    {"ValidThroughAnIntermediate", []() -> const fvtest::TestKeyPair & { return C().intermediateLeaf; }, FV_TLS_HOST,
     true, SECURITY_CERTIFICATE_VALID},
    {"Expired", []() -> const fvtest::TestKeyPair & { return C().expired; }, FV_TLS_HOST, false,
     SECURITY_CERTIFICATE_EXPIRED},
    {"ForAnotherName", []() -> const fvtest::TestKeyPair & { return C().otherName; }, "localhost", false,
     SECURITY_CERTIFICATE_NOMATCH},
    {"SelfSigned", []() -> const fvtest::TestKeyPair & { return C().selfSigned; }, FV_TLS_HOST, false,
     SECURITY_CERTIFICATE_UNTRUSTED},
    // The leaf alone, without the intermediate that links it to the root.
    {"UntrustedRoot", []() -> const fvtest::TestKeyPair & { return C().intermediateLeaf; }, FV_TLS_HOST, false,
     SECURITY_CERTIFICATE_UNTRUSTED},
    // A certificate for localhost does not name the address connected to.
    {"NumericAddressNotNamed", []() -> const fvtest::TestKeyPair & { return C().serverLocalhost; }, "127.0.0.1", false,
     SECURITY_CERTIFICATE_NOMATCH},
};

class Certificates : public SecureTest, public ::testing::WithParamInterface<CertCase> {};

TEST_P(Certificates, AreRefusedUnlessAcceptedAndTheVerdictIsReported)
{
    const CertCase &c = GetParam();
    bool bValid = c.dwStatus == SECURITY_CERTIFICATE_VALID;
    ServerOptions options = Tls(c.pair(), true, c.chain);
    // The refused connection goes before the greeting; the accepted one
    // (or the valid one, twice) talks to the end.
    Script refused = Script().greet("220 hi").readToClose(), talked = Script().greet("220 hi").quit();
    ScriptServer server({bValid ? talked : refused, talked}, options);

    SmtpSetLastError(0);
    INT hClient = ConnectImplicit(server, 0, c.host);
    if (bValid) {
        ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
        SmtpDisconnect(hClient);
    } else {
        EXPECT_EQ(INVALID_CLIENT, hClient);
        EXPECT_EQ(ERROR_SMTP_SECURE_CERTIFICATE, SmtpGetLastError());
    }

    hClient = ConnectImplicit(server, SMTP_OPTION_ACCEPT_UNVERIFIED, c.host);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    SECURITYINFOA info = {};
    info.dwSize = sizeof(info);
    ASSERT_TRUE(SmtpGetSecurityInformationA(hClient, &info));
    EXPECT_EQ(c.dwStatus, info.dwCertStatus);
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    EXPECT_TRUE(server.waitDone(5s)) << server.report();
    EXPECT_TRUE(server.tls(1).close_notify_received);
}

INSTANTIATE_TEST_SUITE_P(Verdicts, Certificates, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CertCase> &info) { return info.param.name; });

class CertificateChecks : public SecureTest {};

TEST_F(CertificateChecks, AnUntrustedCertificateEndsTheStartTlsUpgrade)
{
    Script script = Greeted("250-plain.test\r\n250 STARTTLS");
    script.expect("STARTTLS").reply("220 go ahead").startTls().readToClose();
    ScriptServer server(script, Tls(C().selfSigned, false));
    INT hClient = SmtpConnectExA(FV_TLS_HOST, server.port(), 5, SMTP_OPTION_SECURE);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(SMTP_ERROR, SmtpHelloExA(hClient, "client.test", TRUE));
    EXPECT_EQ(ERROR_SMTP_SECURE_CERTIFICATE, SmtpGetLastError());
    EXPECT_FALSE(LookupClient(hClient)->bSecure);
    EXPECT_EQ(INVALID_SOCKET, SmtpGetSocket(hClient)) << "the connection is closed";
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    server.stop();
    // Nothing went out in plain text after the handshake: no QUIT.
    EXPECT_EQ("EHLO client.test\r\nSTARTTLS\r\n", server.received());
}

// The certificate is judged for the whole host name, though the client
// record keeps it cut to 127 characters. A numeric address followed by a
// space and more text connects to that address, so a long name reaches
// 127.0.0.1; the test certificates name it (or its first 127 characters) as
// a DNS name.
TEST_F(CertificateChecks, AreJudgedForTheWholeHostName)
{
    std::string host = "127.0.0.1 " + std::string(150, 'a') + ".example";
    ASSERT_GT(host.size(), 127u);
    const std::string cut = host.substr(0, 127);
    const fvtest::TestKeyPair forCut =
        fvtest::MakeTestCertificate({.file = "long-name-cut", .cn = "long cut", .san = "DNS:" + cut});
    const fvtest::TestKeyPair forWhole =
        fvtest::MakeTestCertificate({.file = "long-name-whole", .cn = "long whole", .san = "DNS:" + host});
    struct {
        const fvtest::TestKeyPair &pair;
        DWORD dwStatus;
    } const cases[] = {{forCut, SECURITY_CERTIFICATE_NOMATCH}, {forWhole, SECURITY_CERTIFICATE_VALID}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pair.cert);
        bool bValid = c.dwStatus == SECURITY_CERTIFICATE_VALID;
        Script refused = Script().greet("220 hi").readToClose(), talked = Script().greet("220 hi").quit();
        ScriptServer server({bValid ? talked : refused, talked}, Tls(c.pair));
        SmtpSetLastError(0);
        INT hClient = ConnectImplicit(server, 0, host.c_str());
        if (bValid) {
            ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
            EXPECT_EQ(cut, LookupClient(hClient)->szHostName);
            SmtpDisconnect(hClient);
        } else {
            EXPECT_EQ(INVALID_CLIENT, hClient);
            EXPECT_EQ(ERROR_SMTP_SECURE_CERTIFICATE, SmtpGetLastError());
        }
        hClient = ConnectImplicit(server, SMTP_OPTION_ACCEPT_UNVERIFIED, host.c_str());
        ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
        SECURITYINFOA info = {};
        info.dwSize = sizeof(info);
        ASSERT_TRUE(SmtpGetSecurityInformationA(hClient, &info));
        EXPECT_EQ(c.dwStatus, info.dwCertStatus);
        EXPECT_EQ(0, SmtpDisconnect(hClient));
        EXPECT_TRUE(server.waitDone(5s)) << server.report();
        // The server was told the whole name too.
        EXPECT_EQ(host, server.tls(1).server_name);
    }
}

// A server whose certificate has a weak key or a SHA-1 signature is refused
// before anything is said, over TLS 1.2 and 1.3; a caller that accepts
// unverified certificates still gets its secure connection (the handshake
// itself does not refuse them), and the verdict says the certificate is
// invalid.
TEST_F(CertificateChecks, WeakKeysAndSignaturesAreRefusedUnlessAccepted)
{
    using fvtest::KeyKind;
    const fvtest::TestKeyPair rsa1024 = fvtest::MakeTestCertificate(
        {.file = "tls-rsa1024", .cn = "127.0.0.1", .san = "IP:127.0.0.1,DNS:localhost", .key = KeyKind::Rsa1024});
    const fvtest::TestKeyPair sha1 = fvtest::MakeTestCertificate(
        {.file = "tls-sha1", .cn = "127.0.0.1", .san = "IP:127.0.0.1,DNS:localhost", .digest = "SHA1"});
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        // Both certificates over TLS 1.2 first, where TLS 1.3 is missing.
        if (version == TLS1_3_VERSION && LacksTls13())
            GTEST_SKIP() << "Wine's secure channel offers no TLS 1.3 (the TLS 1.2 half ran)";
        for (const fvtest::TestKeyPair *pair : {&rsa1024, &sha1}) {
            SCOPED_TRACE(pair->cert + (version == TLS1_2_VERSION ? " TLS 1.2" : " TLS 1.3"));
            ServerOptions options = Tls(*pair);
            options.tls->security_level = 0;
            options.tls->min_version = options.tls->max_version = version;
            Script refused = Script().greet("220 hi").readToClose();
            Script talked = Script().greet("220 hi").expect("NOOP").reply("250 ok").quit();
            ScriptServer server({refused, talked}, options);
            SmtpSetLastError(0);
            EXPECT_EQ(INVALID_CLIENT, ConnectImplicit(server));
            EXPECT_EQ(ERROR_SMTP_SECURE_CERTIFICATE, SmtpGetLastError());

            INT hClient = ConnectImplicit(server, SMTP_OPTION_ACCEPT_UNVERIFIED);
            ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError() << server.report();
            EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr)) << SmtpGetLastError();
            SECURITYINFOA info = {};
            info.dwSize = sizeof(info);
            ASSERT_TRUE(SmtpGetSecurityInformationA(hClient, &info));
            EXPECT_EQ(static_cast<DWORD>(SECURITY_CERTIFICATE_INVALID), info.dwCertStatus);
            EXPECT_EQ(0, SmtpDisconnect(hClient));
            EXPECT_TRUE(server.waitDone(5s)) << server.report();
            EXPECT_TRUE(server.tls(1).handshake_done);
            EXPECT_EQ("", server.received(0)) << "nothing after the refused handshake";
        }
    }
}

#ifdef _WIN32
// Windows judges by the system's root store, where the runner put the test
// CA: it is taken out (false) and put back (true).
bool TrustTestCa(bool bTrusted)
{
    static PCCERT_CONTEXT lpCa = nullptr;
    HCERTSTORE hRoot = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT");
    if (hRoot == nullptr)
        return false;
    BOOL bDone = FALSE;
    if (!bTrusted) {
        PCCERT_CONTEXT lpFound =
            CertFindCertificateInStore(hRoot, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_A, "fvtest CA", nullptr);
        if (lpFound != nullptr) {
            lpCa = CertDuplicateCertificateContext(lpFound);
            bDone = CertDeleteCertificateFromStore(lpFound);
        }
    } else if (lpCa != nullptr) {
        bDone = CertAddCertificateContextToStore(hRoot, lpCa, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
        CertFreeCertificateContext(lpCa);
        lpCa = nullptr;
    }
    CertCloseStore(hRoot, 0);
    return bDone;
}
#endif

TEST_F(CertificateChecks, TheTrustStoreOfTheProcessDecides)
{
    FV_SKIP_UNDER_WINE("Wine's root store keeps a certificate deleted through CertDeleteCertificateFromStore "
                       "(tests/windows/repro/cert_root_delete.cpp)");
    // The other CA as the only trusted root (on Windows: the test CA out of
    // the system's root store): the test CA's certificate is no longer
    // trusted.
#ifdef _WIN32
    ASSERT_TRUE(TrustTestCa(false)) << "the test CA is not in the root store";
#else
    setenv("SSL_CERT_FILE", C().otherCaCert.c_str(), 1);
#endif
    ScriptServer server(Script().greet("220 hi").readToClose(), Tls(C().server127));
    SmtpSetLastError(0);
    EXPECT_EQ(INVALID_CLIENT, ConnectImplicit(server));
    EXPECT_EQ(ERROR_SMTP_SECURE_CERTIFICATE, SmtpGetLastError());
#ifdef _WIN32
    EXPECT_TRUE(TrustTestCa(true));
#else
    setenv("SSL_CERT_FILE", C().caCert.c_str(), 1);
#endif
    server.stop();
}

} // namespace

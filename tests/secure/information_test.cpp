// SmtpGetSecurityInformationA/W: the record's size rule, a plain connection,
// what a TLS 1.3 and a TLS 1.2 connection report, the certificate's names
// and dates, and the lifetimes of the texts of the two forms.
#include "secure_fixture.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

using fvtest::Script;
using fvtest::ScriptServer;
using fvtest::ServerOptions;

namespace {

class SecurityInformation : public SecureTest {};

// A SYSTEMTIME as seconds since 1970 (UTC).
std::int64_t Seconds(const SYSTEMTIME &st)
{
    struct tm tm = {};
    tm.tm_year = st.wYear - 1900;
    tm.tm_mon = st.wMonth - 1;
    tm.tm_mday = st.wDay;
    tm.tm_hour = st.wHour;
    tm.tm_min = st.wMinute;
    tm.tm_sec = st.wSecond;
#ifdef _WIN32
    return static_cast<std::int64_t>(_mkgmtime(&tm));
#else
    return static_cast<std::int64_t>(timegm(&tm));
#endif
}

std::string Narrow(LPCWSTR lpszText)
{
    std::string text;
    for (; lpszText != nullptr && *lpszText != 0; ++lpszText)
        text += static_cast<char>(*lpszText < 128 ? *lpszText : '?');
    return text;
}

TEST_F(SecurityInformation, TheRecordSizeIsChecked)
{
    ScriptServer server(Script().greet("220 hi").quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);

    // One byte short: refused, the record untouched.
    alignas(SECURITYINFOA) BYTE bytes[128];
    std::memset(bytes, 0xAB, sizeof(bytes));
    auto *lpInfo = reinterpret_cast<LPSECURITYINFOA>(bytes);
    lpInfo->dwSize = sizeof(SECURITYINFOA) - 1;
    SmtpSetLastError(0);
    EXPECT_FALSE(SmtpGetSecurityInformationA(hClient, lpInfo));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(sizeof(SECURITYINFOA) - 1, lpInfo->dwSize);
    for (size_t i = sizeof(DWORD); i < sizeof(bytes); ++i)
        ASSERT_EQ(0xAB, bytes[i]) << i;
    EXPECT_FALSE(SmtpGetSecurityInformationA(hClient, nullptr));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_FALSE(SmtpGetSecurityInformationW(hClient, nullptr));

    // 100 bytes: all of them zeroed, the size comes back as the record's.
    lpInfo->dwSize = 100;
    EXPECT_TRUE(SmtpGetSecurityInformationA(hClient, lpInfo));
    EXPECT_EQ(sizeof(SECURITYINFOA), lpInfo->dwSize);
    for (size_t i = sizeof(DWORD); i < 100; ++i)
        ASSERT_EQ(0, bytes[i]) << i;
    for (size_t i = 100; i < sizeof(bytes); ++i)
        ASSERT_EQ(0xAB, bytes[i]) << i;

    auto *lpInfoW = reinterpret_cast<LPSECURITYINFOW>(bytes);
    std::memset(bytes, 0xAB, sizeof(bytes));
    lpInfoW->dwSize = 100;
    EXPECT_TRUE(SmtpGetSecurityInformationW(hClient, lpInfoW));
    EXPECT_EQ(sizeof(SECURITYINFOW), lpInfoW->dwSize);
    EXPECT_EQ(nullptr, lpInfoW->lpszCertSubject);

    EXPECT_FALSE(SmtpGetSecurityInformationA(INVALID_CLIENT, lpInfo));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
}

TEST_F(SecurityInformation, APlainConnectionReportsNothingBeforeAndAfterABinding)
{
    ScriptServer server(Script().greet("220 hi").quit(), ServerOptions{.connections = 2});
    for (int i = 0; i < 2; ++i) {
        INT hClient = Connect(server);
        ASSERT_NE(INVALID_CLIENT, hClient);
        SECURITYINFOA info;
        std::memset(&info, 0x5A, sizeof(info));
        info.dwSize = sizeof(info);
        EXPECT_TRUE(SmtpGetSecurityInformationA(hClient, &info));
        EXPECT_EQ(0u, info.dwProtocol);
        EXPECT_EQ(0u, info.dwCipher);
        EXPECT_EQ(0u, info.dwCertStatus);
        EXPECT_EQ(nullptr, info.lpszCertIssuer);
        EXPECT_EQ(0, info.stCertExpires.wYear);
        EXPECT_EQ(0, SmtpDisconnect(hClient));
        // The second round runs after a successful binding.
        EXPECT_TRUE(BindSecurityProvider());
    }
    ExpectScriptPlayed(server);
}

struct ProtocolCase {
    const char *name;
    int version;
    DWORD dwProtocol;
};

void PrintTo(const ProtocolCase &c, std::ostream *os)
{
    *os << c.name;
}

class NegotiatedProtocols : public SecureTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(NegotiatedProtocols, AreReportedWithTheCertificate)
{
    if (GetParam().version == TLS1_3_VERSION)
        FV_SKIP_WITHOUT_TLS13();
    ServerOptions options = Tls(Certs().server127);
    options.tls->min_version = GetParam().version;
    options.tls->max_version = GetParam().version;
    ScriptServer server(Script().greet("220 hi").quit(), options);
    INT hClient = ConnectImplicit(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();

    SECURITYINFOA info = {};
    info.dwSize = sizeof(info);
    ASSERT_TRUE(SmtpGetSecurityInformationA(hClient, &info));
    EXPECT_EQ(GetParam().dwProtocol, info.dwProtocol);
    EXPECT_NE(0u, info.dwProtocol & SECURITY_PROTOCOL_TLS);
    // OpenSSL's default choice is AES with an elliptic-curve exchange.
    EXPECT_TRUE(info.dwCipher == SECURITY_CIPHER_AES_128 || info.dwCipher == SECURITY_CIPHER_AES_256) << info.dwCipher;
    EXPECT_GE(info.dwCipherStrength, 128u);
    EXPECT_EQ(static_cast<DWORD>(SECURITY_KEYEX_ECDHE), info.dwKeyExchange);
    EXPECT_NE(0u, info.dwHash);
    EXPECT_EQ(static_cast<DWORD>(SECURITY_CERTIFICATE_VALID), info.dwCertStatus);
    ASSERT_NE(nullptr, info.lpszCertIssuer);
    ASSERT_NE(nullptr, info.lpszCertSubject);
    EXPECT_STREQ("O=fvtest, CN=fvtest CA", info.lpszCertIssuer);
    EXPECT_STREQ("O=fvtest, CN=127.0.0.1", info.lpszCertSubject);

    // Valid from an hour ago for a year, in UTC.
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(now - 3600), static_cast<double>(Seconds(info.stCertIssued)), 600.0);
    EXPECT_NEAR(365.0 * 86400, static_cast<double>(Seconds(info.stCertExpires) - Seconds(info.stCertIssued)),
                2.0 * 86400);
    struct tm tm = {};
    time_t issued = static_cast<time_t>(Seconds(info.stCertIssued));
#ifdef _WIN32
    gmtime_s(&tm, &issued);
#else
    gmtime_r(&issued, &tm);
#endif
    EXPECT_EQ(tm.tm_wday, info.stCertIssued.wDayOfWeek);

    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
}

INSTANTIATE_TEST_SUITE_P(Versions, NegotiatedProtocols,
                         ::testing::Values(ProtocolCase{"Tls12", TLS1_2_VERSION, SECURITY_PROTOCOL_TLS12},
                                           ProtocolCase{"Tls13", TLS1_3_VERSION, SECURITY_PROTOCOL_TLS13}),
                         [](const ::testing::TestParamInfo<ProtocolCase> &info) { return info.param.name; });

// Each suite of TLS 1.2 and 1.3 as the record reports it: the Windows
// algorithm identifiers for AES, SHA-2 and ECDHE; ChaCha20-Poly1305, which
// has none, as an unknown cipher of 256 bits. AEAD suites report their
// handshake hash, CBC suites their record MAC.
struct SuiteCase {
    const char *name;
    int version;
    const char *suite; // OpenSSL's name
    DWORD dwCipher, dwCipherStrength, dwHash, dwHashStrength;
};

void PrintTo(const SuiteCase &c, std::ostream *os)
{
    *os << c.name;
}

class NegotiatedSuites : public SecureTest, public ::testing::WithParamInterface<SuiteCase> {};

TEST_P(NegotiatedSuites, ReportTheWindowsAlgorithmIdentifiers)
{
    const SuiteCase &c = GetParam();
    if (c.version == TLS1_3_VERSION)
        FV_SKIP_WITHOUT_TLS13();
    if (std::string(c.suite) == "ECDHE-ECDSA-AES128-SHA256")
        FV_SKIP_UNDER_WINE("Wine's secure channel offers no CBC suite with an SHA-256 MAC "
                           "(tests/windows/repro/schannel_cbc_suite.cpp)");
    ServerOptions options = Tls(Certs().server127);
    options.tls->min_version = c.version;
    options.tls->max_version = c.version;
    (c.version == TLS1_3_VERSION ? options.tls->ciphersuites : options.tls->cipher_list) = c.suite;
    ScriptServer server(Script().greet("220 hi").quit(), options);
    INT hClient = ConnectImplicit(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();

    SECURITYINFOA info = {};
    info.dwSize = sizeof(info);
    ASSERT_TRUE(SmtpGetSecurityInformationA(hClient, &info));
    EXPECT_EQ(c.dwCipher, info.dwCipher);
    EXPECT_EQ(c.dwCipherStrength, info.dwCipherStrength);
#ifdef _WIN32
    // The hash of an AEAD suite is the system's to report (the documentation
    // of the connection attributes gives no value for it; Wine's reports
    // the handshake hash without a strength, and none for ChaCha20): the
    // library reports the system's, translated.
    SecPkgContext_ConnectionInfo system = {};
    ASSERT_EQ(SEC_E_OK, SecurityApi.SecurityFunctions.QueryContextAttributesA(&Channel(hClient)->hContext,
                                                                              SECPKG_ATTR_CONNECTION_INFO, &system));
    const DWORD dwSystemHash = system.aiHash == CALG_SHA1                                       ? SECURITY_HASH_SHA
                               : system.aiHash == CALG_MD5                                      ? SECURITY_HASH_MD5
                               : system.aiHash >= CALG_SHA_256 && system.aiHash <= CALG_SHA_512 ? system.aiHash
                                                                                                : SECURITY_HASH_UNKNOWN;
    EXPECT_EQ(dwSystemHash, info.dwHash);
    EXPECT_EQ(system.dwHashStrength, info.dwHashStrength);
    if (c.dwHash != SECURITY_HASH_SHA_256 && c.dwHash != SECURITY_HASH_SHA_384) {
        EXPECT_EQ(c.dwHash, info.dwHash) << "a CBC suite reports its record MAC";
    }
#else
    EXPECT_EQ(c.dwHash, info.dwHash);
    EXPECT_EQ(c.dwHashStrength, info.dwHashStrength);
#endif
    EXPECT_EQ(static_cast<DWORD>(SECURITY_KEYEX_ECDHE), info.dwKeyExchange);
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
}

INSTANTIATE_TEST_SUITE_P(Suites, NegotiatedSuites,
                         ::testing::Values(SuiteCase{"Tls12Aes128Gcm", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256",
                                                     SECURITY_CIPHER_AES_128, 128, SECURITY_HASH_SHA_256, 256},
                                           SuiteCase{"Tls12Aes256Gcm", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384",
                                                     SECURITY_CIPHER_AES_256, 256, SECURITY_HASH_SHA_384, 384},
                                           SuiteCase{"Tls12Aes128Cbc", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256",
                                                     SECURITY_CIPHER_AES_128, 128, SECURITY_HASH_SHA_256, 256},
                                           SuiteCase{"Tls12Aes256CbcSha1", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA",
                                                     SECURITY_CIPHER_AES_256, 256, SECURITY_HASH_SHA, 160},
                                           SuiteCase{"Tls12ChaCha20", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305",
                                                     SECURITY_CIPHER_UNKNOWN, 256, SECURITY_HASH_SHA_256, 256},
                                           SuiteCase{"Tls13Aes128Gcm", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256",
                                                     SECURITY_CIPHER_AES_128, 128, SECURITY_HASH_SHA_256, 256},
                                           SuiteCase{"Tls13Aes256Gcm", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384",
                                                     SECURITY_CIPHER_AES_256, 256, SECURITY_HASH_SHA_384, 384},
                                           SuiteCase{"Tls13ChaCha20", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256",
                                                     SECURITY_CIPHER_UNKNOWN, 256, SECURITY_HASH_SHA_256, 256}),
                         [](const ::testing::TestParamInfo<SuiteCase> &info) { return info.param.name; });

TEST_F(SecurityInformation, TextsOfTheTwoFormsLiveUntilTheNextCall)
{
    ScriptServer server(Script().greet("220 hi").quit(), Tls(Certs().serverLocalhost));
    INT hClient = ConnectImplicit(server, SMTP_OPTION_ACCEPT_UNVERIFIED, "127.0.0.1");
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();

    SECURITYINFOA first = {};
    first.dwSize = sizeof(first);
    ASSERT_TRUE(SmtpGetSecurityInformationA(hClient, &first));
    EXPECT_EQ(static_cast<DWORD>(SECURITY_CERTIFICATE_NOMATCH), first.dwCertStatus);
    ASSERT_NE(nullptr, first.lpszCertSubject);
    std::string subject = first.lpszCertSubject, issuer = first.lpszCertIssuer;
    EXPECT_EQ("O=fvtest, CN=localhost", subject);

    // A second A call replaces the texts (the first pointers are not used
    // again: AddressSanitizer would report it).
    SECURITYINFOA second = {};
    second.dwSize = sizeof(second);
    ASSERT_TRUE(SmtpGetSecurityInformationA(hClient, &second));
    EXPECT_EQ(subject, second.lpszCertSubject);
    EXPECT_EQ(Channel(hClient)->lpszSubject, second.lpszCertSubject);

    // A W call converts the 8-bit texts it makes anew.
    SECURITYINFOW wide = {};
    wide.dwSize = sizeof(wide);
    ASSERT_TRUE(SmtpGetSecurityInformationW(hClient, &wide));
    EXPECT_EQ(subject, Narrow(wide.lpszCertSubject));
    EXPECT_EQ(issuer, Narrow(wide.lpszCertIssuer));
    EXPECT_EQ(second.dwProtocol, wide.dwProtocol);
    EXPECT_EQ(second.dwCipherStrength, wide.dwCipherStrength);
    EXPECT_EQ(second.stCertExpires.wYear, wide.stCertExpires.wYear);
    EXPECT_EQ(static_cast<DWORD>(SECURITY_CERTIFICATE_NOMATCH), wide.dwCertStatus);
    EXPECT_EQ(Channel(hClient)->lpszSubjectW, wide.lpszCertSubject);

    // An A call leaves the W texts alone.
    ASSERT_TRUE(SmtpGetSecurityInformationA(hClient, &second));
    EXPECT_EQ(subject, Narrow(wide.lpszCertSubject));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
}

} // namespace

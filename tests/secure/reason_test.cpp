// reason_test.cpp - SmtpGetFailureReason after a refused server certificate
// and after a refused connection: the reason, its line and the presented
// certificate's names, validity and fingerprint.
#include "secure_fixture.h"

#include <regex>
#include <string>

using fvtest::Script;
using fvtest::ScriptServer;
using fvtest::ServerOptions;

namespace {

class FailureReason : public SecureTest {};

// An ASCII text of UTF-16 units.
std::string Narrow(const WCHAR *lpszText)
{
    std::string text;
    for (; *lpszText != 0; ++lpszText)
        text += static_cast<char>(*lpszText < 128 ? *lpszText : '?');
    return text;
}

struct ReasonCase {
    const char *name;
    const fvtest::TestKeyPair &(*pair)();
    const char *host;
    DWORD dwReason;
    DWORD dwStatus;
    const char *text; // a regular expression for szText
};

void PrintTo(const ReasonCase &c, std::ostream *os)
{
    *os << c.name;
}

class CertificateReasons : public SecureTest, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(CertificateReasons, NameWhatIsWrongWithThePresentedCertificate)
{
    const ReasonCase &c = GetParam();
    ScriptServer server(Script().greet("220 hi").readToClose(), Tls(c.pair()));
    EXPECT_EQ(INVALID_CLIENT, ConnectImplicit(server, 0, c.host));
    EXPECT_EQ(ERROR_SMTP_SECURE_CERTIFICATE, SmtpGetLastError());

    SMTPREASONA reason = {};
    reason.dwSize = sizeof(reason);
    ASSERT_TRUE(SmtpGetFailureReasonA(&reason));
    EXPECT_EQ(sizeof(SMTPREASONA), reason.dwSize);
    EXPECT_EQ(c.dwReason, reason.dwReason) << reason.szText;
    EXPECT_EQ(c.dwStatus, reason.dwStatus);
    EXPECT_TRUE(std::regex_match(reason.szText, std::regex(c.text))) << reason.szText;
    EXPECT_NE(std::string(reason.szSubject).find("O=fvtest"), std::string::npos) << reason.szSubject;
    EXPECT_NE(reason.szIssuer[0], '\0');
    EXPECT_TRUE(std::regex_match(reason.szFingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")))
        << reason.szFingerprint;
    EXPECT_LT(reason.stCertIssued.wYear * 10000 + reason.stCertIssued.wMonth * 100 + reason.stCertIssued.wDay,
              reason.stCertExpires.wYear * 10000 + reason.stCertExpires.wMonth * 100 + reason.stCertExpires.wDay + 1);

    // The W form carries the same, in UTF-16.
    SMTPREASONW wide = {};
    wide.dwSize = sizeof(wide);
    ASSERT_TRUE(SmtpGetFailureReasonW(&wide));
    EXPECT_EQ(reason.dwReason, wide.dwReason);
    EXPECT_EQ(std::string(reason.szFingerprint), Narrow(wide.szFingerprint));
    EXPECT_EQ(std::string(reason.szText), Narrow(wide.szText));
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, CertificateReasons,
    ::testing::Values(
        ReasonCase{"Expired", []() -> const fvtest::TestKeyPair & { return fvtest::GetTestCertificates().expired; },
                   FV_TLS_HOST, SMTP_REASON_CERT_EXPIRED, static_cast<DWORD>(CERT_E_EXPIRED),
                   "expired on [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} UTC"},
        ReasonCase{"WrongName", []() -> const fvtest::TestKeyPair & { return fvtest::GetTestCertificates().otherName; },
                   "127.0.0.1", SMTP_REASON_CERT_NAME_MISMATCH, static_cast<DWORD>(CERT_E_CN_NO_MATCH),
                   "issued for other\\.invalid, not for 127\\.0\\.0\\.1"},
        ReasonCase{"SelfSigned",
                   []() -> const fvtest::TestKeyPair & { return fvtest::GetTestCertificates().selfSigned; },
                   FV_TLS_HOST, SMTP_REASON_CERT_SELF_SIGNED, static_cast<DWORD>(CERT_E_UNTRUSTEDROOT),
                   "self-signed, and not trusted"},
        ReasonCase{"UnknownIssuer",
                   []() -> const fvtest::TestKeyPair & { return fvtest::GetTestCertificates().intermediateLeaf; },
                   FV_TLS_HOST, SMTP_REASON_CERT_UNKNOWN_ISSUER, static_cast<DWORD>(CERT_E_UNTRUSTEDROOT),
                   "issued by \"[^\"]+\", which is not trusted"}),
    [](const ::testing::TestParamInfo<ReasonCase> &info) { return info.param.name; });

TEST_F(FailureReason, ARefusedConnectionGivesTheSocketError)
{
    // A port that nothing listens on: bound, then closed again.
    INT nPort = 0;
    {
        ScriptServer server(Script().greet("220 hi").quit());
        nPort = server.port();
    }
    EXPECT_EQ(INVALID_CLIENT, SmtpConnectA("127.0.0.1", nPort, 5));
    EXPECT_EQ(ERROR_SMTP_CONNECT, SmtpGetLastError());
    SMTPREASONA reason = {};
    reason.dwSize = sizeof(reason);
    ASSERT_TRUE(SmtpGetFailureReasonA(&reason));
    EXPECT_EQ(static_cast<DWORD>(SMTP_REASON_CONNECT), reason.dwReason);
    EXPECT_EQ(static_cast<DWORD>(WSAECONNREFUSED), reason.dwStatus);
    EXPECT_STREQ("Connection refused", reason.szText);

    // The next connect starts without a reason; one that fails otherwise
    // records none.
    EXPECT_EQ(INVALID_CLIENT, SmtpConnectA("no..such", 25, 5));
    ASSERT_TRUE(SmtpGetFailureReasonA(&reason));
    EXPECT_EQ(static_cast<DWORD>(SMTP_REASON_NONE), reason.dwReason);
    EXPECT_STREQ("", reason.szText);
}

TEST_F(FailureReason, ChecksItsRecord)
{
    EXPECT_FALSE(SmtpGetFailureReasonA(nullptr));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    SMTPREASONW wide = {};
    wide.dwSize = sizeof(wide) - 1;
    SmtpSetLastError(0);
    EXPECT_FALSE(SmtpGetFailureReasonW(&wide));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
}

} // namespace

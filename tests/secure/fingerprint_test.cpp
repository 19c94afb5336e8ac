// fingerprint_test.cpp - SmtpGetCertificateFingerprintA/W: the SHA-256 and
// SHA-1 fingerprints of the certificate a server presented, as OpenSSL
// computes them from the certificate file, in both forms; nothing on a
// plain connection; the arguments each form checks.
#include "secure_fixture.h"

#include "cert_facts.h"

#include <cstring>
#include <string>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

class CertificateFingerprint : public SecureTest {};

std::string Narrow(const WCHAR *lpszText)
{
    std::string text;
    for (; *lpszText != 0; ++lpszText)
        text += static_cast<char>(*lpszText < 128 ? *lpszText : '?');
    return text;
}

TEST_F(CertificateFingerprint, IsTheDigestOfThePresentedCertificate)
{
    const fvtest::CertFacts facts = fvtest::certFacts(Certs().server127.cert);
    ASSERT_EQ(95u, facts.sha256.size());
    ScriptServer server(Script().greet("220 hi").quit(), Tls(Certs().server127));
    INT hClient = ConnectImplicit(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();

    const struct {
        DWORD dwHash;
        const std::string &expected;
    } cases[] = {{SECURITY_HASH_SHA_256, facts.sha256}, {SECURITY_HASH_SHA, facts.sha1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dwHash);
        // The exact room is enough: the text and its terminator.
        const INT cchRoom = static_cast<INT>(c.expected.size()) + 1;
        CHAR szText[128];
        std::memset(szText, 'x', sizeof(szText));
        EXPECT_EQ(cchRoom - 1, SmtpGetCertificateFingerprintA(hClient, c.dwHash, szText, cchRoom));
        EXPECT_EQ(c.expected, szText);
        WCHAR szWide[128];
        EXPECT_EQ(cchRoom - 1, SmtpGetCertificateFingerprintW(hClient, c.dwHash, szWide, cchRoom));
        EXPECT_EQ(c.expected, Narrow(szWide));

        // One character less would cut it: refused, the buffer untouched.
        std::memset(szText, 'x', sizeof(szText));
        SmtpSetLastError(0);
        EXPECT_EQ(SMTP_ERROR, SmtpGetCertificateFingerprintA(hClient, c.dwHash, szText, cchRoom - 1));
        EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
        EXPECT_EQ('x', szText[0]);
        SmtpSetLastError(0);
        EXPECT_EQ(SMTP_ERROR, SmtpGetCertificateFingerprintW(hClient, c.dwHash, szWide, cchRoom - 1));
        EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    }

    CHAR szText[128];
    for (DWORD dwHash : {static_cast<DWORD>(SECURITY_HASH_MD5), static_cast<DWORD>(SECURITY_HASH_SHA_384), 0u}) {
        SmtpSetLastError(0);
        EXPECT_EQ(SMTP_ERROR, SmtpGetCertificateFingerprintA(hClient, dwHash, szText, sizeof(szText))) << dwHash;
        EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    }
    EXPECT_EQ(SMTP_ERROR, SmtpGetCertificateFingerprintA(hClient, SECURITY_HASH_SHA_256, nullptr, 96));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpGetCertificateFingerprintW(hClient, SECURITY_HASH_SHA_256, nullptr, 96));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpGetCertificateFingerprintA(INVALID_CLIENT, SECURITY_HASH_SHA_256, szText, 96));
    EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError());

    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
}

TEST_F(CertificateFingerprint, APlainConnectionHasNone)
{
    ScriptServer server(Script().greet("220 hi").quit());
    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    CHAR szText[96];
    std::memset(szText, 'x', sizeof(szText));
    EXPECT_EQ(0, SmtpGetCertificateFingerprintA(hClient, SECURITY_HASH_SHA_256, szText, sizeof(szText)));
    EXPECT_EQ('\0', szText[0]);
    WCHAR szWide[60];
    szWide[0] = 'x';
    EXPECT_EQ(0, SmtpGetCertificateFingerprintW(hClient, SECURITY_HASH_SHA, szWide, 60));
    EXPECT_EQ(0, szWide[0]);
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
}

} // namespace

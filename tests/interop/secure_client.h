// secure_client.h - the library's side of the TLS interoperability tests: a
// fixture that makes the test certificates and has the library trust the
// test CA, and what SmtpGetSecurityInformation says about a connection.
#ifndef FV_TESTS_INTEROP_SECURE_CLIENT_H
#define FV_TESTS_INTEROP_SECURE_CLIENT_H

#include "client.h"

#include <test_certs.h>

#include <fvmail32.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace interop {

// The certificate module chains against OpenSSL's default trust store,
// which SSL_CERT_FILE names: the test CA is the only root it knows here.
class SecureLibraryTest : public LibraryTest {
protected:
    void SetUp() override
    {
        m_certs = &fvtest::GetTestCertificates();
        ASSERT_EQ(0, ::setenv("SSL_CERT_FILE", m_certs->caCert.c_str(), 1));
        LibraryTest::SetUp();
    }

    const fvtest::TestCertificates &certs() const { return *m_certs; }

private:
    const fvtest::TestCertificates *m_certs = nullptr;
};

// The fields of SECURITYINFOA that the tests look at, the texts copied.
struct SecurityFacts {
    bool bQueried = false;
    DWORD dwProtocol = 0;
    DWORD dwCipher = 0;
    DWORD dwCipherStrength = 0;
    DWORD dwCertStatus = 0;
    std::string subject;
    std::string issuer;
};

inline SecurityFacts QuerySecurity(INT hClient)
{
    SecurityFacts facts;
    SECURITYINFOA info{};
    info.dwSize = sizeof(info);
    facts.bQueried = SmtpGetSecurityInformationA(hClient, &info) != FALSE;
    facts.dwProtocol = info.dwProtocol;
    facts.dwCipher = info.dwCipher;
    facts.dwCipherStrength = info.dwCipherStrength;
    facts.dwCertStatus = info.dwCertStatus;
    facts.subject = info.lpszCertSubject ? info.lpszCertSubject : "";
    facts.issuer = info.lpszCertIssuer ? info.lpszCertIssuer : "";
    return facts;
}

// The protocol value for a TLS version "1.2" or "1.3".
inline DWORD ProtocolOf(const std::string &tlsVersion)
{
    return tlsVersion == "1.2" ? SECURITY_PROTOCOL_TLS12 : SECURITY_PROTOCOL_TLS13;
}

// "TLSv1.2" or "TLSv1.3", as servers name the version.
inline std::string TlsName(const std::string &tlsVersion)
{
    return "TLSv" + tlsVersion;
}

} // namespace interop

#endif

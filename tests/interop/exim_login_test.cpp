// Logins against Debian's Exim, run privately from its unpacked package:
// SCRAM-SHA-256 through its cyrus_sasl authenticator and PLAIN through its
// plaintext one, a right and a wrong password with each, on a plain
// connection and over STARTTLS (GnuTLS) with TLS 1.2 and 1.3; which
// authenticator the automatic choice reached, read from Exim's log of
// refused logins. Debian builds Exim without its gsasl authenticator, and
// Cyrus SASL under Exim has no channel binding: this Exim offers no
// SCRAM-SHA-256-PLUS, and accepts the "y" of a client that could bind.
#include "exim_server.h"
#include "sasl_servers.h"
#include "secure_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using interop::Client;

constexpr DWORD kScram = SMTP_OPTION_AUTHSCRAMSHA256;
constexpr DWORD kPlus = SMTP_OPTION_AUTHSCRAMSHA256PLUS;

struct EximCase {
    const char *szName;
    DWORD dwMechanism;
    bool bRightPassword;
    INT nResult;
    INT nError;
    // The authenticator Exim logs as having refused the login, or null.
    const char *szRefusedBy;
};

class EximLoginTest : public interop::SecureLibraryTest {
protected:
    void StartExim(const std::string &tlsVersion)
    {
        m_password = interop::MakeTestPassword();
        if (!m_exim.start("erin", m_password, certs().server127.chain, certs().server127.key, tlsVersion)) {
            if (!m_exim.skipReason().empty())
                GTEST_SKIP() << m_exim.skipReason();
            FAIL() << m_exim.failure();
        }
    }

    // How many logins `authenticator` refused so far.
    size_t Refusals(const std::string &authenticator) const
    {
        std::string log = m_exim.mainLog();
        std::string needle = authenticator + " authenticator failed";
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    }

    // Each case on a connection of its own; `dwExpectedOffer` the AUTH bits
    // the EHLO reply must show, `dwAbsent` those it must not, `dwProtocol`
    // the TLS version the connection must have (0 for none).
    void RunLogins(DWORD dwConnect, const std::vector<EximCase> &cases, DWORD dwExpectedOffer, DWORD dwAbsent,
                   DWORD dwProtocol = 0)
    {
        for (const EximCase &c : cases) {
            SCOPED_TRACE(c.szName);
            size_t nScram = Refusals("scram");
            size_t nPlain = Refusals("plain");
            {
                Client client(m_exim.port(), 30, dwConnect);
                ASSERT_TRUE(client.connected()) << "connect error " << client.connectError() << "; " << m_exim.log();
                ASSERT_EQ(250, SmtpHelloA(client.handle(), "client.test")) << SmtpGetLastError();
                if (dwProtocol != 0) {
                    EXPECT_EQ(dwProtocol, interop::QuerySecurity(client.handle()).dwProtocol);
                }
                DWORD dwOptions = 0;
                ASSERT_TRUE(SmtpGetExtendedOptions(client.handle(), &dwOptions));
                EXPECT_EQ(dwExpectedOffer, dwOptions & dwExpectedOffer) << std::hex << dwOptions;
                EXPECT_EQ(0u, dwOptions & dwAbsent) << std::hex << dwOptions;
                std::string password = c.bRightPassword ? m_password : "wrong" + m_password;
                SmtpSetLastError(0);
                EXPECT_EQ(c.nResult, SmtpAuthenticateUserExA(client.handle(), "erin", password.c_str(), c.dwMechanism))
                    << client.resultString() << "; " << m_exim.log();
                EXPECT_EQ(c.nError, SmtpGetLastError());
                if (c.nResult == 235) {
                    EXPECT_EQ(250, SmtpCommandA(client.handle(), "NOOP", nullptr));
                }
            }
            std::string refusedBy = c.szRefusedBy != nullptr ? c.szRefusedBy : "";
            // Exim writes its log line before the reply; none is awaited
            // for a login it accepted.
            interop::WaitUntil([&] { return Refusals("scram") + Refusals("plain") > nScram + nPlain; },
                               std::chrono::milliseconds(refusedBy.empty() ? 0 : 5000));
            EXPECT_EQ(nScram + (refusedBy == "scram"), Refusals("scram")) << m_exim.log();
            EXPECT_EQ(nPlain + (refusedBy == "plain"), Refusals("plain")) << m_exim.log();
        }
    }

    interop::EximServer m_exim;
    std::string m_password;
};

TEST_F(EximLoginTest, ScramAndPlainWithARightAndAWrongPasswordOnAPlainConnection)
{
    StartExim("any");
    if (HasFatalFailure() || IsSkipped())
        return;
    RunLogins(0,
              {
                  {"SCRAM-SHA-256", SMTP_AUTH_SCRAMSHA256, true, 235, 0, nullptr},
                  {"SCRAM-SHA-256, wrong", SMTP_AUTH_SCRAMSHA256, false, SMTP_ERROR, ERROR_SMTP_AUTHFAILED, "scram"},
                  {"PLAIN", SMTP_AUTH_PLAIN, true, 235, 0, nullptr},
                  {"PLAIN, wrong", SMTP_AUTH_PLAIN, false, SMTP_ERROR, ERROR_SMTP_AUTHFAILED, "plain"},
                  // In the clear the automatic choice takes SCRAM, never
                  // PLAIN: the wrong password is refused by Exim's scram.
                  {"automatic", SMTP_AUTH_AUTO, true, 235, 0, nullptr},
                  {"automatic, wrong", SMTP_AUTH_AUTO, false, SMTP_ERROR, ERROR_SMTP_AUTHFAILED, "scram"},
                  {"SCRAM-SHA-256-PLUS", SMTP_AUTH_SCRAMSHA256PLUS, true, SMTP_ERROR, ERROR_SMTP_OPTION, nullptr},
              },
              kScram | SMTP_OPTION_AUTHPLAIN, kPlus);
}

class EximTls : public EximLoginTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(EximTls, ScramAndPlainOverStartTls)
{
    StartExim(GetParam());
    if (HasFatalFailure() || IsSkipped())
        return;
    RunLogins(SMTP_OPTION_SECURE,
              {
                  {"SCRAM-SHA-256", SMTP_AUTH_SCRAMSHA256, true, 235, 0, nullptr},
                  {"SCRAM-SHA-256, wrong", SMTP_AUTH_SCRAMSHA256, false, SMTP_ERROR, ERROR_SMTP_AUTHFAILED, "scram"},
                  {"PLAIN", SMTP_AUTH_PLAIN, true, 235, 0, nullptr},
                  {"PLAIN, wrong", SMTP_AUTH_PLAIN, false, SMTP_ERROR, ERROR_SMTP_AUTHFAILED, "plain"},
                  // SCRAM-SHA-256 with "y": Cyrus SASL, given no channel
                  // binding by Exim, accepts it.
                  {"automatic", SMTP_AUTH_AUTO, true, 235, 0, nullptr},
                  {"automatic, wrong", SMTP_AUTH_AUTO, false, SMTP_ERROR, ERROR_SMTP_AUTHFAILED, "scram"},
                  {"SCRAM-SHA-256-PLUS", SMTP_AUTH_SCRAMSHA256PLUS, true, SMTP_ERROR, ERROR_SMTP_OPTION, nullptr},
              },
              kScram | SMTP_OPTION_AUTHPLAIN, kPlus, interop::ProtocolOf(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Versions, EximTls, ::testing::Values("1.2", "1.3"));

} // namespace

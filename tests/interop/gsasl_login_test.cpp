// Logins against GNU SASL's SCRAM server (libgsasl behind a small SMTP
// front, which offers SCRAM-SHA-256-PLUS over TLS and binds tls-unique on
// TLS 1.2 and tls-exporter on TLS 1.3): a right and a wrong password with
// each mechanism, plain and over STARTTLS, the binding type each login
// asked for as GNU SASL logged it; and a man in the middle with a
// certificate the client trusts, which either strips -PLUS from the offer
// (the client then sends "y" and GNU SASL refuses the login) or leaves it
// (the bindings of the two TLS channels differ and GNU SASL refuses).
#include "gsasl_front.h"
#include "sasl_servers.h"
#include "secure_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using interop::Client;

constexpr DWORD kScram = SMTP_OPTION_AUTHSCRAMSHA256;
constexpr DWORD kPlus = SMTP_OPTION_AUTHSCRAMSHA256PLUS;

struct GsaslCase {
    const char *szName;
    DWORD dwMechanism;
    bool bRightPassword;
    INT nResult;
    INT nError;
    // The line GNU SASL logged for the login, or empty when it was asked
    // for none.
    const char *szLogged;
};

class GsaslLoginTest : public interop::SecureLibraryTest {
protected:
    void StartFront(const std::string &tlsVersion)
    {
        m_password = interop::MakeTestPassword();
        if (!m_front.start({{"dave", m_password}}, certs().server127.chain, certs().server127.key, tlsVersion)) {
            if (!m_front.skipReason().empty())
                GTEST_SKIP() << m_front.skipReason();
            FAIL() << m_front.failure();
        }
    }

    // Each case on a connection of its own to `port`; `dwExpectedOffer` the
    // AUTH bits the EHLO reply must show, `dwAbsent` those it must not.
    void RunLogins(std::uint16_t port, DWORD dwConnect, const std::vector<GsaslCase> &cases, DWORD dwExpectedOffer,
                   DWORD dwAbsent, const std::string &relayLog = {})
    {
        for (const GsaslCase &c : cases) {
            SCOPED_TRACE(c.szName);
            size_t nLogged = m_front.log().size();
            {
                Client client(port, 30, dwConnect);
                ASSERT_TRUE(client.connected()) << "connect error " << client.connectError() << "; " << m_front.log();
                ASSERT_EQ(250, SmtpHelloA(client.handle(), "client.test")) << SmtpGetLastError();
                DWORD dwOptions = 0;
                ASSERT_TRUE(SmtpGetExtendedOptions(client.handle(), &dwOptions));
                EXPECT_EQ(dwExpectedOffer, dwOptions & dwExpectedOffer) << std::hex << dwOptions;
                EXPECT_EQ(0u, dwOptions & dwAbsent) << std::hex << dwOptions;
                std::string password = c.bRightPassword ? m_password : "wrong-" + m_password;
                SmtpSetLastError(0);
                EXPECT_EQ(c.nResult, SmtpAuthenticateUserExA(client.handle(), "dave", password.c_str(), c.dwMechanism))
                    << client.resultString() << "; " << m_front.log() << relayLog;
                EXPECT_EQ(c.nError, SmtpGetLastError());
                if (c.nResult == 235) {
                    EXPECT_EQ(250, SmtpCommandA(client.handle(), "NOOP", nullptr));
                }
            }
            std::string logged;
            if (interop::WaitUntil([&] { return m_front.log().find('\n', nLogged) != std::string::npos; },
                                   std::chrono::milliseconds(c.szLogged[0] != '\0' ? 5000 : 200)))
                logged = m_front.log().substr(nLogged);
            if (!logged.empty() && logged.back() == '\n')
                logged.pop_back();
            EXPECT_EQ(c.szLogged, logged);
        }
    }

    interop::GsaslFront m_front;
    std::string m_password;
};

TEST_F(GsaslLoginTest, ScramWithARightAndAWrongPasswordOnAPlainConnection)
{
    StartFront("any");
    if (HasFatalFailure() || IsSkipped())
        return;
    RunLogins(
        m_front.port(), 0,
        {
            {"SCRAM-SHA-256", SMTP_AUTH_SCRAMSHA256, true, 235, 0, "AUTH mech=SCRAM-SHA-256 gs2=n,, result=GSASL_OK"},
            {"SCRAM-SHA-256, wrong", SMTP_AUTH_SCRAMSHA256, false, SMTP_ERROR, ERROR_SMTP_AUTHFAILED,
             "AUTH mech=SCRAM-SHA-256 gs2=n,, result=GSASL_AUTHENTICATION_ERROR"},
            {"automatic", SMTP_AUTH_AUTO, true, 235, 0, "AUTH mech=SCRAM-SHA-256 gs2=n,, result=GSASL_OK"},
            // Not offered in the clear: refused before anything is sent.
            {"SCRAM-SHA-256-PLUS", SMTP_AUTH_SCRAMSHA256PLUS, true, SMTP_ERROR, ERROR_SMTP_OPTION, ""},
        },
        kScram, kPlus);
}

class GsaslTls : public GsaslLoginTest, public ::testing::WithParamInterface<const char *> {
protected:
    // The binding type GNU SASL takes on this TLS version.
    static std::string Binding() { return std::string(GetParam()) == "1.2" ? "tls-unique" : "tls-exporter"; }
    static std::string Logged(const std::string &mechanism, const std::string &gs2, const std::string &result)
    {
        std::string line = "AUTH mech=";
        line.append(mechanism).append(" gs2=").append(gs2).append(" result=").append(result);
        return line;
    }
};

TEST_P(GsaslTls, PlusBindsTheChannelThatGnuSaslBinds)
{
    StartFront(GetParam());
    if (HasFatalFailure() || IsSkipped())
        return;
    std::string plusOk = Logged("SCRAM-SHA-256-PLUS", "p=" + Binding() + ",,", "GSASL_OK");
    std::string plusWrong = Logged("SCRAM-SHA-256-PLUS", "p=" + Binding() + ",,", "GSASL_AUTHENTICATION_ERROR");
    std::string scramOk = Logged("SCRAM-SHA-256", "n,,", "GSASL_OK");
    std::string scramWrong = Logged("SCRAM-SHA-256", "n,,", "GSASL_AUTHENTICATION_ERROR");
    RunLogins(m_front.port(), SMTP_OPTION_SECURE,
              {
                  {"SCRAM-SHA-256-PLUS", SMTP_AUTH_SCRAMSHA256PLUS, true, 235, 0, plusOk.c_str()},
                  {"SCRAM-SHA-256-PLUS, wrong", SMTP_AUTH_SCRAMSHA256PLUS, false, SMTP_ERROR, ERROR_SMTP_AUTHFAILED,
                   plusWrong.c_str()},
                  // -PLUS is offered: asked for SCRAM-SHA-256 by name, the
                  // client binds nothing and says so ("n").
                  {"SCRAM-SHA-256", SMTP_AUTH_SCRAMSHA256, true, 235, 0, scramOk.c_str()},
                  {"SCRAM-SHA-256, wrong", SMTP_AUTH_SCRAMSHA256, false, SMTP_ERROR, ERROR_SMTP_AUTHFAILED,
                   scramWrong.c_str()},
                  {"automatic", SMTP_AUTH_AUTO, true, 235, 0, plusOk.c_str()},
              },
              kScram | kPlus, 0);
}

// The relay answers STARTTLS with a certificate of its own (issued by the
// test CA through its intermediate) and opens its own TLS channel to the
// server.
TEST_P(GsaslTls, AManInTheMiddleIsRefusedWhetherItStripsPlusOrNot)
{
    StartFront(GetParam());
    if (HasFatalFailure() || IsSkipped())
        return;
    const fvtest::TestKeyPair &relayCert = certs().intermediateLeaf;

    // Without the relay, the same login succeeds with -PLUS.
    std::string plusOk = Logged("SCRAM-SHA-256-PLUS", "p=" + Binding() + ",,", "GSASL_OK");
    RunLogins(m_front.port(), SMTP_OPTION_SECURE, {{"direct", SMTP_AUTH_AUTO, true, 235, 0, plusOk.c_str()}},
              kScram | kPlus, 0);

    // -PLUS cut from the offer: the client, able to bind, sends "y", and
    // GNU SASL, which binds this channel, refuses the login.
    interop::TlsRelay stripper;
    ASSERT_TRUE(stripper.start(m_front.port(), relayCert.chain, relayCert.key, certs().caCert, GetParam(), true))
        << stripper.failure();
    std::string yRefused = Logged("SCRAM-SHA-256", "y,,", "GSASL_AUTHENTICATION_ERROR");
    RunLogins(stripper.port(), SMTP_OPTION_SECURE,
              {
                  {"automatic through the stripping relay", SMTP_AUTH_AUTO, true, SMTP_ERROR, ERROR_SMTP_AUTHFAILED,
                   yRefused.c_str()},
                  {"SCRAM-SHA-256 through the stripping relay", SMTP_AUTH_SCRAMSHA256, true, SMTP_ERROR,
                   ERROR_SMTP_AUTHFAILED, yRefused.c_str()},
              },
              kScram, kPlus, stripper.log());
    EXPECT_NE(std::string::npos, stripper.log().find("SCRAM-SHA-256-PLUS")) << stripper.log();

    // -PLUS left in the offer: the client binds the relay's channel, not
    // the one GNU SASL sees.
    interop::TlsRelay relay;
    ASSERT_TRUE(relay.start(m_front.port(), relayCert.chain, relayCert.key, certs().caCert, GetParam(), false))
        << relay.failure();
    std::string plusRefused = Logged("SCRAM-SHA-256-PLUS", "p=" + Binding() + ",,", "GSASL_AUTHENTICATION_ERROR");
    RunLogins(
        relay.port(), SMTP_OPTION_SECURE,
        {{"automatic through the relay", SMTP_AUTH_AUTO, true, SMTP_ERROR, ERROR_SMTP_AUTHFAILED, plusRefused.c_str()}},
        kScram | kPlus, 0, relay.log());
}

INSTANTIATE_TEST_SUITE_P(Versions, GsaslTls, ::testing::Values("1.2", "1.3"));

} // namespace

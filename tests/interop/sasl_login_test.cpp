// Logins against Postfix's smtpd with the two SASL servers it works with,
// each private to the test: Dovecot's auth service (SCRAM-SHA-256, CRAM-MD5,
// PLAIN, with one user whose password Dovecot keeps as SCRAM keys and one
// whose password it keeps as given) and Cyrus SASL with a sasldb
// (SCRAM-SHA-256, CRAM-MD5); on a plain connection and over STARTTLS with
// TLS 1.2 and 1.3; a right and a wrong password with each mechanism. Neither
// server offers SCRAM-SHA-256-PLUS through Postfix: it hands its SASL server
// no channel binding.
#include "sasl_servers.h"
#include "secure_client.h"
#include "tls_servers.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using interop::Client;

struct LoginCase {
    const char *szName;
    const char *szUser;
    DWORD dwMechanism;
    bool bRightPassword;
    INT nResult;
    INT nError;
};

class SaslLoginTest : public interop::SecureLibraryTest {
protected:
    // Settings of every private smtpd here: AUTH offered on plain
    // connections too, and no pause after a refused login.
    static std::vector<std::string> PostfixSettings(const std::vector<std::string> &sasl)
    {
        std::vector<std::string> settings = {"smtpd_sasl_auth_enable = yes", "smtpd_tls_auth_only = no",
                                             "smtpd_error_sleep_time = 0", "smtpd_sasl_security_options = noanonymous"};
        settings.insert(settings.end(), sasl.begin(), sasl.end());
        return settings;
    }

    void StartPostfix(const std::string &tlsVersion, const std::vector<std::string> &sasl,
                      const std::string &cyrusConfig = {})
    {
        // No message is sent: the filter that would store one is never asked.
        if (!m_postfix.start(interop::FreeLoopbackPort(), certs().server127.chain, certs().server127.key, tlsVersion,
                             PostfixSettings(sasl), cyrusConfig)) {
            if (!m_postfix.skipReason().empty())
                GTEST_SKIP() << m_postfix.skipReason();
            FAIL() << m_postfix.failure();
        }
    }

    // Each case on a connection of its own; `dwExpectedOffer` the AUTH bits
    // the EHLO reply must show, `dwAbsent` those it must not.
    void RunLogins(DWORD dwConnect, const std::vector<LoginCase> &cases, DWORD dwExpectedOffer, DWORD dwAbsent,
                   const std::string &serverLog = {})
    {
        for (const LoginCase &c : cases) {
            SCOPED_TRACE(c.szName);
            Client client(m_postfix.port(), 30, dwConnect);
            ASSERT_TRUE(client.connected()) << "connect error " << client.connectError() << "; " << m_postfix.maillog();
            ASSERT_EQ(250, SmtpHelloA(client.handle(), "client.test")) << SmtpGetLastError();
            DWORD dwOptions = 0;
            ASSERT_TRUE(SmtpGetExtendedOptions(client.handle(), &dwOptions));
            EXPECT_EQ(dwExpectedOffer, dwOptions & dwExpectedOffer) << std::hex << dwOptions;
            EXPECT_EQ(0u, dwOptions & dwAbsent) << std::hex << dwOptions;
            const std::string password = c.bRightPassword ? m_passwords.at(c.szUser) : "wrong-" + m_passwords[c.szUser];
            SmtpSetLastError(0);
            EXPECT_EQ(c.nResult, SmtpAuthenticateUserExA(client.handle(), c.szUser, password.c_str(), c.dwMechanism))
                << client.resultString() << "; " << m_postfix.maillog() << serverLog;
            EXPECT_EQ(c.nError, SmtpGetLastError());
            if (c.nResult == 235) {
                EXPECT_EQ(250, SmtpCommandA(client.handle(), "NOOP", nullptr));
            }
        }
    }

    std::vector<interop::SaslUser> MakeUsers(const std::vector<std::pair<std::string, std::string>> &namesAndSchemes)
    {
        std::vector<interop::SaslUser> users;
        for (const auto &[name, scheme] : namesAndSchemes) {
            m_passwords[name] = interop::MakeTestPassword();
            users.push_back({name, m_passwords[name], scheme});
        }
        return users;
    }

    interop::PostfixSmtpd m_postfix;
    std::map<std::string, std::string> m_passwords;
};

constexpr DWORD kScram = SMTP_OPTION_AUTHSCRAMSHA256;
constexpr DWORD kPlus = SMTP_OPTION_AUTHSCRAMSHA256PLUS;
constexpr DWORD kCram = SMTP_OPTION_AUTHCRAMMD5;

/* ---- Dovecot ---- */

class PostfixDovecot : public SaslLoginTest {
protected:
    void StartServers(const std::string &tlsVersion)
    {
        // alice's password is kept as SCRAM-SHA-256 keys only, bob's as given.
        if (!m_dovecot.start(MakeUsers({{"alice", "SCRAM-SHA-256"}, {"bob", "PLAIN"}}))) {
            if (!m_dovecot.skipReason().empty())
                GTEST_SKIP() << m_dovecot.skipReason();
            FAIL() << m_dovecot.failure();
        }
        StartPostfix(tlsVersion, {"smtpd_sasl_type = dovecot", "smtpd_sasl_path = " + m_dovecot.socketPath()});
    }

    // How many logins Dovecot was asked for with `mechanism`.
    size_t Requests(const std::string &mechanism) const
    {
        std::string log = m_dovecot.log();
        std::string needle = "\t" + mechanism + "\tservice=smtp";
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    }

    interop::DovecotAuth m_dovecot;
};

TEST_F(PostfixDovecot, EachMechanismWithARightAndAWrongPasswordOnAPlainConnection)
{
    StartServers("any");
    if (HasFatalFailure() || IsSkipped())
        return;
    RunLogins(
        0,
        {
            {"SCRAM-SHA-256, keys kept", "alice", SMTP_AUTH_SCRAMSHA256, true, 235, 0},
            {"SCRAM-SHA-256, keys kept, wrong", "alice", SMTP_AUTH_SCRAMSHA256, false, SMTP_ERROR,
             ERROR_SMTP_AUTHFAILED},
            {"SCRAM-SHA-256, password kept", "bob", SMTP_AUTH_SCRAMSHA256, true, 235, 0},
            {"SCRAM-SHA-256, password kept, wrong", "bob", SMTP_AUTH_SCRAMSHA256, false, SMTP_ERROR,
             ERROR_SMTP_AUTHFAILED},
            {"CRAM-MD5", "bob", SMTP_AUTH_CRAMMD5, true, 235, 0},
            {"CRAM-MD5, wrong", "bob", SMTP_AUTH_CRAMMD5, false, SMTP_ERROR, ERROR_SMTP_AUTHFAILED},
            // CRAM-MD5 needs the password or its MD5 state, not SCRAM keys.
            {"CRAM-MD5, only SCRAM keys kept", "alice", SMTP_AUTH_CRAMMD5, true, SMTP_ERROR, ERROR_SMTP_AUTHFAILED},
            {"PLAIN", "alice", SMTP_AUTH_PLAIN, true, 235, 0},
            {"PLAIN, wrong", "alice", SMTP_AUTH_PLAIN, false, SMTP_ERROR, ERROR_SMTP_AUTHFAILED},
            {"SCRAM-SHA-256-PLUS without TLS", "alice", SMTP_AUTH_SCRAMSHA256PLUS, true, SMTP_ERROR, ERROR_SMTP_OPTION},
        },
        kScram | kCram | SMTP_OPTION_AUTHPLAIN, kPlus, m_dovecot.log());
    EXPECT_EQ(4u, Requests("SCRAM-SHA-256")) << m_dovecot.log();
    EXPECT_EQ(3u, Requests("CRAM-MD5")) << m_dovecot.log();

    // The automatic choice on a plain connection: SCRAM-SHA-256, never the
    // password itself (PLAIN and LOGIN are offered too).
    RunLogins(0, {{"automatic", "alice", SMTP_AUTH_AUTO, true, 235, 0}}, kScram, 0);
    EXPECT_EQ(5u, Requests("SCRAM-SHA-256")) << m_dovecot.log();
    EXPECT_EQ(2u, Requests("PLAIN")) << m_dovecot.log();
    EXPECT_EQ(0u, Requests("LOGIN")) << m_dovecot.log();
}

class PostfixDovecotTls : public PostfixDovecot, public ::testing::WithParamInterface<const char *> {};

TEST_P(PostfixDovecotTls, ScramOverStartTls)
{
    StartServers(GetParam());
    if (HasFatalFailure() || IsSkipped())
        return;
    RunLogins(SMTP_OPTION_SECURE,
              {
                  {"SCRAM-SHA-256", "alice", SMTP_AUTH_SCRAMSHA256, true, 235, 0},
                  {"SCRAM-SHA-256, wrong", "alice", SMTP_AUTH_SCRAMSHA256, false, SMTP_ERROR, ERROR_SMTP_AUTHFAILED},
                  // Not offered: refused before anything is sent.
                  {"SCRAM-SHA-256-PLUS", "alice", SMTP_AUTH_SCRAMSHA256PLUS, true, SMTP_ERROR, ERROR_SMTP_OPTION},
                  // SCRAM-SHA-256 with "y,,": the client could bind, the
                  // server offered no -PLUS; Dovecot, which cannot bind,
                  // accepts it.
                  {"automatic", "alice", SMTP_AUTH_AUTO, true, 235, 0},
                  {"CRAM-MD5", "bob", SMTP_AUTH_CRAMMD5, true, 235, 0},
              },
              kScram | kCram, kPlus, m_dovecot.log());
    EXPECT_EQ(3u, Requests("SCRAM-SHA-256")) << m_dovecot.log();
    std::string maillog = m_postfix.maillog();
    EXPECT_NE(std::string::npos, maillog.find("TLS connection established")) << maillog;
}

INSTANTIATE_TEST_SUITE_P(Versions, PostfixDovecotTls, ::testing::Values("1.2", "1.3"));

/* ---- Cyrus SASL ---- */

class PostfixCyrus : public SaslLoginTest {
protected:
    void StartServers(const std::string &tlsVersion)
    {
        if (interop::CyrusSasldb::Saslpasswd().empty())
            GTEST_SKIP() << "saslpasswd2 is not installed (Debian package sasl2-bin)";
        if (!interop::CyrusSasldb::HasPlugins())
            GTEST_SKIP() << "Cyrus SASL's SCRAM and CRAM-MD5 plugins are missing (Debian package libsasl2-modules)";
        ASSERT_TRUE(m_sasldb.create(MakeUsers({{"carol", ""}}), "postfix.test", "PLAIN LOGIN CRAM-MD5 SCRAM-SHA-256"))
            << m_sasldb.failure();
        StartPostfix(tlsVersion,
                     {"smtpd_sasl_type = cyrus", "smtpd_sasl_path = smtpd", "smtpd_sasl_local_domain = postfix.test"},
                     m_sasldb.configDir() + "/smtpd.conf");
    }

    interop::CyrusSasldb m_sasldb;
};

TEST_F(PostfixCyrus, ScramAndCramMd5WithARightAndAWrongPassword)
{
    StartServers("any");
    if (HasFatalFailure() || IsSkipped())
        return;
    RunLogins(0,
              {
                  {"SCRAM-SHA-256", "carol", SMTP_AUTH_SCRAMSHA256, true, 235, 0},
                  {"SCRAM-SHA-256, wrong", "carol", SMTP_AUTH_SCRAMSHA256, false, SMTP_ERROR, ERROR_SMTP_AUTHFAILED},
                  {"CRAM-MD5", "carol", SMTP_AUTH_CRAMMD5, true, 235, 0},
                  {"CRAM-MD5, wrong", "carol", SMTP_AUTH_CRAMMD5, false, SMTP_ERROR, ERROR_SMTP_AUTHFAILED},
                  {"automatic", "carol", SMTP_AUTH_AUTO, true, 235, 0},
              },
              kScram | kCram, kPlus);
}

TEST_F(PostfixCyrus, ScramOverStartTls)
{
    StartServers("1.3");
    if (HasFatalFailure() || IsSkipped())
        return;
    RunLogins(SMTP_OPTION_SECURE,
              {
                  {"SCRAM-SHA-256", "carol", SMTP_AUTH_SCRAMSHA256, true, 235, 0},
                  {"SCRAM-SHA-256, wrong", "carol", SMTP_AUTH_SCRAMSHA256, false, SMTP_ERROR, ERROR_SMTP_AUTHFAILED},
                  {"automatic", "carol", SMTP_AUTH_AUTO, true, 235, 0},
              },
              kScram | kCram, kPlus);
}

} // namespace

// SCRAM over TLS: the channel binding that -PLUS sends (tls-unique, the
// first Finished message, on TLS 1.2, the exporter on TLS 1.3; the server
// certificate's SHA-256 is there as well on both), a server that
// answers a binding of another channel, and "y" when the server offers no
// -PLUS (the sign of an offer that was cut).
#include "secure_fixture.h"

#include "secure/channelbinding.h"
#include "smtp/sasl.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

std::string Encode(const std::string &bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Decode(const std::string &text)
{
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return "<not base64>";
    size_t pad = text.size() >= 2 && text.substr(text.size() - 2) == "==" ? 2 : !text.empty() && text.back() == '=';
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// SHA-256 of a PEM certificate's DER form.
std::string CertificateHash(const std::string &file)
{
    FILE *f = std::fopen(file.c_str(), "r");
    X509 *cert = f != nullptr ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr)
        std::fclose(f);
    unsigned char digest[32];
    unsigned int cb = 0;
    std::string hash;
    if (cert != nullptr && X509_digest(cert, EVP_sha256(), digest, &cb) == 1)
        hash.assign(reinterpret_cast<char *>(digest), cb);
    X509_free(cert);
    return hash;
}

const std::string kClientNonce = "fyko+d2lbbFgONRv9qkxdawL";
const std::string kServerFirst = "r=" + kClientNonce + "3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096";

class SaslBinding : public SecureTest {
protected:
    void SetUp() override
    {
        SecureTest::SetUp();
        SaslSetTestNonce(kClientNonce.c_str());
    }
    void TearDown() override
    {
        SaslSetTestNonce(nullptr);
        SecureTest::TearDown();
    }

    // The GS2 header and binding data of the client-final message the
    // server received last but one line (before "*").
    static std::string ChannelOfFinal(const std::string &received)
    {
        size_t end = received.rfind("\r\n*\r\n");
        size_t start = end == std::string::npos ? std::string::npos : received.rfind("\r\n", end - 1);
        if (start == std::string::npos)
            return "<no final message>";
        std::string final = Decode(received.substr(start + 2, end - start - 2));
        size_t comma = final.find(',');
        if (final.compare(0, 2, "c=") != 0 || comma == std::string::npos)
            return "<no channel binding>";
        return Decode(final.substr(2, comma - 2));
    }
};

TEST_F(SaslBinding, PlusBindsTheChannelAndAWrongChannelIsRefused)
{
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
        std::string gs2 = version == TLS1_2_VERSION ? "p=tls-unique,," : "p=tls-exporter,,";
        // A TLS 1.2 Finished message carries 12 bytes of verify data.
        size_t cbExpected = version == TLS1_2_VERSION ? 12 : 32;
        fvtest::ServerOptions options = Tls(Certs().server127);
        options.tls->max_version = version;
        // The server answers as one whose channel differs: e= in its final
        // message, which the client cancels.
        ScriptServer server(Script()
                                .greet("220 hi")
                                .expect("EHLO c")
                                .reply("250 AUTH SCRAM-SHA-256 SCRAM-SHA-256-PLUS")
                                .expectExact("AUTH SCRAM-SHA-256-PLUS " + Encode(gs2 + "n=user,r=" + kClientNonce))
                                .reply("334 " + Encode(kServerFirst))
                                .expect("*")
                                .reply("334 " + Encode("e=channel-bindings-dont-match"))
                                .expectExact("*")
                                .reply("535 5.7.8 refused")
                                .quit(),
                            options);
        INT hClient = ConnectImplicit(server);
        ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError() << server.report();
        ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
        // The automatic choice takes -PLUS on an encrypted connection.
        EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "user", "pencil", SMTP_AUTH_AUTO));
        EXPECT_EQ(ERROR_SMTP_AUTHFAILED, SmtpGetLastError());
        BYTE abBinding[CHANNEL_BINDING_MAX];
        DWORD cbBinding = 0;
        ASSERT_TRUE(
            SecureChannelBinding(LookupClient(hClient),
                                 version == TLS1_2_VERSION ? CHANNEL_BINDING_TLS_UNIQUE : CHANNEL_BINDING_TLS_EXPORTER,
                                 abBinding, &cbBinding));
        // Each version's other binding is not defined there.
        BYTE abOther[CHANNEL_BINDING_MAX];
        DWORD cbOther = 0;
        EXPECT_FALSE(SecureChannelBinding(
            LookupClient(hClient),
            version == TLS1_2_VERSION ? CHANNEL_BINDING_TLS_EXPORTER : CHANNEL_BINDING_TLS_UNIQUE, abOther, &cbOther));
        ASSERT_TRUE(
            SecureChannelBinding(LookupClient(hClient), CHANNEL_BINDING_TLS_SERVER_END_POINT, abOther, &cbOther));
        EXPECT_EQ(CertificateHash(Certs().server127.cert), std::string(reinterpret_cast<char *>(abOther), cbOther));
        EXPECT_EQ(0, SmtpDisconnect(hClient));
        ExpectScriptPlayed(server);

        std::string channel = ChannelOfFinal(server.received());
        ASSERT_EQ(gs2.size() + cbExpected, channel.size()) << channel;
        EXPECT_EQ(gs2, channel.substr(0, gs2.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(abBinding), cbBinding), channel.substr(gs2.size()));
    }
}

// TLS 1.2 without the extended master secret: tls-unique could be the same
// on two connections through a man in the middle, so -PLUS binds the
// server's certificate instead (tls-server-end-point, its SHA-256).
TEST_F(SaslBinding, WithoutTheExtendedMasterSecretPlusBindsTheServerCertificate)
{
    fvtest::ServerOptions options = Tls(Certs().server127);
    options.tls->max_version = TLS1_2_VERSION;
    options.tls->no_extended_master_secret = true;
    const std::string gs2 = "p=tls-server-end-point,,";
    ScriptServer server(Script()
                            .greet("220 hi")
                            .expect("EHLO c")
                            .reply("250 AUTH SCRAM-SHA-256 SCRAM-SHA-256-PLUS")
                            .expectExact("AUTH SCRAM-SHA-256-PLUS " + Encode(gs2 + "n=user,r=" + kClientNonce))
                            .reply("334 " + Encode(kServerFirst))
                            .expect("*")
                            .reply("334 " + Encode("e=channel-bindings-dont-match"))
                            .expectExact("*")
                            .reply("535 5.7.8 refused")
                            .quit(),
                        options);
    INT hClient = ConnectImplicit(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError() << server.report();
    ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
    BYTE abBinding[CHANNEL_BINDING_MAX];
    DWORD cbBinding = 0;
    EXPECT_FALSE(SecureChannelBinding(LookupClient(hClient), CHANNEL_BINDING_TLS_UNIQUE, abBinding, &cbBinding));
    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "user", "pencil", SMTP_AUTH_SCRAMSHA256PLUS));
    EXPECT_EQ(ERROR_SMTP_AUTHFAILED, SmtpGetLastError());
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    std::string channel = ChannelOfFinal(server.received());
    ASSERT_EQ(gs2.size() + 32, channel.size()) << channel;
    EXPECT_EQ(gs2, channel.substr(0, gs2.size()));
    EXPECT_EQ(CertificateHash(Certs().server127.cert), channel.substr(gs2.size()));
}

// An offer stripped of -PLUS on an encrypted connection: the client says
// "y" (it could bind), so that a server that supports -PLUS sees the cut.
TEST_F(SaslBinding, ScramWithoutAPlusOfferSaysTheClientCouldBind)
{
    ScriptServer server(Script()
                            .greet("220 hi")
                            .expect("EHLO c")
                            .reply("250 AUTH SCRAM-SHA-256 PLAIN")
                            .expectExact("AUTH SCRAM-SHA-256 " + Encode("y,,n=user,r=" + kClientNonce))
                            .reply("535 5.7.8 downgrade detected")
                            .expectExact("AUTH SCRAM-SHA-256 " + Encode("n,,n=user,r=" + kClientNonce))
                            .reply("535 5.7.8 no")
                            .quit(),
                        Tls(Certs().server127));
    INT hClient = ConnectImplicit(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError() << server.report();
    ASSERT_EQ(250, SmtpHelloA(hClient, "c"));
    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "user", "pencil", SMTP_AUTH_AUTO));
    EXPECT_EQ(ERROR_SMTP_AUTHFAILED, SmtpGetLastError());
    // A server that offers -PLUS but is asked for the plain form gets "n".
    LookupClient(hClient)->dwExtendedOptions |= SMTP_OPTION_AUTHSCRAMSHA256PLUS;
    EXPECT_EQ(SMTP_ERROR, SmtpAuthenticateUserExA(hClient, "user", "pencil", SMTP_AUTH_SCRAMSHA256));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
}

} // namespace

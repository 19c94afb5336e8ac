// handshake_test.cpp - the provider's credentials and token exchange: both
// protocol versions, server flights in any segmentation, bytes behind the
// last handshake message, the client-certificate request, protocols that
// are never negotiated, and input that is not a handshake.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <openssl/x509.h>

#include "test_certs.h"
#include "tls_peer.h"

namespace {

using namespace sectest;

bool Saw(const HandshakeTrace &t, SECURITY_STATUS s)
{
    return std::find(t.seen.begin(), t.seen.end(), s) != t.seen.end();
}

struct VersionCase {
    const char *name;
    int serverMax;
    DWORD protocol;
};

class Versions : public ::testing::TestWithParam<VersionCase> {};

// The whole exchange, then application data both ways, and what the
// context reports about the connection.
TEST_P(Versions, HandshakeThenDataBothWays)
{
    ServerOptions o;
    o.maxVersion = GetParam().serverMax;
    TlsServer server(o);
    SspiClient client;
    ASSERT_EQ(client.acquireStatus, SEC_E_OK);
    HandshakeTrace t = client.Handshake(server);
    ASSERT_EQ(t.status, SEC_E_OK);
    EXPECT_TRUE(SSL_is_init_finished(server.ssl));

    SecPkgContext_ConnectionInfo info = client.Info();
    EXPECT_EQ(info.dwProtocol, GetParam().protocol);
    EXPECT_NE(info.dwCipherStrength, 0u);
    EXPECT_NE(info.aiHash, 0u);
    EXPECT_EQ(info.aiExch, static_cast<ALG_ID>(CALG_ECDH_EPHEM));

    Bytes record;
    ASSERT_EQ(client.Encrypt("EHLO client\r\n", record), SEC_E_OK);
    server.Receive(record);
    ASSERT_TRUE(server.Drive());
    EXPECT_EQ(server.received, "EHLO client\r\n");

    server.Write("250 hello\r\n");
    Bytes held = t.leftover;
    held.insert(held.end(), server.wire.begin(), server.wire.end());
    server.wire.clear();
    std::string plain;
    EXPECT_EQ(client.DecryptAll(held, plain), SEC_E_OK);
    EXPECT_EQ(plain, "250 hello\r\n");
    EXPECT_TRUE(held.empty());
}

INSTANTIATE_TEST_SUITE_P(Tls, Versions,
                         ::testing::Values(VersionCase{"Tls13", TLS1_3_VERSION, SP_PROT_TLS1_3_CLIENT},
                                           VersionCase{"Tls12", TLS1_2_VERSION, SP_PROT_TLS1_2_CLIENT}),
                         [](const auto &info) { return std::string(info.param.name); });

// The server's flights arrive in small segments: the exchange asks for more
// (nothing consumed) until a record is whole, and reports the bytes of a
// begun record as extra.
TEST(Handshake, FlightSplitOverSegments)
{
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        for (size_t segment : {size_t(1), size_t(7), size_t(300)}) {
            SCOPED_TRACE(testing::Message() << "version " << version << " segment " << segment);
            ServerOptions o;
            o.maxVersion = version;
            TlsServer server(o);
            SspiClient client;
            HandshakeTrace t = client.Handshake(server, segment);
            ASSERT_EQ(t.status, SEC_E_OK);
            EXPECT_TRUE(Saw(t, SEC_E_INCOMPLETE_MESSAGE));
            if (segment == 7) {
                EXPECT_TRUE(t.sawExtra);
            }
            EXPECT_TRUE(SSL_is_init_finished(server.ssl));
        }
    }
}

// TLS 1.2: the server's last handshake message and its first record in one
// segment: the completed exchange hands the record back as extra.
TEST(Handshake, FirstRecordBehindFinalMessage)
{
    ServerOptions o;
    o.maxVersion = TLS1_2_VERSION;
    TlsServer server(o);
    SspiClient client;
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, out};
    ULONG attrs;
    ASSERT_EQ(Provider().table.InitializeSecurityContextA(&client.cred, nullptr, const_cast<char *>("localhost"),
                                                          kRequestFlags, 0, SECURITY_NATIVE_DREP, nullptr, 0,
                                                          &client.ctx, &outDesc, &attrs, nullptr),
              SEC_I_CONTINUE_NEEDED);
    client.haveCtx = true;
    auto *p = static_cast<unsigned char *>(out[0].pvBuffer);
    server.Receive(Bytes(p, p + out[0].cbBuffer));
    Provider().table.FreeContextBuffer(out[0].pvBuffer);
    server.Drive();
    Bytes flight = server.Take(SIZE_MAX);
    // One call takes the whole first flight and answers it.
    SecBuffer in[2] = {{static_cast<ULONG>(flight.size()), SECBUFFER_TOKEN, flight.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, in};
    out[0] = {0, SECBUFFER_TOKEN, nullptr};
    ASSERT_EQ(Provider().table.InitializeSecurityContextA(&client.cred, &client.ctx, nullptr, kRequestFlags, 0,
                                                          SECURITY_NATIVE_DREP, &inDesc, 0, &client.ctx, &outDesc,
                                                          &attrs, nullptr),
              SEC_I_CONTINUE_NEEDED);
    EXPECT_EQ(in[1].BufferType, static_cast<ULONG>(SECBUFFER_EMPTY));
    p = static_cast<unsigned char *>(out[0].pvBuffer);
    server.Receive(Bytes(p, p + out[0].cbBuffer));
    Provider().table.FreeContextBuffer(out[0].pvBuffer);
    server.Drive();
    ASSERT_TRUE(SSL_is_init_finished(server.ssl));
    server.Write("220 ready\r\n");
    Bytes last = server.Take(SIZE_MAX); // change cipher spec, finished, the record
    in[0] = {static_cast<ULONG>(last.size()), SECBUFFER_TOKEN, last.data()};
    in[1] = {0, SECBUFFER_EMPTY, nullptr};
    out[0] = {0, SECBUFFER_TOKEN, nullptr};
    ASSERT_EQ(Provider().table.InitializeSecurityContextA(&client.cred, &client.ctx, nullptr, kRequestFlags, 0,
                                                          SECURITY_NATIVE_DREP, &inDesc, 0, &client.ctx, &outDesc,
                                                          &attrs, nullptr),
              SEC_E_OK);
    Provider().table.FreeContextBuffer(out[0].pvBuffer);
    ASSERT_EQ(in[1].BufferType, static_cast<ULONG>(SECBUFFER_EXTRA));
    Bytes extra(last.end() - in[1].cbBuffer, last.end());
    std::string plain;
    EXPECT_EQ(client.DecryptAll(extra, plain), SEC_E_OK);
    EXPECT_EQ(plain, "220 ready\r\n");
}

// TLS 1.3: the session tickets and the first record arrive together after
// the exchange: tickets decrypt to no data, the record to its bytes.
TEST(Handshake, TicketsThenRecordInOneSegment)
{
    TlsServer server;
    SspiClient client;
    HandshakeTrace t = client.Handshake(server);
    ASSERT_EQ(t.status, SEC_E_OK);
    ASSERT_EQ(client.Info().dwProtocol, static_cast<DWORD>(SP_PROT_TLS1_3_CLIENT));
    server.Write("220 ready\r\n");
    Bytes held = server.Take(SIZE_MAX);
    std::string plain;
    SECURITY_STATUS s = client.DecryptOne(held, plain);
    EXPECT_EQ(s, SEC_E_OK);
    EXPECT_EQ(plain, ""); // a ticket
    EXPECT_FALSE(held.empty());
    EXPECT_EQ(client.DecryptAll(held, plain), SEC_E_OK);
    EXPECT_EQ(plain, "220 ready\r\n");
}

// The server asks for a client certificate and the credentials hold none:
// SEC_I_INCOMPLETE_CREDENTIALS once, and the same bytes presented again let
// the handshake go on without a certificate.
TEST(Handshake, CertificateRequestWithoutCertificate)
{
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        for (size_t segment : {SIZE_MAX, size_t(5)}) {
            SCOPED_TRACE(testing::Message() << "version " << version << " segment " << segment);
            ServerOptions o;
            o.maxVersion = version;
            o.requestClientCert = true;
            TlsServer server(o);
            SspiClient client;
            HandshakeTrace t = client.Handshake(server, segment);
            ASSERT_EQ(t.status, SEC_E_OK);
            EXPECT_EQ(t.credentialRequests, 1);
            EXPECT_TRUE(SSL_is_init_finished(server.ssl));
            EXPECT_EQ(SSL_get0_peer_certificate(server.ssl), nullptr);

            Bytes record;
            ASSERT_EQ(client.Encrypt("QUIT\r\n", record), SEC_E_OK);
            server.Receive(record);
            ASSERT_TRUE(server.Drive());
            EXPECT_EQ(server.received, "QUIT\r\n");
        }
    }
}

PCCERT_CONTEXT renewalCertificate = nullptr;
std::string issuerSeen;

// What the library's renewal does: read the issuers the server accepts,
// then new credentials with the certificate.
void Renew(SspiClient &c)
{
    SecPkgContext_IssuerListInfoEx issuers{};
    ASSERT_EQ(Provider().table.QueryContextAttributesA(&c.ctx, SECPKG_ATTR_ISSUER_LIST_EX, &issuers), SEC_E_OK);
    issuerSeen.clear();
    if (issuers.cIssuers >= 1)
        issuerSeen.assign(reinterpret_cast<char *>(issuers.aIssuers[0].pbData), issuers.aIssuers[0].cbData);
    EXPECT_EQ(issuers.cIssuers, 1u);
    Provider().table.FreeContextBuffer(issuers.aIssuers);
    CredHandle fresh;
    ASSERT_EQ(Acquire(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT, renewalCertificate, &fresh), SEC_E_OK);
    Provider().table.FreeCredentialsHandle(&c.cred);
    c.cred = fresh;
}

// With a certificate given after the request, the server receives it; the
// issuer list names the CA the server asked for.
TEST(Handshake, CertificateRequestAnsweredWithCertificate)
{
    const auto &certs = fvtest::GetTestCertificates();
    renewalCertificate = LoadCertificate(certs.client.cert, certs.client.key);
    ASSERT_NE(renewalCertificate, nullptr) << "the certificate module is needed";
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(testing::Message() << "version " << version);
        ServerOptions o;
        o.maxVersion = version;
        o.requestClientCert = true;
        TlsServer server(o);
        SspiClient client;
        HandshakeTrace t = client.Handshake(server, SIZE_MAX, "localhost", Renew);
        ASSERT_EQ(t.status, SEC_E_OK);
        EXPECT_EQ(t.credentialRequests, 1);
        EXPECT_EQ(issuerSeen, certs.caSubjectDer);
        X509 *peer = SSL_get0_peer_certificate(server.ssl);
        ASSERT_NE(peer, nullptr);
        char cn[64] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        EXPECT_STREQ(cn, "fvtest client");
    }
    Provider().FreeCertificateContext(renewalCertificate);
}

// A client certificate is taken only with its own key.
TEST(Credentials, CertificateNeedsItsKey)
{
    const auto &certs = fvtest::GetTestCertificates();
    PCCERT_CONTEXT good = LoadCertificate(certs.client.cert, certs.client.key);
    ASSERT_NE(good, nullptr) << "the certificate module is needed";
    PCCERT_CONTEXT noKey = LoadCertificate(certs.client.cert, "");
    PCCERT_CONTEXT wrongKey = LoadCertificate(certs.client.cert, certs.serverLocalhost.key);
    CredHandle cred;
    EXPECT_EQ(Acquire(SP_PROT_TLS1_3_CLIENT, noKey, &cred), SEC_E_NO_CREDENTIALS);
    EXPECT_EQ(Acquire(SP_PROT_TLS1_3_CLIENT, wrongKey, &cred), SEC_E_NO_CREDENTIALS);
    ASSERT_EQ(Acquire(SP_PROT_TLS1_3_CLIENT, good, &cred), SEC_E_OK);
    // The credentials keep their own references: the context may go first.
    Provider().FreeCertificateContext(good);
    Provider().FreeCertificateContext(noKey);
    Provider().FreeCertificateContext(wrongKey);
    ServerOptions o;
    o.requestClientCert = true;
    TlsServer server(o);
    SspiClient client;
    Provider().table.FreeCredentialsHandle(&client.cred);
    client.cred = cred;
    HandshakeTrace t = client.Handshake(server);
    ASSERT_EQ(t.status, SEC_E_OK);
    EXPECT_EQ(t.credentialRequests, 0);
    EXPECT_NE(SSL_get0_peer_certificate(server.ssl), nullptr);
}

// Descriptions and requests that the provider refuses.
TEST(Credentials, Refused)
{
    struct Case {
        DWORD protocols;
        const char *package;
        ULONG use;
        SECURITY_STATUS expected;
    } cases[] = {
        {0, UNISP_NAME_A, SECPKG_CRED_OUTBOUND, SEC_E_ALGORITHM_MISMATCH},
        {SP_PROT_TLS1_1_CLIENT, UNISP_NAME_A, SECPKG_CRED_OUTBOUND, SEC_E_ALGORITHM_MISMATCH},
        {SP_PROT_SSL2_CLIENT | SP_PROT_SSL3_CLIENT | SP_PROT_PCT1_CLIENT | SP_PROT_TLS1_CLIENT, UNISP_NAME_A,
         SECPKG_CRED_OUTBOUND, SEC_E_ALGORITHM_MISMATCH},
        {SP_PROT_TLS1_2_CLIENT, "Kerberos", SECPKG_CRED_OUTBOUND, SEC_E_SECPKG_NOT_FOUND},
        {SP_PROT_TLS1_2_CLIENT, UNISP_NAME_A, SECPKG_CRED_INBOUND, SEC_E_UNSUPPORTED_FUNCTION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "protocols 0x" << std::hex << c.protocols << " " << c.package);
        CredHandle cred;
        EXPECT_EQ(Acquire(c.protocols, nullptr, &cred, c.package, c.use), c.expected);
    }
}

// Only TLS 1.2 and 1.3 are ever negotiated: a server limited to TLS 1.1
// fails the handshake (even when it allows the old protocol), and the
// enabled set limits the version.
TEST(Credentials, ProtocolsNegotiated)
{
    {
        ServerOptions o;
        o.minVersion = TLS1_1_VERSION;
        o.maxVersion = TLS1_1_VERSION;
        o.securityLevel = 0;
        TlsServer server(o);
        SspiClient client;
        HandshakeTrace t = client.Handshake(server);
        EXPECT_LT(t.status, 0);
        EXPECT_NE(t.status, SEC_E_INTERNAL_ERROR);
        EXPECT_FALSE(SSL_is_init_finished(server.ssl));
    }
    {
        TlsServer server;
        SspiClient client(SP_PROT_TLS1_2_CLIENT);
        ASSERT_EQ(client.Handshake(server).status, SEC_E_OK);
        EXPECT_EQ(client.Info().dwProtocol, static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT));
    }
    {
        ServerOptions o;
        o.maxVersion = TLS1_2_VERSION;
        TlsServer server(o);
        SspiClient client(SP_PROT_TLS1_3_CLIENT);
        EXPECT_LT(client.Handshake(server).status, 0);
    }
}

// The handshake keeps OpenSSL's security level 2 or above and key exchange
// groups of 128 bits or more, whatever the system's OpenSSL configuration
// allows (the test runs a second time under a configuration that lowers
// both): a server that signs its handshake with SHA-1 only, or offers only
// a 224-bit curve, is refused; the same server with sound choices is not.
TEST(WeakHandshake, IsRefusedWhateverTheSystemAllows)
{
    struct Case {
        const char *what;
        int maxVersion;
        const char *groups;
        const char *sigalgs;
        bool refused;
    } const cases[] = {
        {"SHA-1 handshake signature", TLS1_2_VERSION, nullptr, "ECDSA+SHA1", true},
        {"SHA-256 handshake signature", TLS1_2_VERSION, nullptr, "ECDSA+SHA256", false},
        {"P-224 key exchange, TLS 1.2", TLS1_2_VERSION, "P-224", nullptr, true},
        {"P-224 key exchange, TLS 1.3", TLS1_3_VERSION, "P-224", nullptr, true},
        {"P-256 key exchange", TLS1_3_VERSION, "P-256", nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ServerOptions o;
        o.maxVersion = c.maxVersion;
        o.securityLevel = 0;
        o.groups = c.groups;
        o.sigalgs = c.sigalgs;
        TlsServer server(o);
        SspiClient client;
        HandshakeTrace t = client.Handshake(server);
        if (c.refused) {
            EXPECT_LT(t.status, 0);
            EXPECT_FALSE(SSL_is_init_finished(server.ssl));
        } else {
            EXPECT_EQ(t.status, SEC_E_OK);
        }
    }
}

// Input that is no handshake ends the exchange with an error status, never
// a crash or a request for more.
TEST(Handshake, GarbageIsAnError)
{
    struct Case {
        const char *name;
        Bytes bytes;
        SECURITY_STATUS expected; // 0: any negative status
        bool alertBack;           // the failure comes with an alert to send
    } cases[] = {
        {"text", Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0', '\r', '\n'}, SEC_E_INVALID_TOKEN,
         false},
        {"oversized header", Bytes{22, 3, 3, 0x48, 0x01}, SEC_E_INVALID_TOKEN, false},
        {"largest length", Bytes{22, 3, 3, 0xFF, 0xFF}, SEC_E_INVALID_TOKEN, false},
        {"bad version", Bytes{22, 9, 3, 0, 4, 1, 2, 3, 4}, SEC_E_INVALID_TOKEN, false},
        {"garbage handshake", Bytes{22, 3, 3, 0, 6, 2, 0, 0, 2, 0xAB, 0xCD}, 0, true},
        {"alert", Bytes{21, 3, 3, 0, 2, 2, 40}, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SspiClient client;
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, out};
        ULONG attrs;
        ASSERT_EQ(Provider().table.InitializeSecurityContextA(&client.cred, nullptr, const_cast<char *>("127.0.0.1"),
                                                              kRequestFlags, 0, SECURITY_NATIVE_DREP, nullptr, 0,
                                                              &client.ctx, &outDesc, &attrs, nullptr),
                  SEC_I_CONTINUE_NEEDED);
        client.haveCtx = true;
        Provider().table.FreeContextBuffer(out[0].pvBuffer);
        Bytes held = c.bytes;
        SecBuffer in[2] = {{static_cast<ULONG>(held.size()), SECBUFFER_TOKEN, held.data()},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, in};
        out[0] = {0, SECBUFFER_TOKEN, nullptr};
        SECURITY_STATUS s = Provider().table.InitializeSecurityContextA(&client.cred, &client.ctx, nullptr,
                                                                        kRequestFlags, 0, SECURITY_NATIVE_DREP, &inDesc,
                                                                        0, &client.ctx, &outDesc, &attrs, nullptr);
        if (c.alertBack) {
            EXPECT_TRUE(attrs & ISC_RET_EXTENDED_ERROR);
            ASSERT_NE(out[0].pvBuffer, nullptr);
            EXPECT_EQ(static_cast<unsigned char *>(out[0].pvBuffer)[0], 21); // an alert record
        }
        Provider().table.FreeContextBuffer(out[0].pvBuffer);
        if (c.expected != 0) {
            EXPECT_EQ(s, c.expected);
        }
        EXPECT_LT(s, 0);
        EXPECT_NE(s, SEC_E_INCOMPLETE_MESSAGE);
    }
}

// SNI is sent for a host name and never for an address literal.
TEST(Handshake, ServerNameOnlyForNames)
{
    struct Case {
        const char *target;
        const char *sni;
    } cases[] = {{"localhost", "localhost"}, {"127.0.0.1", nullptr}, {"::1", nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        TlsServer server;
        SspiClient client;
        ASSERT_EQ(client.Handshake(server, SIZE_MAX, c.target).status, SEC_E_OK);
        const char *sni = SSL_get_servername(server.ssl, TLSEXT_NAMETYPE_host_name);
        if (c.sni == nullptr) {
            EXPECT_EQ(sni, nullptr);
        } else {
            EXPECT_STREQ(sni, c.sni);
        }
    }
}

// The server's certificate as a context of the certificate module, with
// the chain it sent as the extra certificates.
TEST(Handshake, RemoteCertificate)
{
    const Sspi &sspi = Provider();
    ASSERT_NE(sspi.ContextX509, nullptr) << "the certificate module is needed";
    TlsServer server;
    SspiClient client;
    ASSERT_EQ(client.Handshake(server).status, SEC_E_OK);
    PCCERT_CONTEXT cert = nullptr;
    ASSERT_EQ(sspi.table.QueryContextAttributesA(&client.ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert), SEC_E_OK);
    ASSERT_NE(cert, nullptr);
    auto *x = static_cast<X509 *>(sspi.ContextX509(cert));
    EXPECT_EQ(X509_cmp(x, SSL_get_certificate(server.ssl)), 0);
    auto *extra = static_cast<STACK_OF(X509) *>(sspi.ContextExtra(cert));
    ASSERT_NE(extra, nullptr);
    ASSERT_EQ(sk_X509_num(extra), 1); // the CA the server sent behind its leaf
    char cn[64] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(sk_X509_value(extra, 0)), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "fvtest CA");
    sspi.FreeCertificateContext(cert);
}

} // namespace

// The handshake: implicit TLS before the greeting and STARTTLS after it,
// flights split over segments and the end of the handshake in one segment
// with the first record, servers that go away or answer in plain text,
// client certificates chosen by the server's issuers, and a secure connect
// whose server offers no STARTTLS.
#include "secure_fixture.h"

#include <string>
#include <vector>

using fvtest::Script;
using fvtest::ScriptServer;
using fvtest::ServerOptions;

namespace {

class Handshake : public SecureTest {};

TEST_F(Handshake, ImplicitTlsRunsBeforeTheGreetingAndEndsWithCloseNotifyAfterQuit)
{
    ScriptServer server(Script().greet("220 secure.test ESMTP").quit(), Tls(Certs().server127));
    // By the address, for which no server name goes out. Wine's SSL policy
    // matches no iPAddress name, so there the verdict is not asked for.
#ifdef _WIN32
    INT hClient = ConnectImplicit(server, SMTP_OPTION_ACCEPT_UNVERIFIED, "127.0.0.1");
#else
    INT hClient = ConnectImplicit(server, 0, "127.0.0.1");
#endif
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError() << server.report();
    EXPECT_EQ(220, SmtpGetResultCode(hClient));
    EXPECT_EQ("secure.test ESMTP ", ResultString(hClient));
    EXPECT_TRUE(LookupClient(hClient)->bSecure);
    EXPECT_EQ(BestProtocol(), Protocol(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));

    ExpectScriptPlayed(server);
    EXPECT_EQ("QUIT\r\n", server.received());
    fvtest::TlsInfo tls = server.tls();
    EXPECT_TRUE(tls.handshake_done);
    EXPECT_EQ("", tls.server_name) << "no server name is sent for an address";
    // The close-notify came after the QUIT exchange and before the TCP close.
    EXPECT_TRUE(tls.close_notify_received);
}

// The secure channel gets no target name for an address (so that no
// provider sends it as the server name) and the host for a name. The
// first call of each handshake is watched.
INITIALIZE_SECURITY_CONTEXT_FN_A pfnRealInitialize = nullptr;
std::vector<std::string> targets;

SECURITY_STATUS WINAPI WatchTarget(PCredHandle phCredential, PCtxtHandle phContext, SEC_CHAR *pszTargetName,
                                   ULONG fContextReq, ULONG Reserved1, ULONG TargetDataRep, PSecBufferDesc pInput,
                                   ULONG Reserved2, PCtxtHandle phNewContext, PSecBufferDesc pOutput,
                                   ULONG *pfContextAttr, PTimeStamp ptsExpiry)
{
    if (phContext == nullptr)
        targets.push_back(pszTargetName == nullptr ? std::string("(none)") : std::string(pszTargetName));
    return pfnRealInitialize(phCredential, phContext, pszTargetName, fContextReq, Reserved1, TargetDataRep, pInput,
                             Reserved2, phNewContext, pOutput, pfContextAttr, ptsExpiry);
}

TEST_F(Handshake, AnAddressGivesTheSecureChannelNoTargetName)
{
    Script script = Script().greet("220 hi").quit();
    ScriptServer server({script, script, script}, Tls(Certs().serverLocalhost));
    INT hClient = ConnectImplicit(server, SMTP_OPTION_ACCEPT_UNVERIFIED, "localhost");
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError() << server.report();
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ASSERT_TRUE(SecurityApi.bSecurityBound);
    pfnRealInitialize = SecurityApi.SecurityFunctions.InitializeSecurityContextA;
    SecurityApi.SecurityFunctions.InitializeSecurityContextA = WatchTarget;
    targets.clear();
    for (const char *szHost : {"127.0.0.1", "localhost"}) {
        hClient = ConnectImplicit(server, SMTP_OPTION_ACCEPT_UNVERIFIED, szHost);
        EXPECT_NE(INVALID_CLIENT, hClient) << szHost << ": " << SmtpGetLastError() << server.report();
        if (hClient != INVALID_CLIENT) {
            EXPECT_EQ(0, SmtpDisconnect(hClient));
        }
    }
    SecurityApi.SecurityFunctions.InitializeSecurityContextA = pfnRealInitialize;
    EXPECT_EQ((std::vector<std::string>{"(none)", "localhost"}), targets);
    EXPECT_TRUE(server.waitDone(5s)) << server.report();
    EXPECT_EQ("", server.tls(1).server_name);
    EXPECT_EQ("localhost", server.tls(2).server_name);
}

TEST_F(Handshake, AHostNameIsSentAsTheServerNameAndChecked)
{
    ScriptServer server(Script().greet("220 hi").quit(), Tls(Certs().serverLocalhost));
    INT hClient = ConnectImplicit(server, 0, "localhost");
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError() << server.report();
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ("localhost", server.tls().server_name);
}

TEST_F(Handshake, StartTlsUpgradesAndTheExtensionsAreOnlyThoseOfTheSecondEhlo)
{
    Script script = Greeted("250-plain.test\r\n250-SIZE 1000\r\n250 STARTTLS");
    script.expect("STARTTLS").reply("220 go ahead").startTls();
    script.expect("EHLO client.test").reply("250-secure.test\r\n250 AUTH LOGIN").quit();
    ScriptServer server(script, Tls(Certs().server127, false));
    INT hClient = SmtpConnectExA(FV_TLS_HOST, server.port(), 5, SMTP_OPTION_SECURE);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    EXPECT_FALSE(LookupClient(hClient)->bSecure) << "the greeting is read in plain text";
    EXPECT_EQ(static_cast<DWORD>(SMTP_OPTION_SECURE), LookupClient(hClient)->dwOptions);
    ASSERT_NE(nullptr, Channel(hClient)) << "the credentials are opened at connect";
    EXPECT_TRUE(SecIsValidHandle(&Channel(hClient)->hCredentials));

    EXPECT_EQ(250, SmtpHelloExA(hClient, "client.test", TRUE)) << SmtpGetLastError() << server.report();
    EXPECT_TRUE(LookupClient(hClient)->bSecure);
    DWORD dwOptions = 0;
    EXPECT_TRUE(SmtpGetExtendedOptions(hClient, &dwOptions));
    EXPECT_EQ(static_cast<DWORD>(SMTP_OPTION_AUTHLOGIN), dwOptions & (SMTP_OPTION_AUTHLOGIN | SMTP_OPTION_SIZE));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ("EHLO client.test\r\nSTARTTLS\r\nEHLO client.test\r\nQUIT\r\n", server.received());
    EXPECT_TRUE(server.tls().close_notify_received);
}

TEST_F(Handshake, ASecureClientWhoseServerOffersNoStartTlsStaysPlainAndSendsNoCloseNotify)
{
    ScriptServer server(Greeted("250-plain.test\r\n250 SIZE 1000").quit());
    INT hClient = SmtpConnectExA(FV_TLS_HOST, server.port(), 5, SMTP_OPTION_SECURE);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    EXPECT_EQ(250, SmtpHelloExA(hClient, "client.test", TRUE));
    EXPECT_FALSE(LookupClient(hClient)->bSecure);
    EXPECT_EQ(static_cast<DWORD>(SECURITY_PROTOCOL_NONE), Protocol(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    // Any byte after QUIT (a close-notify record) would be a script error.
    EXPECT_EQ("EHLO client.test\r\nQUIT\r\n", server.received());
}

TEST_F(Handshake, ARefusedStartTlsLeavesThePlainConnectionUsable)
{
    Script script = Greeted("250-plain.test\r\n250 STARTTLS");
    script.expect("STARTTLS").reply("454 not now").expect("NOOP").reply("250 ok").quit();
    ScriptServer server(script, Tls(Certs().server127, false));
    INT hClient = SmtpConnectExA(FV_TLS_HOST, server.port(), 5, SMTP_OPTION_SECURE);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(SMTP_ERROR, SmtpHelloExA(hClient, "client.test", TRUE));
    EXPECT_FALSE(LookupClient(hClient)->bSecure);
    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
}

// Lines that fill the reply text's 4095 characters before the extensions.
std::string FillerLines()
{
    std::string lines = "250-plain.test\r\n";
    for (int i = 0; lines.size() < 5000; ++i)
        lines += "250-X-FILLER-" + std::to_string(i) + " " + std::string(60, 'f') + "\r\n";
    return lines;
}

TEST_F(Handshake, AStartTlsOfferedAfterTheFirst4KiBOfTheEhloReplyIsUsed)
{
    Script script = Greeted(FillerLines() + "250 STARTTLS");
    script.expect("STARTTLS").reply("220 go ahead").startTls();
    script.expect("EHLO client.test").reply("250-secure.test\r\n250 AUTH LOGIN").quit();
    ScriptServer server(script, Tls(Certs().server127, false));
    INT hClient = SmtpConnectExA(FV_TLS_HOST, server.port(), 5, SMTP_OPTION_SECURE);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    EXPECT_EQ(250, SmtpHelloA(hClient, "client.test")) << SmtpGetLastError() << server.report();
    EXPECT_TRUE(LookupClient(hClient)->bSecure) << "the late STARTTLS was used";
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ("EHLO client.test\r\nSTARTTLS\r\nEHLO client.test\r\nQUIT\r\n", server.received());
}

// Once encrypted, a greeting again is EHLO alone, even where the server
// goes on offering STARTTLS; the secure session carries on.
TEST_F(Handshake, AGreetingOnAnEncryptedConnectionNeverSendsStartTlsAgain)
{
    Script script = Greeted("250-plain.test\r\n250 STARTTLS");
    script.expect("STARTTLS").reply("220 go ahead").startTls();
    script.expect("EHLO client.test").reply("250-secure.test\r\n250 STARTTLS");
    script.expect("EHLO again.test").reply("250-secure.test\r\n250 STARTTLS");
    script.expect("NOOP").reply("250 still secure").quit();
    ScriptServer server(script, Tls(Certs().server127, false));
    INT hClient = SmtpConnectExA(FV_TLS_HOST, server.port(), 5, SMTP_OPTION_SECURE);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError();
    EXPECT_EQ(250, SmtpHelloA(hClient, "client.test")) << SmtpGetLastError() << server.report();
    ASSERT_TRUE(LookupClient(hClient)->bSecure);
    EXPECT_EQ(250, SmtpHelloA(hClient, "again.test")) << SmtpGetLastError() << server.report();
    EXPECT_TRUE(LookupClient(hClient)->bSecure);
    EXPECT_EQ(BestProtocol(), Protocol(hClient));
    DWORD dwOptions = 0;
    EXPECT_TRUE(SmtpGetExtendedOptions(hClient, &dwOptions));
    EXPECT_NE(0u, dwOptions & SMTP_OPTION_STARTTLS) << "the offer is still reported";
    EXPECT_EQ(250, SmtpCommandA(hClient, "NOOP", nullptr));
    EXPECT_EQ("still secure ", ResultString(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ("EHLO client.test\r\nSTARTTLS\r\nEHLO client.test\r\nEHLO again.test\r\nNOOP\r\nQUIT\r\n",
              server.received());
    EXPECT_TRUE(server.tls().close_notify_received);
}

// Record shaping by the server: the handshake's flights in small TCP
// segments with pauses, or its last flight in one segment with the greeting.
struct ShapeCase {
    const char *name;
    int max_version;
    std::size_t segment_size;
    bool coalesce;
};

void PrintTo(const ShapeCase &c, std::ostream *os)
{
    *os << c.name;
}

class HandshakeShapes : public SecureTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(HandshakeShapes, TheGreetingArrivesWhole)
{
    const ShapeCase &shape = GetParam();
    if (shape.max_version == TLS1_3_VERSION)
        FV_SKIP_WITHOUT_TLS13();
    ServerOptions options = Tls(Certs().server127);
    options.tls->max_version = shape.max_version;
    options.tls->segment_size = shape.segment_size;
    options.tls->segment_delay = std::chrono::milliseconds(shape.segment_size != 0 ? 2 : 0);
    options.tls->coalesce_handshake = shape.coalesce;
    ScriptServer server(Script().greet("220-first line\r\n220 second line").quit(), options);
    INT hClient = ConnectImplicit(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError() << server.report();
    EXPECT_EQ("first line  second line ", ResultString(hClient));
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ("QUIT\r\n", server.received());
}

INSTANTIATE_TEST_SUITE_P(Shapes, HandshakeShapes,
                         ::testing::Values(ShapeCase{"Tls13InSmallSegments", TLS1_3_VERSION, 7, false},
                                           ShapeCase{"Tls12InSmallSegments", TLS1_2_VERSION, 50, false},
                                           ShapeCase{"Tls13EndWithGreeting", TLS1_3_VERSION, 0, true},
                                           ShapeCase{"Tls12EndWithGreeting", TLS1_2_VERSION, 0, true}),
                         [](const ::testing::TestParamInfo<ShapeCase> &info) { return info.param.name; });

TEST_F(Handshake, AServerThatClosesMidHandshakeFailsTheConnect)
{
    ServerOptions options = Tls(Certs().server127);
    options.tls->cut_handshake_after = 60;
    ScriptServer server(Script().greet("220 never seen"), options);
    SmtpSetLastError(0);
    EXPECT_EQ(INVALID_CLIENT, ConnectImplicit(server));
    EXPECT_EQ(ERROR_SMTP_SECURE_CONTEXT, SmtpGetLastError());
    server.stop();
}

TEST_F(Handshake, APlainTextAnswerToTheHandshakeFailsTheConnect)
{
    ScriptServer server(Script().greet("220 plain text is no handshake").readToClose());
    SmtpSetLastError(0);
    EXPECT_EQ(INVALID_CLIENT, ConnectImplicit(server));
    EXPECT_EQ(ERROR_SMTP_SECURE_CONTEXT, SmtpGetLastError());
    server.stop();
}

TEST_F(Handshake, AHandshakeThatIsNeverAnsweredTimesOut)
{
    ScriptServer server(Script().silent());
    SmtpSetLastError(0);
    EXPECT_EQ(INVALID_CLIENT, ConnectImplicit(server, 0, FV_TLS_HOST, 1));
    EXPECT_EQ(ERROR_SMTP_TIMEOUT, SmtpGetLastError());
    server.stop();
}

// A server that asks for a client certificate: the personal store (the test
// store) is searched by the issuers the server names.
struct ClientCertCase {
    const char *name;
    std::string (*issuer_file)();
    std::string (*expected_subject)(); // empty: no certificate
};

void PrintTo(const ClientCertCase &c, std::ostream *os)
{
    *os << c.name;
}

class ClientCertificates : public SecureTest, public ::testing::WithParamInterface<ClientCertCase> {};

// The personal store under Wine cannot hold the test client certificates.
#define FV_SKIP_WITHOUT_CLIENT_STORE()                                                                                 \
    FV_SKIP_UNDER_WINE("Wine's certificate store takes no EC private key, and the test client certificates have "      \
                       "EC keys (tests/windows/repro/pfx_ec_key.cpp)")

TEST_P(ClientCertificates, AreChosenByTheServersIssuers)
{
    if (!GetParam().expected_subject().empty())
        FV_SKIP_WITHOUT_CLIENT_STORE();
    ServerOptions options = Tls(Certs().server127);
    options.tls->request_client_cert = true;
    options.tls->client_ca_file = GetParam().issuer_file();
    ScriptServer server(Script().greet("220 hi").quit(), options);
    INT hClient = ConnectImplicit(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError() << server.report();
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    std::string expected = GetParam().expected_subject();
    EXPECT_EQ(!expected.empty(), server.tls().client_cert);
    EXPECT_EQ(expected, server.tls().client_subject);
}

INSTANTIATE_TEST_SUITE_P(
    Store, ClientCertificates,
    ::testing::Values(
        // The first match (a-mismatch) has a key of another certificate and
        // is refused by the provider; the next one (b-client) is taken.
        ClientCertCase{"FirstUsableOfTheCa", [] { return fvtest::GetTestCertificates().caCert; },
                       [] { return fvtest::GetTestCertificates().storeClientSubject; }},
        ClientCertCase{"TheOneOfTheOtherCa", [] { return fvtest::GetTestCertificates().otherCaCert; },
                       [] { return fvtest::GetTestCertificates().storeOtherSubject; }},
        // No certificate of the store was issued by this name: none is sent.
        ClientCertCase{"NoneForAnUnknownIssuer", [] { return fvtest::GetTestCertificates().serverLocalhost.cert; },
                       [] { return std::string(); }}),
    [](const ::testing::TestParamInfo<ClientCertCase> &info) { return info.param.name; });

TEST_F(Handshake, AClientCertificateIsAlsoFoundDuringStartTls)
{
    FV_SKIP_WITHOUT_CLIENT_STORE();
    ServerOptions options = Tls(Certs().server127, false);
    options.tls->request_client_cert = true;
    options.tls->client_ca_file = Certs().caCert;
    Script script = Greeted("250-plain.test\r\n250 STARTTLS");
    script.expect("STARTTLS").reply("220 go ahead").startTls();
    script.expect("EHLO client.test").reply("250 secure.test").quit();
    ScriptServer server(script, options);
    INT hClient = SmtpConnectExA(FV_TLS_HOST, server.port(), 5, SMTP_OPTION_SECURE);
    ASSERT_NE(INVALID_CLIENT, hClient);
    EXPECT_EQ(250, SmtpHelloExA(hClient, "client.test", TRUE)) << SmtpGetLastError();
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_EQ(Certs().storeClientSubject, server.tls().client_subject);
}

} // namespace

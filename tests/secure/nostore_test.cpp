// A process without a personal certificate store (its folder is missing):
// the binding still succeeds, and a server that asks for a client
// certificate gets none while the handshake goes on.
#include "secure_fixture.h"

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

class NoPersonalStore : public SecureTest {};

TEST_F(NoPersonalStore, LeavesSecureConnectsWithoutClientCertificates)
{
    SmtpSetLastError(0);
    ASSERT_TRUE(BindSecurityProvider());
    EXPECT_EQ(ERROR_SMTP_SECURE_CREDENTIALS, SmtpGetLastError()) << "the store could not be opened";

    fvtest::ServerOptions options = Tls(Certs().server127);
    options.tls->request_client_cert = true;
    options.tls->client_ca_file = Certs().caCert;
    ScriptServer server(Script().greet("220 hi").quit(), options);
    INT hClient = ConnectImplicit(server);
    ASSERT_NE(INVALID_CLIENT, hClient) << SmtpGetLastError() << server.report();
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
    EXPECT_FALSE(server.tls().client_cert);
}

} // namespace

// A process whose security provider cannot be bound (the module found first
// on the search path gives no function table): the first secure connect
// fails before it creates a client, every later one fails at once without
// trying again, and the security query fails even for a plain connection.
#include "tests/smtp/fixture.h"

#include <dlfcn.h>

using fvtest::Script;
using fvtest::ScriptServer;

namespace {

class FailedBinding : public ConversationTest {
protected:
    // How often the substitute module was asked for its table.
    static LONG InitCalls()
    {
        void *hModule = dlopen(FV_FAKE_SECURITY_MODULE, RTLD_NOW | RTLD_NOLOAD);
        if (hModule == nullptr)
            return -1;
        auto *lpCount = static_cast<LONG *>(dlsym(hModule, "FakeInitCalls"));
        LONG nCalls = lpCount != nullptr ? *lpCount : -1;
        dlclose(hModule);
        return nCalls;
    }
};

TEST_F(FailedBinding, FailsEverySecureConnectAtOnceAndTheSecurityQuery)
{
    ScriptServer server(Script().greet("220 plain").quit());
    for (DWORD dwOptions : {DWORD{SMTP_OPTION_SECURE | SMTP_OPTION_SECURE_NOEXT}, DWORD{SMTP_OPTION_SECURE}}) {
        SmtpSetLastError(0);
        EXPECT_EQ(INVALID_CLIENT, SmtpConnectExA("127.0.0.1", server.port(), 5, dwOptions));
        EXPECT_EQ(ERROR_SMTP_SECURE_INITIALIZE, SmtpGetLastError());
        EXPECT_EQ(0, LiveClients());
        EXPECT_EQ(1, InitCalls()) << "the binding is tried once per process";
    }
    EXPECT_EQ(0u, server.connectionCount()) << "no secure connect reached the server";

    INT hClient = Connect(server);
    ASSERT_NE(INVALID_CLIENT, hClient);
    SECURITYINFOA info = {};
    info.dwSize = sizeof(info);
    EXPECT_FALSE(SmtpGetSecurityInformationA(hClient, &info));
    EXPECT_EQ(ERROR_SMTP_SECURE_INITIALIZE, SmtpGetLastError());
    EXPECT_EQ(sizeof(info), info.dwSize);
    SECURITYINFOW infoW = {};
    infoW.dwSize = sizeof(infoW);
    EXPECT_FALSE(SmtpGetSecurityInformationW(hClient, &infoW));
    EXPECT_EQ(ERROR_SMTP_SECURE_INITIALIZE, SmtpGetLastError());
    EXPECT_EQ(0, SmtpDisconnect(hClient));
    ExpectScriptPlayed(server);
}

} // namespace

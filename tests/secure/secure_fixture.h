// secure_fixture.h - what the secure-channel tests share: the conversation
// fixture, scripted servers that speak TLS with the run-time test
// certificates, and secure connects to them on loopback.
#ifndef FV_TESTS_SECURE_FIXTURE_H
#define FV_TESTS_SECURE_FIXTURE_H

#include "tests/smtp/fixture.h"

#include "secure/channel.h"
#include "secure/secure.h"
#include "test_certs.h"

#include <string>

// A case that needs TLS 1.3 is skipped where the system's secure channel
// offers none (Wine's), with the reason printed.
#define FV_SKIP_WITHOUT_TLS13()                                                                                        \
    do {                                                                                                               \
        if (SecureTest::LacksTls13())                                                                                  \
            GTEST_SKIP() << "Wine's secure channel offers no TLS 1.3";                                                 \
    } while (0)

// The host the secure cases connect to: the loopback address, and on
// Windows the name "localhost" (127.0.0.1 there too). Wine's SSL policy
// matches no iPAddress entry of a certificate's alternative names, so the
// test certificates that name 127.0.0.1 made for the Windows programs name
// localhost as well, and those cases connect by the name.
#ifdef _WIN32
#define FV_TLS_HOST "localhost"
#else
#define FV_TLS_HOST "127.0.0.1"
#endif

// A case in which the server starts a renegotiation is skipped where the
// system's secure channel does not carry one out (Wine's; see
// tests/windows/repro/schannel_renegotiate.cpp), with the reason printed.
#define FV_SKIP_WITHOUT_SERVER_RENEGOTIATION()                                                                         \
    do {                                                                                                               \
        if (SecureTest::LacksTls13())                                                                                  \
            GTEST_SKIP() << "Wine's secure channel does not carry out a renegotiation that the server starts";         \
    } while (0)

// A case that rests on what Wine does otherwise than Windows (each shown by
// a reproduction in tests/windows/repro/) is skipped under Wine alone, with
// the reason printed.
#define FV_SKIP_UNDER_WINE(reason)                                                                                     \
    do {                                                                                                               \
        if (SecureTest::IsWine())                                                                                      \
            GTEST_SKIP() << (reason);                                                                                  \
    } while (0)

class SecureTest : public ConversationTest {
public:
    // The highest protocol the system's secure channel offers.
    static DWORD BestProtocol()
    {
        return LacksTls13() ? static_cast<DWORD>(SECURITY_PROTOCOL_TLS12) : static_cast<DWORD>(SECURITY_PROTOCOL_TLS13);
    }

    // Wine, whose secure channel offers no TLS 1.3 and carries out no
    // renegotiation that the server starts.
    static bool LacksTls13() { return IsWine(); }

    // The program runs under Wine.
    static bool IsWine()
    {
#ifdef _WIN32
        HMODULE hNtdll = GetModuleHandleA("ntdll.dll");
        return hNtdll != nullptr && GetProcAddress(hNtdll, "wine_get_version") != nullptr;
#else
        return false;
#endif
    }

protected:
    static const fvtest::TestCertificates &Certs()
    {
        return fvtest::GetTestCertificates();
    }

    // TLS with `pair` as the server's certificate (its chain when bChain).
    static fvtest::ServerOptions Tls(const fvtest::TestKeyPair &pair, bool bImplicit = true, bool bChain = false)
    {
        fvtest::ServerOptions options;
        options.tls = fvtest::TlsOptions{};
        if (bChain)
            options.tls->chain_file = pair.chain;
        else
            options.tls->cert_file = pair.cert;
        options.tls->key_file = pair.key;
        options.implicit_tls = bImplicit;
        return options;
    }

    // A connect with the handshake before the greeting.
    static INT ConnectImplicit(const fvtest::ScriptServer &server, DWORD dwMore = 0, const char *szHost = FV_TLS_HOST,
                               INT nTimeout = 5)
    {
        return SmtpConnectExA(szHost, server.port(), nTimeout, SMTP_OPTION_SECURE | SMTP_OPTION_SECURE_NOEXT | dwMore);
    }

    static SECURECHANNEL *Channel(INT hClient)
    {
        LPSMTPCLIENT lpClient = LookupClient(hClient);
        return lpClient != nullptr ? ChannelOf(lpClient) : nullptr;
    }

    // The protocol the library reports for a connection.
    static DWORD Protocol(INT hClient)
    {
        SECURITYINFOA info = {};
        info.dwSize = sizeof(info);
        return SmtpGetSecurityInformationA(hClient, &info) ? info.dwProtocol : 0xFFFFFFFFu;
    }
};

#endif

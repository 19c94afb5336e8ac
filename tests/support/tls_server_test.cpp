// tls_server_test.cpp - the scripted server speaking TLS, seen from a plain
// OpenSSL client: implicit TLS 1.2 and 1.3 with the decrypted bytes recorded,
// STARTTLS mid-script, client certificates, close-notify either way, record
// shaping (segments, coalescing, held replies), renegotiation mid-reply, key
// updates, damaged records, handshake failures and a cut-off handshake.
#include <gtest/gtest.h>

#include "raw_client.h"
#include "script_server.h"
#include "test_certs.h"
#include "tls_client.h"

namespace fvtest {
namespace {

using namespace std::chrono_literals;

constexpr Millis kWait = 5s;

TlsOptions serverTls(int version = 0)
{
    const TestCertificates &t = GetTestCertificates();
    TlsOptions o;
    o.cert_file = t.server127.cert;
    o.key_file = t.server127.key;
    if (version)
        o.min_version = o.max_version = version;
    return o;
}

TlsClientOptions clientTls()
{
    TlsClientOptions o;
    o.ca_file = GetTestCertificates().caCert;
    o.host = "127.0.0.1";
    return o;
}

ServerOptions implicitTls(TlsOptions tls)
{
    ServerOptions o;
    o.tls = std::move(tls);
    o.implicit_tls = true;
    return o;
}

// The content types of the TLS records that make up `bytes` (whole records
// only; a partial one at the end is left out).
std::vector<int> recordTypes(const std::string &bytes)
{
    std::vector<int> types;
    std::size_t at = 0;
    while (at + 5 <= bytes.size()) {
        std::size_t len = (static_cast<unsigned char>(bytes[at + 3]) << 8) | static_cast<unsigned char>(bytes[at + 4]);
        if (at + 5 + len > bytes.size())
            break;
        types.push_back(static_cast<unsigned char>(bytes[at]));
        at += 5 + len;
    }
    return types;
}

Script smallConversation()
{
    return Script().greet("220 tls ESMTP").expect("EHLO *").reply("250-tls\r\n250 8BITMIME").quit().close();
}

struct CloseCase {
    int version;
    bool server_notify;
    bool client_notify;
};

TEST(TlsServer, ImplicitConversationRecordsDecryptedBytesAndCloseNotify)
{
    const CloseCase cases[] = {
        {TLS1_3_VERSION, true, true},  {TLS1_2_VERSION, true, true},  {TLS1_3_VERSION, false, false},
        {TLS1_2_VERSION, false, true}, {TLS1_3_VERSION, true, false},
    };
    for (const CloseCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " server notify " + std::to_string(c.server_notify) +
                     " client notify " + std::to_string(c.client_notify));
        TlsOptions tls = serverTls(c.version);
        tls.send_close_notify = c.server_notify;
        ScriptServer server(smallConversation(), implicitTls(tls));
        RawClient raw(server.port());
        TlsClient client(raw, clientTls());
        ASSERT_TRUE(client.handshake()) << client.error() << "\n" << server.report();
        EXPECT_EQ(client.readUntil("\r\n"), "220 tls ESMTP\r\n");
        ASSERT_TRUE(client.send("EHLO me\r\n"));
        EXPECT_EQ(client.readUntil("8BITMIME\r\n"), "250-tls\r\n250 8BITMIME\r\n");
        ASSERT_TRUE(client.send("QUIT\r\n"));
        EXPECT_EQ(client.readUntil("\r\n"), "221 bye\r\n");
        EXPECT_TRUE(client.waitServerClose());
        EXPECT_EQ(client.closeNotifyReceived(), c.server_notify);
        client.close(c.client_notify);

        ASSERT_TRUE(server.waitDone(kWait));
        EXPECT_TRUE(server.errors().empty()) << server.report();
        EXPECT_EQ(server.received(), "EHLO me\r\nQUIT\r\n");
        TlsInfo info = server.tls();
        EXPECT_TRUE(info.handshake_done);
        EXPECT_EQ(info.version_number, c.version);
        EXPECT_EQ(info.version, c.version == TLS1_3_VERSION ? "TLSv1.3" : "TLSv1.2");
        EXPECT_EQ(info.server_name, "") << "no SNI for an address";
        EXPECT_EQ(info.close_notify_sent, c.server_notify);
        EXPECT_EQ(info.close_notify_received, c.client_notify);
        EXPECT_FALSE(info.client_cert);
    }
}

TEST(TlsServer, StartTlsUpgradesMidScript)
{
    ServerOptions options;
    options.tls = serverTls();
    ScriptServer server(Script()
                            .greet("220 plain")
                            .expect("EHLO *")
                            .reply("250-plain\r\n250 STARTTLS")
                            .expect("STARTTLS")
                            .reply("220 go ahead")
                            .startTls()
                            .expect("EHLO *")
                            .reply("250 secure")
                            .quit()
                            .close(),
                        options);
    RawClient raw(server.port());
    EXPECT_EQ(raw.receiveUntil("\r\n", kWait), "220 plain\r\n");
    raw.send("EHLO a\r\n");
    EXPECT_EQ(raw.receiveUntil("STARTTLS\r\n", kWait), "250-plain\r\n250 STARTTLS\r\n");
    raw.send("STARTTLS\r\n");
    EXPECT_EQ(raw.receiveUntil("\r\n", kWait), "220 go ahead\r\n");
    TlsClientOptions co = clientTls();
    co.host = "localhost"; // a name is sent as SNI (the name check is on the client's side)
    co.ca_file.clear();
    TlsClient client(raw, co);
    ASSERT_TRUE(client.handshake()) << client.error() << "\n" << server.report();
    ASSERT_TRUE(client.send("EHLO b\r\n"));
    EXPECT_EQ(client.readUntil("\r\n"), "250 secure\r\n");
    ASSERT_TRUE(client.send("QUIT\r\n"));
    EXPECT_EQ(client.readUntil("\r\n"), "221 bye\r\n");
    client.close(true);
    ASSERT_TRUE(server.waitDone(kWait));
    EXPECT_TRUE(server.errors().empty()) << server.report();
    EXPECT_EQ(server.received(), "EHLO a\r\nSTARTTLS\r\nEHLO b\r\nQUIT\r\n");
    EXPECT_EQ(server.tls().server_name, "localhost");
    EXPECT_TRUE(server.tls().close_notify_received);
}

TEST(TlsServer, PlainBytesPipelinedAfterStartTlsAreAnError)
{
    ServerOptions options;
    options.tls = serverTls();
    ScriptServer server(Script().expect("STARTTLS").reply("220 go ahead").startTls().expect("EHLO *"), options);
    RawClient raw(server.port());
    raw.send("STARTTLS\r\nEHLO injected\r\n");
    EXPECT_EQ(raw.receiveUntil("\r\n", kWait), "220 go ahead\r\n");
    raw.receiveAll(kWait);
    raw.close();
    ASSERT_TRUE(server.waitDone(kWait));
    ASSERT_EQ(server.errors().size(), 1u) << server.report();
    EXPECT_NE(server.errors()[0].find("before the TLS handshake"), std::string::npos) << server.report();
    EXPECT_FALSE(server.tls().handshake_done);
}

TEST(TlsServer, ClientCertificateIsRequestedAndItsSubjectSeen)
{
    const TestCertificates &t = GetTestCertificates();
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        for (bool present : {true, false}) {
            SCOPED_TRACE(std::to_string(version) + (present ? " with" : " without") + " a certificate");
            TlsOptions tls = serverTls(version);
            tls.request_client_cert = true;
            tls.client_ca_file = t.caCert;
            ScriptServer server(Script().greet("220 hi").quit().close(), implicitTls(tls));
            RawClient raw(server.port());
            TlsClientOptions co = clientTls();
            if (present) {
                co.cert_file = t.client.chain;
                co.key_file = t.client.key;
            }
            TlsClient client(raw, co);
            ASSERT_TRUE(client.handshake()) << client.error() << "\n" << server.report();
            EXPECT_EQ(client.readUntil("\r\n"), "220 hi\r\n");
            ASSERT_TRUE(client.send("QUIT\r\n"));
            EXPECT_EQ(client.readUntil("\r\n"), "221 bye\r\n");
            client.close(true);
            ASSERT_TRUE(server.waitDone(kWait));
            EXPECT_TRUE(server.errors().empty()) << server.report();
            TlsInfo info = server.tls();
            EXPECT_EQ(info.client_cert, present);
            EXPECT_EQ(info.client_subject, present ? "O = fvtest, CN = fvtest client" : "");
            EXPECT_EQ(info.client_verify, present ? X509_V_OK : -1);
        }
    }
}

TEST(TlsServer, RequiredClientCertificateMissingFailsTheHandshake)
{
    TlsOptions tls = serverTls(TLS1_2_VERSION);
    tls.request_client_cert = tls.require_client_cert = true;
    ScriptServer server(Script().greet("220 hi").close(), implicitTls(tls));
    RawClient raw(server.port());
    TlsClient client(raw, clientTls());
    EXPECT_FALSE(client.handshake());
    raw.close();
    ASSERT_TRUE(server.waitDone(kWait));
    ASSERT_EQ(server.errors().size(), 1u) << server.report();
    EXPECT_NE(server.errors()[0].find("TLS handshake"), std::string::npos) << server.report();
    EXPECT_FALSE(server.tls().handshake_done);
    EXPECT_FALSE(server.tls().error.empty());
}

// Segments, coalescing and held replies change only how the bytes travel.
TEST(TlsServer, ShapedOutputKeepsTheBytes)
{
    const std::string ehlo = "250-tls\r\n250-SIZE 1000\r\n250-AUTH LOGIN\r\n250 8BITMIME\r\n";
    struct Case {
        const char *name;
        int version;
        std::size_t segment;
        bool coalesce;
    };
    const Case cases[] = {
        {"1.3 segments of 40", TLS1_3_VERSION, 40, false},
        {"1.2 segments of 40", TLS1_2_VERSION, 40, false},
        {"1.2 coalesced", TLS1_2_VERSION, 0, true},
        {"1.3 coalesced", TLS1_3_VERSION, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TlsOptions tls = serverTls(c.version);
        tls.segment_size = c.segment;
        tls.segment_delay = c.segment ? 10ms : 0ms;
        tls.coalesce_handshake = c.coalesce;
        ScriptServer server(Script()
                                .greet("220 tls")
                                .expect("EHLO *")
                                .send(ehlo.substr(0, 9))
                                .hold()
                                .send(ehlo.substr(9, 16))
                                .hold()
                                .send(ehlo.substr(25))
                                .quit()
                                .close(),
                            implicitTls(tls));
        RawClient raw(server.port());
        TlsClient client(raw, clientTls());
        ASSERT_TRUE(client.handshake()) << client.error() << "\n" << server.report();
        EXPECT_EQ(client.readUntil("\r\n"), "220 tls\r\n");
        if (c.segment) {
            // The pauses keep segments apart; a busy machine may still join
            // a few of them in one receive.
            std::size_t larger = 0;
            for (const std::string &r : client.receives())
                larger += r.size() > c.segment;
            EXPECT_GT(client.receives().size(), 10u) << "the flights came in pieces";
            EXPECT_LE(larger * 4, client.receives().size());
        }
        if (c.coalesce) {
            // The last receive holds the end of the handshake and the greeting.
            std::vector<int> types = recordTypes(client.receives().back());
            ASSERT_GE(types.size(), 2u);
            EXPECT_EQ(types.back(), 23) << "application data last";
            if (c.version == TLS1_2_VERSION) {
                // (a session ticket may come first)
                std::vector<int> tail(types.end() - std::min<std::size_t>(types.size(), 3), types.end());
                EXPECT_EQ(tail, (std::vector<int>{20, 22, 23})) << "ChangeCipherSpec, Finished, greeting";
            }
        }
        client.clearReceives();
        ASSERT_TRUE(client.send("EHLO me\r\n"));
        EXPECT_EQ(client.readUntil("8BITMIME\r\n"), ehlo);
        if (!c.segment) {
            // Three held records leave in one write.
            ASSERT_EQ(client.receives().size(), 1u);
            EXPECT_EQ(recordTypes(client.receives()[0]), (std::vector<int>{23, 23, 23}));
        }
        ASSERT_TRUE(client.send("QUIT\r\n"));
        EXPECT_EQ(client.readUntil("\r\n"), "221 bye\r\n");
        client.close(true);
        ASSERT_TRUE(server.waitDone(kWait));
        EXPECT_TRUE(server.errors().empty()) << server.report();
        EXPECT_EQ(server.received(), "EHLO me\r\nQUIT\r\n");
    }
}

TEST(TlsServer, RenegotiatesInTheMiddleOfAReply)
{
    ScriptServer server(Script()
                            .greet("220 tls")
                            .expect("EHLO *")
                            .send("250-first\r\n")
                            .renegotiate(2)
                            .reply("250 last")
                            .quit()
                            .close(),
                        implicitTls(serverTls(TLS1_2_VERSION)));
    RawClient raw(server.port());
    TlsClient client(raw, clientTls());
    ASSERT_TRUE(client.handshake()) << client.error();
    EXPECT_EQ(client.readUntil("\r\n"), "220 tls\r\n");
    ASSERT_TRUE(client.send("EHLO me\r\n"));
    EXPECT_EQ(client.readUntil("last\r\n"), "250-first\r\n250 last\r\n") << client.error() << server.report();
    ASSERT_TRUE(client.send("QUIT\r\n"));
    EXPECT_EQ(client.readUntil("\r\n"), "221 bye\r\n");
    client.close(true);
    ASSERT_TRUE(server.waitDone(kWait));
    EXPECT_TRUE(server.errors().empty()) << server.report();
    EXPECT_EQ(server.received(), "EHLO me\r\nQUIT\r\n");
    EXPECT_EQ(server.tls().renegotiations, 2u);
}

TEST(TlsServer, KeyUpdateAndItsLimits)
{
    // TLS 1.3: a key update mid-reply; the client's answering update is read.
    {
        ScriptServer server(
            Script().expect("EHLO *").send("250-a\r\n").keyUpdate().reply("250 b").expect("QUIT").close(),
            implicitTls(serverTls(TLS1_3_VERSION)));
        RawClient raw(server.port());
        TlsClient client(raw, clientTls());
        ASSERT_TRUE(client.handshake()) << client.error();
        ASSERT_TRUE(client.send("EHLO me\r\n"));
        EXPECT_EQ(client.readUntil("b\r\n"), "250-a\r\n250 b\r\n");
        ASSERT_TRUE(client.send("QUIT\r\n"));
        client.close(true);
        ASSERT_TRUE(server.waitDone(kWait));
        EXPECT_TRUE(server.errors().empty()) << server.report();
        EXPECT_EQ(server.received(), "EHLO me\r\nQUIT\r\n");
    }
    // Each needs its version, and TLS at all.
    struct Case {
        Script script;
        int version; // 0: plain
        const char *error;
    };
    const Case cases[] = {
        {Script().renegotiate(), TLS1_3_VERSION, "renegotiation needs TLS 1.2"},
        {Script().keyUpdate(), TLS1_2_VERSION, "key update needs TLS 1.3"},
        {Script().renegotiate(), 0, "does not speak TLS"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        ServerOptions options = c.version ? implicitTls(serverTls(c.version)) : ServerOptions{};
        ScriptServer server(c.script, options);
        RawClient raw(server.port());
        if (c.version) {
            TlsClient client(raw, clientTls());
            ASSERT_TRUE(client.handshake()) << client.error();
            client.waitServerClose();
        }
        raw.close();
        ASSERT_TRUE(server.waitDone(kWait));
        ASSERT_EQ(server.errors().size(), 1u) << server.report();
        EXPECT_NE(server.errors()[0].find(c.error), std::string::npos) << server.report();
    }
}

TEST(TlsServer, RawBytesUnderTheTlsLayerBreakTheClientsRead)
{
    // A record whose body is not what the keys make.
    ScriptServer server(Script().sendRaw(std::string("\x17\x03\x03\x00\x05hello", 10)).expectClose(),
                        implicitTls(serverTls(TLS1_3_VERSION)));
    RawClient raw(server.port());
    TlsClient client(raw, clientTls());
    ASSERT_TRUE(client.handshake()) << client.error();
    EXPECT_EQ(client.readUntil("\r\n"), "");
    EXPECT_NE(client.error().find("SSL_read"), std::string::npos) << client.error();
    raw.close();
    ASSERT_TRUE(server.waitDone(kWait));
    EXPECT_TRUE(server.errors().empty()) << server.report();
}

TEST(TlsServer, HandshakeFailuresAreErrorsOfTheConnection)
{
    const TestCertificates &t = GetTestCertificates();
    struct Case {
        const char *name;
        TlsOptions server;
        TlsClientOptions client;
    };
    TlsClientOptions old = clientTls();
    old.max_version = TLS1_2_VERSION;
    TlsOptions missing = serverTls();
    missing.key_file = t.dir + "/no-such.key";
    TlsOptions wrongKey = serverTls();
    wrongKey.key_file = t.serverLocalhost.key;
    const Case cases[] = {
        {"no common version", serverTls(TLS1_3_VERSION), old},
        {"missing key file", missing, clientTls()},
        {"key of another certificate", wrongKey, clientTls()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(Script().greet("220 never"), implicitTls(c.server));
        RawClient raw(server.port());
        TlsClient client(raw, c.client);
        EXPECT_FALSE(client.handshake());
        raw.close();
        ASSERT_TRUE(server.waitDone(kWait));
        ASSERT_EQ(server.errors().size(), 1u) << server.report();
        EXPECT_FALSE(server.tls().handshake_done);
        EXPECT_FALSE(server.tls().error.empty());
    }
    // The client refuses a chain it cannot verify; the server sees the alert.
    TlsOptions selfSigned = serverTls();
    selfSigned.cert_file = t.selfSigned.cert;
    selfSigned.key_file = t.selfSigned.key;
    ScriptServer server(Script().greet("220 never"), implicitTls(selfSigned));
    RawClient raw(server.port());
    TlsClient client(raw, clientTls());
    EXPECT_FALSE(client.handshake());
    EXPECT_NE(client.error().find("self-signed"), std::string::npos) << client.error();
    raw.close();
    ASSERT_TRUE(server.waitDone(kWait));
    EXPECT_EQ(server.errors().size(), 1u) << server.report();
}

TEST(TlsServer, HandshakeCutOffAsAsked)
{
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version);
        TlsOptions tls = serverTls(version);
        tls.cut_handshake_after = 100;
        tls.segment_size = 30;
        ScriptServer server(Script().greet("220 never"), implicitTls(tls));
        RawClient raw(server.port());
        TlsClient client(raw, clientTls());
        EXPECT_FALSE(client.handshake());
        EXPECT_NE(client.error().find("closed the connection during the handshake"), std::string::npos)
            << client.error();
        std::size_t got = 0;
        for (const std::string &r : client.receives())
            got += r.size();
        EXPECT_EQ(got, 100u);
        raw.close();
        ASSERT_TRUE(server.waitDone(kWait));
        EXPECT_TRUE(server.errors().empty()) << server.report();
        EXPECT_FALSE(server.tls().handshake_done);
    }
}

} // namespace
} // namespace fvtest

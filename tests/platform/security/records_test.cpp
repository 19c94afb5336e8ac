// records_test.cpp - the provider's record calls on an established
// context: records in any segmentation, the close-notify both ways, damaged
// and oversized records, the stream sizes and the one record that
// EncryptMessage writes, renegotiation and key updates.
#include <gtest/gtest.h>

#include <cstring>

#include "test_certs.h"
#include "tls_peer.h"

namespace {

using namespace sectest;

struct Connected {
    explicit Connected(ServerOptions o = {}) : server(o)
    {
        HandshakeTrace t = client.Handshake(server);
        ok = t.status == SEC_E_OK;
        held = t.leftover;
        // TLS 1.3 session tickets come first; read them away.
        std::string none;
        Bytes tickets = server.Take(SIZE_MAX);
        held.insert(held.end(), tickets.begin(), tickets.end());
        ok = ok && client.DecryptAll(held, none) == SEC_E_OK && none.empty();
    }
    TlsServer server;
    SspiClient client;
    Bytes held;
    bool ok = false;
};

ServerOptions Version(int v)
{
    ServerOptions o;
    o.maxVersion = v;
    return o;
}

// Several records in one input come out in order, one per call, each
// leaving the rest as extra; one record over many inputs asks for exactly
// the bytes it still misses.
TEST(Records, SeveralInOneAndOneOverSeveral)
{
    for (int v : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(v);
        Connected c(Version(v));
        ASSERT_TRUE(c.ok);
        c.server.Write("250-first\r\n");
        c.server.Write("250-second\r\n");
        c.server.Write("250 third\r\n");
        Bytes held = c.server.Take(SIZE_MAX);
        std::string plain;
        int calls = 0;
        while (!held.empty() && calls < 10) {
            ASSERT_EQ(c.client.DecryptOne(held, plain), SEC_E_OK);
            calls++;
        }
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(plain, "250-first\r\n250-second\r\n250 third\r\n");

        c.server.Write(std::string(3000, 'x'));
        Bytes record = c.server.Take(SIZE_MAX);
        Bytes part;
        plain.clear();
        size_t given = 0;
        SECURITY_STATUS s = SEC_E_INCOMPLETE_MESSAGE;
        while (s == SEC_E_INCOMPLETE_MESSAGE && given < record.size()) {
            size_t n = given < 5 ? 1 : 700;
            n = std::min(n, record.size() - given);
            part.insert(part.end(), record.begin() + given, record.begin() + given + n);
            given += n;
            ULONG missing = 0;
            Bytes before = part;
            s = c.client.DecryptOne(part, plain, &missing);
            if (s == SEC_E_INCOMPLETE_MESSAGE) {
                EXPECT_EQ(part, before); // nothing consumed
                if (given >= 5) {
                    EXPECT_EQ(missing, record.size() - given);
                }
            }
        }
        EXPECT_EQ(s, SEC_E_OK);
        EXPECT_EQ(given, record.size());
        EXPECT_EQ(plain, std::string(3000, 'x'));
        EXPECT_TRUE(part.empty());
    }
}

// The server's close-notify ends the stream with SEC_I_CONTEXT_EXPIRED; the
// client's own is made by InitializeSecurityContextA after the shutdown
// control token, and the server reads it as the end.
TEST(Records, CloseNotifyBothWays)
{
    {
        Connected c;
        ASSERT_TRUE(c.ok);
        c.server.Write("221 bye\r\n");
        SSL_shutdown(c.server.ssl);
        c.server.Drive();
        Bytes held = c.server.Take(SIZE_MAX);
        std::string plain;
        EXPECT_EQ(c.client.DecryptAll(held, plain), SEC_I_CONTEXT_EXPIRED);
        EXPECT_EQ(plain, "221 bye\r\n");
    }
    for (int v : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(v);
        Connected c(Version(v));
        ASSERT_TRUE(c.ok);
        DWORD shutdown = SCHANNEL_SHUTDOWN;
        SecBuffer token = {sizeof shutdown, SECBUFFER_TOKEN, &shutdown};
        SecBufferDesc desc = {SECBUFFER_VERSION, 1, &token};
        ASSERT_EQ(Provider().table.ApplyControlToken(&c.client.ctx, &desc), SEC_E_OK);
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, out};
        ULONG attrs;
        ASSERT_EQ(Provider().table.InitializeSecurityContextA(&c.client.cred, &c.client.ctx, nullptr, kRequestFlags, 0,
                                                              SECURITY_NATIVE_DREP, nullptr, 0, &c.client.ctx, &outDesc,
                                                              &attrs, nullptr),
                  SEC_E_OK);
        ASSERT_NE(out[0].pvBuffer, nullptr);
        auto *p = static_cast<unsigned char *>(out[0].pvBuffer);
        c.server.Receive(Bytes(p, p + out[0].cbBuffer));
        Provider().table.FreeContextBuffer(out[0].pvBuffer);
        c.server.Drive();
        EXPECT_TRUE(c.server.closeNotify);
    }
}

// Damaged records and headers fail cleanly; a record header that announces
// more than a record may hold is refused at once, without waiting for its
// body.
TEST(Records, BadInputIsAnError)
{
    struct Case {
        const char *name;
        Bytes (*make)(Bytes record);
        SECURITY_STATUS expected; // 0: any negative status
    } cases[] = {
        {"flipped body byte",
         [](Bytes r) {
             r[r.size() / 2] ^= 0x20;
             return r;
         },
         SEC_E_DECRYPT_FAILURE},
        {"flipped last byte",
         [](Bytes r) {
             r.back() ^= 1;
             return r;
         },
         SEC_E_DECRYPT_FAILURE},
        {"length over the limit",
         [](Bytes) {
             return Bytes{23, 3, 3, 0x48, 0x01};
         },
         SEC_E_INVALID_TOKEN},
        {"largest length",
         [](Bytes) {
             return Bytes{23, 3, 3, 0xFF, 0xFF};
         },
         SEC_E_INVALID_TOKEN},
        {"unknown type",
         [](Bytes r) {
             r[0] = 99;
             return r;
         },
         SEC_E_INVALID_TOKEN},
        {"not TLS", [](Bytes) { return Bytes{'2', '5', '0', ' ', 'o', 'k', '\r', '\n'}; }, SEC_E_INVALID_TOKEN},
        {"empty body",
         [](Bytes) {
             return Bytes{23, 3, 3, 0, 0};
         },
         0},
        {"shortened record",
         [](Bytes r) {
             r[4] = static_cast<unsigned char>(r[4] - 1);
             r.pop_back();
             return r;
         },
         0},
    };
    for (int v : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        for (const Case &k : cases) {
            SCOPED_TRACE(testing::Message() << v << " " << k.name);
            Connected c(Version(v));
            ASSERT_TRUE(c.ok);
            c.server.Write("250 ok\r\n");
            Bytes held = k.make(c.server.Take(SIZE_MAX));
            std::string plain;
            SECURITY_STATUS s = c.client.DecryptOne(held, plain);
            if (k.expected != 0) {
                EXPECT_EQ(s, k.expected);
            }
            EXPECT_LT(s, 0);
            EXPECT_NE(s, SEC_E_INCOMPLETE_MESSAGE);
            EXPECT_TRUE(plain.empty());
        }
    }
}

struct SuiteCase {
    const char *name;
    int version;
    const char *suite;
    ULONG header;
    ALG_ID cipher;
};

class Suites : public ::testing::TestWithParam<SuiteCase> {};

// Stream sizes fit the suite, and EncryptMessage writes one record whose
// length is what the three buffers count: header as given, the data's own
// length, and a trailer within the bound.
TEST_P(Suites, StreamSizesAndOneRecord)
{
    const SuiteCase &p = GetParam();
    ServerOptions o;
    o.maxVersion = p.version;
    if (p.version == TLS1_3_VERSION)
        o.cipherSuites = p.suite;
    else
        o.cipherList = p.suite;
    Connected c(o);
    ASSERT_TRUE(c.ok);
    EXPECT_STREQ(SSL_get_cipher_name(c.server.ssl), p.suite);
    SecPkgContext_StreamSizes sizes = c.client.Sizes();
    EXPECT_EQ(sizes.cbHeader, p.header);
    EXPECT_EQ(sizes.cbMaximumMessage, 16384u);
    EXPECT_EQ(sizes.cBuffers, 4u);
    EXPECT_EQ(c.client.Info().aiCipher, p.cipher);

    for (size_t n : {size_t(1), size_t(100), size_t(16384)}) {
        SCOPED_TRACE(n);
        std::string text(n, 'm');
        Bytes record;
        SecBuffer counts[3];
        ASSERT_EQ(c.client.Encrypt(text, record, counts), SEC_E_OK);
        EXPECT_EQ(counts[0].cbBuffer, sizes.cbHeader);
        EXPECT_EQ(counts[1].cbBuffer, n);
        EXPECT_LE(counts[2].cbBuffer, sizes.cbTrailer);
        ASSERT_GE(record.size(), 5u);
        EXPECT_EQ(size_t((record[3] << 8) | record[4]) + 5, record.size()); // exactly one record
        c.server.received.clear();
        c.server.Receive(record);
        ASSERT_TRUE(c.server.Drive());
        EXPECT_EQ(c.server.received, text);
    }
    Bytes record;
    EXPECT_LT(c.client.Encrypt(std::string(16385, 'm'), record), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Tls, Suites,
    ::testing::Values(SuiteCase{"Aes128Gcm13", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", 5, CALG_AES_128},
                      SuiteCase{"Aes256Gcm13", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", 5, CALG_AES_256},
                      SuiteCase{"ChaCha13", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", 5, 0},
                      SuiteCase{"Aes128Gcm12", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", 13, CALG_AES_128},
                      SuiteCase{"ChaCha12", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", 5, 0},
                      SuiteCase{"Aes256Cbc12", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384", 21, CALG_AES_256}),
    [](const auto &info) { return std::string(info.param.name); });

// The library's read loop: decrypts held bytes, takes more from the
// server when a record is incomplete, and on SEC_I_RENEGOTIATE runs the
// handshake on the context with the held bytes before reading on.
SECURITY_STATUS ReadAll(Connected &c, Bytes &held, std::string &plain, int &renegotiations)
{
    for (int i = 0; i < 1000; i++) {
        if (held.empty()) {
            if (c.server.wire.empty())
                return SEC_E_OK;
            held = c.server.Take(SIZE_MAX);
        }
        SECURITY_STATUS s = c.client.DecryptOne(held, plain);
        if (s == SEC_E_INCOMPLETE_MESSAGE) {
            if (c.server.wire.empty())
                return s;
            Bytes more = c.server.Take(SIZE_MAX);
            held.insert(held.end(), more.begin(), more.end());
        } else if (s == SEC_I_RENEGOTIATE) {
            renegotiations++;
            HandshakeTrace t = c.client.Continue(c.server, held);
            if (t.status != SEC_E_OK)
                return t.status;
            held = t.leftover;
        } else if (s != SEC_E_OK) {
            return s;
        }
    }
    return SEC_E_INTERNAL_ERROR;
}

// TLS 1.2: the server asks for a new handshake in the middle of a reply,
// and may go on sending data before it gets the answer. DecryptMessage hands
// out the bytes and says SEC_I_RENEGOTIATE; InitializeSecurityContextA on
// the context carries the new handshake, and records flow again both ways.
TEST(Renegotiation, ServerStartsNewHandshake)
{
    for (bool dataDuring : {false, true}) {
        SCOPED_TRACE(dataDuring ? "data during the handshake" : "handshake first");
        Connected c(Version(TLS1_2_VERSION));
        ASSERT_TRUE(c.ok);
        c.server.Write("250-first half\r\n");
        ASSERT_EQ(SSL_renegotiate(c.server.ssl), 1);
        c.server.Drive();
        if (dataDuring)
            c.server.Write("250-during\r\n");
        Bytes held;
        std::string plain;
        int renegotiations = 0;
        ASSERT_EQ(ReadAll(c, held, plain, renegotiations), SEC_E_OK);
        EXPECT_GE(renegotiations, 1);
        EXPECT_EQ(plain, dataDuring ? "250-first half\r\n250-during\r\n" : "250-first half\r\n");
        EXPECT_TRUE(SSL_is_init_finished(c.server.ssl));
        EXPECT_FALSE(SSL_renegotiate_pending(c.server.ssl));
        EXPECT_EQ(SSL_num_renegotiations(c.server.ssl), 1);

        c.server.Write("250 second half\r\n");
        plain.clear();
        ASSERT_EQ(ReadAll(c, held, plain, renegotiations), SEC_E_OK);
        EXPECT_EQ(plain, "250 second half\r\n");
        Bytes record;
        ASSERT_EQ(c.client.Encrypt("QUIT\r\n", record), SEC_E_OK);
        c.server.Receive(record);
        ASSERT_TRUE(c.server.Drive());
        EXPECT_EQ(c.server.received, "QUIT\r\n");
    }
}

// TLS 1.3: a key update that asks for one back is answered through the same
// path (SEC_I_RENEGOTIATE, then the token of InitializeSecurityContextA),
// and both directions keep working under the new keys.
TEST(Renegotiation, KeyUpdateAnswered)
{
    Connected c;
    ASSERT_TRUE(c.ok);
    ASSERT_EQ(SSL_key_update(c.server.ssl, SSL_KEY_UPDATE_REQUESTED), 1);
    c.server.Write("250 after update\r\n");
    Bytes held = c.server.Take(SIZE_MAX);
    std::string plain;
    SECURITY_STATUS s = c.client.DecryptOne(held, plain);
    ASSERT_EQ(s, SEC_I_RENEGOTIATE);
    HandshakeTrace t = c.client.Continue(c.server, held);
    ASSERT_EQ(t.status, SEC_E_OK);
    EXPECT_EQ(t.tokensSent, 1); // the key update of our own
    Bytes rest = t.leftover;
    EXPECT_EQ(c.client.DecryptAll(rest, plain), SEC_E_OK);
    EXPECT_EQ(plain, "250 after update\r\n");
    Bytes record;
    ASSERT_EQ(c.client.Encrypt("NOOP\r\n", record), SEC_E_OK);
    c.server.Receive(record);
    ASSERT_TRUE(c.server.Drive());
    EXPECT_EQ(c.server.received, "NOOP\r\n");
}

// A server that renegotiates without end is refused after a bounded number
// of new handshakes.
TEST(Renegotiation, EndlessRenegotiationIsRefused)
{
    Connected c(Version(TLS1_2_VERSION));
    ASSERT_TRUE(c.ok);
    SECURITY_STATUS s = SEC_E_OK;
    int rounds = 0;
    for (; rounds < 200; rounds++) {
        ASSERT_EQ(SSL_renegotiate(c.server.ssl), 1);
        c.server.Drive();
        Bytes held = c.server.Take(SIZE_MAX);
        std::string plain;
        s = c.client.DecryptAll(held, plain);
        if (s != SEC_I_RENEGOTIATE)
            break;
        ASSERT_EQ(c.client.Continue(c.server, held).status, SEC_E_OK);
    }
    EXPECT_LT(s, 0);
    EXPECT_GT(rounds, 10);
    EXPECT_LT(rounds, 200);
}

} // namespace

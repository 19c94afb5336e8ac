// test_certs_test.cpp - each test certificate verifies, or fails, against the
// test CA as intended: chain (X509_verify_cert), name and address
// (X509_check_host / X509_check_ip_asc), purpose, and the store's key pairing.
#include "test_certs.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace {

using fvtest::GetTestCertificates;

struct Free {
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509_STORE *p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX *p) const { X509_STORE_CTX_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

std::unique_ptr<X509, Free> readCert(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    X509 *c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return std::unique_ptr<X509, Free>(c);
}

std::unique_ptr<EVP_PKEY, Free> readKey(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return std::unique_ptr<EVP_PKEY, Free>(k);
}

// Verifies the first certificate of `chainFile` with the rest as untrusted
// intermediates against `anchor`, for `purpose`; returns the X509_V_ code.
int verify(const std::string &chainFile, const std::string &anchor, int purpose)
{
    std::unique_ptr<STACK_OF(X509), Free> untrusted(sk_X509_new_null());
    FILE *f = std::fopen(chainFile.c_str(), "r");
    if (!f)
        return -1;
    while (X509 *c = PEM_read_X509(f, nullptr, nullptr, nullptr))
        sk_X509_push(untrusted.get(), c);
    std::fclose(f);
    ERR_clear_error();
    if (sk_X509_num(untrusted.get()) == 0)
        return -1;
    X509 *leaf = sk_X509_shift(untrusted.get());
    std::unique_ptr<X509, Free> leafOwner(leaf);

    std::unique_ptr<X509_STORE, Free> store(X509_STORE_new());
    auto root = readCert(anchor);
    X509_STORE_add_cert(store.get(), root.get());
    std::unique_ptr<X509_STORE_CTX, Free> ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get());
    X509_STORE_CTX_set_purpose(ctx.get(), purpose);
    int ok = X509_verify_cert(ctx.get());
    int err = X509_STORE_CTX_get_error(ctx.get());
    return ok == 1 ? X509_V_OK : (err == X509_V_OK ? -2 : err);
}

struct Case {
    const char *name;
    std::string chain;
    int purpose;
    int expected; // X509_V_ code
    bool ip127;   // the certificate names 127.0.0.1
    bool localhost;
};

TEST(TestCertificates, EachVerifiesOrFailsAsIntended)
{
    const auto &t = GetTestCertificates();
    const int server = X509_PURPOSE_SSL_SERVER, client = X509_PURPOSE_SSL_CLIENT;
    const Case cases[] = {
        {"server127", t.server127.chain, server, X509_V_OK, true, false},
        {"server127 leaf only", t.server127.cert, server, X509_V_OK, true, false},
        {"serverLocalhost", t.serverLocalhost.chain, server, X509_V_OK, false, true},
        {"expired", t.expired.chain, server, X509_V_ERR_CERT_HAS_EXPIRED, true, true},
        {"otherName", t.otherName.chain, server, X509_V_OK, false, false},
        {"selfSigned", t.selfSigned.chain, server, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, true, true},
        {"intermediateLeaf", t.intermediateLeaf.chain, server, X509_V_OK, true, false},
        {"intermediateLeaf without intermediate", t.intermediateLeaf.cert, server,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, true, false},
        {"client", t.client.chain, client, X509_V_OK, false, false},
        {"client as a server", t.client.chain, server, X509_V_ERR_INVALID_PURPOSE, false, false},
        {"server as a client", t.server127.chain, client, X509_V_ERR_INVALID_PURPOSE, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verify(c.chain, t.caCert, c.purpose), c.expected)
            << X509_verify_cert_error_string(verify(c.chain, t.caCert, c.purpose));
        auto cert = readCert(c.chain);
        ASSERT_TRUE(cert);
        EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0) == 1, c.ip127);
        EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr) == 1, c.localhost);
        // Nothing names another address or host.
        EXPECT_NE(X509_check_ip_asc(cert.get(), "127.0.0.2", 0), 1);
        EXPECT_NE(X509_check_host(cert.get(), "example.invalid", 0, 0, nullptr), 1);
    }
    auto other = readCert(t.otherName.cert);
    EXPECT_EQ(X509_check_host(other.get(), "other.invalid", 0, 0, nullptr), 1);
    // The CA does not vouch for a chain of the other CA, and the other CA not for ours.
    EXPECT_EQ(verify(t.server127.cert, t.otherCaCert, server), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    EXPECT_EQ(verify(t.server127.chain, t.otherCaCert, server), X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);
}

TEST(TestCertificates, KeysMatchTheirCertificates)
{
    const auto &t = GetTestCertificates();
    for (const fvtest::TestKeyPair *p :
         {&t.server127, &t.serverLocalhost, &t.expired, &t.otherName, &t.selfSigned, &t.intermediateLeaf, &t.client}) {
        SCOPED_TRACE(p->cert);
        auto cert = readCert(p->cert);
        auto key = readKey(p->key);
        ASSERT_TRUE(cert && key);
        EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
        EXPECT_NE(p->subject.find("CN = "), std::string::npos) << p->subject;
    }
    auto ca = readCert(t.caCert);
    ASSERT_TRUE(ca);
    const unsigned char *der = reinterpret_cast<const unsigned char *>(t.caSubjectDer.data());
    X509_NAME *name = d2i_X509_NAME(nullptr, &der, static_cast<long>(t.caSubjectDer.size()));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(X509_NAME_cmp(name, X509_get_subject_name(ca.get())), 0);
    X509_NAME_free(name);
    EXPECT_NE(t.caSubjectDer, t.otherCaSubjectDer);
}

TEST(TestCertificates, StoreFolderHoldsTheFourCases)
{
    const auto &t = GetTestCertificates();
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(t.storeDir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a-mismatch.crt", "a-mismatch.key", "b-client.crt", "b-client.key",
                                               "c-nokey.crt", "d-other.crt", "d-other.key"}));
    auto path = [&](const char *n) { return t.storeDir + "/" + n; };
    auto mismatch = readCert(path("a-mismatch.crt"));
    auto mismatchKey = readKey(path("a-mismatch.key"));
    ASSERT_TRUE(mismatch && mismatchKey);
    EXPECT_NE(X509_check_private_key(mismatch.get(), mismatchKey.get()), 1);
    ERR_clear_error();
    auto good = readCert(path("b-client.crt"));
    auto goodKey = readKey(path("b-client.key"));
    ASSERT_TRUE(good && goodKey);
    EXPECT_EQ(X509_check_private_key(good.get(), goodKey.get()), 1);

    const int client = X509_PURPOSE_SSL_CLIENT;
    for (const char *n : {"a-mismatch.crt", "b-client.crt", "c-nokey.crt"}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(verify(path(n), t.caCert, client), X509_V_OK);
    }
    EXPECT_EQ(verify(path("d-other.crt"), t.otherCaCert, client), X509_V_OK);
    EXPECT_EQ(verify(path("d-other.crt"), t.caCert, client), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    auto other = readCert(path("d-other.crt"));
    auto otherKey = readKey(path("d-other.key"));
    EXPECT_EQ(X509_check_private_key(other.get(), otherKey.get()), 1);
}

} // namespace

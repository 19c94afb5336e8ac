/* policy_test.cpp - chains built against the trust store (the test CA alone,
 * through SSL_CERT_FILE) and the SSL server policy's verdicts, including which
 * error wins when several are wrong. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "crypt32_api.h"
#include "test_certs.h"

namespace {

class PolicyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
        setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
        setenv("SSL_CERT_DIR", (certs.dir + "/no-such-folder").c_str(), 1);
    }

    /* A context for the first certificate of pem, with the others as the
     * certificates the server sent (when sendChain). */
    static PCCERT_CONTEXT Context(const std::vector<X509 *> &pem, bool sendChain)
    {
        STACK_OF(X509) *extra = sk_X509_new_null();
        for (size_t i = 1; sendChain && i < pem.size(); ++i) {
            sk_X509_push(extra, pem[i]);
        }
        PCCERT_CONTEXT ctx = Crypt32().FvCertCreateContext(pem[0], extra, nullptr);
        sk_X509_free(extra); /* the context holds its own references */
        return ctx;
    }

    static PCCERT_CHAIN_CONTEXT Chain(PCCERT_CONTEXT ctx, LPFILETIME when = nullptr)
    {
        CERT_CHAIN_PARA para = {};
        para.cbSize = sizeof para;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        EXPECT_TRUE(Crypt32().CertGetCertificateChain(nullptr, ctx, when, ctx->hCertStore, &para, 0, nullptr, &chain));
        return chain;
    }

    /* The policy's dwError for the chain and the host name. */
    static DWORD Verdict(PCCERT_CHAIN_CONTEXT chain, const std::string &host, CERT_CHAIN_POLICY_STATUS *out = nullptr)
    {
        std::u16string name(host.begin(), host.end());
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl = {};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.pwszServerName = name.data();
        CERT_CHAIN_POLICY_PARA para = {sizeof para, 0, &ssl};
        CERT_CHAIN_POLICY_STATUS status = {};
        status.cbSize = sizeof status;
        status.dwError = 0xDEADBEEF;
        EXPECT_TRUE(Crypt32().CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status));
        if (out != nullptr) {
            *out = status;
        }
        return status.dwError;
    }

    static DWORD VerdictFor(std::vector<X509 *> pem, bool sendChain, const std::string &host)
    {
        PCCERT_CONTEXT ctx = Context(pem, sendChain);
        EXPECT_NE(ctx, nullptr);
        if (ctx == nullptr) {
            return 0xFFFFFFFF;
        }
        PCCERT_CHAIN_CONTEXT chain = Chain(ctx);
        DWORD error = chain != nullptr ? Verdict(chain, host) : 0xFFFFFFFF;
        Crypt32().CertFreeCertificateChain(chain);
        Crypt32().CertFreeCertificateContext(ctx);
        return error;
    }

    /* A copy of the certificate with the issuer file's subject as its issuer, signed with
     * the key of keyFile: issued by another CA, or a forged signature. */
    static X509 *Resigned(const std::string &certFile, const std::string &issuerFile, const std::string &keyFile)
    {
        std::vector<X509 *> cert = ReadCerts(certFile);
        std::vector<X509 *> issuer = ReadCerts(issuerFile);
        BIO *bio = BIO_new_file(keyFile.c_str(), "r");
        EVP_PKEY *key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        X509 *copy = X509_dup(cert[0]);
        X509_set_issuer_name(copy, X509_get_subject_name(issuer[0]));
        X509_sign(copy, key, EVP_sha256());
        EVP_PKEY_free(key);
        FreeAll(cert);
        FreeAll(issuer);
        return copy;
    }
};

struct PolicyCase {
    const char *what;
    const fvtest::TestKeyPair fvtest::TestCertificates::*pair;
    bool sendChain;
    const char *host;
    HRESULT expected; /* S_OK: valid */
};

TEST_F(PolicyTest, VerdictsAndTheirPrecedence)
{
    using T = fvtest::TestCertificates;
    const PolicyCase cases[] = {
        {"address target, IP name", &T::server127, false, "127.0.0.1", S_OK},
        {"host target, DNS name", &T::serverLocalhost, false, "localhost", S_OK},
        {"address target, DNS-only certificate", &T::serverLocalhost, false, "127.0.0.1", CERT_E_CN_NO_MATCH},
        {"host target, address-only certificate", &T::server127, false, "localhost", CERT_E_CN_NO_MATCH},
        {"certificate for another name", &T::otherName, false, "localhost", CERT_E_CN_NO_MATCH},
        {"expired", &T::expired, false, "localhost", CERT_E_EXPIRED},
        {"self-signed", &T::selfSigned, false, "localhost", CERT_E_UNTRUSTEDROOT},
        {"intermediate sent with the leaf", &T::intermediateLeaf, true, "127.0.0.1", S_OK},
        {"leaf only, intermediate not trusted", &T::intermediateLeaf, false, "127.0.0.1", CERT_E_UNTRUSTEDROOT},
        {"expired and another name: time first", &T::expired, false, "other.invalid", CERT_E_EXPIRED},
        {"self-signed and another name: trust first", &T::selfSigned, false, "other.invalid", CERT_E_UNTRUSTEDROOT},
        {"client certificate as server (wrong usage)", &T::client, false, "fvtest client", CERT_E_CHAINING},
    };
    const T &certs = fvtest::GetTestCertificates();
    for (const PolicyCase &c : cases) {
        std::vector<X509 *> pem = ReadCerts((certs.*c.pair).chain);
        ASSERT_FALSE(pem.empty()) << c.what;
        EXPECT_EQ(VerdictFor(pem, c.sendChain, c.host), static_cast<DWORD>(c.expected)) << c.what;
        FreeAll(pem);
    }
}

TEST_F(PolicyTest, UntrustedIssuerAndBadSignature)
{
    const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
    /* By the other CA, which is not trusted: untrusted, whatever the name. */
    std::vector<X509 *> other = {Resigned(certs.serverLocalhost.cert, certs.otherCaCert, certs.otherCaKey)};
    EXPECT_EQ(VerdictFor(other, false, "localhost"), static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
    EXPECT_EQ(VerdictFor(other, false, "other.invalid"), static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
    FreeAll(other);
    /* Naming the trusted CA as issuer, signed by another key: neither
     * untrusted, nor expired, nor misnamed, so the chain error; a wrong name
     * comes before it. */
    std::vector<X509 *> forged = {Resigned(certs.serverLocalhost.cert, certs.caCert, certs.otherCaKey)};
    EXPECT_EQ(VerdictFor(forged, false, "localhost"), static_cast<DWORD>(CERT_E_CHAINING));
    EXPECT_EQ(VerdictFor(forged, false, "other.invalid"), static_cast<DWORD>(CERT_E_CN_NO_MATCH));
    FreeAll(forged);
    /* All wrong at once: untrusted, expired and misnamed; then expired with
     * a bad signature. */
    std::vector<X509 *> worst = {Resigned(certs.expired.cert, certs.otherCaCert, certs.otherCaKey)};
    EXPECT_EQ(VerdictFor(worst, false, "other.invalid"), static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
    FreeAll(worst);
    std::vector<X509 *> stale = {Resigned(certs.expired.cert, certs.caCert, certs.otherCaKey)};
    EXPECT_EQ(VerdictFor(stale, false, "other.invalid"), static_cast<DWORD>(CERT_E_EXPIRED));
    FreeAll(stale);
}

TEST_F(PolicyTest, TrustStoreFollowsTheEnvironment)
{
    const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
    std::vector<X509 *> pem = ReadCerts(certs.serverLocalhost.cert);
    EXPECT_EQ(VerdictFor(pem, false, "localhost"), 0u);
    setenv("SSL_CERT_FILE", certs.otherCaCert.c_str(), 1);
    EXPECT_EQ(VerdictFor(pem, false, "localhost"), static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
    setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
    EXPECT_EQ(VerdictFor(pem, false, "localhost"), 0u);
    FreeAll(pem);
}

/* FVMAIL_CA_FILE makes one file the whole trust store: a folder that
 * SSL_CERT_DIR names (hashed, as OpenSSL reads it) no longer counts, nor
 * does SSL_CERT_FILE; a file that cannot be read trusts nothing. */
TEST_F(PolicyTest, ATrustFileIsTheOnlySourceOfTrust)
{
    const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
    std::string folder = certs.dir + "/hashed-other-ca";
    std::filesystem::create_directories(folder);
    std::vector<X509 *> otherCa = ReadCerts(certs.otherCaCert);
    ASSERT_EQ(otherCa.size(), 1u);
    char hashName[16];
    std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(otherCa[0]));
    FreeAll(otherCa);
    std::filesystem::copy_file(certs.otherCaCert, folder + "/" + hashName,
                               std::filesystem::copy_options::overwrite_existing);
    std::vector<X509 *> foreign = ReadCerts(fvtest::MakeTestCertificate({.file = "foreign-localhost",
                                                                         .cn = "localhost",
                                                                         .san = "DNS:localhost",
                                                                         .issuerCert = certs.otherCaCert,
                                                                         .issuerKey = certs.otherCaKey})
                                                .cert);
    std::vector<X509 *> ours = ReadCerts(certs.serverLocalhost.cert);

    setenv("SSL_CERT_DIR", folder.c_str(), 1);
    EXPECT_EQ(VerdictFor(foreign, false, "localhost"), 0u) << "the folder trusts the other CA";
    setenv("FVMAIL_CA_FILE", certs.caCert.c_str(), 1);
    EXPECT_EQ(VerdictFor(foreign, false, "localhost"), static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
    EXPECT_EQ(VerdictFor(ours, false, "localhost"), 0u);
    setenv("SSL_CERT_FILE", certs.otherCaCert.c_str(), 1);
    EXPECT_EQ(VerdictFor(foreign, false, "localhost"), static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
    EXPECT_EQ(VerdictFor(ours, false, "localhost"), 0u);
    setenv("FVMAIL_CA_FILE", (certs.dir + "/no-such-file.pem").c_str(), 1);
    EXPECT_EQ(VerdictFor(ours, false, "localhost"), static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
    EXPECT_EQ(VerdictFor(foreign, false, "localhost"), static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));

    unsetenv("FVMAIL_CA_FILE");
    setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
    setenv("SSL_CERT_DIR", (certs.dir + "/no-such-folder").c_str(), 1);
    EXPECT_EQ(VerdictFor(foreign, false, "localhost"), static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
    FreeAll(foreign);
    FreeAll(ours);
}

/* Weak cryptography anywhere in the chain but the trust anchor's own
 * signature: RSA and DSA keys under 2048 bits, EC keys under 256 bits,
 * MD5 and SHA-1 signatures. The element that carries it is named. */
TEST_F(PolicyTest, WeakKeysAndDigestsAreRefused)
{
    using fvtest::KeyKind;
    using fvtest::MakeTestCertificate;
    const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
    const std::string san = "DNS:localhost";
    fvtest::TestKeyPair rsaCa =
        MakeTestCertificate({.file = "weak-rsa-ca", .cn = "fvtest RSA CA", .ca = true, .key = KeyKind::Rsa2048});
    fvtest::TestKeyPair sha1Ca =
        MakeTestCertificate({.file = "weak-sha1-ca", .cn = "fvtest SHA-1 CA", .ca = true, .digest = "SHA1"});
    fvtest::TestKeyPair smallCa =
        MakeTestCertificate({.file = "weak-small-ca", .cn = "fvtest small CA", .ca = true, .key = KeyKind::Rsa1024});
    fvtest::TestKeyPair sha1Root = MakeTestCertificate(
        {.file = "weak-sha1-root", .cn = "fvtest SHA-1 root", .ca = true, .digest = "SHA1", .selfIssued = true});
    struct WeakCase {
        const char *what;
        fvtest::TestKeyPair pair;
        HRESULT expected;
        LONG element;
    };
    const WeakCase cases[] = {
        {"RSA 1024 leaf",
         MakeTestCertificate({.file = "weak-rsa1024", .cn = "localhost", .san = san, .key = KeyKind::Rsa1024}),
         TRUST_E_CERT_SIGNATURE, 0},
        {"RSA 2048 leaf",
         MakeTestCertificate({.file = "weak-rsa2048", .cn = "localhost", .san = san, .key = KeyKind::Rsa2048}), S_OK,
         -1},
        {"DSA 1024 leaf",
         MakeTestCertificate({.file = "weak-dsa1024", .cn = "localhost", .san = san, .key = KeyKind::Dsa1024}),
         TRUST_E_CERT_SIGNATURE, 0},
        {"EC P-224 leaf",
         MakeTestCertificate({.file = "weak-p224", .cn = "localhost", .san = san, .key = KeyKind::EcP224}),
         TRUST_E_CERT_SIGNATURE, 0},
        {"SHA-1 signed leaf",
         MakeTestCertificate({.file = "weak-sha1", .cn = "localhost", .san = san, .digest = "SHA1"}),
         TRUST_E_CERT_SIGNATURE, 0},
        {"MD5 signed leaf",
         MakeTestCertificate({.file = "weak-md5",
                              .cn = "localhost",
                              .san = san,
                              .digest = "MD5",
                              .issuerCert = rsaCa.cert,
                              .issuerKey = rsaCa.key}),
         TRUST_E_CERT_SIGNATURE, 0},
        {"SHA-256 leaf of an RSA 2048 intermediate",
         MakeTestCertificate({.file = "weak-rsa-ca-leaf",
                              .cn = "localhost",
                              .san = san,
                              .issuerCert = rsaCa.cert,
                              .issuerKey = rsaCa.key}),
         S_OK, -1},
        {"SHA-1 signed intermediate",
         MakeTestCertificate({.file = "weak-sha1-ca-leaf",
                              .cn = "localhost",
                              .san = san,
                              .issuerCert = sha1Ca.cert,
                              .issuerKey = sha1Ca.key}),
         TRUST_E_CERT_SIGNATURE, 1},
        {"RSA 1024 intermediate",
         MakeTestCertificate({.file = "weak-small-ca-leaf",
                              .cn = "localhost",
                              .san = san,
                              .issuerCert = smallCa.cert,
                              .issuerKey = smallCa.key}),
         TRUST_E_CERT_SIGNATURE, 1},
        {"SHA-1 self-signed trust anchor",
         MakeTestCertificate({.file = "weak-sha1-root-leaf",
                              .cn = "localhost",
                              .san = san,
                              .issuerCert = sha1Root.cert,
                              .issuerKey = sha1Root.key}),
         S_OK, -1},
    };
    /* The SHA-1 root is trusted beside the test CA. */
    std::string bundle = certs.dir + "/weak-trust.pem";
    {
        std::ofstream out(bundle, std::ios::binary);
        out << std::ifstream(certs.caCert, std::ios::binary).rdbuf();
        out << std::ifstream(sha1Root.cert, std::ios::binary).rdbuf();
    }
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    for (const WeakCase &c : cases) {
        std::vector<X509 *> pem = ReadCerts(c.pair.chain);
        ASSERT_FALSE(pem.empty()) << c.what;
        PCCERT_CONTEXT ctx = Context(pem, true);
        PCCERT_CHAIN_CONTEXT chain = Chain(ctx);
        ASSERT_NE(chain, nullptr) << c.what;
        CERT_CHAIN_POLICY_STATUS status;
        EXPECT_EQ(Verdict(chain, "localhost", &status), static_cast<DWORD>(c.expected)) << c.what;
        EXPECT_EQ(status.lElementIndex, c.element) << c.what;
        const CERT_SIMPLE_CHAIN &simple = *chain->rgpChain[0];
        for (DWORD i = 0; i < simple.cElement; ++i) {
            DWORD bits = simple.rgpElement[i]->TrustStatus.dwErrorStatus;
            bool weak = c.expected != S_OK && static_cast<LONG>(i) == c.element;
            EXPECT_EQ((bits & CERT_TRUST_HAS_WEAK_SIGNATURE) != 0, weak) << c.what << ", element " << i;
            EXPECT_EQ((bits & CERT_TRUST_IS_NOT_SIGNATURE_VALID) != 0, weak) << c.what << ", element " << i;
        }
        /* A weak chain for another name: the name is reported first. */
        if (c.expected != S_OK) {
            EXPECT_EQ(Verdict(chain, "other.invalid"), static_cast<DWORD>(CERT_E_CN_NO_MATCH)) << c.what;
        }
        Crypt32().CertFreeCertificateChain(chain);
        Crypt32().CertFreeCertificateContext(ctx);
        FreeAll(pem);
    }
    setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
}

TEST_F(PolicyTest, ChainElementsAndTrustBits)
{
    const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
    std::vector<X509 *> pem = ReadCerts(certs.intermediateLeaf.chain);
    ASSERT_EQ(pem.size(), 2u);
    PCCERT_CONTEXT ctx = Context(pem, true);
    PCCERT_CHAIN_CONTEXT chain = Chain(ctx);
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(chain->cChain, 1u);
    const CERT_SIMPLE_CHAIN &simple = *chain->rgpChain[0];
    ASSERT_EQ(simple.cElement, 3u); /* leaf, intermediate, CA */
    EXPECT_EQ(simple.rgpElement[0]->pCertContext, ctx);
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, static_cast<DWORD>(CERT_TRUST_NO_ERROR));
    std::vector<X509 *> ca = ReadCerts(certs.caCert);
    X509 *root = static_cast<X509 *>(Crypt32().FvCertContextX509(simple.rgpElement[2]->pCertContext));
    EXPECT_EQ(X509_cmp(root, ca[0]), 0);
    EXPECT_TRUE(simple.rgpElement[2]->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED);
    CERT_CHAIN_POLICY_STATUS status;
    EXPECT_EQ(Verdict(chain, "127.0.0.1", &status), 0u);
    EXPECT_EQ(status.lChainIndex, -1);
    EXPECT_EQ(status.lElementIndex, -1);

    /* The same chain two years from now: outside the leaf's validity. */
    FILETIME later;
    ULONGLONG ticks = (static_cast<ULONGLONG>(time(nullptr)) + 730ULL * 86400 + 11644473600ULL) * 10000000ULL;
    later.dwLowDateTime = static_cast<DWORD>(ticks);
    later.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    PCCERT_CHAIN_CONTEXT future = Chain(ctx, &later);
    ASSERT_NE(future, nullptr);
    EXPECT_TRUE(future->TrustStatus.dwErrorStatus & CERT_TRUST_IS_NOT_TIME_VALID);
    EXPECT_EQ(Verdict(future, "127.0.0.1", &status), static_cast<DWORD>(CERT_E_EXPIRED));
    EXPECT_EQ(status.lChainIndex, 0);
    Crypt32().CertFreeCertificateChain(future);

    /* The intermediates may also come from another store only. */
    PCCERT_CONTEXT bare = Context(pem, false);
    CERT_CHAIN_PARA para = {};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT viaStore = nullptr;
    ASSERT_TRUE(
        Crypt32().CertGetCertificateChain(nullptr, bare, nullptr, ctx->hCertStore, &para, 0, nullptr, &viaStore));
    EXPECT_EQ(viaStore->rgpChain[0]->cElement, 3u);
    EXPECT_EQ(Verdict(viaStore, "127.0.0.1"), 0u);
    Crypt32().CertFreeCertificateChain(viaStore);
    Crypt32().CertFreeCertificateContext(bare);

    /* The chain holds its own reference to the leaf context. */
    Crypt32().CertFreeCertificateContext(ctx);
    EXPECT_EQ(Verdict(chain, "127.0.0.1"), 0u);
    Crypt32().CertFreeCertificateChain(chain);
    FreeAll(ca);
    FreeAll(pem);

    std::vector<X509 *> self = ReadCerts(certs.selfSigned.cert);
    ctx = Context(self, false);
    chain = Chain(ctx);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->rgpChain[0]->cElement, 1u);
    EXPECT_TRUE(chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT);
    Crypt32().CertFreeCertificateChain(chain);
    Crypt32().CertFreeCertificateContext(ctx);
    FreeAll(self);
}

TEST_F(PolicyTest, RemoteContextFields)
{
    const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
    std::vector<X509 *> pem = ReadCerts(certs.intermediateLeaf.chain);
    ASSERT_EQ(pem.size(), 2u);
    PCCERT_CONTEXT ctx = Context(pem, true);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(Crypt32().FvCertContextX509(ctx), pem[0]);
    EXPECT_EQ(Crypt32().FvCertContextKey(ctx), nullptr);
    STACK_OF(X509) *extra = static_cast<STACK_OF(X509) *>(Crypt32().FvCertContextExtra(ctx));
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(sk_X509_num(extra), 1);
    EXPECT_NE(ctx->hCertStore, nullptr);

    unsigned char *der = nullptr;
    int len = i2d_X509(pem[0], &der);
    ASSERT_EQ(ctx->cbCertEncoded, static_cast<DWORD>(len));
    EXPECT_EQ(memcmp(ctx->pbCertEncoded, der, static_cast<size_t>(len)), 0);
    OPENSSL_free(der);
    std::vector<BYTE> subject = NameDer(X509_get_subject_name(pem[0]));
    std::vector<BYTE> issuer = NameDer(X509_get_issuer_name(pem[0]));
    const CERT_INFO &info = *ctx->pCertInfo;
    EXPECT_EQ(std::vector<BYTE>(info.Subject.pbData, info.Subject.pbData + info.Subject.cbData), subject);
    EXPECT_EQ(std::vector<BYTE>(info.Issuer.pbData, info.Issuer.pbData + info.Issuer.cbData), issuer);
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(pem[0])), 1);
    ULONGLONG notAfter = (static_cast<ULONGLONG>(info.NotAfter.dwHighDateTime) << 32) | info.NotAfter.dwLowDateTime;
    LONGLONG expected = static_cast<LONGLONG>(time(nullptr)) + days * 86400LL + seconds;
    LONGLONG got = static_cast<LONGLONG>(notAfter / 10000000ULL) - 11644473600LL;
    EXPECT_LE(std::llabs(got - expected), 5);

    /* Reference counted: a duplicate outlives the first release. */
    EXPECT_EQ(Crypt32().CertDuplicateCertificateContext(ctx), ctx);
    EXPECT_TRUE(Crypt32().CertFreeCertificateContext(ctx));
    EXPECT_EQ(Crypt32().FvCertContextX509(ctx), pem[0]);
    EXPECT_TRUE(Crypt32().CertFreeCertificateContext(ctx));
    FreeAll(pem);
}

} // namespace

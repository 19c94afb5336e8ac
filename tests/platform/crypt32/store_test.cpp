/* store_test.cpp - the personal store folder (opening, name order, key
 * pairing, the hidden key reference) and the search for a client
 * certificate chain by issuer. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "crypt32_api.h"
#include "test_certs.h"

namespace {

const char *kClientAuth = "1.3.6.1.5.5.7.3.2";

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
        setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
        setenv("SSL_CERT_DIR", (certs.dir + "/no-such-folder").c_str(), 1);
        setenv("FVMAIL_CERT_STORE", certs.storeDir.c_str(), 1);
    }

    static std::string Cn(PCCERT_CONTEXT ctx)
    {
        char buf[128];
        Crypt32().CertGetNameStringA(ctx, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, sizeof buf);
        return buf;
    }

    static bool KeyMatches(PCCERT_CONTEXT ctx)
    {
        EVP_PKEY *key = static_cast<EVP_PKEY *>(Crypt32().FvCertContextKey(ctx));
        X509 *cert = static_cast<X509 *>(Crypt32().FvCertContextX509(ctx));
        return key != nullptr && EVP_PKEY_eq(key, X509_get0_pubkey(cert)) == 1;
    }

    /* The CNs of the leaves of every chain the search finds, in order. */
    static std::vector<std::string> FindAll(HCERTSTORE store, std::vector<std::string> issuerDers,
                                            const char *usage = kClientAuth)
    {
        std::vector<CERT_NAME_BLOB> issuers;
        for (std::string &der : issuerDers) {
            issuers.push_back({static_cast<DWORD>(der.size()), reinterpret_cast<BYTE *>(der.data())});
        }
        CERT_CHAIN_FIND_BY_ISSUER_PARA para = {};
        para.cbSize = sizeof para;
        para.pszUsageIdentifier = usage;
        para.cIssuer = static_cast<DWORD>(issuers.size());
        para.rgIssuer = issuers.empty() ? nullptr : issuers.data();
        std::vector<std::string> found;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        for (int i = 0; i < 10; ++i) {
            chain =
                Crypt32().CertFindChainInStore(store, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, chain);
            if (chain == nullptr) {
                break;
            }
            EXPECT_NE(Crypt32().FvCertContextKey(ChainLeaf(chain)), nullptr);
            found.push_back(Cn(ChainLeaf(chain)));
        }
        EXPECT_EQ(chain, nullptr) << "the search ends";
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return found;
    }
};

TEST_F(StoreTest, OpensOnlyAnExistingPersonalFolder)
{
    const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
    EXPECT_EQ(Crypt32().CertOpenSystemStoreA(0, "ROOT"), nullptr);
    setenv("FVMAIL_CERT_STORE", (certs.dir + "/no-such-store").c_str(), 1);
    EXPECT_EQ(Crypt32().CertOpenSystemStoreA(0, "MY"), nullptr);

    /* Without the variable: the folder under the home folder. */
    unsetenv("FVMAIL_CERT_STORE");
    std::string home = certs.dir + "/home-" + std::to_string(getpid());
    setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(Crypt32().CertOpenSystemStoreA(0, "MY"), nullptr);
    std::filesystem::create_directories(home + "/.fvmail32/certs");
    std::filesystem::copy_file(certs.storeDir + "/b-client.crt", home + "/.fvmail32/certs/only.crt");
    HCERTSTORE store = Crypt32().CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT ctx =
        Crypt32().CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(Cn(ctx), "fvtest store client");
    EXPECT_EQ(Crypt32().FvCertContextKey(ctx), nullptr); /* no only.key */
    EXPECT_EQ(Crypt32().CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, ctx), nullptr);
    EXPECT_TRUE(Crypt32().CertCloseStore(store, 0));
    std::filesystem::remove_all(home);
}

TEST_F(StoreTest, NameOrderKeyPairingAndHiddenKeyReference)
{
    ERR_clear_error();
    HCERTSTORE store = Crypt32().CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(store, nullptr);
    /* Reading the files leaves nothing on the thread's OpenSSL error queue,
     * where a TLS connection of the same thread would find it. */
    EXPECT_EQ(ERR_peek_error(), 0u);
    std::vector<std::string> names;
    std::vector<bool> hasKey, matches;
    PCCERT_CONTEXT kept = nullptr;
    PCCERT_CONTEXT ctx = nullptr;
    for (int i = 0; i < 10; ++i) {
        ctx = Crypt32().CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, ctx);
        if (ctx == nullptr) {
            break;
        }
        EXPECT_EQ(ctx->hCertStore, store);
        names.push_back(Cn(ctx));
        hasKey.push_back(Crypt32().FvCertContextKey(ctx) != nullptr);
        matches.push_back(KeyMatches(ctx));
        if (names.back() == "fvtest store client") {
            kept = Crypt32().CertDuplicateCertificateContext(ctx);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"fvtest mismatch", "fvtest store client", "fvtest nokey",
                                               "fvtest other client"}));
    EXPECT_EQ(hasKey, (std::vector<bool>{true, true, false, true}));
    EXPECT_EQ(matches, (std::vector<bool>{false, true, false, true}));

    /* The context keeps its key (and its store) after the store is closed. */
    EXPECT_TRUE(Crypt32().CertCloseStore(store, 0));
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(KeyMatches(kept));
    EXPECT_EQ(Cn(kept), "fvtest store client");
    Crypt32().CertFreeCertificateContext(kept);
}

TEST_F(StoreTest, FindChainByIssuer)
{
    const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
    HCERTSTORE store = Crypt32().CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(store, nullptr);
    /* The certificate without a key file is never offered. */
    EXPECT_EQ(FindAll(store, {certs.caSubjectDer}),
              (std::vector<std::string>{"fvtest mismatch", "fvtest store client"}));
    EXPECT_EQ(FindAll(store, {certs.otherCaSubjectDer}), (std::vector<std::string>{"fvtest other client"}));
    EXPECT_EQ(FindAll(store, {certs.otherCaSubjectDer, certs.caSubjectDer}),
              (std::vector<std::string>{"fvtest mismatch", "fvtest store client", "fvtest other client"}));
    EXPECT_EQ(FindAll(store, {}),
              (std::vector<std::string>{"fvtest mismatch", "fvtest store client", "fvtest other client"}));

    std::vector<X509 *> mid = ReadCerts(certs.intermediateCert);
    ASSERT_FALSE(mid.empty());
    std::vector<BYTE> midName = NameDer(X509_get_subject_name(mid[0]));
    EXPECT_TRUE(FindAll(store, {std::string(midName.begin(), midName.end())}).empty());
    FreeAll(mid);

    /* The chain of a found certificate ends at its (trusted) CA. */
    std::string caDer = certs.caSubjectDer;
    CERT_NAME_BLOB issuer = {static_cast<DWORD>(caDer.size()), reinterpret_cast<BYTE *>(caDer.data())};
    CERT_CHAIN_FIND_BY_ISSUER_PARA para = {};
    para.cbSize = sizeof para;
    para.pszUsageIdentifier = kClientAuth;
    para.cIssuer = 1;
    para.rgIssuer = &issuer;
    PCCERT_CHAIN_CONTEXT chain =
        Crypt32().CertFindChainInStore(store, X509_ASN_ENCODING, 0, CERT_CHAIN_FIND_BY_ISSUER, &para, nullptr);
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(chain->rgpChain[0]->cElement, 2u);
    char buf[64];
    Crypt32().CertGetNameStringA(chain->rgpChain[0]->rgpElement[1]->pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0,
                                 nullptr, buf, sizeof buf);
    EXPECT_STREQ(buf, "fvtest CA");
    /* The chain outlives the store it came from. */
    EXPECT_TRUE(Crypt32().CertCloseStore(store, 0));
    EXPECT_TRUE(KeyMatches(ChainLeaf(chain)) || Cn(ChainLeaf(chain)) == "fvtest mismatch");
    Crypt32().CertFreeCertificateChain(chain);
}

TEST_F(StoreTest, FindChainHonoursTheUsage)
{
    const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
    std::string folder = certs.dir + "/usage-store-" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(certs.serverLocalhost.cert, folder + "/a-server.crt");
    std::filesystem::copy_file(certs.serverLocalhost.key, folder + "/a-server.key");
    std::filesystem::copy_file(certs.storeDir + "/b-client.crt", folder + "/b-client.crt");
    std::filesystem::copy_file(certs.storeDir + "/b-client.key", folder + "/b-client.key");
    setenv("FVMAIL_CERT_STORE", folder.c_str(), 1);
    HCERTSTORE store = Crypt32().CertOpenSystemStoreA(0, "MY");
    ASSERT_NE(store, nullptr);
    /* A server-only certificate is no client certificate; with no usage
     * asked, both qualify. */
    EXPECT_EQ(FindAll(store, {certs.caSubjectDer}), (std::vector<std::string>{"fvtest store client"}));
    EXPECT_EQ(FindAll(store, {certs.caSubjectDer}, nullptr),
              (std::vector<std::string>{"localhost", "fvtest store client"}));
    EXPECT_TRUE(Crypt32().CertCloseStore(store, 0));
    std::filesystem::remove_all(folder);
}

} // namespace

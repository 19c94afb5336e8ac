// test_certs.cpp - makes the test CA, leaf certificates and the personal
// store folder of GetTestCertificates() with OpenSSL's EVP and X509 calls.
// Interface: GetTestCertificates() (test_certs.h); nameOneLine() is shared
// with the TLS transport, which reports client subjects in the same form.
#include "test_certs.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

namespace fvtest {

std::string nameOneLine(const X509_NAME *name);

namespace {

bool bLocalhostWithTheAddress = false;

struct Free {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

[[noreturn]] void failed(const std::string &what)
{
    std::string text = "test certificates: " + what;
    unsigned long e = ERR_get_error();
    if (e) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += std::string(": ") + buf;
    }
    ERR_clear_error();
    throw std::runtime_error(text);
}

KeyPtr newKey()
{
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        failed("EVP_EC_gen");
    return key;
}

enum class Role { Ca, Intermediate, Server, Client, AnyCa };

struct CertPlan {
    std::string cn;
    Role role = Role::Server;
    std::string san;   // subjectAltName value, e.g. "IP:127.0.0.1,DNS:localhost"; empty: none
    long from = -3600; // not before, seconds from now
    long until = 365L * 24 * 3600;
};

void addExt(X509 *cert, X509V3_CTX *ctx, int nid, const std::string &value)
{
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (!ext)
        failed("extension " + std::string(OBJ_nid2sn(nid)) + " = " + value);
    int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (!ok)
        failed("X509_add_ext");
}

// Makes a certificate for `key` as `plan` says, signed by issuer/issuerKey
// (both null: self-issued, signed with `key`) with the digest md.
CertPtr makeCert(const CertPlan &plan, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey,
                 const EVP_MD *md = EVP_sha256())
{
    CertPtr cert(X509_new());
    if (!cert || !X509_set_version(cert.get(), X509_VERSION_3))
        failed("X509_new");

    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1)
        failed("RAND_bytes");
    serial[0] &= 0x7f; // positive
    serial[0] |= 0x01; // and not zero
    BIGNUM *bn = BN_bin2bn(serial, sizeof serial, nullptr);
    if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())))
        failed("serial number");
    BN_free(bn);

    X509_NAME *name = X509_get_subject_name(cert.get());
    if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("fvtest"), -1, -1,
                                    0) ||
        !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(plan.cn.c_str()),
                                    -1, -1, 0))
        failed("subject name");
    if (!X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name))
        failed("issuer name");

    std::time_t now = std::time(nullptr);
    if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, plan.from, &now) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, plan.until, &now))
        failed("validity");
    if (!X509_set_pubkey(cert.get(), key))
        failed("X509_set_pubkey");

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    switch (plan.role) {
    case Role::Ca:
        addExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        break;
    case Role::AnyCa:
        addExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        break;
    case Role::Intermediate:
        addExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        addExt(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        break;
    case Role::Server:
        addExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
        addExt(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
        break;
    case Role::Client:
        addExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
        addExt(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
        addExt(cert.get(), &ctx, NID_ext_key_usage, "clientAuth");
        break;
    }
    if (!plan.san.empty())
        addExt(cert.get(), &ctx, NID_subject_alt_name, plan.san);
    addExt(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    // A self-issued certificate names its own key; the lookup needs the
    // subject key identifier added just above.
    addExt(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");

    if (!X509_sign(cert.get(), issuerKey ? issuerKey : key, md))
        failed("X509_sign");
    return cert;
}

void writeFile(const std::string &path, const std::vector<X509 *> &certs, EVP_PKEY *key)
{
    std::unique_ptr<BIO, Free> bio(BIO_new_file(path.c_str(), "w"));
    if (!bio)
        failed("cannot create " + path);
    for (X509 *c : certs)
        if (!PEM_write_bio_X509(bio.get(), c))
            failed("PEM_write_bio_X509 " + path);
    if (key && !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        failed("PEM_write_bio_PrivateKey " + path);
}

std::string derName(X509 *cert)
{
    unsigned char *der = nullptr;
    int n = i2d_X509_NAME(X509_get_subject_name(cert), &der);
    if (n <= 0)
        failed("i2d_X509_NAME");
    std::string out(reinterpret_cast<char *>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return out;
}

// The folder removal at exit, only in the process that made the folder (a
// forked child that exits must not take it away from its parent).
std::string g_dir;
pid_t g_owner = 0;

void removeDir()
{
    if (!g_dir.empty() && ::getpid() == g_owner) {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    }
}

std::string makeDir()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fvtest-certs-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw std::runtime_error("test certificates: mkdtemp " + pattern + " failed");
    g_dir = buf.data();
    g_owner = ::getpid();
    std::atexit(removeDir);
    return g_dir;
}

// Makes a leaf with its own key, writes cert, key and chain (leaf + issuer).
TestKeyPair makeLeaf(const std::string &dir, const std::string &file, const CertPlan &plan, X509 *issuer,
                     EVP_PKEY *issuerKey)
{
    KeyPtr key = newKey();
    CertPtr cert = makeCert(plan, key.get(), issuer, issuerKey);
    TestKeyPair pair;
    pair.cert = dir + "/" + file + ".crt";
    pair.key = dir + "/" + file + ".key";
    pair.chain = dir + "/" + file + "-chain.pem";
    writeFile(pair.cert, {cert.get()}, nullptr);
    writeFile(pair.key, {}, key.get());
    std::vector<X509 *> chain{cert.get()};
    if (issuer)
        chain.push_back(issuer);
    writeFile(pair.chain, chain, nullptr);
    pair.subject = nameOneLine(X509_get_subject_name(cert.get()));
    return pair;
}

TestCertificates make()
{
    TestCertificates t;
    t.dir = makeDir();
    const std::string &d = t.dir;

    KeyPtr caKey = newKey();
    CertPtr ca = makeCert({"fvtest CA", Role::Ca, "", -3600, 10L * 365 * 24 * 3600}, caKey.get(), nullptr, nullptr);
    t.caCert = d + "/ca.crt";
    t.caKey = d + "/ca.key";
    writeFile(t.caCert, {ca.get()}, nullptr);
    writeFile(t.caKey, {}, caKey.get());
    t.caSubjectDer = derName(ca.get());

    KeyPtr otherKey = newKey();
    CertPtr other =
        makeCert({"fvtest other CA", Role::Ca, "", -3600, 10L * 365 * 24 * 3600}, otherKey.get(), nullptr, nullptr);
    t.otherCaCert = d + "/other-ca.crt";
    t.otherCaKey = d + "/other-ca.key";
    writeFile(t.otherCaCert, {other.get()}, nullptr);
    writeFile(t.otherCaKey, {}, otherKey.get());
    t.otherCaSubjectDer = derName(other.get());

    KeyPtr midKey = newKey();
    CertPtr mid = makeCert({"fvtest intermediate CA", Role::Intermediate, ""}, midKey.get(), ca.get(), caKey.get());
    t.intermediateCert = d + "/intermediate.crt";
    writeFile(t.intermediateCert, {mid.get()}, nullptr);

    const std::string both = "IP:127.0.0.1,DNS:localhost";
    const std::string address = bLocalhostWithTheAddress ? both : "IP:127.0.0.1";
    t.server127 = makeLeaf(d, "server127", {"127.0.0.1", Role::Server, address}, ca.get(), caKey.get());
    t.serverLocalhost = makeLeaf(d, "localhost", {"localhost", Role::Server, "DNS:localhost"}, ca.get(), caKey.get());
    t.expired = makeLeaf(d, "expired", {"fvtest expired", Role::Server, both, -30L * 24 * 3600, -24L * 3600}, ca.get(),
                         caKey.get());
    t.otherName = makeLeaf(d, "othername", {"other.invalid", Role::Server, "DNS:other.invalid"}, ca.get(), caKey.get());
    t.selfSigned = makeLeaf(d, "selfsigned", {"fvtest self-signed", Role::Server, both}, nullptr, nullptr);
    t.intermediateLeaf =
        makeLeaf(d, "intermediate-leaf", {"127.0.0.1", Role::Server, address}, mid.get(), midKey.get());
    t.client = makeLeaf(d, "client", {"fvtest client", Role::Client, ""}, ca.get(), caKey.get());

    // The personal store: made in a scratch folder, then the files it must
    // hold are moved in under their store names.
    t.storeDir = d + "/store";
    std::string scratch = d + "/scratch";
    std::filesystem::create_directory(t.storeDir);
    std::filesystem::create_directory(scratch);
    TestKeyPair mismatch = makeLeaf(scratch, "mismatch", {"fvtest mismatch", Role::Client, ""}, ca.get(), caKey.get());
    TestKeyPair stranger = makeLeaf(scratch, "stranger", {"fvtest stranger", Role::Client, ""}, ca.get(), caKey.get());
    TestKeyPair good = makeLeaf(scratch, "good", {"fvtest store client", Role::Client, ""}, ca.get(), caKey.get());
    TestKeyPair nokey = makeLeaf(scratch, "nokey", {"fvtest nokey", Role::Client, ""}, ca.get(), caKey.get());
    TestKeyPair foreign =
        makeLeaf(scratch, "foreign", {"fvtest other client", Role::Client, ""}, other.get(), otherKey.get());
    auto put = [&](const std::string &from, const std::string &to) {
        std::filesystem::rename(from, t.storeDir + "/" + to);
    };
    put(mismatch.cert, "a-mismatch.crt");
    put(stranger.key, "a-mismatch.key");
    put(good.cert, "b-client.crt");
    put(good.key, "b-client.key");
    put(nokey.cert, "c-nokey.crt");
    put(foreign.cert, "d-other.crt");
    put(foreign.key, "d-other.key");
    std::filesystem::remove_all(scratch);
    t.storeClientSubject = good.subject;
    t.storeOtherSubject = foreign.subject;
    return t;
}

KeyPtr newKeyOf(KeyKind kind)
{
    EVP_PKEY *key = nullptr;
    switch (kind) {
    case KeyKind::EcP256:
        key = EVP_EC_gen("P-256");
        break;
    case KeyKind::EcP224:
        key = EVP_EC_gen("P-224");
        break;
    case KeyKind::Rsa1024:
        key = EVP_RSA_gen(1024);
        break;
    case KeyKind::Rsa2048:
        key = EVP_RSA_gen(2048);
        break;
    case KeyKind::Dsa1024: {
        EVP_PKEY *params = nullptr;
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
        if (pctx && EVP_PKEY_paramgen_init(pctx) == 1 && EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024) == 1)
            EVP_PKEY_paramgen(pctx, &params);
        EVP_PKEY_CTX_free(pctx);
        EVP_PKEY_CTX *kctx = params ? EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr) : nullptr;
        if (kctx && EVP_PKEY_keygen_init(kctx) == 1)
            EVP_PKEY_keygen(kctx, &key);
        EVP_PKEY_CTX_free(kctx);
        EVP_PKEY_free(params);
        break;
    }
    }
    if (!key)
        failed("key generation");
    return KeyPtr(key);
}

template <typename T, T *(*Read)(BIO *, T **, pem_password_cb *, void *)>
std::unique_ptr<T, Free> readPem(const std::string &path)
{
    std::unique_ptr<BIO, Free> bio(BIO_new_file(path.c_str(), "r"));
    T *object = bio ? Read(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!object)
        failed("cannot read " + path);
    return std::unique_ptr<T, Free>(object);
}

} // namespace

TestKeyPair MakeTestCertificate(const CertRequest &request)
{
    const TestCertificates &fixed = GetTestCertificates();
    const EVP_MD *md = EVP_get_digestbyname(request.digest.c_str());
    if (!md)
        failed("no digest " + request.digest);
    CertPtr issuer;
    KeyPtr issuerKey;
    if (!request.selfIssued) {
        issuer = readPem<X509, PEM_read_bio_X509>(request.issuerCert.empty() ? fixed.caCert : request.issuerCert);
        issuerKey =
            readPem<EVP_PKEY, PEM_read_bio_PrivateKey>(request.issuerKey.empty() ? fixed.caKey : request.issuerKey);
    }
    KeyPtr key = newKeyOf(request.key);
    CertPlan plan{request.cn, request.ca ? Role::AnyCa : Role::Server, request.san};
    CertPtr cert = makeCert(plan, key.get(), issuer.get(), issuerKey.get(), md);
    TestKeyPair pair;
    pair.cert = fixed.dir + "/" + request.file + ".crt";
    pair.key = fixed.dir + "/" + request.file + ".key";
    pair.chain = fixed.dir + "/" + request.file + "-chain.pem";
    writeFile(pair.cert, {cert.get()}, nullptr);
    writeFile(pair.key, {}, key.get());
    std::vector<X509 *> chain{cert.get()};
    if (issuer)
        chain.push_back(issuer.get());
    writeFile(pair.chain, chain, nullptr);
    pair.subject = nameOneLine(X509_get_subject_name(cert.get()));
    return pair;
}

std::string nameOneLine(const X509_NAME *name)
{
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE) < 0)
        return {};
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

void NameLocalhostWithTheAddress()
{
    bLocalhostWithTheAddress = true;
}

const TestCertificates &GetTestCertificates()
{
    static const TestCertificates certs = make();
    return certs;
}

} // namespace fvtest

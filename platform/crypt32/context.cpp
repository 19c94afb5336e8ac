/* context.cpp - certificate contexts: making one from an OpenSSL certificate
 * (its encoding and CERT_INFO filled from it), reference counting, and the
 * entry points that the security provider shares (fvcrypt.h):
 *
 *   FvCertCreateContext(x509, extra, key)   a remote or local context; its
 *       store holds the extra certificates (a copy of the list).
 *   FvCertContextX509/Extra/Key(ctx)        borrowed OpenSSL objects.
 *   CertDuplicateCertificateContext(ctx)    one more reference.
 *   CertFreeCertificateContext(ctx)         one reference less; TRUE. */
#include <new>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>

#include "module.h"

namespace {

std::vector<BYTE> NameDer(const X509_NAME *name)
{
    std::vector<BYTE> out;
    unsigned char *buf = nullptr;
    int len = i2d_X509_NAME(name, &buf);
    if (len > 0) {
        out.assign(buf, buf + len);
    }
    OPENSSL_free(buf);
    return out;
}

std::string OidText(const ASN1_OBJECT *obj)
{
    char buf[128];
    int len = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    if (len <= 0 || static_cast<size_t>(len) >= sizeof buf) {
        return std::string();
    }
    return std::string(buf, static_cast<size_t>(len));
}

std::vector<BYTE> AlgorithmParams(const X509_ALGOR *alg)
{
    std::vector<BYTE> out;
    int ptype = V_ASN1_UNDEF;
    const void *pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
    if (ptype == V_ASN1_UNDEF) {
        return out;
    }
    ASN1_TYPE *type = ASN1_TYPE_new();
    if (type == nullptr) {
        return out;
    }
    if (ptype == V_ASN1_NULL) {
        ASN1_TYPE_set(type, V_ASN1_NULL, nullptr);
    } else if (ASN1_TYPE_set1(type, ptype, pval) != 1) {
        ASN1_TYPE_free(type);
        return out;
    }
    unsigned char *buf = nullptr;
    int len = i2d_ASN1_TYPE(type, &buf);
    if (len > 0) {
        out.assign(buf, buf + len);
    }
    OPENSSL_free(buf);
    ASN1_TYPE_free(type);
    return out;
}

FILETIME AsnFileTime(const ASN1_TIME *t)
{
    struct tm tm = {};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
        return FILETIME{0, 0};
    }
    return FileTimeFromTime(timegm(&tm));
}

CRYPT_OBJID_BLOB Blob(std::vector<BYTE> &bytes)
{
    CRYPT_OBJID_BLOB blob;
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = bytes.empty() ? nullptr : bytes.data();
    return blob;
}

/* Fills the public fields from the certificate. */
bool FillContext(CertContext *ctx)
{
    X509 *x = ctx->x509;
    unsigned char *buf = nullptr;
    int len = i2d_X509(x, &buf);
    if (len <= 0) {
        OPENSSL_free(buf);
        return false;
    }
    ctx->der.assign(buf, buf + len);
    OPENSSL_free(buf);

    /* The serial number, little-endian as Windows keeps it. */
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    if (bn != nullptr) {
        ctx->serial.resize(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2lebinpad(bn, ctx->serial.data(), static_cast<int>(ctx->serial.size()));
        BN_free(bn);
    }
    ctx->issuer = NameDer(X509_get_issuer_name(x));
    ctx->subject = NameDer(X509_get_subject_name(x));

    const X509_ALGOR *sigAlg = nullptr;
    X509_get0_signature(nullptr, &sigAlg, x);
    if (sigAlg != nullptr) {
        const ASN1_OBJECT *obj = nullptr;
        X509_ALGOR_get0(&obj, nullptr, nullptr, sigAlg);
        ctx->sigOid = OidText(obj);
        ctx->sigParams = AlgorithmParams(sigAlg);
    }

    X509_PUBKEY *pub = X509_get_X509_PUBKEY(x);
    ASN1_OBJECT *keyObj = nullptr;
    const unsigned char *keyBytes = nullptr;
    int keyLen = 0;
    X509_ALGOR *keyAlg = nullptr;
    if (pub != nullptr && X509_PUBKEY_get0_param(&keyObj, &keyBytes, &keyLen, &keyAlg, pub) == 1) {
        ctx->keyOid = OidText(keyObj);
        ctx->keyBits.assign(keyBytes, keyBytes + keyLen);
        ctx->keyParams = AlgorithmParams(keyAlg);
    }

    int count = X509_get_ext_count(x);
    for (int i = 0; i < count; ++i) {
        X509_EXTENSION *ext = X509_get_ext(x, i);
        ctx->extOids.push_back(OidText(X509_EXTENSION_get_object(ext)));
        const ASN1_OCTET_STRING *value = X509_EXTENSION_get_data(ext);
        const unsigned char *data = ASN1_STRING_get0_data(value);
        ctx->extValues.emplace_back(data, data + ASN1_STRING_length(value));
    }
    for (int i = 0; i < count; ++i) {
        CERT_EXTENSION ext;
        ext.pszObjId = ctx->extOids[static_cast<size_t>(i)].data();
        ext.fCritical = X509_EXTENSION_get_critical(X509_get_ext(x, i)) ? TRUE : FALSE;
        ext.Value = Blob(ctx->extValues[static_cast<size_t>(i)]);
        ctx->extensions.push_back(ext);
    }

    CERT_INFO &info = ctx->info;
    info.dwVersion = static_cast<DWORD>(X509_get_version(x));
    info.SerialNumber = Blob(ctx->serial);
    info.SignatureAlgorithm.pszObjId = ctx->sigOid.data();
    info.SignatureAlgorithm.Parameters = Blob(ctx->sigParams);
    info.Issuer = Blob(ctx->issuer);
    info.NotBefore = AsnFileTime(X509_get0_notBefore(x));
    info.NotAfter = AsnFileTime(X509_get0_notAfter(x));
    info.Subject = Blob(ctx->subject);
    info.SubjectPublicKeyInfo.Algorithm.pszObjId = ctx->keyOid.data();
    info.SubjectPublicKeyInfo.Algorithm.Parameters = Blob(ctx->keyParams);
    info.SubjectPublicKeyInfo.PublicKey.cbData = static_cast<DWORD>(ctx->keyBits.size());
    info.SubjectPublicKeyInfo.PublicKey.pbData = ctx->keyBits.empty() ? nullptr : ctx->keyBits.data();
    info.SubjectPublicKeyInfo.PublicKey.cUnusedBits = 0;
    info.cExtension = static_cast<DWORD>(ctx->extensions.size());
    info.rgExtension = ctx->extensions.empty() ? nullptr : ctx->extensions.data();

    ctx->pub.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    ctx->pub.pbCertEncoded = ctx->der.data();
    ctx->pub.cbCertEncoded = static_cast<DWORD>(ctx->der.size());
    ctx->pub.pCertInfo = &ctx->info;
    ctx->pub.hCertStore = ctx->store;
    return true;
}

void DestroyContext(CertContext *ctx)
{
    X509_free(ctx->x509);
    FreeCerts(ctx->extra);
    EVP_PKEY_free(ctx->key);
    if (ctx->store != nullptr) {
        ReleaseStore(ctx->store);
    }
    delete ctx;
}

} // namespace

CertContext *NewContext(X509 *x509, STACK_OF(X509) * extra, EVP_PKEY *key, CertStore *store, size_t index)
{
    if (x509 == nullptr) {
        return nullptr;
    }
    CertContext *ctx = new (std::nothrow) CertContext();
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->pub = CERT_CONTEXT{};
    X509_up_ref(x509);
    ctx->x509 = x509;
    if (extra != nullptr) {
        ctx->extra = X509_chain_up_ref(extra);
    }
    if (key != nullptr) {
        EVP_PKEY_up_ref(key);
        ctx->key = key;
    }
    if (store != nullptr) {
        AddRefStore(store);
        ctx->store = store;
    }
    ctx->index = index;
    if ((extra != nullptr && ctx->extra == nullptr) || !FillContext(ctx)) {
        DestroyContext(ctx);
        return nullptr;
    }
    return ctx;
}

void AddRefContext(CertContext *ctx)
{
    ctx->refs.fetch_add(1, std::memory_order_relaxed);
}

void ReleaseContext(CertContext *ctx)
{
    if (ctx->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        DestroyContext(ctx);
    }
}

extern "C" {

PCCERT_CONTEXT WINAPI FvCertCreateContext(void *lpX509, void *lpExtra, void *lpKey)
{
    OpenSslCall openssl;
    X509 *x509 = static_cast<X509 *>(lpX509);
    STACK_OF(X509) *extra = static_cast<STACK_OF(X509) *>(lpExtra);
    if (x509 == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    /* The context's own store holds the certificates that came with it, as
     * the store of a remote certificate does on Windows. */
    CertStore *store = NewStore();
    if (store == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    for (int i = 0; extra != nullptr && i < sk_X509_num(extra); ++i) {
        X509 *cert = sk_X509_value(extra, i);
        X509_up_ref(cert);
        store->entries.push_back(CertStoreEntry{cert, nullptr, nullptr});
    }
    CertContext *ctx = NewContext(x509, extra, static_cast<EVP_PKEY *>(lpKey), store, 0);
    ReleaseStore(store);
    if (ctx == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return &ctx->pub;
}

void *WINAPI FvCertContextX509(PCCERT_CONTEXT pContext)
{
    return pContext == nullptr ? nullptr : AsContext(pContext)->x509;
}

void *WINAPI FvCertContextExtra(PCCERT_CONTEXT pContext)
{
    return pContext == nullptr ? nullptr : AsContext(pContext)->extra;
}

void *WINAPI FvCertContextKey(PCCERT_CONTEXT pContext)
{
    return pContext == nullptr ? nullptr : AsContext(pContext)->key;
}

PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext)
{
    if (pCertContext != nullptr) {
        AddRefContext(AsContext(pCertContext));
    }
    return pCertContext;
}

BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT pCertContext)
{
    if (pCertContext != nullptr) {
        ReleaseContext(AsContext(pCertContext));
    }
    return TRUE;
}

} // extern "C"

// strength_test.cpp - WeakChainElement: the library's own reading of the
// keys and signatures of a chain, on chains made of certificate records
// whose key and signature fields are encoded here: RSA moduli, DSA
// parameters and EC points of several sizes, weak signatures below and at
// the trust anchor, and encodings that cannot be read.
#include "secure/secure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char kRsa[] = "1.2.840.113549.1.1.1";
const char kDsa[] = "1.2.840.10040.4.1";
const char kEc[] = "1.2.840.10045.2.1";
const char kSha256Rsa[] = "1.2.840.113549.1.1.11";
const char kSha1Rsa[] = "1.2.840.113549.1.1.5";
const char kMd5Rsa[] = "1.2.840.113549.1.1.4";
const char kSha1Ecdsa[] = "1.2.840.10045.4.1";

using Bytes = std::vector<BYTE>;

// A DER element: the tag, the length (short or long form), the content.
Bytes Der(BYTE tag, const Bytes &content)
{
    size_t n = content.size();
    Bytes out;
    out.reserve(content.size() + 4);
    out.push_back(tag);
    if (n >= 0x100) {
        out.push_back(0x82);
        out.push_back(static_cast<BYTE>(n >> 8));
    } else if (n >= 0x80) {
        out.push_back(0x81);
    }
    out.push_back(static_cast<BYTE>(n));
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// A positive INTEGER of nBits bits (the top one set, a leading zero octet).
Bytes Integer(size_t nBits)
{
    Bytes value(1 + (nBits + 7) / 8, 0x5A);
    value[0] = 0;
    value[1] = static_cast<BYTE>(0x80 >> ((8 - nBits % 8) % 8));
    return Der(0x02, value);
}

Bytes Sequence(std::initializer_list<Bytes> parts)
{
    Bytes content;
    for (const Bytes &part : parts)
        content.insert(content.end(), part.begin(), part.end());
    return Der(0x30, content);
}

Bytes RsaKey(size_t nBits)
{
    return Sequence({Integer(nBits), Der(0x02, {0x01, 0x00, 0x01})});
}

Bytes DsaParams(size_t nBits)
{
    return Sequence({Integer(nBits), Integer(256), Integer(nBits)});
}

// An uncompressed EC point of a curve of nBits bits.
Bytes EcPoint(size_t nBits)
{
    Bytes point(1 + 2 * (nBits / 8), 0x33);
    point[0] = 0x04;
    return point;
}

struct Cert {
    const char *lpszKeyOid;
    Bytes key;
    Bytes params;
    const char *lpszSignatureOid;
};

// A chain of the certificates, leaf first, owning what it points to.
class Chain {
public:
    explicit Chain(std::vector<Cert> certs) : certs_(std::move(certs))
    {
        size_t n = certs_.size();
        infos_.resize(n);
        contexts_.resize(n);
        elements_.resize(n);
        pointers_.resize(n);
        for (size_t i = 0; i < n; ++i) {
            CERT_INFO &info = infos_[i];
            info = CERT_INFO{};
            info.SignatureAlgorithm.pszObjId = const_cast<LPSTR>(certs_[i].lpszSignatureOid);
            info.SubjectPublicKeyInfo.Algorithm.pszObjId = const_cast<LPSTR>(certs_[i].lpszKeyOid);
            info.SubjectPublicKeyInfo.Algorithm.Parameters.cbData = static_cast<DWORD>(certs_[i].params.size());
            info.SubjectPublicKeyInfo.Algorithm.Parameters.pbData =
                certs_[i].params.empty() ? nullptr : certs_[i].params.data();
            info.SubjectPublicKeyInfo.PublicKey.cbData = static_cast<DWORD>(certs_[i].key.size());
            info.SubjectPublicKeyInfo.PublicKey.pbData = certs_[i].key.empty() ? nullptr : certs_[i].key.data();
            contexts_[i] = CERT_CONTEXT{};
            contexts_[i].pCertInfo = &info;
            elements_[i] = CERT_CHAIN_ELEMENT{};
            elements_[i].cbSize = sizeof(CERT_CHAIN_ELEMENT);
            elements_[i].pCertContext = &contexts_[i];
            pointers_[i] = &elements_[i];
        }
        simple_ = CERT_SIMPLE_CHAIN{};
        simple_.cbSize = sizeof(simple_);
        simple_.cElement = static_cast<DWORD>(n);
        simple_.rgpElement = pointers_.data();
        simplePointer_ = &simple_;
        context_ = CERT_CHAIN_CONTEXT{};
        context_.cbSize = sizeof(context_);
        context_.cChain = 1;
        context_.rgpChain = &simplePointer_;
    }
    Chain(const Chain &) = delete;
    Chain &operator=(const Chain &) = delete;

    PCCERT_CHAIN_CONTEXT get() const { return &context_; }

private:
    std::vector<Cert> certs_;
    std::vector<CERT_INFO> infos_;
    std::vector<CERT_CONTEXT> contexts_;
    std::vector<CERT_CHAIN_ELEMENT> elements_;
    std::vector<PCERT_CHAIN_ELEMENT> pointers_;
    CERT_SIMPLE_CHAIN simple_;
    PCERT_SIMPLE_CHAIN simplePointer_;
    CERT_CHAIN_CONTEXT context_;
};

Cert Rsa(size_t nBits, const char *lpszSignature = kSha256Rsa)
{
    return Cert{kRsa, RsaKey(nBits), {}, lpszSignature};
}

Cert Ec(size_t nBits, const char *lpszSignature = kSha256Rsa)
{
    return Cert{kEc, EcPoint(nBits), Der(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}), lpszSignature};
}

struct StrengthCase {
    const char *name;
    std::vector<Cert> certs; // leaf first; the last is the trust anchor
    LONG nWeak;              // the element reported, -1 for none
};

TEST(ChainStrength, TheFirstWeakKeyOrSignatureIsFound)
{
    const StrengthCase cases[] = {
        {"strong RSA and EC", {Ec(256), Rsa(2048), Rsa(4096)}, -1},
        {"an RSA-1024 leaf", {Rsa(1024), Rsa(2048)}, 0},
        {"RSA one bit short", {Rsa(2047), Rsa(2048)}, 0},
        {"an RSA-1024 intermediate", {Rsa(2048), Rsa(1024), Rsa(2048)}, 1},
        {"an RSA-1024 anchor", {Rsa(2048), Rsa(1024)}, 1},
        {"a P-224 leaf", {Ec(224), Ec(256)}, 0},
        {"a P-384 leaf", {Ec(384), Ec(256)}, -1},
        {"a compressed P-224 point", {Cert{kEc, Bytes(1 + 28, 0x02), {}, kSha256Rsa}, Ec(256)}, 0},
        {"a DSA-1024 leaf", {Cert{kDsa, Der(0x02, {0x05}), DsaParams(1024), kSha256Rsa}, Rsa(2048)}, 0},
        {"a DSA-2048 leaf", {Cert{kDsa, Der(0x02, {0x05}), DsaParams(2048), kSha256Rsa}, Rsa(2048)}, -1},
        {"a SHA-1 signed leaf", {Rsa(2048, kSha1Rsa), Rsa(2048)}, 0},
        {"an MD5 signed intermediate", {Rsa(2048), Rsa(2048, kMd5Rsa), Rsa(2048)}, 1},
        {"an ECDSA-SHA-1 signed leaf", {Ec(256, kSha1Ecdsa), Ec(256)}, 0},
        {"a SHA-1 signed anchor", {Rsa(2048), Rsa(2048, kSha1Rsa)}, -1},
        {"a SHA-1 signed certificate alone", {Rsa(2048, kSha1Rsa)}, -1},
        // What cannot be read is left to the chain engine.
        {"a cut RSA key", {Cert{kRsa, Bytes{0x30, 0x82, 0x01}, {}, kSha256Rsa}, Rsa(2048)}, -1},
        {"an RSA key that is no sequence", {Cert{kRsa, Integer(1024), {}, kSha256Rsa}, Rsa(2048)}, -1},
        {"an RSA length past the end", {Cert{kRsa, Bytes{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, {}, kSha256Rsa}}, -1},
        {"a DSA key without parameters", {Cert{kDsa, Der(0x02, {0x05}), {}, kSha256Rsa}, Rsa(2048)}, -1},
        {"an empty EC point", {Cert{kEc, {}, {}, kSha256Rsa}, Rsa(2048)}, -1},
        {"another algorithm", {Cert{"1.3.101.112", Bytes(32, 1), {}, "1.3.101.112"}, Rsa(2048)}, -1},
    };
    for (const StrengthCase &c : cases) {
        SCOPED_TRACE(c.name);
        Chain chain(c.certs);
        EXPECT_EQ(c.nWeak, WeakChainElement(chain.get()));
    }
}

TEST(ChainStrength, AnEmptyChainHasNoWeakElement)
{
    EXPECT_EQ(-1, WeakChainElement(nullptr));
    CERT_CHAIN_CONTEXT none = {};
    none.cbSize = sizeof(none);
    EXPECT_EQ(-1, WeakChainElement(&none));
}

} // namespace

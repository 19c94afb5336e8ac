/* names_test.cpp - names as text: CertNameToStrA's string forms, quoting and
 * size rule, and CertGetNameStringA's simple display name. */
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/err.h>

#include "crypt32_api.h"
#include "test_certs.h"

namespace {

/* One attribute of a name under construction; join adds it to the previous
 * relative distinguished name (a multi-valued one). */
struct Attr {
    const char *field;
    const char *value;
    bool join = false;
};

std::vector<BYTE> MakeName(std::initializer_list<Attr> attrs)
{
    X509_NAME *name = X509_NAME_new();
    for (const Attr &a : attrs) {
        EXPECT_EQ(X509_NAME_add_entry_by_txt(name, a.field, MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char *>(a.value), -1, -1, a.join ? -1 : 0),
                  1)
            << a.field;
    }
    std::vector<BYTE> der = NameDer(name);
    X509_NAME_free(name);
    return der;
}

std::string ToStr(std::vector<BYTE> der, DWORD type)
{
    CERT_NAME_BLOB blob = {static_cast<DWORD>(der.size()), der.data()};
    DWORD needed = Crypt32().CertNameToStrA(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &blob, type, nullptr, 0);
    std::string text(needed + 8, 'x');
    DWORD written = Crypt32().CertNameToStrA(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &blob, type, text.data(),
                                             static_cast<DWORD>(text.size()));
    EXPECT_EQ(written, needed);
    EXPECT_EQ(strlen(text.c_str()) + 1, needed);
    return text.c_str();
}

struct NameCase {
    const char *what;
    std::vector<BYTE> der;
    DWORD type;
    const char *expected;
};

TEST(NameToStr, FormsOrderAndQuoting)
{
    const DWORD x500 = CERT_X500_NAME_STR;
    const DWORD noPlus = CERT_X500_NAME_STR | CERT_NAME_STR_NO_PLUS_FLAG;
    auto multi = [] { return MakeName({{"CN", "a"}, {"OU", "b", true}, {"O", "c"}}); };
    const NameCase cases[] = {
        {"encoding order", MakeName({{"C", "US"}, {"O", "Acme"}, {"CN", "host"}}), x500, "C=US, O=Acme, CN=host"},
        {"labels", MakeName({{"L", "Town"}, {"ST", "State"}, {"OU", "Unit"}, {"emailAddress", "a@b.c"}}), x500,
         "L=Town, S=State, OU=Unit, E=a@b.c"},
        {"other attributes by identifier", MakeName({{"serialNumber", "42"}, {"CN", "x"}}), x500, "2.5.4.5=42, CN=x"},
        {"multi-valued component", multi(), x500, "CN=a + OU=b, O=c"},
        {"multi-valued, no plus", multi(), noPlus, "CN=a, OU=b, O=c"},
        {"simple form", multi(), CERT_SIMPLE_NAME_STR, "a + b, c"},
        {"comma quoted", MakeName({{"O", "Acme, Inc."}}), x500, "O=\"Acme, Inc.\""},
        {"inner quotes doubled", MakeName({{"CN", "say \"hi\""}}), x500, "CN=\"say \"\"hi\"\"\""},
        {"leading blank", MakeName({{"CN", " x"}}), x500, "CN=\" x\""},
        {"trailing blank", MakeName({{"CN", "x "}}), x500, "CN=\"x \""},
        {"specials", MakeName({{"CN", "a=b"}, {"CN", "a+b"}, {"CN", "#1"}, {"CN", "<a>"}, {"CN", "a;b"}}), x500,
         "CN=\"a=b\", CN=\"a+b\", CN=\"#1\", CN=\"<a>\", CN=\"a;b\""},
        {"line break", MakeName({{"CN", "a\nb"}}), x500, "CN=\"a\nb\""},
        {"blank inside, not quoted", MakeName({{"CN", "a b"}}), x500, "CN=a b"},
        {"UTF-8 kept", MakeName({{"CN", "J\xC3\xBCrgen"}}), x500, "CN=J\xC3\xBCrgen"},
        {"empty name", MakeName({}), x500, ""},
    };
    for (const NameCase &c : cases) {
        EXPECT_EQ(ToStr(c.der, c.type), c.expected) << c.what;
    }
}

TEST(NameToStr, SizeRule)
{
    std::vector<BYTE> der = MakeName({{"C", "US"}, {"CN", "J\xC3\xBCrgen"}});
    CERT_NAME_BLOB blob = {static_cast<DWORD>(der.size()), der.data()};
    const std::string full = "C=US, CN=J\xC3\xBCrgen";
    auto call = [&](LPSTR psz, DWORD csz) { return Crypt32().CertNameToStrA(1, &blob, CERT_X500_NAME_STR, psz, csz); };

    char buf[64];
    EXPECT_EQ(call(nullptr, 0), full.size() + 1);
    EXPECT_EQ(call(nullptr, 100), full.size() + 1);
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(call(buf, 0), full.size() + 1);
    EXPECT_EQ(buf[0], 'x'); /* a size of 0 writes nothing */

    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(call(buf, 5), 5u);
    EXPECT_STREQ(buf, "C=US");
    EXPECT_EQ(buf[5], 'x');
    EXPECT_EQ(call(buf, 1), 1u);
    EXPECT_STREQ(buf, "");
    /* Cut before the two-byte character, never inside it. */
    size_t cut = full.size() - 5; /* room up to the 'J' and one byte of u-umlaut */
    EXPECT_EQ(call(buf, static_cast<DWORD>(cut + 1)), cut);
    EXPECT_EQ(std::string(buf), full.substr(0, cut - 1));

    BYTE junk[] = {0x30, 0x05, 0x31};
    CERT_NAME_BLOB bad = {sizeof junk, junk};
    buf[0] = 'x';
    ERR_clear_error();
    EXPECT_EQ(Crypt32().CertNameToStrA(1, &bad, CERT_X500_NAME_STR, buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(NameString, SimpleDisplayOfSubjectAndIssuer)
{
    const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
    std::vector<X509 *> pem = ReadCerts(certs.serverLocalhost.cert);
    ASSERT_FALSE(pem.empty());
    PCCERT_CONTEXT ctx = Crypt32().FvCertCreateContext(pem[0], nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    char buf[64];
    DWORD n = Crypt32().CertGetNameStringA(ctx, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, sizeof buf);
    EXPECT_STREQ(buf, "localhost");
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(Crypt32().CertGetNameStringA(ctx, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0), 10u);
    Crypt32().CertGetNameStringA(ctx, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, buf, sizeof buf);
    EXPECT_STREQ(buf, "fvtest CA");
    DWORD type = CERT_X500_NAME_STR;
    Crypt32().CertGetNameStringA(ctx, CERT_NAME_RDN_TYPE, 0, &type, buf, sizeof buf);
    EXPECT_STREQ(buf, "O=fvtest, CN=localhost");
    Crypt32().CertFreeCertificateContext(ctx);
    FreeAll(pem);
}

} // namespace

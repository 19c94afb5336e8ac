/* names.cpp - names as text.
 *
 *   FormatName(name, dwStrType)  the string forms of a distinguished name:
 *       CERT_X500_NAME_STR "CN=a, O=b", CERT_SIMPLE_NAME_STR "a, b",
 *       CERT_OID_NAME_STR "2.5.4.3=a, 2.5.4.10=b". Components in the order of
 *       the encoding (reversed with CERT_NAME_STR_REVERSE_FLAG); labels CN,
 *       O, OU, L, S, C, E and the dotted identifier for any other attribute;
 *       ", " between components ("; " or CR LF with the semicolon or CRLF
 *       flag); the attributes of a multi-valued component joined by " + ",
 *       or listed as components of their own with CERT_NAME_STR_NO_PLUS_FLAG.
 *       A value that holds , + = " < > # ; or a line break, or that starts
 *       or ends with a blank, is put in double quotes with every inner quote
 *       doubled (not with CERT_NAME_STR_NO_QUOTING_FLAG).
 *   CopyOut(text, psz, csz)      the Windows size rule: with no buffer (psz
 *       NULL or csz 0) the size needed, terminator included; otherwise the
 *       text copied, cut at a character boundary to fit and terminated, and
 *       the count written, terminator included.
 *   Utf16ToUtf8(text)            nullopt for an unpaired surrogate.
 *
 *   CertNameToStrA(enc, name, type, psz, csz)  a DER name as text; 0 when
 *       the name cannot be decoded.
 *   CertGetNameStringA(ctx, type, flags, para, psz, cch)  one name of the
 *       subject (or of the issuer with CERT_NAME_ISSUER_FLAG): the simple
 *       display name (CN, else OU, else O, else an e-mail address, else the
 *       first attribute), the e-mail address, the first DNS name, the first
 *       URL, an attribute given by its identifier, or the whole name as text;
 *       an empty text when there is none. */
#include <algorithm>
#include <cstring>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "module.h"

namespace {

const char *Label(int nid)
{
    switch (nid) {
    case NID_commonName:
        return "CN";
    case NID_organizationName:
        return "O";
    case NID_organizationalUnitName:
        return "OU";
    case NID_localityName:
        return "L";
    case NID_stateOrProvinceName:
        return "S";
    case NID_countryName:
        return "C";
    case NID_pkcs9_emailAddress:
        return "E";
    default:
        return nullptr;
    }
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

/* The value as UTF-8; a value that is no text comes out as # and the hex of
 * its bytes. */
std::string ValueText(const ASN1_STRING *value)
{
    unsigned char *utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len >= 0) {
        std::string text(reinterpret_cast<char *>(utf8), static_cast<size_t>(len));
        OPENSSL_free(utf8);
        return text;
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string text = "#";
    const unsigned char *data = ASN1_STRING_get0_data(value);
    for (int i = 0; i < ASN1_STRING_length(value); ++i) {
        text += hex[data[i] >> 4];
        text += hex[data[i] & 15];
    }
    return text;
}

bool NeedsQuotes(const std::string &value)
{
    if (value.empty()) {
        return false;
    }
    if (value.front() == ' ' || value.back() == ' ') {
        return true;
    }
    return value.find_first_of(",+=\"<>#;\r\n") != std::string::npos;
}

std::string Quoted(const std::string &value)
{
    std::string out = "\"";
    for (char c : value) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

std::string AttributeText(const X509_NAME_ENTRY *entry, DWORD type, bool quote)
{
    std::string value = ValueText(X509_NAME_ENTRY_get_data(entry));
    if (quote && NeedsQuotes(value)) {
        value = Quoted(value);
    }
    if (type == CERT_SIMPLE_NAME_STR) {
        return value;
    }
    const ASN1_OBJECT *obj = X509_NAME_ENTRY_get_object(entry);
    const char *label = type == CERT_X500_NAME_STR ? Label(OBJ_obj2nid(obj)) : nullptr;
    return (label != nullptr ? std::string(label) : OidText(obj)) + "=" + value;
}

/* The first value of the attribute nid, or nullopt. */
std::optional<std::string> FirstAttribute(const X509_NAME *name, int nid)
{
    int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) {
        return std::nullopt;
    }
    return ValueText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
}

/* The first alternative name of the given kind (GEN_EMAIL, GEN_DNS, GEN_URI). */
std::optional<std::string> FirstAltName(X509 *cert, bool issuer, int kind)
{
    GENERAL_NAMES *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, issuer ? NID_issuer_alt_name : NID_subject_alt_name, nullptr, nullptr));
    std::optional<std::string> found;
    for (int i = 0; names != nullptr && !found && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *gn = sk_GENERAL_NAME_value(names, i);
        int type = 0;
        const ASN1_STRING *value = static_cast<const ASN1_STRING *>(GENERAL_NAME_get0_value(gn, &type));
        if (type == kind && value != nullptr) {
            found = ValueText(value);
        }
    }
    GENERAL_NAMES_free(names);
    return found;
}

std::string NameString(CertContext *ctx, DWORD dwType, DWORD dwFlags, void *pvTypePara)
{
    bool issuer = (dwFlags & CERT_NAME_ISSUER_FLAG) != 0;
    X509 *cert = ctx->x509;
    const X509_NAME *name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
    std::optional<std::string> text;
    switch (dwType) {
    case CERT_NAME_SIMPLE_DISPLAY_TYPE:
    case CERT_NAME_FRIENDLY_DISPLAY_TYPE:
        for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
            if (!text) {
                text = FirstAttribute(name, nid);
            }
        }
        if (!text) {
            text = FirstAltName(cert, issuer, GEN_EMAIL);
        }
        if (!text) {
            text = FirstAttribute(name, NID_pkcs9_emailAddress);
        }
        if (!text && X509_NAME_entry_count(name) > 0) {
            text = ValueText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0)));
        }
        break;
    case CERT_NAME_EMAIL_TYPE:
        text = FirstAltName(cert, issuer, GEN_EMAIL);
        if (!text) {
            text = FirstAttribute(name, NID_pkcs9_emailAddress);
        }
        break;
    case CERT_NAME_DNS_TYPE:
        text = FirstAltName(cert, issuer, GEN_DNS);
        if (!text) {
            text = FirstAttribute(name, NID_commonName);
        }
        break;
    case CERT_NAME_URL_TYPE:
        text = FirstAltName(cert, issuer, GEN_URI);
        break;
    case CERT_NAME_ATTR_TYPE:
        if (pvTypePara != nullptr) {
            int nid = OBJ_txt2nid(static_cast<const char *>(pvTypePara));
            if (nid != NID_undef) {
                text = FirstAttribute(name, nid);
            }
        }
        break;
    case CERT_NAME_RDN_TYPE:
        text = FormatName(name, pvTypePara != nullptr ? *static_cast<const DWORD *>(pvTypePara) : CERT_X500_NAME_STR);
        break;
    default:
        break;
    }
    return text.value_or(std::string());
}

} // namespace

std::string FormatName(const X509_NAME *name, DWORD dwStrType)
{
    DWORD type = dwStrType & 0xFFFF;
    if (type != CERT_SIMPLE_NAME_STR && type != CERT_OID_NAME_STR) {
        type = CERT_X500_NAME_STR;
    }
    bool quote = !(dwStrType & CERT_NAME_STR_NO_QUOTING_FLAG);
    bool plus = !(dwStrType & CERT_NAME_STR_NO_PLUS_FLAG);
    const char *separator = ", ";
    if (dwStrType & CERT_NAME_STR_SEMICOLON_FLAG) {
        separator = "; ";
    } else if (dwStrType & CERT_NAME_STR_CRLF_FLAG) {
        separator = "\r\n";
    }

    /* Components: one per relative distinguished name, or one per attribute
     * without the plus sign. */
    std::vector<std::string> components;
    int count = X509_NAME_entry_count(name);
    int lastSet = -1;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        std::string text = AttributeText(entry, type, quote);
        int set = X509_NAME_ENTRY_set(entry);
        if (plus && set == lastSet && !components.empty()) {
            components.back() += " + " + text;
        } else {
            components.push_back(text);
        }
        lastSet = set;
    }
    if (dwStrType & CERT_NAME_STR_REVERSE_FLAG) {
        std::reverse(components.begin(), components.end());
    }
    std::string out;
    for (size_t i = 0; i < components.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += components[i];
    }
    return out;
}

DWORD CopyOut(const std::string &text, LPSTR psz, DWORD csz)
{
    if (psz == nullptr || csz == 0) {
        return static_cast<DWORD>(text.size() + 1);
    }
    size_t n = text.size() < csz - 1 ? text.size() : csz - 1;
    /* Never cut a UTF-8 sequence in two. */
    while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
        --n;
    }
    memcpy(psz, text.data(), n);
    psz[n] = '\0';
    return static_cast<DWORD>(n + 1);
}

std::optional<std::string> Utf16ToUtf8(const WCHAR *text)
{
    std::string out;
    for (size_t i = 0; text[i] != 0; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            uint32_t low = text[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) {
                return std::nullopt;
            }
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

extern "C" {

DWORD WINAPI CertNameToStrA(DWORD, PCERT_NAME_BLOB pName, DWORD dwStrType, LPSTR psz, DWORD csz)
{
    OpenSslCall openssl;
    if (psz != nullptr && csz > 0) {
        psz[0] = '\0';
    }
    if (pName == nullptr || (pName->pbData == nullptr && pName->cbData > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const unsigned char *p = pName->pbData;
    X509_NAME *name = d2i_X509_NAME(nullptr, &p, static_cast<long>(pName->cbData));
    if (name == nullptr) {
        SetLastError(static_cast<DWORD>(CERT_E_MALFORMED));
        return 0;
    }
    std::string text = FormatName(name, dwStrType);
    X509_NAME_free(name);
    return CopyOut(text, psz, csz);
}

DWORD WINAPI CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void *pvTypePara,
                                LPSTR pszNameString, DWORD cchNameString)
{
    OpenSslCall openssl;
    std::string text;
    if (pCertContext != nullptr) {
        text = NameString(AsContext(pCertContext), dwType, dwFlags, pvTypePara);
    }
    return CopyOut(text, pszNameString, cchNameString);
}

} // extern "C"

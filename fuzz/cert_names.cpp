// Fuzz target for the certificate module's name formatter, CertNameToStrA,
// loaded by name through the platform ("crypt32.dll") as the secure channel
// loads it. The name is either the fuzzer's bytes as they are or a DER name
// built from them (relative names of one to three attributes, known and
// unknown identifiers, every string type and some that are no strings,
// values of any bytes). Whatever the name and the string type, the size
// rule must hold: the size asked for without a buffer is what a buffer of
// that size receives, terminated; a smaller buffer gets a prefix of the same
// text, cut at a character boundary, terminated, never written past.
#include <windows.h>

#include "wincrypt.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            __builtin_trap();                                                                                          \
    } while (0)

PFN_CERT_NAME_TO_STR_A NameToStr()
{
    static PFN_CERT_NAME_TO_STR_A lpfn = [] {
        HMODULE hModule = LoadLibraryA("crypt32.dll");
        FUZZ_CHECK(hModule != nullptr);
        auto lpfnFound = reinterpret_cast<PFN_CERT_NAME_TO_STR_A>(
            reinterpret_cast<void *>(GetProcAddress(hModule, "CertNameToStrA")));
        FUZZ_CHECK(lpfnFound != nullptr);
        return lpfnFound;
    }();
    return lpfn;
}

using Bytes = std::vector<std::uint8_t>;

// A DER element: the tag, the length (short or long form), the contents.
Bytes Element(std::uint8_t nTag, const Bytes &contents)
{
    Bytes out{nTag};
    std::size_t cb = contents.size();
    if (cb < 0x80) {
        out.push_back(static_cast<std::uint8_t>(cb));
    } else if (cb < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(cb));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(cb >> 8));
        out.push_back(static_cast<std::uint8_t>(cb));
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes BuildName(FuzzedDataProvider &input)
{
    // CN, O, OU, L, S, C, E (pkcs-9 e-mail), DC, and an identifier of the
    // input's own.
    static const Bytes kOids[] = {
        {0x55, 0x04, 0x03},
        {0x55, 0x04, 0x0A},
        {0x55, 0x04, 0x0B},
        {0x55, 0x04, 0x07},
        {0x55, 0x04, 0x08},
        {0x55, 0x04, 0x06},
        {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x01},
        {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19},
    };
    // UTF8String, PrintableString, IA5String, T61String, BMPString,
    // UniversalString, VisibleString, NumericString, and what is no string:
    // OCTET STRING, BIT STRING, INTEGER, NULL, SEQUENCE.
    static const std::uint8_t kTags[] = {0x0C, 0x13, 0x16, 0x14, 0x1E, 0x1C, 0x1A, 0x12, 0x04, 0x03, 0x02, 0x05, 0x30};
    Bytes rdns;
    int nRdns = input.ConsumeIntegralInRange<int>(0, 8);
    for (int i = 0; i < nRdns; ++i) {
        Bytes set;
        int nAttributes = input.ConsumeIntegralInRange<int>(1, 3);
        for (int j = 0; j < nAttributes; ++j) {
            std::size_t nOid = input.ConsumeIntegralInRange<std::size_t>(0, sizeof(kOids) / sizeof(kOids[0]));
            Bytes oid = nOid < sizeof(kOids) / sizeof(kOids[0])
                            ? kOids[nOid]
                            : input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 12));
            std::uint8_t nTag = input.ConsumeBool() ? kTags[input.ConsumeIntegralInRange<std::size_t>(0, 12)]
                                                    : input.ConsumeIntegral<std::uint8_t>();
            Bytes value = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 80));
            Bytes attribute = Element(0x06, oid);
            Bytes encodedValue = Element(nTag, value);
            attribute.insert(attribute.end(), encodedValue.begin(), encodedValue.end());
            Bytes sequence = Element(0x30, attribute);
            set.insert(set.end(), sequence.begin(), sequence.end());
        }
        Bytes encodedSet = Element(0x31, set);
        rdns.insert(rdns.end(), encodedSet.begin(), encodedSet.end());
    }
    return Element(0x30, rdns);
}

bool ValidUtf8(const std::string &text)
{
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size())
            return false;
        for (std::size_t j = 1; j < n; ++j)
            if ((static_cast<unsigned char>(text[i + j]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *lpData, std::size_t cbData)
{
    if (cbData > 8192)
        return -1;
    PFN_CERT_NAME_TO_STR_A lpfnNameToStr = NameToStr();
    FuzzedDataProvider input(lpData, cbData);
    static const DWORD kFlags[] = {CERT_NAME_STR_SEMICOLON_FLAG,  CERT_NAME_STR_NO_PLUS_FLAG,
                                   CERT_NAME_STR_NO_QUOTING_FLAG, CERT_NAME_STR_CRLF_FLAG,
                                   CERT_NAME_STR_COMMA_FLAG,      CERT_NAME_STR_REVERSE_FLAG};
    DWORD dwStrType = input.ConsumeIntegralInRange<DWORD>(0, 4);
    std::uint8_t nFlagBits = input.ConsumeIntegral<std::uint8_t>();
    for (int i = 0; i < 6; ++i)
        if (nFlagBits & (1u << i))
            dwStrType |= kFlags[i];
    DWORD cchSmall = input.ConsumeIntegral<std::uint16_t>();
    Bytes der = input.ConsumeBool() ? BuildName(input) : input.ConsumeRemainingBytes<std::uint8_t>();

    // The name in a buffer of exactly its size.
    auto name = std::make_unique<std::uint8_t[]>(der.size());
    if (!der.empty())
        std::memcpy(name.get(), der.data(), der.size());
    CERT_NAME_BLOB blob = {static_cast<DWORD>(der.size()), der.empty() ? nullptr : name.get()};

    DWORD cchNeeded = lpfnNameToStr(X509_ASN_ENCODING, &blob, dwStrType, nullptr, 0);
    if (cchNeeded == 0) {
        FUZZ_CHECK(GetLastError() == static_cast<DWORD>(CERT_E_MALFORMED));
        return 0;
    }
    auto full = std::make_unique<CHAR[]>(cchNeeded);
    FUZZ_CHECK(lpfnNameToStr(X509_ASN_ENCODING, &blob, dwStrType, full.get(), cchNeeded) == cchNeeded);
    FUZZ_CHECK(full[cchNeeded - 1] == '\0');
    std::string text(full.get(), cchNeeded - 1);

    // A buffer too small for the text: a prefix, terminated, cut before a
    // character that would not fit whole.
    cchSmall = cchSmall % cchNeeded;
    if (cchSmall > 0) {
        auto small = std::make_unique<CHAR[]>(cchSmall);
        DWORD nWritten = lpfnNameToStr(X509_ASN_ENCODING, &blob, dwStrType, small.get(), cchSmall);
        FUZZ_CHECK(nWritten >= 1 && nWritten <= cchSmall && small[nWritten - 1] == '\0');
        FUZZ_CHECK(std::memcmp(small.get(), text.data(), nWritten - 1) == 0);
        FUZZ_CHECK(nWritten == 1 || (static_cast<unsigned char>(text[nWritten - 1]) & 0xC0) != 0x80);
        if (ValidUtf8(text))
            FUZZ_CHECK(nWritten + 3 >= cchSmall);
    }
    // Without a size there is nothing to write into, whatever the pointer.
    CHAR chUntouched = '#';
    FUZZ_CHECK(lpfnNameToStr(X509_ASN_ENCODING, &blob, dwStrType, &chUntouched, 0) == cchNeeded && chUntouched == '#');
    return 0;
}

// header_test.cpp - the public header as C++ and C see it: record layouts,
// constant values, the generic names, the declared exports against the export
// list, and the error-text string table generated from res/errors.txt.
#include "header_views.h"

#include <fvplatform.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

// Checks the public header from several sides, mostly against tables kept in include files. The
// tables are expanded with different macros here and in the C sources, so the C++ and C arrays
// have the same rows in the same order and can be compared by index. Other tests read the export
// list and the header's text line by line at run time, or compare the library's string tables by
// code. A record layout or type that breaks a static_assert already stops the build, before a test
// can run.
extern "C" const FV_STRING FvLibraryStrings[];
extern "C" const UINT FvLibraryStringCount;
extern "C" const FV_STRING FvEscapingStrings[];
extern "C" const UINT FvEscapingStringCount;

// Two steps, because # does not expand its argument: #name keeps SmtpConnect as written, while
// FV_STRINGIZE(name) expands the macro first and gives SmtpConnectA.
#define FV_STRINGIZE2(x) #x
#define FV_STRINGIZE(x) FV_STRINGIZE2(x)

// ---- Compile-time checks of the records ----

#define FV_OFFSET(type, field, offset)                                                                                 \
    static_assert((offset) == FV_VARIES || offsetof(type, field) == (offset), #type "." #field " offset");
// A row marked FV_VARIES has no fixed number and passes without a check.
#define FV_SIZE(type, bytes) static_assert((bytes) == FV_VARIES || sizeof(type) == (bytes), "sizeof " #type);
#include "record_layout.inc"
#undef FV_OFFSET
#undef FV_SIZE

static_assert(sizeof(INITDATAA::szDescription) == 132, "INITDATAA holds 132 8-bit characters");
static_assert(sizeof(INITDATAW::szDescription) == 130 * sizeof(WCHAR), "INITDATAW holds 130 UTF-16 units");
static_assert(sizeof(WCHAR) == 2, "WCHAR is a UTF-16 unit");

// The two text pointers follow the numeric part; the record is at least what
// the 32-bit layout needs, and exactly that on 32-bit x86.
static_assert(offsetof(SECURITYINFOA, lpszCertSubject) == 64 + sizeof(void *), "lpszCertSubject follows the issuer");
// The first text pointer sits at 64, so this one is at 68 with 4-byte pointers and at 72 with
// 8-byte ones; in the 32-bit case the record ends at 72.
static_assert(offsetof(SECURITYINFOW, lpszCertSubject) == 64 + sizeof(void *), "lpszCertSubject follows the issuer");
static_assert(sizeof(SECURITYINFOA) >= 72 && sizeof(SECURITYINFOW) >= 72, "SECURITYINFO holds the 32-bit layout");
static_assert(sizeof(SECURITYINFOA) == sizeof(SECURITYINFOW), "both forms have one size");
#if defined(__i386__)
static_assert(sizeof(SECURITYINFOA) == 72, "SECURITYINFO is 72 bytes on 32-bit x86");
#endif

// Without UNICODE the generic record names are the A forms.
static_assert(std::is_same_v<INITDATA, INITDATAA> && std::is_same_v<LPINITDATA, INITDATAA *>, "INITDATA is A");
static_assert(std::is_same_v<SECURITYINFO, SECURITYINFOA> && std::is_same_v<LPSECURITYINFO, SECURITYINFOA *>,
              "SECURITYINFO is A");
static_assert(std::is_same_v<LPINITDATAW, INITDATAW *> && std::is_same_v<LPSECURITYINFOW, SECURITYINFOW *>,
              "LP names of the W forms");

// The callback type, with a value wide enough for a pointer.
static_assert(std::is_same_v<SMTPEVENTPROC, void(CALLBACK *)(INT, UINT, DWORD, DWORD_PTR)>, "SMTPEVENTPROC");
static_assert(sizeof(DWORD_PTR) == sizeof(void *), "DWORD_PTR carries a pointer");

// A few exports whose types callers rely on.
static_assert(std::is_same_v<decltype(&SmtpGetSocket), SOCKET(WINAPI *)(INT)>, "SmtpGetSocket gives a SOCKET");
static_assert(std::is_same_v<decltype(&SmtpUninitialize), void(WINAPI *)(void)>, "SmtpUninitialize gives nothing");
static_assert(std::is_same_v<decltype(&SmtpRegisterEvent), INT(WINAPI *)(INT, UINT, SMTPEVENTPROC, DWORD_PTR)>,
              "SmtpRegisterEvent takes a pointer-sized value");
static_assert(std::is_same_v<decltype(&DllGetVersion), HRESULT(WINAPI *)(DLLVERSIONINFO *)>, "DllGetVersion");

namespace {

// A file that cannot be opened gives no lines and no error, so a caller has to notice an empty
// result itself.
std::vector<std::string> ReadLines(const char *lpszPath)
{
    std::vector<std::string> lines;
    std::ifstream in(lpszPath);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

struct ExpectedConstant {
    const char *szName;
    INT nHeaderValue;      // what the header gives, seen from C++
    // Wider than INT, so that a documented value outside its range shows as a difference and is
    // not cut to fit.
    long long nDocumented; // the documented value
};

const ExpectedConstant ExpectedConstants[] = {
#define FV_CONSTANT(name, value) {#name, (name), (value)},
#define FV_ERROR(name, value, text) {#name, (name), (value)},
#include "expected_constants.inc"
#undef FV_CONSTANT
#undef FV_ERROR
};

struct ExpectedText {
    INT nCode;
    const char *szText;
};

const ExpectedText ExpectedErrorTexts[] = {
#define FV_CONSTANT(name, value)
#define FV_ERROR(name, value, text) {(value), (text)},
#include "expected_constants.inc"
#undef FV_CONSTANT
#undef FV_ERROR
};

TEST(HeaderConstants, HaveTheDocumentedValuesInCppAndC)
{
    const size_t nCount = std::size(ExpectedConstants);
    for (const ExpectedConstant &constant : ExpectedConstants)
        EXPECT_EQ(constant.nHeaderValue, constant.nDocumented) << constant.szName << " seen from C++";

    // An ASSERT, since the loop below indexes both arrays up to nCount.
    ASSERT_EQ(FvConstantsSeenFromCCount, nCount);
    for (size_t i = 0; i < nCount; ++i) {
        EXPECT_STREQ(FvConstantsSeenFromC[i].szName, ExpectedConstants[i].szName);
        EXPECT_EQ(FvConstantsSeenFromC[i].nValue, ExpectedConstants[i].nDocumented)
            << ExpectedConstants[i].szName << " seen from C";
    }
}

TEST(HeaderRecords, HaveOneLayoutInCAndCpp)
{
    // Built from offsetof and sizeof, not from the table's numbers, so that rows marked FV_VARIES
    // are checked between the two languages as well.
    const FV_NAMED_VALUE LayoutSeenFromCpp[] = {
#define FV_OFFSET(type, field, offset) {FV_STRINGIZE(type.field), static_cast<INT>(offsetof(type, field))},
#define FV_SIZE(type, bytes) {FV_STRINGIZE(sizeof(type)), static_cast<INT>(sizeof(type))},
#include "record_layout.inc"
#undef FV_OFFSET
#undef FV_SIZE
    };
    ASSERT_EQ(FvLayoutSeenFromCCount, std::size(LayoutSeenFromCpp));
    for (size_t i = 0; i < std::size(LayoutSeenFromCpp); ++i) {
        EXPECT_STREQ(FvLayoutSeenFromC[i].szName, LayoutSeenFromCpp[i].szName);
        EXPECT_EQ(FvLayoutSeenFromC[i].nValue, LayoutSeenFromCpp[i].nValue) << LayoutSeenFromCpp[i].szName;
    }
    // C99, where the header's checks take their fallback form, agrees too.
    EXPECT_EQ(FvInitDataSizeSeenFromC99, 160u);
}

TEST(HeaderGenericNames, AreTheAFormsWithoutUnicodeAndExported)
{
    const FV_NAMED_TEXT NamesSeenFromCpp[] = {
#define FV_GENERIC(name) {#name, FV_STRINGIZE(name)},
#include "generic_names.inc"
#undef FV_GENERIC
    };
    std::vector<std::string> exportList = ReadLines(FV_EXPORTS_LIST);
    std::set<std::string> exported(exportList.begin(), exportList.end());

    ASSERT_EQ(FvGenericNamesSeenFromCCount, std::size(NamesSeenFromCpp));
    for (size_t i = 0; i < std::size(NamesSeenFromCpp); ++i) {
        const std::string generic = NamesSeenFromCpp[i].szName;
        // szName is the name as written and szText what the preprocessor made of it, so
        // SmtpConnect has to come out as SmtpConnectA.
        EXPECT_EQ(NamesSeenFromCpp[i].szText, generic + "A") << "C++";
        EXPECT_STREQ(FvGenericNamesSeenFromC[i].szName, NamesSeenFromCpp[i].szName);
        EXPECT_EQ(FvGenericNamesSeenFromC[i].szText, generic + "A") << "C";
        EXPECT_TRUE(exported.count(generic + "A")) << generic << "A is not in the export list";
        EXPECT_TRUE(exported.count(generic + "W")) << generic << "W is not in the export list";
    }
    // Every A/W pair of the export list has its generic name.
    std::set<std::string> generics;
    for (const FV_NAMED_TEXT &name : NamesSeenFromCpp)
        generics.insert(name.szName);
    for (const std::string &name : exported) {
        // back() is undefined on an empty string, which a blank line in the list would give.
        if (name.empty())
            continue;
        const std::string stem = name.substr(0, name.size() - 1);
        // An A at the end alone proves nothing; the name counts as a text form only when the same
        // stem with W is exported too.
        if (name.back() == 'A' && exported.count(stem + "W")) {
            EXPECT_TRUE(generics.count(stem)) << stem << " has A and W forms but no generic name";
        }
    }
}

// The name an export declaration "FVMAIL32API <result> WINAPI <name>(" gives,
// or an empty name for any other line.
std::string DeclaredExport(const std::string &line)
{
    // The blank at the end keeps longer macro names from matching, and the prefix must stand at
    // the start of the line, so a #define of it is passed over.
    const std::string prefix = "FVMAIL32API ";
    const std::string convention = " WINAPI ";
    if (line.compare(0, prefix.size(), prefix) != 0)
        return std::string();
    size_t nStart = line.find(convention);
    if (nStart == std::string::npos)
        return std::string();
    nStart += convention.size();
    size_t nEnd = nStart;
    while (nEnd < line.size() && (std::isalnum(static_cast<unsigned char>(line[nEnd])) || line[nEnd] == '_'))
        ++nEnd;
    // The parenthesis must follow the name directly: "FVMAIL32API HRESULT WINAPI DllGetVersion("
    // gives DllGetVersion, while a line that breaks off before the parenthesis gives an empty
    // name.
    if (nEnd == nStart || nEnd >= line.size() || line[nEnd] != '(')
        return std::string();
    return line.substr(nStart, nEnd - nStart);
}

TEST(HeaderExports, DeclaredExportsAreExactlyTheSortedExportList)
{
    std::vector<std::string> exportList = ReadLines(FV_EXPORTS_LIST);
    ASSERT_FALSE(exportList.empty());
    // The order is by byte value, as std::string compares. It also makes equal names neighbours,
    // which the search for duplicates below relies on.
    EXPECT_TRUE(std::is_sorted(exportList.begin(), exportList.end()));
    EXPECT_EQ(std::adjacent_find(exportList.begin(), exportList.end()), exportList.end()) << "a name is listed twice";

    std::set<std::string> declared;
    for (const std::string &line : ReadLines(FV_PUBLIC_HEADER)) {
        std::string name = DeclaredExport(line);
        if (!name.empty()) {
            EXPECT_TRUE(declared.insert(name).second) << name << " is declared twice";
        }
    }
    std::set<std::string> listed(exportList.begin(), exportList.end());
    for (const std::string &name : declared)
        EXPECT_TRUE(listed.count(name)) << name << " is declared but not in the export list";
    for (const std::string &name : listed)
        EXPECT_TRUE(declared.count(name)) << name << " is listed but not declared";
}

// Checks the table while turning it into a map: a null text is reported and skipped, since a
// std::string cannot be made from it, and of two entries with one code the first is kept and the
// second reported.
std::map<UINT, std::string> TableByCode(const FV_STRING *lpTable, UINT nEntries)
{
    std::map<UINT, std::string> byCode;
    for (UINT i = 0; i < nEntries; ++i) {
        EXPECT_NE(lpTable[i].szText, nullptr) << lpTable[i].uID;
        if (lpTable[i].szText != nullptr) {
            EXPECT_TRUE(byCode.emplace(lpTable[i].uID, lpTable[i].szText).second) << lpTable[i].uID << " twice";
        }
    }
    return byCode;
}

TEST(HeaderErrorStrings, TableHoldsExactlyTheDocumentedTexts)
{
    std::map<UINT, std::string> table = TableByCode(FvLibraryStrings, FvLibraryStringCount);
    for (const ExpectedText &expected : ExpectedErrorTexts) {
        auto found = table.find(static_cast<UINT>(expected.nCode));
        ASSERT_NE(found, table.end()) << "no text for " << expected.nCode;
        EXPECT_EQ(found->second, expected.szText) << expected.nCode;
        // Each text found is taken out, so whatever is left after the loop has no documented
        // counterpart.
        table.erase(found);
    }
    // Nothing else: the base code and the codes without a text are absent.
    for (const auto &[uID, text] : table)
        ADD_FAILURE() << "unexpected text for " << uID << ": " << text;
}

TEST(HeaderErrorStrings, GeneratorKeepsEveryCharacterOfATextLiteral)
{
    // The expected texts are spelt so that the C++ compiler leaves them whole: \? breaks up
    // sequences that could be read as trigraphs, raw literals keep backslashes, and the literal of
    // entry 6 is split because the e after \x9F would count as another hex digit. Entry 12 holds a
    // real tab, not a backslash and a t.
    const std::map<UINT, std::string> expected = {
        {1, R"(say "hello" to 'them')"},
        {2, R"(C:\path\to\file and \n is no line break)"},
        {3, "one; two;; three;"},
        {4, "[a] [b [c]] ]unbalanced["},
        {5, "?\?= ?\?/ ?\?' why?\?"},
        {6, "Gr\xC3\xBC\xC3\x9F"
            "e \xE2\x80\x93 na\xC3\xAFve \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC"},
        {7, "# is text after the name"},
        {8, "ends with a backslash\\"},
        {9, "follows the backslash line"},
        {10, "holds */ and /* inside"},
        {11, "loses the blanks at its end"},
        {12, "a\tb"},
    };
    // Comparing whole maps also catches an entry too many, not just a wrong or absent one.
    EXPECT_EQ(TableByCode(FvEscapingStrings, FvEscapingStringCount), expected);
}

} // namespace

/* extensions.cpp - finding the service extensions in the folded text of an
 * EHLO reply one character at a time, so that the whole reply is searched
 * however long it is, with no more memory than the longest keyword and
 * the start of the word under way. Standards: RFC 1869, RFC 4954. */
#include "smtp/extensions.h"

#include <cstring>

namespace {

struct EXTENSION {
    const char *szKeyword;
    DWORD dwOption;
};

constexpr EXTENSION ExtensionTable[] = {
    {"EXPN", SMTP_OPTION_EXPN},
    {"VRFY", SMTP_OPTION_VRFY},
    {"DSN", SMTP_OPTION_DSN},
    {"SIZE", SMTP_OPTION_SIZE},
    {"ETRN", SMTP_OPTION_ETRN},
    {"8BITMIME", SMTP_OPTION_8BITMIME},
    {"AUTH=LOGIN", SMTP_OPTION_AUTHLOGIN},
    {"STARTTLS", SMTP_OPTION_STARTTLS},
    {"PIPELINING", SMTP_OPTION_PIPELINING},
};

/* Keywords that count only as the first word of a line. */
constexpr EXTENSION kLineKeywords[] = {
    {"SMTPUTF8", SMTP_OPTION_SMTPUTF8},
    {"CHUNKING", SMTP_OPTION_CHUNKING},
    {"BINARYMIME", SMTP_OPTION_BINARYMIME},
    {"REQUIRETLS", SMTP_OPTION_REQUIRETLS},
    {"ENHANCEDSTATUSCODES", SMTP_OPTION_ENHANCEDSTATUSCODES},
};

constexpr EXTENSION kMechanisms[] = {
    {"PLAIN", SMTP_OPTION_AUTHPLAIN},
    {"XOAUTH2", SMTP_OPTION_AUTHXOAUTH2},
    {"CRAM-MD5", SMTP_OPTION_AUTHCRAMMD5},
    {"SCRAM-SHA-256", SMTP_OPTION_AUTHSCRAMSHA256},
    {"SCRAM-SHA-256-PLUS", SMTP_OPTION_AUTHSCRAMSHA256PLUS},
    {"OAUTHBEARER", SMTP_OPTION_AUTHOAUTHBEARER},
    {"EXTERNAL", SMTP_OPTION_AUTHEXTERNAL},
};

bool SameWordAnyCase(const CHAR *lpWord, size_t cbWord, const char *szKeyword)
{
    if (cbWord != std::strlen(szKeyword))
        return false;
    for (size_t i = 0; i < cbWord; ++i) {
        CHAR ch = lpWord[i];
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<CHAR>(ch - 'a' + 'A');
        if (ch != szKeyword[i])
            return false;
    }
    return true;
}

bool EndsWith(const CHAR *lpText, size_t cbText, const char *szTail)
{
    size_t cbTail = std::strlen(szTail);
    return cbText >= cbTail && std::memcmp(lpText + cbText - cbTail, szTail, cbTail) == 0;
}

} // namespace

ExtensionScan::ExtensionScan() : REPLYTEXTSINK{PutInto} {}

void ExtensionScan::PutInto(REPLYTEXTSINK *lpSink, CHAR ch)
{
    static_cast<ExtensionScan *>(lpSink)->Put(ch);
}

void ExtensionScan::Put(CHAR ch)
{
    bSeen = true;

    /* Keywords hold no space, so each one found ends at this character. */
    if (cbWindow == kWindow) {
        std::memmove(window, window + 1, kWindow - 1);
        --cbWindow;
    }
    window[cbWindow++] = ch;
    for (const EXTENSION &extension : ExtensionTable)
        if (EndsWith(window, cbWindow, extension.szKeyword))
            dwKeywords |= extension.dwOption;
    bSawAuth = bSawAuth || EndsWith(window, cbWindow, "AUTH");
    bSawLogin = bSawLogin || EndsWith(window, cbWindow, "LOGIN");

    /* Words are runs of anything but a space; a run of two spaces or more
     * is a line end. */
    if (ch == ' ') {
        if (cbWord > 0) {
            dwLineKeywords |= WordKeyword();
            dwMechanisms |= WordMechanisms(&bAuthLine);
            bLineStart = false;
            cbWord = 0;
        }
        if (nSpaces < 2)
            ++nSpaces;
        if (nSpaces == 2) {
            bLineStart = true;
            bFirstLine = false;
            bAuthLine = false;
        }
        return;
    }
    nSpaces = 0;
    if (cbWord < kWord)
        word[cbWord] = ch;
    if (cbWord <= kWord)
        ++cbWord;
}

DWORD ExtensionScan::WordMechanisms(bool *lpbAuthLine) const
{
    /* The first word of a line decides whether it is an AUTH line; after
     * "AUTH=" it names a mechanism itself. A length beyond the characters
     * kept matches no name. */
    const CHAR *lpName = word;
    size_t cbName = cbWord;
    bool bAuth = *lpbAuthLine;
    if (bLineStart) {
        bAuth =
            (cbWord == 4 && std::memcmp(word, "AUTH", 4) == 0) || (cbWord > 5 && std::memcmp(word, "AUTH=", 5) == 0);
        lpName += cbWord > 5 ? 5 : cbWord;
        cbName = cbWord > 5 ? cbWord - 5 : 0;
    }
    *lpbAuthLine = bAuth;
    DWORD dwFound = 0;
    if (bAuth)
        for (const EXTENSION &mechanism : kMechanisms)
            if (cbName == std::strlen(mechanism.szKeyword) && std::memcmp(lpName, mechanism.szKeyword, cbName) == 0)
                dwFound |= mechanism.dwOption;
    return dwFound;
}

DWORD ExtensionScan::WordKeyword() const
{
    if (!bLineStart || bFirstLine || cbWord > kWord)
        return 0;
    for (const EXTENSION &extension : kLineKeywords)
        if (SameWordAnyCase(word, cbWord, extension.szKeyword))
            return extension.dwOption;
    return 0;
}

DWORD ExtensionScan::Mechanisms() const
{
    bool bAuth = bAuthLine;
    return cbWord > 0 ? dwMechanisms | WordMechanisms(&bAuth) : dwMechanisms;
}

DWORD ExtensionScan::Options() const
{
    DWORD dwOptions = dwKeywords | Mechanisms() | dwLineKeywords;
    if (cbWord > 0)
        dwOptions |= WordKeyword();
    if (bSawAuth && bSawLogin)
        dwOptions |= SMTP_OPTION_AUTHLOGIN;
    return dwOptions;
}

DWORD TextExtensions(LPCSTR lpszText)
{
    ExtensionScan scan;
    for (LPCSTR lpsz = lpszText; *lpsz != '\0'; ++lpsz)
        scan.Put(*lpsz);
    return scan.Options();
}

DWORD AuthLineOptions(LPCSTR lpszText)
{
    ExtensionScan scan;
    for (LPCSTR lpsz = lpszText; *lpsz != '\0'; ++lpsz)
        scan.Put(*lpsz);
    return scan.Mechanisms();
}

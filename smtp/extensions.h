/* extensions.h - the service extensions that an EHLO reply names, found in
 * its folded text while the reply is read, however long it is.
 * Interface:
 *   ExtensionScan      a reader of folded text (REPLYTEXTSINK): made the
 *       client's lpReplyText before EHLO is sent, it is handed the reply's
 *       whole folded text, also beyond the 4095 characters that
 *       szResultString keeps. Seen() tells whether any text came;
 *       Options() gives the bits found so far.
 *   TextExtensions(lpszText)  the same bits for a whole folded text.
 *   AuthLineOptions(lpszText)  the SMTP_OPTION_AUTH... bits beyond
 *       AUTHLOGIN (PLAIN, XOAUTH2, CRAM-MD5, SCRAM-SHA-256 and its -PLUS,
 *       OAUTHBEARER, EXTERNAL) for the mechanisms named as whole words of
 *       the AUTH lines of a folded text.
 * The bits: each keyword of the extension table found anywhere in the text
 * (case-sensitive, the server's own name included), SMTP_OPTION_AUTHLOGIN
 * also for "AUTH" and "LOGIN" anywhere, and the mechanisms of the AUTH
 * lines (a line whose first word is "AUTH" or begins with "AUTH="; lines of
 * the folded text are two spaces apart). The extensions added since (SMTPUTF8,
 * CHUNKING, BINARYMIME, REQUIRETLS, ENHANCEDSTATUSCODES) count only as the
 * first word of a line after the first, in any case, as RFC 5321 has it.
 * Standards: RFC 1869, RFC 4954, RFC 6531, RFC 3030, RFC 8689, RFC 2034. */
#ifndef FV_SMTP_EXTENSIONS_H
#define FV_SMTP_EXTENSIONS_H

#include "core/client.h"
#include "smtp/replyfold.h"

#include <cstddef>

class ExtensionScan : public REPLYTEXTSINK {
public:
    ExtensionScan();
    ExtensionScan(const ExtensionScan &) = delete;
    ExtensionScan &operator=(const ExtensionScan &) = delete;

    void Put(CHAR ch);
    bool Seen() const { return bSeen; }
    /* The bits of the text so far, as if it ended here: all of them, or
     * those of the AUTH lines' mechanisms alone. */
    DWORD Options() const;
    DWORD Mechanisms() const;

private:
    static void PutInto(REPLYTEXTSINK *lpSink, CHAR ch);
    /* The mechanism bits that the word under way adds, and whether its
     * line is an AUTH line after it. */
    DWORD WordMechanisms(bool *lpbAuthLine) const;
    /* The extension that the word under way names as the first word of a
     * line after the first, or 0. */
    DWORD WordKeyword() const;

    /* The last characters, as long as the longest keyword. */
    static constexpr size_t kWindow = 10;
    CHAR window[kWindow] = {};
    size_t cbWindow = 0;
    /* The word under way (its first characters, and its length up to one
     * beyond them), and where the line stands. */
    static constexpr size_t kWord = 32;
    CHAR word[kWord] = {};
    size_t cbWord = 0;
    size_t nSpaces = 0;
    bool bLineStart = true;
    bool bFirstLine = true;
    bool bAuthLine = false;
    bool bSawAuth = false;
    bool bSawLogin = false;
    bool bSeen = false;
    DWORD dwKeywords = 0;
    DWORD dwMechanisms = 0;
    DWORD dwLineKeywords = 0;
};

DWORD TextExtensions(LPCSTR lpszText);
DWORD AuthLineOptions(LPCSTR lpszText);

#endif /* FV_SMTP_EXTENSIONS_H */

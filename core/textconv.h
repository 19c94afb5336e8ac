/* textconv.h - the conversions that build every W export on its A twin:
 * a UTF-16 argument to the ANSI code page (NULL stays NULL; mail addresses
 * to UTF-8 instead), and an ANSI result back to UTF-16. Short texts convert into inline storage; longer
 * ones into one heap buffer owned by the converter. */
#ifndef FV_CORE_TEXTCONV_H
#define FV_CORE_TEXTCONV_H

#include <windows.h>

class AnsiArgument {
public:
    /* Converts lpszWide (terminator included) to uCodePage: CP_ACP, or
     * CP_UTF8 for text that goes on the wire as UTF-8 (mail addresses).
     * ok() is false only when the conversion could not get memory; a NULL
     * argument converts to NULL. */
    explicit AnsiArgument(LPCWSTR lpszWide, UINT uCodePage = CP_ACP);
    ~AnsiArgument();
    AnsiArgument(const AnsiArgument &) = delete;
    AnsiArgument &operator=(const AnsiArgument &) = delete;

    LPCSTR get() const { return lpszText; }
    LPSTR data() { return lpszText; }
    bool ok() const { return bOk; }

private:
    enum { INLINE_CHARS = 512 };
    char szInline[INLINE_CHARS];
    char *lpHeap = nullptr;
    char *lpszText = nullptr;
    bool bOk = true;
};

/* Converts the ANSI text lpszAnsi (terminator included; UTF-8 with
 * uCodePage CP_UTF8) into lpszWide,
 * cchWide UTF-16 units including the terminator, cut at a character
 * boundary when too long; the result is always terminated when cchWide >= 1.
 * Returns the number of units stored, terminator not counted. */
INT AnsiToWide(LPCSTR lpszAnsi, LPWSTR lpszWide, INT cchWide, UINT uCodePage = CP_ACP);

#endif /* FV_CORE_TEXTCONV_H */

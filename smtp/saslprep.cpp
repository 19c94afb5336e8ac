/* saslprep.cpp - SASLprep (RFC 4013, the stringprep profile of RFC 3454)
 * of UTF-8 text, as SCRAM prepares its user name and password, in the
 * order of RFC 3454 section 3: map (table C.1.2 to U+0020, table B.1 to
 * nothing), normalize to form KC (the system's NormalizeString; text that
 * is ASCII after the mapping is its own form and needs no module), refuse
 * the prohibited output of tables C.1.2 to C.9, then the bidirectional
 * check of section 6 (text with a character of table D.1 has none of table
 * D.2 and starts and ends with one of D.1). Unassigned code points are
 * allowed, as for a query. Every buffer that held the text is wiped. */
#include "smtp/normalize.h"
#include "smtp/sasl.h"
#include "smtp/saslprep_tables.h"

namespace {

/* Longest text handled, in UTF-16 units, before and after normalization:
 * more than any user name or password the logins take. */
constexpr INT kMaxUnits = 2048;

/* One character of UTF-8 (shortest form, at most U+10FFFF, no surrogate);
 * 0 bytes for invalid input. */
size_t DecodeUtf8(const BYTE *lpText, DWORD *lpdwChar)
{
    BYTE b = lpText[0];
    size_t cb;
    DWORD dwChar;
    DWORD dwMin;
    if (b < 0x80)
        return *lpdwChar = b, 1;
    if ((b & 0xE0) == 0xC0)
        cb = 2, dwChar = b & 0x1F, dwMin = 0x80;
    else if ((b & 0xF0) == 0xE0)
        cb = 3, dwChar = b & 0x0F, dwMin = 0x800;
    else if ((b & 0xF8) == 0xF0)
        cb = 4, dwChar = b & 0x07, dwMin = 0x10000;
    else
        return 0;
    for (size_t i = 1; i < cb; ++i) {
        if ((lpText[i] & 0xC0) != 0x80)
            return 0;
        dwChar = (dwChar << 6) | (lpText[i] & 0x3F);
    }
    if (dwChar < dwMin || dwChar > 0x10FFFF || (dwChar >= 0xD800 && dwChar <= 0xDFFF))
        return 0;
    *lpdwChar = dwChar;
    return cb;
}

/* Appends one character as UTF-16; false when it does not fit. */
bool PutUtf16(DWORD dwChar, WCHAR *lpText, INT *lpcch)
{
    INT cchNeeded = dwChar >= 0x10000 ? 2 : 1;
    if (*lpcch + cchNeeded > kMaxUnits)
        return false;
    if (dwChar >= 0x10000) {
        dwChar -= 0x10000;
        lpText[(*lpcch)++] = static_cast<WCHAR>(0xD800 + (dwChar >> 10));
        lpText[(*lpcch)++] = static_cast<WCHAR>(0xDC00 + (dwChar & 0x3FF));
    } else {
        lpText[(*lpcch)++] = static_cast<WCHAR>(dwChar);
    }
    return true;
}

/* The character at *lpi of UTF-16 text, moving past it; an unpaired
 * surrogate comes back as itself. */
DWORD NextUtf16(const WCHAR *lpText, INT cchText, INT *lpi)
{
    DWORD dwUnit = lpText[(*lpi)++];
    if (dwUnit >= 0xD800 && dwUnit <= 0xDBFF && *lpi < cchText && lpText[*lpi] >= 0xDC00 && lpText[*lpi] <= 0xDFFF) {
        DWORD dwLow = lpText[(*lpi)++];
        return 0x10000 + ((dwUnit - 0xD800) << 10) + (dwLow - 0xDC00);
    }
    return dwUnit;
}

/* Appends one character as UTF-8, leaving room for the terminator. */
bool PutUtf8(DWORD dwChar, CHAR *lpOutput, size_t cbOutput, size_t *lpcb)
{
    BYTE ab[4];
    size_t cb;
    if (dwChar < 0x80) {
        ab[0] = static_cast<BYTE>(dwChar);
        cb = 1;
    } else if (dwChar < 0x800) {
        ab[0] = static_cast<BYTE>(0xC0 | (dwChar >> 6));
        ab[1] = static_cast<BYTE>(0x80 | (dwChar & 0x3F));
        cb = 2;
    } else if (dwChar < 0x10000) {
        ab[0] = static_cast<BYTE>(0xE0 | (dwChar >> 12));
        ab[1] = static_cast<BYTE>(0x80 | ((dwChar >> 6) & 0x3F));
        ab[2] = static_cast<BYTE>(0x80 | (dwChar & 0x3F));
        cb = 3;
    } else {
        ab[0] = static_cast<BYTE>(0xF0 | (dwChar >> 18));
        ab[1] = static_cast<BYTE>(0x80 | ((dwChar >> 12) & 0x3F));
        ab[2] = static_cast<BYTE>(0x80 | ((dwChar >> 6) & 0x3F));
        ab[3] = static_cast<BYTE>(0x80 | (dwChar & 0x3F));
        cb = 4;
    }
    if (*lpcb + cb >= cbOutput)
        return false;
    std::memcpy(lpOutput + *lpcb, ab, cb);
    *lpcb += cb;
    SaslWipe(ab, sizeof(ab));
    return true;
}

/* Step 1, the mapping, from UTF-8 into UTF-16; *lpbAscii tells whether the
 * mapped text is ASCII only. */
INT Map(LPCSTR lpszText, WCHAR *lpMapped, INT *lpcchMapped, bool *lpbAscii)
{
    const BYTE *lpText = reinterpret_cast<const BYTE *>(lpszText);
    *lpcchMapped = 0;
    *lpbAscii = true;
    while (*lpText != 0) {
        DWORD dwChar = 0;
        size_t cbChar = DecodeUtf8(lpText, &dwChar);
        if (cbChar == 0)
            return ERROR_SMTP_PARAMETER;
        lpText += cbChar;
        if (SaslPrepInTable(SaslPrepMapToSpace, dwChar))
            dwChar = ' ';
        else if (SaslPrepInTable(SaslPrepMapToNothing, dwChar))
            continue;
        if (dwChar >= 0x80)
            *lpbAscii = false;
        if (!PutUtf16(dwChar, lpMapped, lpcchMapped))
            return ERROR_SMTP_PARAMETER;
    }
    return 0;
}

/* Steps 3 and 4, the prohibitions and the bidirectional check, over the
 * normalized text, writing it out as UTF-8. */
INT CheckAndWrite(const WCHAR *lpText, INT cchText, CHAR *lpOutput, size_t cbOutput)
{
    bool bRandAL = false;
    bool bL = false;
    bool bFirstRandAL = false;
    bool bLastRandAL = false;
    size_t cbOut = 0;
    for (INT i = 0; i < cchText;) {
        DWORD dwChar = NextUtf16(lpText, cchText, &i);
        if (SaslPrepInTable(SaslPrepProhibited, dwChar))
            return ERROR_SMTP_PARAMETER;
        bool bIsRandAL = SaslPrepInTable(SaslPrepRandAL, dwChar);
        bRandAL = bRandAL || bIsRandAL;
        bL = bL || SaslPrepInTable(SaslPrepL, dwChar);
        if (cbOut == 0)
            bFirstRandAL = bIsRandAL;
        bLastRandAL = bIsRandAL;
        if (!PutUtf8(dwChar, lpOutput, cbOutput, &cbOut))
            return ERROR_SMTP_PARAMETER;
    }
    /* RFC 3454 section 6: right-to-left text holds no left-to-right
     * character, and begins and ends with a right-to-left one. */
    if (bRandAL && (bL || !bFirstRandAL || !bLastRandAL))
        return ERROR_SMTP_PARAMETER;
    lpOutput[cbOut] = '\0';
    return cbOut > 0 ? 0 : ERROR_SMTP_PARAMETER;
}

} // namespace

INT SaslPrep(LPCSTR lpszText, CHAR *lpOutput, size_t cbOutput)
{
    if (cbOutput == 0)
        return ERROR_SMTP_PARAMETER;
    lpOutput[0] = '\0';
    WCHAR awMapped[kMaxUnits];
    WCHAR awNormalized[kMaxUnits];
    INT cchMapped = 0;
    bool bAscii = true;
    INT nError = Map(lpszText, awMapped, &cchMapped, &bAscii);
    const WCHAR *lpPrepared = awMapped;
    INT cchPrepared = cchMapped;
    /* Step 2: NFKC leaves ASCII as it is; anything else needs the system's
     * normalization, and without it the text is not sent unprepared. */
    if (nError == 0 && !bAscii) {
        if (!NormalizeAvailable()) {
            nError = ERROR_SMTP_SECURE_INITIALIZE;
        } else {
            cchPrepared = NormalizeKc(awMapped, cchMapped, awNormalized, kMaxUnits);
            lpPrepared = awNormalized;
            if (cchPrepared == 0)
                nError = ERROR_SMTP_PARAMETER;
        }
    }
    if (nError == 0)
        nError = CheckAndWrite(lpPrepared, cchPrepared, lpOutput, cbOutput);
    if (nError != 0)
        SaslWipe(lpOutput, cbOutput);
    SaslWipe(awMapped, sizeof(awMapped));
    SaslWipe(awNormalized, sizeof(awNormalized));
    return nError;
}

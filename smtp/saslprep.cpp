/* saslprep.cpp - SASLprep (RFC 4013, the stringprep profile of RFC 3454)
 * of UTF-8 text, as SCRAM prepares its user name and password.
 * What it implements: the mapping (non-ASCII spaces of table C.1.2 become
 * U+0020, the characters of table B.1 are removed) and the prohibitions of
 * tables C.1.2 to C.9 (controls, private use, non-characters, surrogates,
 * characters inappropriate for plain text or canonical representation,
 * change-display and tagging characters), and invalid UTF-8 is refused.
 * Normalisation form KC is taken as the identity (the text is expected in
 * that form already: ASCII text always is), and the bidirectional checks
 * of section 6 of RFC 3454 are not made; unassigned code points are
 * allowed, as for a stored string's query. */
#include "smtp/sasl.h"

namespace {

struct RANGE {
    DWORD dwFirst;
    DWORD dwLast;
};

/* Table C.1.2: non-ASCII space characters (mapped to U+0020). */
constexpr RANGE kSpaces[] = {{0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200B},
                             {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};

/* Table B.1: commonly mapped to nothing. */
constexpr RANGE kNothing[] = {{0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x1806, 0x1806}, {0x180B, 0x180D},
                              {0x200C, 0x200D}, {0x2060, 0x2060}, {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}};

/* Tables C.2.1 to C.9 (C.1.2 is mapped before the check). */
constexpr RANGE kProhibited[] = {
    {0x0000, 0x001F},    {0x007F, 0x009F}, /* C.2.1, C.2.2: controls */
    {0x0340, 0x0341},    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x180E, 0x180E}, {0x200C, 0x200F},
    {0x2028, 0x202E},    {0x2060, 0x2063},   {0x206A, 0x206F},   {0x2FF0, 0x2FFB}, {0xD800, 0xDFFF}, /* C.7, C.5 */
    {0xE000, 0xF8FF},                                            /* C.3: private use */
    {0xFDD0, 0xFDEF},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFF},   /* C.4, C.2.2, C.6 */
    {0x1D173, 0x1D17A},  {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, /* C.2.2, C.9 */
    {0xF0000, 0x10FFFF},                                         /* C.3: planes 15 and 16 */
};

bool InTable(DWORD dwChar, const RANGE *lpTable, size_t nEntries)
{
    for (size_t i = 0; i < nEntries; ++i)
        if (dwChar >= lpTable[i].dwFirst && dwChar <= lpTable[i].dwLast)
            return true;
    return false;
}

template <size_t N>
bool InTable(DWORD dwChar, const RANGE (&table)[N])
{
    return InTable(dwChar, table, N);
}

/* One character of UTF-8 (shortest form, no surrogates beyond what the
 * tables refuse); 0 bytes for invalid input. */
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
    if (dwChar < dwMin || dwChar > 0x10FFFF)
        return 0;
    *lpdwChar = dwChar;
    return cb;
}

} // namespace

bool SaslPrep(LPCSTR lpszText, CHAR *lpOutput, size_t cbOutput)
{
    const BYTE *lpText = reinterpret_cast<const BYTE *>(lpszText);
    size_t cbOut = 0;
    while (*lpText != 0) {
        DWORD dwChar = 0;
        size_t cbChar = DecodeUtf8(lpText, &dwChar);
        if (cbChar == 0)
            return false;
        const BYTE *lpChar = lpText;
        lpText += cbChar;
        if (InTable(dwChar, kSpaces)) {
            lpChar = reinterpret_cast<const BYTE *>(" ");
            cbChar = 1;
        } else if (InTable(dwChar, kNothing)) {
            continue;
        } else if (InTable(dwChar, kProhibited)) {
            return false;
        }
        if (cbOut + cbChar >= cbOutput)
            return false;
        std::memcpy(lpOutput + cbOut, lpChar, cbChar);
        cbOut += cbChar;
    }
    lpOutput[cbOut] = '\0';
    return cbOut > 0;
}

/* utf8.cpp - telling ASCII, UTF-8 and malformed addresses apart, and the
 * unitext form of a UTF-8 address for ORCPT=utf-8;.
 * Standards: RFC 3629 (UTF-8), RFC 6531, RFC 6533 section 3. */
#include "smtp/utf8.h"

#include <cstring>

namespace {

/* The length of the well-formed UTF-8 sequence at p (1 to 4), or 0. */
size_t SequenceLength(const unsigned char *p)
{
    unsigned char b = p[0];
    if (b < 0x80)
        return 1;
    size_t cb;
    unsigned char bLow = 0x80, bHigh = 0xBF; /* the range of the second byte */
    if (b >= 0xC2 && b <= 0xDF) {
        cb = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        cb = 3;
        if (b == 0xE0)
            bLow = 0xA0; /* no overlong form */
        else if (b == 0xED)
            bHigh = 0x9F; /* no surrogate */
    } else if (b >= 0xF0 && b <= 0xF4) {
        cb = 4;
        if (b == 0xF0)
            bLow = 0x90;
        else if (b == 0xF4)
            bHigh = 0x8F; /* nothing above U+10FFFF */
    } else {
        return 0;
    }
    if (p[1] < bLow || p[1] > bHigh)
        return 0;
    for (size_t i = 2; i < cb; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    return cb;
}

} // namespace

AddressKind ClassifyAddress(LPCSTR lpszAddress)
{
    AddressKind kind = ADDRESS_ASCII;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(lpszAddress);
    while (*p != '\0') {
        size_t cb = SequenceLength(p);
        if (cb == 0)
            return ADDRESS_MALFORMED;
        if (cb > 1)
            kind = ADDRESS_UTF8;
        p += cb;
    }
    return kind;
}

size_t Utf8AddressText(LPCSTR lpszAddress, LPSTR lpszOut, size_t cbOut)
{
    static const char kHex[] = "0123456789ABCDEF";
    size_t nOut = 0;
    if (cbOut == 0)
        return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(lpszAddress);
    while (*p != '\0') {
        size_t cb = SequenceLength(p);
        if (cb == 0)
            break; /* callers pass well-formed addresses only */
        CHAR piece[8];
        size_t cbPiece;
        unsigned char b = p[0];
        if (cb == 1 && (b <= ' ' || b == 0x7F || b == '\\' || b == '+' || b == '=')) {
            const CHAR szCode[] = {'\\', 'x', '{', kHex[b >> 4], kHex[b & 15], '}'};
            std::memcpy(piece, szCode, sizeof(szCode));
            cbPiece = sizeof(szCode);
        } else {
            std::memcpy(piece, p, cb);
            cbPiece = cb;
        }
        if (cbPiece > cbOut - 1 - nOut)
            break;
        std::memcpy(lpszOut + nOut, piece, cbPiece);
        nOut += cbPiece;
        p += cb;
    }
    lpszOut[nOut] = '\0';
    return nOut;
}

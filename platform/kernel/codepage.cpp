/* codepage.cpp - code-page conversion. The ANSI code page (CP_ACP, and the
 * OEM one) is UTF-8 here, so both code pages convert between UTF-8 and
 * UTF-16 with surrogate pairs; ill-formed input becomes U+FFFD, and output
 * that does not fit stops at a character boundary. */
#include "kernel/internal.h"

#include <cstring>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsUtf8CodePage(UINT codePage)
{
    return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_UTF8;
}

bool IsContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

} // namespace

namespace fv {

size_t DecodeUtf8(const unsigned char *s, size_t n, char32_t *cp, bool *valid)
{
    unsigned char lead = s[0];
    if (lead < 0x80) {
        *cp = lead;
        *valid = true;
        return 1;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF; /* allowed range of the second byte */
    char32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0; /* no overlong forms */
        else if (lead == 0xED)
            high = 0x9F; /* no surrogates */
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F; /* nothing above U+10FFFF */
    } else {
        *cp = kReplacement;
        *valid = false;
        return 1;
    }
    size_t i = 1;
    for (; i < length; ++i) {
        if (i >= n)
            break;
        unsigned char c = s[i];
        bool inRange = i == 1 ? (c >= low && c <= high) : IsContinuation(c);
        if (!inRange)
            break;
        value = (value << 6) | (c & 0x3F);
    }
    if (i < length) {
        /* The maximal well-formed start of a sequence becomes one U+FFFD. */
        *cp = kReplacement;
        *valid = false;
        return i;
    }
    *cp = value;
    *valid = true;
    return length;
}

size_t DecodeUtf16(const char16_t *s, size_t n, char32_t *cp, bool *valid)
{
    char16_t unit = s[0];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (n >= 2 && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
            *cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(s[1]) - 0xDC00);
            *valid = true;
            return 2;
        }
        *cp = kReplacement;
        *valid = false;
        return 1;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        *cp = kReplacement;
        *valid = false;
        return 1;
    }
    *cp = unit;
    *valid = true;
    return 1;
}

size_t EncodeUtf8(char32_t cp, unsigned char *out)
{
    if (cp < 0x80) {
        if (out)
            out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        if (out) {
            out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
            out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        }
        return 2;
    }
    if (cp < 0x10000) {
        if (out) {
            out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        }
        return 3;
    }
    if (out) {
        out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    }
    return 4;
}

size_t Utf8ToUtf16Prefix(const char *s, size_t n, char16_t *out, size_t cchMax)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(s);
    size_t done = 0;
    size_t i = 0;
    while (i < n) {
        char32_t cp;
        bool valid;
        size_t used = DecodeUtf8(bytes + i, n - i, &cp, &valid);
        size_t units = cp >= 0x10000 ? 2 : 1;
        if (done + units > cchMax)
            break;
        if (units == 2) {
            out[done] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out[done + 1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out[done] = static_cast<char16_t>(cp);
        }
        done += units;
        i += used;
    }
    return done;
}

} // namespace fv

extern "C" {

INT WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, INT cbMultiByte,
                               LPWSTR lpWideCharStr, INT cchWideChar)
{
    if (!IsUtf8CodePage(CodePage)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (lpWideCharStr == nullptr && cchWideChar != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    /* MB_PRECOMPOSED and the other composition flags mean nothing for UTF-8. */
    const bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(lpMultiByteStr);
    size_t length = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    size_t done = 0;
    for (size_t i = 0; i < length;) {
        char32_t cp;
        bool valid;
        i += fv::DecodeUtf8(bytes + i, length - i, &cp, &valid);
        if (!valid && strict) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        size_t units = cp >= 0x10000 ? 2 : 1;
        if (cchWideChar != 0) {
            if (done + units > static_cast<size_t>(cchWideChar)) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            if (units == 2) {
                lpWideCharStr[done] = static_cast<WCHAR>(0xD800 + ((cp - 0x10000) >> 10));
                lpWideCharStr[done + 1] = static_cast<WCHAR>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                lpWideCharStr[done] = static_cast<WCHAR>(cp);
            }
        }
        done += units;
        if (done > 0x7FFFFFFF) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    return static_cast<INT>(done);
}

INT WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, INT cchWideChar,
                               LPSTR lpMultiByteStr, INT cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar)
{
    if (!IsUtf8CodePage(CodePage)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (lpMultiByteStr == nullptr && cbMultiByte != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    /* Windows refuses a default character for CP_UTF8; the ANSI code page
     * accepts one, but every character has a UTF-8 form, so it is never used. */
    if (CodePage == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (lpUsedDefaultChar != nullptr)
        *lpUsedDefaultChar = FALSE;
    /* WC_COMPOSITECHECK and the best-fit flags mean nothing for UTF-8. */
    const bool strict = (dwFlags & WC_ERR_INVALID_CHARS) != 0;
    size_t length = 0;
    if (cchWideChar == -1) {
        while (lpWideCharStr[length] != 0)
            ++length;
        ++length; /* the terminator is converted too */
    } else {
        length = static_cast<size_t>(cchWideChar);
    }
    auto *out = reinterpret_cast<unsigned char *>(lpMultiByteStr);
    size_t done = 0;
    for (size_t i = 0; i < length;) {
        char32_t cp;
        bool valid;
        i += fv::DecodeUtf16(lpWideCharStr + i, length - i, &cp, &valid);
        if (!valid && strict) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
        size_t bytes = fv::EncodeUtf8(cp, nullptr);
        if (cbMultiByte != 0) {
            if (done + bytes > static_cast<size_t>(cbMultiByte)) {
                SetLastError(ERROR_INSUFFICIENT_BUFFER);
                return 0;
            }
            fv::EncodeUtf8(cp, out + done);
        }
        done += bytes;
        if (done > 0x7FFFFFFF) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    return static_cast<INT>(done);
}

} // extern "C"

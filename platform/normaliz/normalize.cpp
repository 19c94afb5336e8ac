/* normalize.cpp - NormalizeString over libunistring's u16_normalize: the
 * four standard forms of UTF-16 text, with the Windows results (the length
 * written, the terminator counted when the source's is; 0 with the needed
 * length's estimate for a zero-sized destination; a value <= 0 with the
 * last error on failure). Results can hold secrets (passwords are
 * normalized): every buffer of the module's own is cleared before it is
 * freed. */
#include <uninorm.h>

#include <cstdlib>
#include <cstring>
#include <climits>

#include "module.h"

namespace {

uninorm_t FormOf(NORM_FORM eForm)
{
    switch (eForm) {
    case NormalizationC:
        return UNINORM_NFC;
    case NormalizationD:
        return UNINORM_NFD;
    case NormalizationKC:
        return UNINORM_NFKC;
    case NormalizationKD:
        return UNINORM_NFKD;
    default:
        return nullptr;
    }
}

bool IsHigh(WCHAR w)
{
    return w >= 0xD800 && w <= 0xDBFF;
}

bool IsLow(WCHAR w)
{
    return w >= 0xDC00 && w <= 0xDFFF;
}

/* The index of the first unpaired surrogate, or -1 when there is none. */
long FirstInvalid(LPCWSTR lpText, size_t cchText)
{
    for (size_t i = 0; i < cchText; ++i) {
        if (IsHigh(lpText[i]) && i + 1 < cchText && IsLow(lpText[i + 1]))
            ++i;
        else if (IsHigh(lpText[i]) || IsLow(lpText[i]))
            return static_cast<long>(i);
    }
    return -1;
}

int Fail(DWORD dwError, int nResult)
{
    SetLastError(dwError);
    return nResult;
}

} // namespace

extern "C" int WINAPI NormalizeString(NORM_FORM NormForm, LPCWSTR lpSrcString, int cwSrcLength, LPWSTR lpDstString,
                                      int cwDstLength)
{
    uninorm_t form = FormOf(NormForm);
    if (form == nullptr || lpSrcString == nullptr || cwSrcLength < -1 || cwDstLength < 0 ||
        (lpDstString == nullptr && cwDstLength != 0))
        return Fail(ERROR_INVALID_PARAMETER, 0);
    /* -1: up to the terminator, which is normalized (and written) too. */
    size_t cchSource = 0;
    if (cwSrcLength == -1) {
        while (lpSrcString[cchSource] != 0)
            ++cchSource;
        ++cchSource;
    } else {
        cchSource = static_cast<size_t>(cwSrcLength);
    }
    if (cchSource == 0)
        return Fail(ERROR_SUCCESS, 0);
    long nInvalid = FirstInvalid(lpSrcString, cchSource);
    if (nInvalid >= 0)
        return Fail(ERROR_NO_UNICODE_TRANSLATION, nInvalid > INT_MAX ? INT_MIN + 1 : -static_cast<int>(nInvalid));

    /* The result goes straight into the caller's buffer where it fits;
     * otherwise libunistring returns a buffer of its own. */
    uint16_t *lpBuffer = cwDstLength > 0 ? reinterpret_cast<uint16_t *>(lpDstString) : nullptr;
    size_t cchResult = static_cast<size_t>(cwDstLength);
    uint16_t *lpResult =
        u16_normalize(form, reinterpret_cast<const uint16_t *>(lpSrcString), cchSource, lpBuffer, &cchResult);
    if (lpResult == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY, 0);
    if (lpResult == lpBuffer && lpBuffer != nullptr)
        return cchResult > INT_MAX ? Fail(ERROR_INSUFFICIENT_BUFFER, 0) : static_cast<int>(cchResult);
    explicit_bzero(lpResult, cchResult * sizeof(uint16_t));
    std::free(lpResult);
    if (lpBuffer != nullptr)
        std::memset(lpBuffer, 0, static_cast<size_t>(cwDstLength) * sizeof(uint16_t));
    int nNeeded = cchResult > INT_MAX ? INT_MAX : static_cast<int>(cchResult);
    /* A size query gets the length; a buffer that is too small the
     * negative of it, as a new estimate. */
    if (cwDstLength == 0)
        return nNeeded;
    return Fail(ERROR_INSUFFICIENT_BUFFER, -nNeeded);
}

/* bodyscan.cpp - finding a byte above 127 in a message file (read in large
 * blocks, eight bytes at a time) or in the clipboard's text.
 * Standards: RFC 6152 (8BITMIME). */
#include "smtp/bodyscan.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr UINT kScanBlock = 65536;

bool Has8Bit(const BYTE *lpData, size_t cbData)
{
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= cbData; i += 8) {
        std::uint64_t nWord;
        std::memcpy(&nWord, lpData + i, 8);
        if (nWord & kHighBits)
            return true;
    }
    for (; i < cbData; ++i)
        if (lpData[i] & 0x80)
            return true;
    return false;
}

bool File8Bit(LPCSTR lpszFileName)
{
    std::unique_ptr<BYTE[]> lpBlock(new (std::nothrow) BYTE[kScanBlock]);
    if (!lpBlock)
        return false;
    HFILE hFile = _lopen(lpszFileName, OF_READ);
    if (hFile == HFILE_ERROR)
        return false;
    bool bFound = false;
    for (;;) {
        UINT cbRead = _lread(hFile, lpBlock.get(), kScanBlock);
        if (cbRead == 0 || cbRead == static_cast<UINT>(HFILE_ERROR))
            break;
        if (Has8Bit(lpBlock.get(), cbRead)) {
            bFound = true;
            break;
        }
    }
    _lclose(hFile);
    return bFound;
}

bool Clipboard8Bit()
{
    if (!OpenClipboard(nullptr))
        return false;
    bool bFound = false;
    HANDLE hData = GetClipboardData(CF_TEXT);
    const BYTE *lpText = hData != nullptr ? static_cast<const BYTE *>(GlobalLock(hData)) : nullptr;
    if (lpText != nullptr) {
        SIZE_T cbData = GlobalSize(hData);
        const void *lpZero = std::memchr(lpText, '\0', cbData);
        SIZE_T cbText = lpZero != nullptr ? static_cast<SIZE_T>(static_cast<const BYTE *>(lpZero) - lpText) : cbData;
        bFound = Has8Bit(lpText, cbText);
        GlobalUnlock(hData);
    }
    CloseClipboard();
    return bFound;
}

} // namespace

bool SourceHas8Bit(LPCSTR lpszFileName)
{
    if (lpszFileName != nullptr && lpszFileName[0] != '\0')
        return File8Bit(lpszFileName);
    return Clipboard8Bit();
}

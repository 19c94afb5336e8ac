/* bodyscan.cpp - the message file of a send, looked up and opened once;
 * finding a byte above 127 in a message file (read in large blocks, eight
 * bytes at a time) or in the clipboard's text.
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

/* Reads the start of the file into its head: the whole of a file that
 * fits, so that the scan and the append share one read. */
void ReadHead(SOURCEFILE *lpSource)
{
    while (lpSource->cbHead < sizeof(lpSource->head)) {
        UINT cbRead = _lread(lpSource->hFile, lpSource->head + lpSource->cbHead,
                             static_cast<UINT>(sizeof(lpSource->head)) - lpSource->cbHead);
        if (cbRead == static_cast<UINT>(HFILE_ERROR))
            return; /* the append meets the failure where it reads on */
        UINT cbAsked = static_cast<UINT>(sizeof(lpSource->head)) - lpSource->cbHead;
        lpSource->cbHead += cbRead;
        /* A file read stops short of the count only where the file ends. */
        if (cbRead < cbAsked) {
            lpSource->bWhole = true;
            return;
        }
    }
}

} // namespace

void OpenSourceFile(LPCSTR lpszFileName, SOURCEFILE *lpSource)
{
    /* One look-up gives the file's kind and size; only a regular file is
     * opened (a pipe would block the open). */
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(lpszFileName, GetFileExInfoStandard, &data)) {
        lpSource->nError = ERROR_SMTP_FILENAME;
        return;
    }
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
        lpSource->nError = ERROR_SMTP_FILETYPE;
        return;
    }
    lpSource->nError = 0;
    lpSource->cbFile = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    lpSource->hFile = _lopen(lpszFileName, OF_READ);
}

UINT ReadSourceBlock(SOURCEFILE *lpSource, LPVOID lpBlock, UINT cbBlock)
{
    UINT cbTaken = 0;
    if (lpSource->nHeadPos < lpSource->cbHead) {
        UINT cbLeft = lpSource->cbHead - lpSource->nHeadPos;
        cbTaken = cbLeft < cbBlock ? cbLeft : cbBlock;
        std::memcpy(lpBlock, lpSource->head + lpSource->nHeadPos, cbTaken);
        lpSource->nHeadPos += cbTaken;
    }
    if (cbTaken == cbBlock || (lpSource->bWhole && lpSource->nHeadPos == lpSource->cbHead))
        return cbTaken;
    UINT cbRead = _lread(lpSource->hFile, static_cast<BYTE *>(lpBlock) + cbTaken, cbBlock - cbTaken);
    if (cbRead == static_cast<UINT>(HFILE_ERROR))
        return cbRead;
    return cbTaken + cbRead;
}

bool SourceHas8Bit(LPCSTR lpszFileName, SOURCEFILE *lpSource)
{
    if (lpszFileName == nullptr || lpszFileName[0] == '\0')
        return Clipboard8Bit();
    if (lpSource == nullptr || lpSource->nError != 0 || lpSource->hFile == HFILE_ERROR)
        return File8Bit(lpszFileName);
    if (lpSource->cbFile < sizeof(lpSource->head) && lpSource->cbHead == 0 && !lpSource->bWhole)
        ReadHead(lpSource);
    if (lpSource->bWhole)
        return Has8Bit(lpSource->head, lpSource->cbHead);
    return File8Bit(lpszFileName);
}

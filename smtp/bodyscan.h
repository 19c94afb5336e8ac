/* bodyscan.h - the message file of a send, looked at once for all its
 * steps, and whether a message source holds 8-bit text, so that its MAIL
 * can declare BODY=8BITMIME (RFC 6152).
 * Interface:
 *   SOURCEFILE  a message file as one send sees it: nError is 0 for a
 *       regular file of cbFile bytes, ERROR_SMTP_FILENAME where none is
 *       found, ERROR_SMTP_FILETYPE where the name is not a regular file;
 *       hFile is the file opened for reading (HFILE_ERROR where it could
 *       not be), with the first cbHead bytes of it already read into head
 *       (bWhole: that is all of it). Closed when it goes out of scope.
 *   OpenSourceFile(lpszFileName, lpSource)  looks the file up and opens it
 *       (a name that is not a regular file is not opened: a pipe would
 *       block).
 *   ReadSourceBlock(lpSource, lpBlock, cbBlock)  reads on as _lread does:
 *       the held head first, then the file.
 *   SourceHas8Bit(lpszFileName, lpSource)  true when the file (lpSource
 *       where given, which then holds a small file's whole text in its
 *       head, else lpszFileName), or the clipboard's text up to its
 *       terminating zero when lpszFileName is NULL or empty, holds a byte
 *       above 127. A source that cannot be read counts as 7-bit (the append
 *       that follows reports it). */
#ifndef FV_SMTP_BODYSCAN_H
#define FV_SMTP_BODYSCAN_H

#include "include/fvmail32.h"

#include <cstdint>

struct SOURCEFILE {
    SOURCEFILE() = default;
    SOURCEFILE(const SOURCEFILE &) = delete;
    SOURCEFILE &operator=(const SOURCEFILE &) = delete;
    ~SOURCEFILE()
    {
        if (hFile != HFILE_ERROR)
            _lclose(hFile);
    }

    INT nError = ERROR_SMTP_FILENAME;
    std::uint64_t cbFile = 0;
    HFILE hFile = HFILE_ERROR;
    BYTE head[8192];
    UINT cbHead = 0;
    UINT nHeadPos = 0;
    bool bWhole = false;
};

void OpenSourceFile(LPCSTR lpszFileName, SOURCEFILE *lpSource);
UINT ReadSourceBlock(SOURCEFILE *lpSource, LPVOID lpBlock, UINT cbBlock);
bool SourceHas8Bit(LPCSTR lpszFileName, SOURCEFILE *lpSource = nullptr);

#endif /* FV_SMTP_BODYSCAN_H */

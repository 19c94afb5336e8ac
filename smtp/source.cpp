/* source.cpp - message text from a file or the clipboard (SmtpAppendMessage,
 * converted in blocks of 512 bytes with a progress event after each) and the
 * whole mail transaction in one call (SmtpSendMessage: MAIL with the size
 * declared where the server offers SIZE, RCPT, the text, the end of data).
 * Standards: RFC 1870 (the SIZE parameter). */
#include "core/client.h"
#include "core/lasterror.h"
#include "core/textconv.h"
#include "events/async.h"
#include "events/events.h"
#include "net/chain.h"
#include "smtp/bodyscan.h"
#include "smtp/command.h"
#include "smtp/data.h"
#include "smtp/engine.h"
#include "smtp/pipeline.h"
#include "smtp/refusals.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr UINT kBlockSize = 512;
constexpr size_t kGatherSize = 65536;
constexpr size_t kSmallGatherSize = 8192;
constexpr std::uint64_t kSizeUnit = 1024;

/* Lets at most one waiting window message of the thread through; true
 * when one was dispatched. */
bool DispatchOneMessage()
{
    MSG msg;
    if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        return false;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
    return true;
}

/* After a block was written: counts its source bytes and reports progress.
 * False when the client was released meanwhile (ERROR_SMTP_HANDLE is set).
 * Only a dispatched message or a heard event runs application code, which
 * may release the client; a block that meets neither costs a look at the
 * thread's queue and at the client's listeners. */
bool BlockDone(LPSMTPCLIENT lpClient, UINT cbBlock, bool bDispatch)
{
    if (bDispatch && DispatchOneMessage() && FailIfReleased(lpClient))
        return false;
    lpClient->dwBytesCopied += cbBlock;
    if (EventHeard(lpClient, SMTP_EVENT_PROGRESS)) {
        RaiseEvent(lpClient, SMTP_EVENT_PROGRESS, 0);
        if (FailIfReleased(lpClient))
            return false;
    }
    return true;
}

/* The client's file: 0, or the error to report. With lpnEnded, the end of
 * data follows the text in its last send, and *lpnEnded gets EndMessage's
 * result. */
INT AppendFile(LPSMTPCLIENT lpClient, LPCSTR lpszFileName, SOURCEFILE *lpSource, INT *lpnEnded = nullptr,
               REPLYREADAHEAD *lpReplyAhead = nullptr)
{
    /* A send looked its file up already; an append on its own does now. */
    SOURCEFILE ownSource;
    if (lpSource == nullptr) {
        lpSource = &ownSource;
        OpenSourceFile(lpszFileName, lpSource);
    }
    if (lpSource->nError != 0)
        return lpSource->nError;
    std::uintmax_t cbFile = lpSource->cbFile;

    lpClient->dwSourceSize += static_cast<DWORD>(cbFile);

    if (lpSource->hFile == HFILE_ERROR)
        return ERROR_SMTP_FILENAME;

    INT nError = 0;
    bool bWritten = false;
    BYTE block[kBlockSize];
    CoalescedSends coalesced(lpClient,
                             static_cast<size_t>(std::min<std::uintmax_t>(cbFile, CoalescedSends::kThreshold)));
    /* The blocks are gathered and sent in large pieces: a small file's
     * whole text in one send, a large file's 64 KiB at a time. */
    CHAR smallGathered[kSmallGatherSize];
    std::unique_ptr<CHAR[]> lpGathered;
    if (cbFile >= CoalescedSends::kThreshold)
        lpGathered.reset(new (std::nothrow) CHAR[kGatherSize]);
    MESSAGESTAGING staging = {lpGathered ? lpGathered.get() : smallGathered,
                              lpGathered ? kGatherSize : sizeof(smallGathered), 0, lpReplyAhead};
    for (;;) {
        UINT cbRead = ReadSourceBlock(lpSource, block, kBlockSize);
        if (cbRead == 0)
            break;
        if (cbRead == static_cast<UINT>(HFILE_ERROR)) {
            /* The rest of the message cannot be read: what went out of it
             * must not become a message of its own. */
            nError = ERROR_SMTP_FILENAME;
            if (bWritten && lpClient->bDataMode)
                AbandonConnection(lpClient);
            break;
        }
        INT nWritten = WriteStaged(lpClient, block, static_cast<INT>(cbRead), DATA_MODE_CONVERT, &staging);
        if (nWritten == SMTP_ERROR) {
            nError = SmtpGetLastError();
            break;
        }
        bWritten = true;
        if (!BlockDone(lpClient, cbRead, true)) {
            nError = ERROR_SMTP_HANDLE;
            break;
        }
    }
    if (nError == 0 && lpnEnded != nullptr)
        *lpnEnded = EndStagedMessage(lpClient, &staging);
    else if (nError == 0 && FlushStaged(lpClient, &staging) == SMTP_ERROR)
        nError = SmtpGetLastError();
    coalesced.Done();
    return nError;
}

/* The clipboard's text, up to its terminating zero: 0, or the error to
 * report. The clipboard stays open for the whole transfer. */
INT AppendClipboard(LPSMTPCLIENT lpClient)
{
    if (!OpenClipboard(nullptr))
        return ERROR_SMTP_CLIPBOARD;
    HANDLE hData = GetClipboardData(CF_TEXT);
    if (hData == nullptr) {
        CloseClipboard();
        return ERROR_SMTP_CLIPBOARD;
    }
    SIZE_T cbData = GlobalSize(hData);
    const CHAR *lpText = static_cast<const CHAR *>(GlobalLock(hData));
    if (lpText == nullptr) {
        CloseClipboard();
        return ERROR_SMTP_CLIPBOARD;
    }
    /* The text ends at its first zero byte; what lies behind it in the
     * block is not part of the message. */
    const void *lpZero = std::memchr(lpText, '\0', cbData);
    SIZE_T cbText = lpZero != nullptr ? static_cast<SIZE_T>(static_cast<const CHAR *>(lpZero) - lpText) : cbData;

    INT nError = 0;
    {
        lpClient->dwSourceSize += static_cast<DWORD>(cbText);
        CoalescedSends coalesced(lpClient, cbText);
        /* Full blocks report progress without letting a message through;
         * the last, shorter block lets one through as a file block does. */
        for (SIZE_T nDone = 0; nDone < cbText;) {
            SIZE_T cbLeft = cbText - nDone;
            bool bLast = cbLeft < kBlockSize;
            UINT cbBlock = bLast ? static_cast<UINT>(cbLeft) : kBlockSize;
            if (WriteData(lpClient, lpText + nDone, static_cast<INT>(cbBlock), DATA_MODE_CONVERT) == SMTP_ERROR) {
                nError = SmtpGetLastError();
                break;
            }
            nDone += cbBlock;
            if (!BlockDone(lpClient, cbBlock, bLast)) {
                nError = ERROR_SMTP_HANDLE;
                break;
            }
        }
        coalesced.Done();
    }
    GlobalUnlock(hData);
    CloseClipboard();
    return nError;
}

/* The size of the message source for the size declaration: true with
 * *lpcbSize set, or false with the last error set. */
bool SourceSize(LPCSTR lpszFileName, const SOURCEFILE &source, std::uint64_t *lpcbSize)
{
    if (lpszFileName != nullptr && lpszFileName[0] != '\0') {
        if (source.nError == ERROR_SMTP_FILENAME) {
            SmtpSetLastError(ERROR_SMTP_FILENAME);
            return false;
        }
        /* Whether it is a file the append finds out; a name that is not
         * one declares no content of its own. */
        *lpcbSize = source.nError == 0 ? source.cbFile : 0;
        return true;
    }
    if (!OpenClipboard(nullptr)) {
        SmtpSetLastError(ERROR_SMTP_CLIPBOARD);
        return false;
    }
    HANDLE hData = GetClipboardData(CF_TEXT);
    if (hData == nullptr) {
        CloseClipboard();
        SmtpSetLastError(ERROR_SMTP_CLIPBOARD);
        return false;
    }
    /* Counted as the append sends it: up to the terminating zero. */
    SIZE_T cbData = GlobalSize(hData);
    const CHAR *lpText = static_cast<const CHAR *>(GlobalLock(hData));
    SIZE_T cbText = cbData;
    if (lpText != nullptr) {
        const void *lpZero = std::memchr(lpText, '\0', cbData);
        if (lpZero != nullptr)
            cbText = static_cast<SIZE_T>(static_cast<const CHAR *>(lpZero) - lpText);
        GlobalUnlock(hData);
    }
    CloseClipboard();
    *lpcbSize = cbText;
    return true;
}

} // namespace

INT AppendMessage(LPSMTPCLIENT lpClient, LPCSTR lpszFileName, SOURCEFILE *lpSource)
{
    /* No socket notifications arrive while the text is sent. Events the
     * application froze stay frozen throughout, with what they hold: the
     * switch back to asynchronous mode finds them so. */
    HWND hAsyncWnd = lpClient->hAsyncWnd;
    UINT uAsyncMsg = lpClient->uAsyncMsg;
    const SAVEDFREEZE freeze = SaveFreeze(lpClient);
    if (hAsyncWnd != nullptr && AsyncNotify(lpClient, nullptr, 0) == SMTP_ERROR)
        return SMTP_ERROR;
    RestoreFreeze(lpClient, freeze);

    INT nError = (lpszFileName != nullptr && lpszFileName[0] != '\0') ? AppendFile(lpClient, lpszFileName, lpSource)
                                                                      : AppendClipboard(lpClient);
    if (FailIfReleased(lpClient))
        return SMTP_ERROR;

    if (hAsyncWnd != nullptr && AsyncNotify(lpClient, hAsyncWnd, uAsyncMsg) == SMTP_ERROR)
        return SMTP_ERROR;
    if (nError != 0)
        return FailWith(nError);
    return 0;
}

INT AppendAndEndMessage(LPSMTPCLIENT lpClient, LPCSTR lpszFileName, SOURCEFILE *lpSource, REPLYREADAHEAD *lpReplyAhead)
{
    if (lpClient->hAsyncWnd != nullptr || lpszFileName == nullptr || lpszFileName[0] == '\0') {
        if (AppendMessage(lpClient, lpszFileName, lpSource) == SMTP_ERROR || FailIfReleased(lpClient))
            return SMTP_ERROR;
        return EndMessage(lpClient);
    }
    INT nEnded = SMTP_ERROR;
    INT nError = AppendFile(lpClient, lpszFileName, lpSource, &nEnded, lpReplyAhead);
    if (FailIfReleased(lpClient))
        return SMTP_ERROR;
    if (nError != 0)
        return FailWith(nError);
    return nEnded;
}

INT WINAPI SmtpAppendMessageA(INT hClient, LPCSTR lpszFileName)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return SMTP_ERROR;
    return AppendMessage(lpClient.get(), lpszFileName, nullptr);
}

INT WINAPI SmtpAppendMessageW(INT hClient, LPCWSTR lpszFileName)
{
    AnsiArgument fileName(lpszFileName);
    if (!fileName.ok()) {
        SmtpSetLastError(ERROR_SMTP_MEMORY);
        return SMTP_ERROR;
    }
    return SmtpAppendMessageA(hClient, fileName.get());
}

INT WINAPI SmtpSendMessageA(INT hClient, LPCSTR lpszFrom, LPCSTR lpszRecipient, LPCSTR lpszFileName)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return SMTP_ERROR;

    /* The file is looked up and opened once for every step of the send. */
    SOURCEFILE source;
    if (lpszFileName != nullptr && lpszFileName[0] != '\0')
        OpenSourceFile(lpszFileName, &source);

    /* The declaration is the next multiple of 1024 strictly above the size;
     * one that does not fit the parameter is left out. */
    DWORD dwMessageSize = 0;
    if (lpClient->bExtended && (lpClient->dwExtendedOptions & SMTP_OPTION_SIZE)) {
        std::uint64_t cbSource = 0;
        if (!SourceSize(lpszFileName, source, &cbSource))
            return SMTP_ERROR;
        std::uint64_t cbDeclared = (cbSource / kSizeUnit + 1) * kSizeUnit;
        if (cbDeclared <= 0xFFFFFFFFull)
            dwMessageSize = static_cast<DWORD>(cbDeclared);
    }

    /* BODY=8BITMIME where the server offers it and the text needs it. */
    bool b8Bit = lpClient->bExtended && (lpClient->dwExtendedOptions & SMTP_OPTION_8BITMIME) &&
                 !(lpClient->dwDeliveryOptions & SMTP_DELIVER_8BITMIME) && SourceHas8Bit(lpszFileName, &source);

    ClearRefusals(lpClient.get());
    INT nPipelined = SMTP_ERROR;
    if (PipelineMessage(lpClient.get(), lpszFrom, lpszRecipient, lpszFileName, &source, dwMessageSize, b8Bit,
                        &nPipelined))
        return nPipelined;

    if (BeginMessage(lpClient.get(), lpszFrom, dwMessageSize, lpszRecipient != nullptr ? lpszRecipient : "", b8Bit) ==
            SMTP_ERROR ||
        FailIfReleased(lpClient.get()))
        return SMTP_ERROR;
    if (AddRecipients(lpClient.get(), lpszRecipient) == SMTP_ERROR || FailIfReleased(lpClient.get()))
        return SMTP_ERROR;
    return AppendAndEndMessage(lpClient.get(), lpszFileName, &source);
}

INT WINAPI SmtpSendMessageW(INT hClient, LPCWSTR lpszFrom, LPCWSTR lpszRecipient, LPCWSTR lpszFileName)
{
    /* Addresses go on the wire as UTF-8; the file name is the system's. */
    AnsiArgument from(lpszFrom, CP_UTF8);
    AnsiArgument recipient(lpszRecipient, CP_UTF8);
    AnsiArgument fileName(lpszFileName);
    if (!from.ok() || !recipient.ok() || !fileName.ok()) {
        SmtpSetLastError(ERROR_SMTP_MEMORY);
        return SMTP_ERROR;
    }
    return SmtpSendMessageA(hClient, from.get(), recipient.get(), fileName.get());
}

/* data.cpp - the message data stream: SmtpWrite/SmtpWriteEx open the DATA
 * phase with their first call and stream the caller's text (as it is, or
 * converted to CR LF line ends with leading periods doubled), SmtpEndMessage
 * sends the end-of-data marker and reads the final reply. A write that gives
 * up inside the DATA phase closes the connection, so that no cut-off
 * message is ever delivered. Standards: RFC 5321 sections 4.1.1.4, 4.5.2. */
#include "smtp/data.h"

#include "core/lasterror.h"
#include "events/events.h"
#include "net/socketapi.h"
#include "net/threadwait.h"
#include "net/chain.h"
#include "smtp/chunking.h"
#include "smtp/command.h"
#include "smtp/engine.h"

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

/* ---- The conversion ----
 * Bytes that convert to themselves are copied in runs; only a bare CR, a
 * bare LF and a period at the start of a line take a step of the
 * line-state machine of their own. In 8-bit text a run goes on through
 * each CR LF whose next line does not begin with a period, so that text
 * with CR LF line ends is copied in runs as long as the room allows; it is
 * looked at 64 bytes at a time where the processor has the vector
 * instructions for it, else its line ends are found with memchr. 7-bit
 * text, whose bytes must be masked before they are looked at, is scanned
 * and copied eight bytes at a time, a run ending at each line end. */

#if defined(__SSE2__)
/* The masks of the CRs, LFs and periods in 64 bytes (bit n for the byte n
 * places on), from their four 16-byte pieces. */
struct BlockMasks {
    std::uint64_t nCR = 0;
    std::uint64_t nLF = 0;
    std::uint64_t nDot = 0;

    explicit BlockMasks(const __m128i (&aPieces)[4])
    {
        const __m128i vCR = _mm_set1_epi8('\r');
        const __m128i vLF = _mm_set1_epi8('\n');
        const __m128i vDot = _mm_set1_epi8('.');
        for (int n = 0; n < 4; ++n) {
            nCR |= Bits(_mm_cmpeq_epi8(aPieces[n], vCR)) << (16 * n);
            nLF |= Bits(_mm_cmpeq_epi8(aPieces[n], vLF)) << (16 * n);
            nDot |= Bits(_mm_cmpeq_epi8(aPieces[n], vDot)) << (16 * n);
        }
    }

    /* The places that end a run: an LF without its CR (nCRBefore: the byte
     * before the block is a CR), a CR without its LF (nLFAfter: the byte
     * after the block is an LF), a period after an LF (nLFBefore: the byte
     * before the block is an LF). */
    std::uint64_t Ends(std::uint64_t nCRBefore, std::uint64_t nLFBefore, std::uint64_t nLFAfter) const
    {
        return (nLF & ~((nCR << 1) | nCRBefore)) | (nCR & ~((nLF >> 1) | (nLFAfter << 63))) |
               (nDot & ((nLF << 1) | nLFBefore));
    }

private:
    static std::uint64_t Bits(__m128i vEqual)
    {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(vEqual)));
    }
};

/* Copies the stretch of 8-bit input from nFrom, at most nEnd, that
 * converts to itself to lpOutput and returns where it ends, given that the
 * byte at nFrom is neither CR nor LF and does not begin a line with a
 * period: ordinary bytes, and CR LF pairs whose following byte is not a
 * period. It ends before a bare CR or LF (and before a CR whose LF lies
 * beyond nEnd), and after a CR LF followed by a period, which the
 * line-state machine doubles. 64 bytes are looked at together, and stored
 * as they are looked at: the masks of their CRs, LFs and periods, with the
 * last byte before them carried over, show at once whether every CR has
 * its LF, every LF its CR and no line begins with a period. A block that
 * holds the end of the stretch is still stored whole (what lies behind the
 * end is room that the following steps overwrite; nothing is stored past
 * nEnd). */
size_t CopyPlainRun(const BYTE *lpInput, size_t nFrom, size_t nEnd, CHAR *lpOutput)
{
    std::uint64_t nCRBefore = 0;
    std::uint64_t nLFBefore = 0;
    size_t i = nFrom;
    for (; i + 64 <= nEnd; i += 64) {
        __m128i aPieces[4];
        for (int n = 0; n < 4; ++n) {
            aPieces[n] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lpInput + i + 16 * n));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(lpOutput + (i - nFrom) + 16 * n), aPieces[n]);
        }
        BlockMasks masks(aPieces);
        std::uint64_t nLFAfter = i + 64 < nEnd && lpInput[i + 64] == '\n' ? 1 : 0;
        std::uint64_t nEnds = masks.Ends(nCRBefore, nLFBefore, nLFAfter);
        if (nEnds != 0)
            return i + static_cast<size_t>(std::countr_zero(nEnds));
        nCRBefore = masks.nCR >> 63;
        nLFBefore = masks.nLF >> 63;
    }
    if (i == nEnd)
        return i;
    /* The last bytes, fewer than 64, are looked at in the same way from a
     * copy with zeros behind them; a CR in their last place has its LF
     * beyond nEnd. */
    const size_t cbTail = nEnd - i;
    alignas(16) BYTE tail[64] = {};
    std::memcpy(tail, lpInput + i, cbTail);
    __m128i aPieces[4];
    for (int n = 0; n < 4; ++n)
        aPieces[n] = _mm_load_si128(reinterpret_cast<const __m128i *>(tail + 16 * n));
    std::uint64_t nEnds = BlockMasks(aPieces).Ends(nCRBefore, nLFBefore, 0) & ((std::uint64_t{1} << cbTail) - 1);
    size_t nRunEnd = nEnds != 0 ? i + static_cast<size_t>(std::countr_zero(nEnds)) : nEnd;
    std::memcpy(lpOutput + (i - nFrom), tail, nRunEnd - i);
    return nRunEnd;
}
#else
/* The line ends of 8-bit text in a window of the input, each CR and LF
 * found once by memchr and remembered until the conversion passes it. */
class LineEndFinder {
public:
    LineEndFinder(const BYTE *lpInput, size_t cbWindow) : lpInput(lpInput), cbWindow(cbWindow) {}

    /* The position of the first CR or LF at or after nFrom, or the end of
     * the window when none lies before it. */
    size_t Next(size_t nFrom)
    {
        if (nNextCR == kUnknown || nNextCR < nFrom)
            nNextCR = Find('\r', nFrom);
        if (nNextLF == kUnknown || nNextLF < nFrom)
            nNextLF = Find('\n', nFrom);
        return nNextCR < nNextLF ? nNextCR : nNextLF;
    }

private:
    static constexpr size_t kUnknown = ~static_cast<size_t>(0);

    size_t Find(int ch, size_t nFrom) const
    {
        const void *lpFound = std::memchr(lpInput + nFrom, ch, cbWindow - nFrom);
        return lpFound != nullptr ? static_cast<size_t>(static_cast<const BYTE *>(lpFound) - lpInput) : cbWindow;
    }

    const BYTE *lpInput;
    size_t cbWindow;
    size_t nNextCR = kUnknown;
    size_t nNextLF = kUnknown;
};

/* The end of the stretch of 8-bit input from nFrom, at most nEnd, that
 * converts to itself, as the vector form above finds it, one line end at a
 * time (the caller copies it). */
size_t PlainRun(const BYTE *lpInput, LineEndFinder &finder, size_t nFrom, size_t nEnd)
{
    size_t i = nFrom;
    while (i < nEnd) {
        size_t nLineEnd = finder.Next(i);
        if (nLineEnd >= nEnd)
            return nEnd;
        if (lpInput[nLineEnd] != '\r' || nLineEnd + 1 >= nEnd || lpInput[nLineEnd + 1] != '\n')
            return nLineEnd;
        i = nLineEnd + 2;
        if (i < nEnd && lpInput[i] == '.')
            return i;
    }
    return i;
}
#endif

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
constexpr std::uint64_t kAllCR = kOnes * '\r';
constexpr std::uint64_t kAllLF = kOnes * '\n';

/* The high bit of the lowest zero byte of nWord is set (higher bytes may
 * be marked wrongly); 0 when it has none. */
inline std::uint64_t ZeroBytes(std::uint64_t nWord)
{
    return (nWord - kOnes) & ~nWord & kHighBits;
}

/* Copies the bytes of lpIn, masked, to lpOut up to the first CR or LF or
 * cbMax bytes, whichever comes first; returns how many were copied. A word
 * that holds a line end is still stored whole (the bytes behind the line
 * end are room that the following steps overwrite). */
size_t CopyMaskedRun(const BYTE *lpIn, size_t cbMax, CHAR *lpOut, std::uint64_t nWordMask, BYTE bMask)
{
    size_t i = 0;
    for (; i + 8 <= cbMax; i += 8) {
        std::uint64_t nWord;
        std::memcpy(&nWord, lpIn + i, 8);
        nWord &= nWordMask;
        std::memcpy(lpOut + i, &nWord, 8);
        std::uint64_t nEnds = ZeroBytes(nWord ^ kAllCR) | ZeroBytes(nWord ^ kAllLF);
        if (nEnds != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return i + static_cast<size_t>(std::countr_zero(nEnds)) / 8;
            break;
        }
    }
    for (; i < cbMax; ++i) {
        BYTE b = static_cast<BYTE>(lpIn[i] & bMask);
        if (b == '\r' || b == '\n')
            break;
        lpOut[i] = static_cast<CHAR>(b);
    }
    return i;
}

} // namespace

size_t ConvertMessageData(const BYTE *lpInput, size_t cbInput, size_t *lpcbConsumed, CHAR *lpOutput, size_t cbOutput,
                          INT *lpnLineState, bool b7Bit)
{
    const BYTE bMask = b7Bit ? 0x7F : 0xFF;
    const std::uint64_t nWordMask = kOnes * bMask;
    INT nState = *lpnLineState;
    size_t nIn = 0;
    size_t nOut = 0;
    /* Each step emits at least as much as it consumes, so no more input than
     * the output's room is ever looked at. */
#if !defined(__SSE2__)
    LineEndFinder finder(lpInput, cbInput < cbOutput ? cbInput : cbOutput);
#endif
    /* Every step of the line-state machine emits exactly one byte and either
     * consumes its input byte or leaves it to be looked at again in the new
     * state. Where two steps follow one another for certain (the LF after a
     * CR that is followed by LF, the LF that a bare LF becomes, the second
     * period) and both fit, they are taken together. */
    while (nIn < cbInput && nOut < cbOutput) {
        BYTE b = static_cast<BYTE>(lpInput[nIn] & bMask);
        bool bPair = cbOutput - nOut >= 2;
        if (nState == LINE_STATE_AFTER_CR) {
            lpOutput[nOut++] = '\n';
            nState = LINE_STATE_START;
            if (b == '\n')
                ++nIn;
        } else if (b == '\n') {
            lpOutput[nOut++] = '\r';
            nState = LINE_STATE_AFTER_CR;
            if (bPair) {
                lpOutput[nOut++] = '\n';
                nState = LINE_STATE_START;
                ++nIn;
            }
        } else if (b == '\r') {
            lpOutput[nOut++] = '\r';
            nState = LINE_STATE_AFTER_CR;
            ++nIn;
            if (bPair && nIn < cbInput && static_cast<BYTE>(lpInput[nIn] & bMask) == '\n') {
                lpOutput[nOut++] = '\n';
                nState = LINE_STATE_START;
                ++nIn;
            }
        } else if (b == '.' && nState == LINE_STATE_START) {
            lpOutput[nOut++] = '.';
            nState = LINE_STATE_INSIDE;
            if (bPair) {
                lpOutput[nOut++] = '.';
                ++nIn;
            }
        } else {
            size_t cbRoom = cbOutput - nOut;
            size_t cbMax = cbInput - nIn < cbRoom ? cbInput - nIn : cbRoom;
            size_t cbRun;
            if (b7Bit) {
                cbRun = CopyMaskedRun(lpInput + nIn, cbMax, lpOutput + nOut, nWordMask, bMask);
            } else {
#if defined(__SSE2__)
                cbRun = CopyPlainRun(lpInput, nIn, nIn + cbMax, lpOutput + nOut) - nIn;
#else
                cbRun = PlainRun(lpInput, finder, nIn, nIn + cbMax) - nIn;
                std::memcpy(lpOutput + nOut, lpInput + nIn, cbRun);
#endif
            }
            nIn += cbRun;
            nOut += cbRun;
            /* A run that took a whole line end stops at a line start. */
            nState = lpOutput[nOut - 1] == '\n' ? LINE_STATE_START : LINE_STATE_INSIDE;
        }
    }
    *lpnLineState = nState;
    *lpcbConsumed = nIn;
    return nOut;
}

CoalescedSends::CoalescedSends(LPSMTPCLIENT lpClient, size_t cbText)
    : lpClient(lpClient),
      bActive(cbText >= kThreshold && !ChainSendsWhole(lpClient) && lpClient->hSocket != INVALID_SOCKET)
{
    if (bActive)
        ChainSendAtOnce(lpClient, FALSE);
}

void CoalescedSends::Done()
{
    /* A transfer that failed has closed the connection, or the client was
     * released; then there is nothing to push out. */
    if (bActive && !IsReleased(lpClient))
        ChainSendAtOnce(lpClient, TRUE);
    bActive = false;
}

namespace {

enum class BatchResult {
    Sent,    /* the whole batch went out */
    Stopped, /* asynchronous raw write: the socket took no more for now */
    Failed   /* the last error is set; the client may be gone */
};

/* The state of one write call. */
struct WRITECALL {
    LPSMTPCLIENT lpClient;
    bool bRaw;
    bool bWhole;        /* send everything, waiting where the socket is full */
    std::int64_t nSent; /* bytes this call handed to the connection */
};

BatchResult GiveUp(WRITECALL &call, INT nError)
{
    AbandonConnection(call.lpClient);
    SmtpSetLastError(nError);
    return BatchResult::Failed;
}

/* Honours a cancel request: the data phase is given up and the cancel
 * event raised. */
BatchResult Cancel(WRITECALL &call)
{
    GiveUp(call, ERROR_SMTP_CANCELED);
    RaiseEvent(call.lpClient, SMTP_EVENT_CANCEL, ERROR_SMTP_CANCELED);
    SmtpSetLastError(ERROR_SMTP_CANCELED);
    return BatchResult::Failed;
}

/* Hands cbBatch bytes at lpBatch to the connection. In blocking mode a send
 * that finds the socket full waits until it can take data, bounded by the
 * client's time-out (0: no limit), and tries again. A chain whose sends
 * take what fits is sent to first and waited for only when it is full: a
 * wait on a socket with room returns at once without running the blocking
 * hook, so this differs from waiting before every send only by the system
 * calls it saves. One whose sends wait by themselves (a record layer) is
 * waited for before each send, so that this write's own time-out and
 * cancellation hold. A cancel request is honoured before every send, as
 * after every wait. Every piece but the last, and the last too where the
 * caller's next batch follows at once (bMoreFollows), goes with SEND_MORE:
 * a record layer may send the records of several pieces together. */
BatchResult SendBatch(WRITECALL &call, const CHAR *lpBatch, size_t cbBatch, bool bMoreFollows = false)
{
    const bool bSendsWhole = ChainSendsWhole(call.lpClient);
    bool bWait = bSendsWhole;
    while (cbBatch > 0) {
        bool bAsync = call.lpClient->hAsyncWnd != nullptr;
        bool bMayWait = !bAsync || call.bWhole;
        UINT fSend = 0;
        if (bMayWait && bWait) {
            TRANSFER ready = ChainWait(
                call.lpClient, {WAIT_WRITE | WAIT_ZERO_NO_LIMIT | WAIT_SETS_BLOCKING | WAIT_TESTS_CANCEL, INFINITE});
            switch (ready.status) {
            case XFER::Bytes:
                break;
            case XFER::Released:
                SetTransferError(ready);
                return BatchResult::Failed;
            case XFER::Canceled:
                return Cancel(call);
            case XFER::TimedOut:
                return GiveUp(call, ERROR_SMTP_TIMEOUT);
            default:
                return GiveUp(call, ready.nSocketError == WSAEINTR ? ERROR_SMTP_CANCELED : ERROR_SMTP_WRITE);
            }
            fSend = SEND_AFTER_WAIT;
        } else if (bMayWait && TakeCancelRequest(call.lpClient)) {
            return Cancel(call);
        }

        size_t cbMax = ChainPieceSize(call.lpClient);
        INT cbPiece = static_cast<INT>(cbBatch < cbMax ? cbBatch : cbMax);
        if (bMoreFollows || static_cast<size_t>(cbPiece) < cbBatch)
            fSend |= SEND_MORE;
        TRANSFER sent = ChainSend(call.lpClient, lpBatch, cbPiece, fSend);
        if (sent.status == XFER::Released) {
            SetTransferError(sent);
            return BatchResult::Failed;
        }
        if (!Succeeded(sent))
            return GiveUp(call, sent.status == XFER::TimedOut ? ERROR_SMTP_TIMEOUT : ERROR_SMTP_WRITE);
        if (sent.nBytes > 0) {
            lpBatch += sent.nBytes;
            cbBatch -= static_cast<size_t>(sent.nBytes);
            call.nSent += sent.nBytes;
            bWait = bSendsWhole;
            continue;
        }
        /* A socket that is full (a send that waits by itself never ends
         * so). */
        bWait = true;
        if (bMayWait)
            continue;
        if (call.nSent == 0)
            return GiveUp(call, ERROR_SMTP_WRITE);
        if (call.bRaw)
            return BatchResult::Stopped; /* the caller sends the rest later */
        /* Converted bytes cannot be handed back to the caller: the rest
         * of this call waits for room as blocking mode does. */
        call.bWhole = true;
    }
    return BatchResult::Sent;
}

/* Where a line stands after the cb bytes at lpSent went out as they are
 * (nLineState, and whether the last of them was a bare LF). The byte
 * before a single LF is the last one sent before: a CR exactly where the
 * line state was waiting for its LF. */
void SetLineStateAfter(LPSMTPCLIENT lpClient, const BYTE *lpSent, size_t cb)
{
    BYTE bLast = lpSent[cb - 1];
    bool bCRBefore = cb >= 2 ? lpSent[cb - 2] == '\r' : lpClient->nLineState == LINE_STATE_AFTER_CR;
    lpClient->bBareLineEnd = bLast == '\n' && !bCRBefore;
    if (bLast == '\n')
        lpClient->nLineState = LINE_STATE_START;
    else
        lpClient->nLineState = bLast == '\r' ? LINE_STATE_AFTER_CR : LINE_STATE_INSIDE;
}

INT CountOf(std::int64_t nSent)
{
    return nSent > INT_MAX ? INT_MAX : static_cast<INT>(nSent);
}

/* The checks of every write, and the data phase opened where it is not
 * open yet: in BDAT chunks where they apply (no command is sent until the
 * first chunk is full or ends), else with DATA answered by 354. 0, or
 * SMTP_ERROR. */
INT OpenDataPhase(LPSMTPCLIENT lpClient)
{
    if (lpClient->hSocket == INVALID_SOCKET)
        return FailWith(ERROR_SMTP_CLOSED);
    if (WaitInProgress())
        return FailWith(ERROR_SMTP_BLOCKED);
    if (!lpClient->bSenderAccepted)
        return FailWith(ERROR_SMTP_ADDRESS);
    if (lpClient->nRecipients <= 0)
        return FailWith(ERROR_SMTP_RECIPIENT);

    if (!lpClient->bDataMode && ChunkingApplies(lpClient))
        return OpenChunks(lpClient);
    if (!lpClient->bDataMode) {
        lpClient->bChunked = FALSE;
        INT nReply = SendCommand(lpClient, "DATA", nullptr);
        if (FailIfReleased(lpClient))
            return SMTP_ERROR;
        if (nReply != 354) {
            /* A positive reply other than 354 leaves no error of its own. */
            if (nReply != SMTP_ERROR)
                SmtpSetLastError(ERROR_SMTP_UNEXPECTED);
            return SMTP_ERROR;
        }
        lpClient->bDataMode = TRUE;
        lpClient->nLineState = LINE_STATE_START;
        lpClient->bBareLineEnd = FALSE;
    }

    return 0;
}

/* SmtpWriteEx's algorithm; bWhole makes an asynchronous client's write wait
 * for room instead of returning early (the end-of-data marker must go out
 * whole before its reply is read). */
INT WriteDataPhase(LPSMTPCLIENT lpClient, LPCVOID lpBuffer, INT cbBuffer, UINT fuMode, bool bWhole,
                   MESSAGESTAGING *lpStaging = nullptr)
{
    FV_ASSERT_OWNER(lpClient);
    if (lpBuffer == nullptr || cbBuffer < 1)
        return FailWith(ERROR_SMTP_PARAMETER);
    if (OpenDataPhase(lpClient) == SMTP_ERROR)
        return SMTP_ERROR;
    if (InChunks(lpClient))
        return WriteChunks(lpClient, static_cast<const BYTE *>(lpBuffer), static_cast<size_t>(cbBuffer), fuMode);

    WRITECALL call = {lpClient, fuMode == DATA_MODE_RAW, bWhole, 0};
    const BYTE *lpInput = static_cast<const BYTE *>(lpBuffer);
    size_t cbLeft = static_cast<size_t>(cbBuffer);

    if (call.bRaw) {
        BatchResult result = SendBatch(call, reinterpret_cast<const CHAR *>(lpInput), cbLeft);
        if (result == BatchResult::Failed)
            return SMTP_ERROR;
        /* A converted write that follows must know where the line stands:
         * otherwise a period after raw "\r\n" would not be doubled (and
         * could end the message), and one after raw "abc" would be. */
        if (call.nSent > 0)
            SetLineStateAfter(lpClient, lpInput, static_cast<size_t>(call.nSent));
        return CountOf(call.nSent);
    }

    /* Converted text emits at least one byte, and every line end it emits
     * is CR LF. */
    lpClient->bBareLineEnd = FALSE;
    bool b7Bit = (fuMode & DATA_MODE_7BIT) != 0;
    if (lpStaging != nullptr) {
        std::int64_t nTaken = 0;
        while (cbLeft > 0) {
            if (lpStaging->cbHeld == lpStaging->cbRoom && FlushStaged(lpClient, lpStaging) == SMTP_ERROR)
                return SMTP_ERROR;
            size_t cbConsumed = 0;
            size_t cbOut = ConvertMessageData(lpInput, cbLeft, &cbConsumed, lpStaging->lpData + lpStaging->cbHeld,
                                              lpStaging->cbRoom - lpStaging->cbHeld, &lpClient->nLineState, b7Bit);
            lpInput += cbConsumed;
            cbLeft -= cbConsumed;
            lpStaging->cbHeld += cbOut;
            nTaken += static_cast<std::int64_t>(cbOut);
        }
        return CountOf(nTaken);
    }

    /* The staging area is asked for before each batch: a layer that holds
     * a batch back (more follows) gathers the next one behind it. */
    CoalescedSends coalesced(lpClient, cbLeft);
    while (cbLeft > 0) {
        size_t cbArea = 0;
        CHAR *lpArea = ChainStagingArea(lpClient, &cbArea);
        size_t cbConsumed = 0;
        size_t cbBatch = ConvertMessageData(lpInput, cbLeft, &cbConsumed, lpArea, cbArea, &lpClient->nLineState, b7Bit);
        lpInput += cbConsumed;
        cbLeft -= cbConsumed;
        if (SendBatch(call, lpArea, cbBatch, cbLeft > 0) == BatchResult::Failed)
            return SMTP_ERROR;
    }
    coalesced.Done();
    return CountOf(call.nSent);
}

} // namespace

INT WriteStaged(LPSMTPCLIENT lpClient, LPCVOID lpBuffer, INT cbBuffer, UINT fuMode, MESSAGESTAGING *lpStaging)
{
    return WriteDataPhase(lpClient, lpBuffer, cbBuffer, fuMode, false, lpStaging);
}

INT FlushStaged(LPSMTPCLIENT lpClient, MESSAGESTAGING *lpStaging)
{
    if (lpStaging->cbHeld == 0)
        return 0;
    WRITECALL call = {lpClient, false, false, 0};
    BatchResult result = SendBatch(call, lpStaging->lpData, lpStaging->cbHeld);
    lpStaging->cbHeld = 0;
    return result == BatchResult::Failed ? SMTP_ERROR : 0;
}

INT SendMessageText(LPSMTPCLIENT lpClient, const CHAR *lpData, size_t cbData)
{
    WRITECALL call = {lpClient, false, true, 0};
    return SendBatch(call, lpData, cbData) == BatchResult::Sent ? 0 : SMTP_ERROR;
}

INT WriteData(LPSMTPCLIENT lpClient, LPCVOID lpBuffer, INT cbBuffer, UINT fuMode)
{
    return WriteDataPhase(lpClient, lpBuffer, cbBuffer, fuMode, false);
}

namespace {

/* The end-of-data marker for where the text stands. Its first CR LF is the
 * last line's own (RFC 5321 section 4.1.1.4): after a text whose last two
 * bytes sent were CR LF, and for an empty message, only the period line
 * follows. A text that ended in CR still owes its LF, which goes first, so
 * that no bare CR reaches the server; any other text (a raw one that ended
 * with a bare LF included) gets the CR LF that ends its last line. */
const CHAR *EndMarker(LPSMTPCLIENT lpClient, INT *lpcbMarker)
{
    static const CHAR szWithLineEnd[] = "\r\n.\r\n";
    static const CHAR szWithLF[] = "\n.\r\n";
    const CHAR *lpMarker = szWithLineEnd;
    if (lpClient->bDataMode && lpClient->nLineState == LINE_STATE_AFTER_CR)
        lpMarker = szWithLF;
    else if (!lpClient->bDataMode || (lpClient->nLineState == LINE_STATE_START && !lpClient->bBareLineEnd))
        lpMarker = szWithLineEnd + 2; /* ".\r\n" */
    *lpcbMarker = static_cast<INT>(std::strlen(lpMarker));
    return lpMarker;
}

/* After the marker went out (or failed to): the data phase is over and
 * the final reply is read, through lpReplyAhead where one is given. */
INT FinishMessage(LPSMTPCLIENT lpClient, bool bSent, REPLYREADAHEAD *lpReplyAhead = nullptr)
{
    lpClient->bDataMode = FALSE;
    lpClient->bBareLineEnd = FALSE;
    if (!bSent)
        return SMTP_ERROR;
    lpClient->bResultPending = TRUE;
    if (lpReplyAhead == nullptr || lpClient->lpReadAhead != nullptr)
        return GetResultCode(lpClient);
    lpReplyAhead->nNext = 0;
    lpReplyAhead->cbHeld = 0;
    lpReplyAhead->bDiscardRest = true;
    lpClient->lpReadAhead = lpReplyAhead;
    INT nResult = GetResultCode(lpClient);
    /* The record stays until the caller's reference goes, released or not. */
    lpClient->lpReadAhead = nullptr;
    return nResult;
}

} // namespace

INT EndMessage(LPSMTPCLIENT lpClient)
{
    /* Refused before the data phase is taken for ended. */
    if (ReplyNotItsOwn(lpClient))
        return FailWith(ERROR_SMTP_BLOCKED);
    /* Chunks end with the last one (an empty message: BDAT 0 LAST). */
    if (InChunks(lpClient) || (!lpClient->bDataMode && ChunkingApplies(lpClient))) {
        FV_ASSERT_OWNER(lpClient);
        if (OpenDataPhase(lpClient) == SMTP_ERROR)
            return FinishMessage(lpClient, false);
        return EndChunks(lpClient);
    }
    /* Without any data written before, the marker opens DATA first, so
     * that an empty message is submitted. */
    INT cbMarker = 0;
    const CHAR *lpMarker = EndMarker(lpClient, &cbMarker);
    return FinishMessage(lpClient, WriteDataPhase(lpClient, lpMarker, cbMarker, DATA_MODE_RAW, true) != SMTP_ERROR);
}

INT EndStagedMessage(LPSMTPCLIENT lpClient, MESSAGESTAGING *lpStaging)
{
    if (!lpClient->bDataMode || InChunks(lpClient)) {
        lpStaging->cbHeld = 0;
        return EndMessage(lpClient);
    }
    INT cbMarker = 0;
    const CHAR *lpMarker = EndMarker(lpClient, &cbMarker);
    if (lpStaging->cbRoom - lpStaging->cbHeld < static_cast<size_t>(cbMarker) &&
        FlushStaged(lpClient, lpStaging) == SMTP_ERROR)
        return FinishMessage(lpClient, false);
    std::memcpy(lpStaging->lpData + lpStaging->cbHeld, lpMarker, static_cast<size_t>(cbMarker));
    WRITECALL call = {lpClient, true, true, 0};
    BatchResult result = SendBatch(call, lpStaging->lpData, lpStaging->cbHeld + static_cast<size_t>(cbMarker));
    lpStaging->cbHeld = 0;
    return FinishMessage(lpClient, result == BatchResult::Sent, lpStaging->lpReplyAhead);
}

INT WINAPI SmtpWrite(INT hClient, LPCVOID lpBuffer, INT cbBuffer)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return SMTP_ERROR;
    return WriteData(lpClient.get(), lpBuffer, cbBuffer, DATA_MODE_RAW);
}

INT WINAPI SmtpWriteEx(INT hClient, LPCVOID lpBuffer, INT cbBuffer, UINT fuMode)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return SMTP_ERROR;
    return WriteData(lpClient.get(), lpBuffer, cbBuffer, fuMode);
}

INT WINAPI SmtpEndMessage(INT hClient)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return SMTP_ERROR;
    return EndMessage(lpClient.get());
}

INT WINAPI SmtpGetMessageBytesCopied(INT hClient, LPDWORD lpdwMessageSize)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return SMTP_ERROR;
    if (lpdwMessageSize != nullptr)
        *lpdwMessageSize = lpClient->dwSourceSize;
    return static_cast<INT>(lpClient->dwBytesCopied);
}

/* chunking.cpp - message text in BDAT chunks: gathered in one chunk of up to
 * 1 MiB, sent with its BDAT line in front of it as the chunk fills, each
 * chunk's reply read before the next one goes; the last chunk carries LAST.
 * A pipelined envelope held for the first chunk leaves in its send, and its
 * replies are judged (by the pipeline) before the chunk's.
 * No period is doubled; converted text gets the line ends the DATA path
 * gives it, so that the server stores the same bytes either way.
 * Standards: RFC 3030 sections 2, 3 and 4.2. */
#include "smtp/chunking.h"

#include "core/lasterror.h"
#include "smtp/data.h"
#include "smtp/engine.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

/* Room for a BDAT line ("BDAT 1048576 LAST\r\n"). */
constexpr size_t kLineRoom = 32;
/* Room before the chunk's text for its BDAT line and a held envelope, so
 * that they and the text leave in one send. */
constexpr size_t kHeaderRoom = SMTP_BUFFER_SIZE + kLineRoom;

struct CHUNK {
    size_t cbHeld; /* bytes of text in the chunk */
    bool bBinary;  /* BODY=BINARYMIME: every write goes as it is, nothing added */
    /* An envelope that goes in front of the first chunk, and what reads
     * its replies (nullptr: none held). */
    EnvelopeReplies *lpReplies;
    size_t cbEnvelope;
    CHAR envelope[SMTP_BUFFER_SIZE];
    CHAR area[kHeaderRoom + kChunkSize];
};

CHUNK *ChunkOf(LPSMTPCLIENT lpClient)
{
    return static_cast<CHUNK *>(lpClient->hChunk);
}

bool Offers(LPSMTPCLIENT lpClient, DWORD dwExtension)
{
    return lpClient->bExtended && (lpClient->dwExtendedOptions & dwExtension) != 0;
}

/* The chunked data phase is over (the last reply read, or the transaction
 * refused). */
void EndPhase(LPSMTPCLIENT lpClient)
{
    lpClient->bDataMode = FALSE;
    lpClient->bChunked = FALSE;
    lpClient->bBareLineEnd = FALSE;
    ChunkOf(lpClient)->cbHeld = 0;
}

/* Sends the chunk (BDAT n, with LAST for the last) and reads its reply: 0
 * for a chunk taken, the final reply's code after the last, or SMTP_ERROR.
 * A chunk that could not be sent whole has closed the connection, so the
 * server never takes what it got of it for the message. */
INT SendChunk(LPSMTPCLIENT lpClient, bool bLast)
{
    CHUNK *lpChunk = ChunkOf(lpClient);
    CHAR szLine[kLineRoom];
    int cbLine = std::snprintf(szLine, sizeof(szLine), "BDAT %lu%s\r\n", static_cast<unsigned long>(lpChunk->cbHeld),
                               bLast ? " LAST" : "");
    CHAR *lpStart = lpChunk->area + kHeaderRoom - static_cast<size_t>(cbLine);
    std::memcpy(lpStart, szLine, static_cast<size_t>(cbLine));
    /* A held envelope goes first, in the same send. */
    EnvelopeReplies *lpReplies = lpChunk->lpReplies;
    if (lpReplies != nullptr) {
        lpStart -= lpChunk->cbEnvelope;
        std::memcpy(lpStart, lpChunk->envelope, lpChunk->cbEnvelope);
        lpChunk->lpReplies = nullptr;
        lpChunk->cbEnvelope = 0;
    }
    size_t cbSend = static_cast<size_t>(lpChunk->area + kHeaderRoom - lpStart) + lpChunk->cbHeld;
    lpChunk->cbHeld = 0;
    if (SendMessageText(lpClient, lpStart, cbSend) == SMTP_ERROR) {
        if (IsReleased(lpClient))
            return SMTP_ERROR;
        lpClient->bChunked = FALSE;
        /* The envelope's steps meet the failure as their own. */
        if (lpReplies != nullptr) {
            INT nError = SmtpGetLastError();
            lpReplies->Read(nError != 0 ? nError : ERROR_SMTP_WRITE);
        }
        return SMTP_ERROR;
    }
    /* The envelope's replies come first; where they end the call, the
     * chunk's reply has been read with them as far as it could be. */
    if (lpReplies != nullptr && !lpReplies->Read(0)) {
        if (FailIfReleased(lpClient))
            return SMTP_ERROR;
        EndPhase(lpClient);
        return SMTP_ERROR;
    }

    lpClient->bResultPending = TRUE;
    INT nReply = GetResultCode(lpClient);
    if (lpReplies != nullptr)
        lpReplies->ChunkReplied();
    if (FailIfReleased(lpClient))
        return SMTP_ERROR;
    INT nCode = lpClient->nResultCode;
    /* A server that did not know BDAT read the chunk's text as commands: the
     * conversation is out of step, and only closing it ends what the text
     * may have started. A positive reply other than 250 is no answer to a
     * chunk either. */
    bool bOutOfStep = (nReply == SMTP_ERROR && nCode >= 500 && nCode <= 504) || (nReply != SMTP_ERROR && nReply != 250);
    if (bLast || nReply != 250) {
        EndPhase(lpClient);
        if (bOutOfStep) {
            AbandonConnection(lpClient);
            if (nReply != SMTP_ERROR)
                SmtpSetLastError(ERROR_SMTP_UNEXPECTED);
            return SMTP_ERROR;
        }
        return bLast ? nReply : SMTP_ERROR;
    }
    return 0;
}

/* Adds cb bytes to the chunk, sending each chunk as it fills; false when
 * one failed. */
bool Put(LPSMTPCLIENT lpClient, const CHAR *lpData, size_t cb)
{
    CHUNK *lpChunk = ChunkOf(lpClient);
    while (cb > 0) {
        size_t cbRoom = kChunkSize - lpChunk->cbHeld;
        size_t cbCopy = cb < cbRoom ? cb : cbRoom;
        std::memcpy(lpChunk->area + kHeaderRoom + lpChunk->cbHeld, lpData, cbCopy);
        lpChunk->cbHeld += cbCopy;
        lpData += cbCopy;
        cb -= cbCopy;
        if (lpChunk->cbHeld == kChunkSize && SendChunk(lpClient, false) == SMTP_ERROR)
            return false;
    }
    return true;
}

/* Where the line stands after raw bytes (nLineState, and whether the last
 * was a bare LF), as the DATA path keeps it for its end of data. */
void TrackRaw(LPSMTPCLIENT lpClient, const BYTE *lpData, size_t cb)
{
    BYTE bLast = lpData[cb - 1];
    bool bCRBefore = cb >= 2 ? lpData[cb - 2] == '\r' : lpClient->nLineState == LINE_STATE_AFTER_CR;
    lpClient->bBareLineEnd = bLast == '\n' && !bCRBefore;
    if (bLast == '\n')
        lpClient->nLineState = LINE_STATE_START;
    else
        lpClient->nLineState = bLast == '\r' ? LINE_STATE_AFTER_CR : LINE_STATE_INSIDE;
}

/* Text is judged this many bytes at a time: a slice that stays in the cache
 * between the scan and the copy into the chunk. */
constexpr size_t kCleanSlice = 64 * 1024;
/* Within a slice, the byte pairs are compared in steps of this many. */
constexpr size_t kCleanStep = 256;
/* The pairs searched a word at a time before the steps begin. */
constexpr size_t kCleanProbe = 128;

/* Bit 7 set in each byte of x that equals c, and in no other (no carry
 * crosses a byte). */
inline std::uint64_t BytesEqual(std::uint64_t x, BYTE c)
{
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    std::uint64_t y = x ^ (0x0101010101010101ull * c);
    return ~(((y & kLow7) + kLow7) | y | kLow7);
}

inline std::uint64_t Load8(const BYTE *lpData)
{
    std::uint64_t x;
    std::memcpy(&x, lpData, sizeof(x));
    return x;
}

/* The first pair (k, k + 1) from nFrom below nEnd where a CR is not followed
 * by LF or an LF does not follow a CR, or nEnd: eight pairs at a time, with
 * the bytes compared a word at a time. */
size_t FirstMismatch(const BYTE *lpData, size_t nFrom, size_t nEnd)
{
    size_t k = nFrom;
    for (; k + 8 <= nEnd; k += 8)
        if ((BytesEqual(Load8(lpData + k), '\r') ^ BytesEqual(Load8(lpData + k + 1), '\n')) != 0)
            break;
    for (; k < nEnd; ++k)
        if ((lpData[k] == '\r') != (lpData[k + 1] == '\n'))
            return k;
    return nEnd;
}

/* The length of the clean run at the start of the cb bytes (lpData[0] is no
 * CR or LF): every CR in it is followed by LF and every LF follows a CR, and
 * it does not end with a CR. The pairs are compared a step at a time in one
 * loop without branches (which the compiler vectorises): a byte is CR
 * exactly where the next is LF, so a step without a mismatch is clean, and
 * only a step with one is searched, a word at a time, as the first bytes
 * are. */
size_t CleanRun(const BYTE *lpData, size_t cb)
{
    size_t nPairs = cb - 1; /* the pairs (k, k + 1) inside the bytes */
    /* Short lines with bare line ends are found by the words alone. */
    size_t nProbe = nPairs < kCleanProbe ? nPairs : kCleanProbe;
    if (size_t k = FirstMismatch(lpData, 0, nProbe); k < nProbe)
        return lpData[k] == '\r' ? k : k + 1;
    for (size_t nStep = nProbe; nStep < nPairs; nStep += kCleanStep) {
        size_t nEnd = nPairs - nStep < kCleanStep ? nPairs : nStep + kCleanStep;
        BYTE bMismatch = 0;
        for (size_t k = nStep; k < nEnd; ++k)
            bMismatch |= static_cast<BYTE>((lpData[k] == '\r') ^ (lpData[k + 1] == '\n'));
        if (bMismatch == 0)
            continue;
        /* A CR without its LF ends the run at the CR, an LF without its CR
         * at the LF. */
        size_t k = FirstMismatch(lpData, nStep, nEnd);
        return lpData[k] == '\r' ? k : k + 1;
    }
    /* A CR at the end waits for what follows it. */
    return lpData[cb - 1] == '\r' ? cb - 1 : cb;
}

/* Converted text: a bare LF or CR becomes CR LF, CR LF passes once (also
 * when a write ends between them), with b7Bit bit 7 of each byte cleared
 * first. Returns the bytes emitted, or -1 when a chunk failed. */
long long PutConverted(LPSMTPCLIENT lpClient, const BYTE *lpData, size_t cb, bool b7Bit)
{
    static const CHAR szLineEnd[] = "\r\n";
    long long nEmitted = 0;
    INT nState = lpClient->nLineState;
    CHAR masked[512];
    size_t i = 0;
    while (i < cb) {
        BYTE b = b7Bit ? static_cast<BYTE>(lpData[i] & 0x7F) : lpData[i];
        if (nState == LINE_STATE_AFTER_CR) {
            if (!Put(lpClient, szLineEnd + 1, 1))
                return -1;
            ++nEmitted;
            nState = LINE_STATE_START;
            if (b == '\n')
                ++i;
        } else if (b == '\n') {
            if (!Put(lpClient, szLineEnd, 2))
                return -1;
            nEmitted += 2;
            nState = LINE_STATE_START;
            ++i;
        } else if (b == '\r') {
            if (!Put(lpClient, szLineEnd, 1))
                return -1;
            ++nEmitted;
            nState = LINE_STATE_AFTER_CR;
            ++i;
        } else if (!b7Bit) {
            /* A clean run passes as it is, CR LF pairs included, copied once
             * into the chunk; it ends at a bare CR or LF, or where the slice
             * ends. */
            size_t cbSlice = cb - i < kCleanSlice ? cb - i : kCleanSlice;
            size_t nRun = CleanRun(lpData + i, cbSlice);
            if (!Put(lpClient, reinterpret_cast<const CHAR *>(lpData + i), nRun))
                return -1;
            nEmitted += static_cast<long long>(nRun);
            i += nRun;
            nState = lpData[i - 1] == '\n' ? LINE_STATE_START : LINE_STATE_INSIDE;
        } else {
            size_t n = 0;
            while (i < cb && n < sizeof(masked)) {
                BYTE m = static_cast<BYTE>(lpData[i] & 0x7F);
                if (m == '\r' || m == '\n')
                    break;
                masked[n++] = static_cast<CHAR>(m);
                ++i;
            }
            if (!Put(lpClient, masked, n))
                return -1;
            nEmitted += static_cast<long long>(n);
            nState = LINE_STATE_INSIDE;
        }
        /* A chunk sent in between may have ended the phase. */
        lpClient->nLineState = nState;
    }
    lpClient->nLineState = nState;
    return nEmitted;
}

} // namespace

bool ChunkingApplies(LPSMTPCLIENT lpClient)
{
    if (!Offers(lpClient, SMTP_OPTION_CHUNKING))
        return false;
    return (lpClient->dwOptions & SMTP_OPTION_BDAT) != 0 ||
           ((lpClient->dwDeliveryOptions & SMTP_DELIVER_BINARYMIME) && Offers(lpClient, SMTP_OPTION_BINARYMIME));
}

bool InChunks(LPSMTPCLIENT lpClient)
{
    return lpClient->bDataMode && lpClient->bChunked;
}

INT OpenChunks(LPSMTPCLIENT lpClient)
{
    if (lpClient->hChunk == nullptr) {
        lpClient->hChunk = GlobalAlloc(GMEM_FIXED, sizeof(CHUNK));
        if (lpClient->hChunk == nullptr)
            return FailWith(ERROR_SMTP_MEMORY);
    }
    CHUNK *lpChunk = ChunkOf(lpClient);
    lpChunk->cbHeld = 0;
    lpChunk->lpReplies = nullptr;
    lpChunk->cbEnvelope = 0;
    lpChunk->bBinary =
        (lpClient->dwDeliveryOptions & SMTP_DELIVER_BINARYMIME) != 0 && Offers(lpClient, SMTP_OPTION_BINARYMIME);
    lpClient->bDataMode = TRUE;
    lpClient->bChunked = TRUE;
    lpClient->nLineState = LINE_STATE_START;
    lpClient->bBareLineEnd = FALSE;
    return 0;
}

INT WriteChunks(LPSMTPCLIENT lpClient, const BYTE *lpBuffer, size_t cbBuffer, UINT fuMode)
{
    if (fuMode == DATA_MODE_RAW || ChunkOf(lpClient)->bBinary) {
        if (!Put(lpClient, reinterpret_cast<const CHAR *>(lpBuffer), cbBuffer))
            return SMTP_ERROR;
        TrackRaw(lpClient, lpBuffer, cbBuffer);
        return cbBuffer > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<INT>(cbBuffer);
    }
    lpClient->bBareLineEnd = FALSE;
    long long nEmitted = PutConverted(lpClient, lpBuffer, cbBuffer, (fuMode & DATA_MODE_7BIT) != 0);
    if (nEmitted < 0)
        return SMTP_ERROR;
    return nEmitted > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<INT>(nEmitted);
}

INT EndChunks(LPSMTPCLIENT lpClient)
{
    /* The last line gets what the DATA path's end of data gives it: the LF
     * a final CR still owes, or CR LF after text that did not end with CR
     * LF; binary text ends where it ends. */
    const CHAR *lpTail = "";
    if (!ChunkOf(lpClient)->bBinary) {
        if (lpClient->nLineState == LINE_STATE_AFTER_CR)
            lpTail = "\n";
        else if (lpClient->nLineState != LINE_STATE_START || lpClient->bBareLineEnd)
            lpTail = "\r\n";
    }
    if (!Put(lpClient, lpTail, std::strlen(lpTail)))
        return SMTP_ERROR;
    return SendChunk(lpClient, true);
}

bool HoldEnvelope(LPSMTPCLIENT lpClient, const CHAR *lpData, size_t cbData, EnvelopeReplies *lpReplies)
{
    if (!InChunks(lpClient) || cbData > SMTP_BUFFER_SIZE)
        return false;
    CHUNK *lpChunk = ChunkOf(lpClient);
    std::memcpy(lpChunk->envelope, lpData, cbData);
    lpChunk->cbEnvelope = cbData;
    lpChunk->lpReplies = lpReplies;
    return true;
}

bool EnvelopeHeld(LPSMTPCLIENT lpClient)
{
    return lpClient->hChunk != nullptr && ChunkOf(lpClient)->lpReplies != nullptr;
}

void DropEnvelope(LPSMTPCLIENT lpClient)
{
    CHUNK *lpChunk = ChunkOf(lpClient);
    lpChunk->lpReplies = nullptr;
    lpChunk->cbEnvelope = 0;
    if (InChunks(lpClient))
        EndPhase(lpClient);
}

/* replyfold.h - folding the lines of one reply into a single text.
 * Interface:
 *   ReplyFolder(lpszText, nResultCode, bMultiLine, lpSink)  writes into
 *       lpszText (room for SMTP_BUFFER_SIZE characters with the
 *       terminator); lpSink, when given, is handed every character of the
 *       folded text, those beyond the room included.
 *   Fold(lpData, cb)  true once the reply's last line has ended; the bytes
 *       behind it are not looked at.
 *   Used()            how many bytes of the last Fold that ended the reply
 *                     belong to it.
 *   Terminate()       ends the text read so far.
 *   Lines()           the line ends folded so far.
 *   EndedLine()       the last byte folded was a line end (no part of the
 *                     next line has been seen yet).
 * Line ends become one space, the code of a continuation line ("250-") is
 * dropped, a run of whitespace becomes one space, and the text holds at
 * most 4095 characters however long the reply is. */
#ifndef FV_SMTP_REPLYFOLD_H
#define FV_SMTP_REPLYFOLD_H

#include "core/client.h"

/* A reader of a reply's whole folded text, one character at a time (the
 * client's lpReplyText names one for the next reply read). */
typedef struct _REPLYTEXTSINK {
    void (*lpfnPut)(struct _REPLYTEXTSINK *lpSink, CHAR ch);
} REPLYTEXTSINK;

class ReplyFolder {
public:
    ReplyFolder(LPSTR lpszText, INT nResultCode, bool bMultiLine, REPLYTEXTSINK *lpSink = nullptr)
        : lpszText(lpszText), nResultCode(nResultCode), bMultiLine(bMultiLine), lpSink(lpSink)
    {
    }

    /* Folds cb bytes; true once the reply's last line has ended (the rest
     * of the block is discarded). */
    bool Fold(const CHAR *lpData, INT cb)
    {
        for (INT i = 0; i < cb; ++i) {
            CHAR ch = lpData[i];
            if (ch == '\r') {
                bEndedLine = false;
                continue;
            }
            bEndedLine = ch == '\n';
            if (ch == '\n') {
                ++nLines;
                Append(' ');
                if (!bMultiLine) {
                    Terminate();
                    nUsed = i + 1;
                    return true;
                }
                bLineStart = true;
                nHeld = 0;
                continue;
            }
            if (bLineStart) {
                if (IsDigit(ch) && nHeld < 3) {
                    szHeld[nHeld++] = ch;
                    continue;
                }
                INT nHeldCode = nHeld == 3 ? (szHeld[0] - '0') * 100 + (szHeld[1] - '0') * 10 + (szHeld[2] - '0') : -1;
                if (ch == ' ' && nHeldCode == nResultCode) {
                    bMultiLine = false; /* the reply's last line */
                } else if (ch == '-' && nHeldCode > 0) {
                    ch = ' ';
                } else {
                    for (INT j = 0; j < nHeld; ++j)
                        Append(szHeld[j]);
                }
                nHeld = 0;
            }
            if (IsBlank(ch)) {
                ch = ' ';
                if (nBlanks < 2)
                    ++nBlanks;
            } else {
                nBlanks = 0;
            }
            if (nBlanks < 2)
                Append(ch);
            bLineStart = false;
        }
        return false;
    }

    void Terminate() { lpszText[nLength] = '\0'; }
    INT Lines() const { return nLines; }
    bool EndedLine() const { return bEndedLine; }
    INT Used() const { return nUsed; }

private:
    static bool IsDigit(CHAR ch) { return ch >= '0' && ch <= '9'; }
    static bool IsBlank(CHAR ch) { return ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f'; }

    /* One character of the folded text: into the text while there is
     * room, and to the sink in any case. */
    void Append(CHAR ch)
    {
        if (nRoom > 1) {
            lpszText[nLength++] = ch;
            --nRoom;
        }
        if (lpSink != nullptr)
            lpSink->lpfnPut(lpSink, ch);
    }

    LPSTR lpszText;
    INT nResultCode;
    bool bMultiLine;
    REPLYTEXTSINK *lpSink;
    INT nLength = 0;
    INT nRoom = SMTP_BUFFER_SIZE;
    INT nBlanks = 1; /* whitespace before the first visible character is dropped */
    bool bLineStart = false;
    INT nHeld = 0;
    CHAR szHeld[3] = {};
    INT nLines = 0;
    bool bEndedLine = false;
    INT nUsed = 0;
};

#endif /* FV_SMTP_REPLYFOLD_H */

/* refusals.cpp - the record of the recipients that the last list did not
 * get accepted (refused by the server, passed over before RCPT, or without
 * a reply), one global memory block per client grown as entries come, and
 * SmtpGetRefusedRecipient that reads it. */
#include "smtp/refusals.h"

#include "core/lasterror.h"
#include "core/textconv.h"
#include "smtp/command.h"
#include "smtp/enhanced.h"

#include <cstring>

namespace {

struct REFUSALSTORE {
    INT nCount;
    INT nCapacity;
    SMTPREFUSALA aEntries[1];
};

size_t StoreBytes(INT nCapacity)
{
    return sizeof(REFUSALSTORE) + static_cast<size_t>(nCapacity - 1) * sizeof(SMTPREFUSALA);
}

/* The error of a reply code that was read (not of the transport). */
bool IsReplyError(INT nError)
{
    if (nError == ERROR_SMTP_UNEXPECTED)
        return true;
    for (const REPLYERROR *lpEntry = ReplyErrorTable; lpEntry->nReplyCode != -1; ++lpEntry)
        if (lpEntry->nError == nError)
            return true;
    return false;
}

void CopyCut(LPSTR lpszTarget, size_t cbTarget, LPCSTR lpszSource)
{
    size_t cb = std::strlen(lpszSource);
    if (cb > cbTarget - 1)
        cb = cbTarget - 1;
    std::memcpy(lpszTarget, lpszSource, cb);
    lpszTarget[cb] = '\0';
}

/* The store with room for one more entry, or NULL. */
REFUSALSTORE *StoreWithRoom(LPSMTPCLIENT lpClient)
{
    REFUSALSTORE *lpStore = static_cast<REFUSALSTORE *>(lpClient->hRefusals);
    if (lpStore != nullptr && lpStore->nCount < lpStore->nCapacity)
        return lpStore;
    INT nCount = lpStore != nullptr ? lpStore->nCount : 0;
    if (nCount >= SMTP_MAX_REFUSALS)
        return nullptr;
    INT nCapacity = lpStore != nullptr ? lpStore->nCapacity * 2 : 8;
    if (nCapacity > SMTP_MAX_REFUSALS)
        nCapacity = SMTP_MAX_REFUSALS;
    /* Fixed memory: the handle is the block's address. */
    REFUSALSTORE *lpNew = static_cast<REFUSALSTORE *>(GlobalAlloc(GMEM_FIXED, StoreBytes(nCapacity)));
    if (lpNew == nullptr)
        return nullptr;
    lpNew->nCount = nCount;
    lpNew->nCapacity = nCapacity;
    if (lpStore != nullptr) {
        std::memcpy(lpNew->aEntries, lpStore->aEntries, static_cast<size_t>(nCount) * sizeof(SMTPREFUSALA));
        GlobalFree(lpClient->hRefusals);
    }
    lpClient->hRefusals = lpNew;
    return lpNew;
}

} // namespace

void ClearRefusals(LPSMTPCLIENT lpClient)
{
    REFUSALSTORE *lpStore = static_cast<REFUSALSTORE *>(lpClient->hRefusals);
    if (lpStore != nullptr)
        lpStore->nCount = 0;
}

void RecordRefusal(LPSMTPCLIENT lpClient, INT nEntry, LPCSTR lpszAddress, INT nResult, INT nError)
{
    REFUSALSTORE *lpStore = StoreWithRoom(lpClient);
    if (lpStore == nullptr)
        return;
    /* In list order: entries passed over early may be recorded before the
     * replies to the entries ahead of them are read. */
    INT nAt = lpStore->nCount;
    while (nAt > 0 && lpStore->aEntries[nAt - 1].nEntry > nEntry)
        --nAt;
    std::memmove(&lpStore->aEntries[nAt + 1], &lpStore->aEntries[nAt],
                 static_cast<size_t>(lpStore->nCount - nAt) * sizeof(SMTPREFUSALA));
    ++lpStore->nCount;

    SMTPREFUSALA &refusal = lpStore->aEntries[nAt];
    std::memset(&refusal, 0, sizeof(refusal));
    refusal.dwSize = sizeof(refusal);
    refusal.nEntry = nEntry;
    refusal.nError = nError;
    CopyCut(refusal.szAddress, sizeof(refusal.szAddress), lpszAddress != nullptr ? lpszAddress : "");
    bool bReply = nResult != SMTP_ERROR || IsReplyError(nError);
    if (bReply) {
        refusal.nResultCode = nResult != SMTP_ERROR ? nResult : lpClient->nResultCode;
        CopyCut(refusal.szResultString, sizeof(refusal.szResultString), lpClient->szResultString);
        EnhancedStatus(*lpClient, refusal.nResultCode, lpClient->szResultString, refusal.szStatus);
    }
}

namespace {

/* The entry's record, or the call's result (the count, or SMTP_ERROR). */
INT ReadRefusal(INT hClient, INT nIndex, bool bWanted, DWORD dwSize, DWORD dwNeeded, SMTPREFUSALA *lpRefusal)
{
    ClientRef lpClient(hClient);
    if (!lpClient)
        return SMTP_ERROR;
    const REFUSALSTORE *lpStore = static_cast<const REFUSALSTORE *>(lpClient->hRefusals);
    INT nCount = lpStore != nullptr ? lpStore->nCount : 0;
    if (!bWanted)
        return nCount;
    if (dwSize < dwNeeded || nIndex < 0 || nIndex >= nCount)
        return FailWith(ERROR_SMTP_PARAMETER);
    *lpRefusal = lpStore->aEntries[nIndex];
    return nCount;
}

} // namespace

INT WINAPI SmtpGetRefusedRecipientA(INT hClient, INT nIndex, LPSMTPREFUSALA lpRefusal)
{
    SMTPREFUSALA refusal;
    INT nResult = ReadRefusal(hClient, nIndex, lpRefusal != nullptr, lpRefusal != nullptr ? lpRefusal->dwSize : 0,
                              sizeof(SMTPREFUSALA), &refusal);
    if (nResult >= 0 && lpRefusal != nullptr)
        *lpRefusal = refusal;
    return nResult;
}

INT WINAPI SmtpGetRefusedRecipientW(INT hClient, INT nIndex, LPSMTPREFUSALW lpRefusal)
{
    SMTPREFUSALA refusal;
    INT nResult = ReadRefusal(hClient, nIndex, lpRefusal != nullptr, lpRefusal != nullptr ? lpRefusal->dwSize : 0,
                              sizeof(SMTPREFUSALW), &refusal);
    if (nResult < 0 || lpRefusal == nullptr)
        return nResult;
    lpRefusal->dwSize = sizeof(SMTPREFUSALW);
    lpRefusal->nEntry = refusal.nEntry;
    lpRefusal->nResultCode = refusal.nResultCode;
    lpRefusal->nError = refusal.nError;
    /* Addresses are UTF-8 on the wire; the reply's text is the server's. */
    AnsiToWide(refusal.szAddress, lpRefusal->szAddress, static_cast<INT>(sizeof(lpRefusal->szAddress) / sizeof(WCHAR)),
               CP_UTF8);
    AnsiToWide(refusal.szStatus, lpRefusal->szStatus, static_cast<INT>(sizeof(lpRefusal->szStatus) / sizeof(WCHAR)));
    AnsiToWide(refusal.szResultString, lpRefusal->szResultString,
               static_cast<INT>(sizeof(lpRefusal->szResultString) / sizeof(WCHAR)));
    return nResult;
}

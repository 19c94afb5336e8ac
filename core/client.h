/* client.h - the client record and the table of client handles.
 * Interface:
 *   AllocateClient()          new handle of the calling thread, or INVALID_CLIENT
 *                             with the last error set (ERROR_SMTP_NETWORK,
 *                             ERROR_SMTP_MEMORY).
 *   LookupClient(hClient)     the caller's record, or NULL with ERROR_SMTP_HANDLE.
 *   ClientRef ref(hClient)    resolves the handle and holds the record for
 *                             the length of a call (see below).
 *   IsReleased(lpClient)      the client was released meanwhile (for example by
 *                             application code run during a wait or an
 *                             event); sets nothing. FailIfReleased also
 *                             ends the operation with ERROR_SMTP_HANDLE.
 *   ReleaseClient(hClient)    closes the connection, restores the window
 *                             procedure, frees the record (the caller's own
 *                             clients only).
 *   ReleaseClientRecord(lp)   the same for a record already resolved.
 *   FindClientByWindow(hWnd)  the caller's client whose hAsyncWnd is hWnd, or -1
 *                             with ERROR_SMTP_HANDLE.
 * A record belongs to the thread that created it; only that thread can look
 * it up or release it (the last SmtpUninitialize excepted). Every export that
 * takes a handle resolves it once, into a ClientRef, and works on the record
 * from then on. A release while references are held takes the handle out of
 * the table at once (so it no longer resolves) and marks the record; the
 * calls in flight see the mark after their waits and fail with
 * ERROR_SMTP_HANDLE, and the last reference frees the record. The record is
 * global memory, allocated and locked once.
 *
 * core depends on nothing above it: what a release asks of the transport and
 * of asynchronous mode, and the start and stop of the socket library, reach
 * it through CoreServices (core/services.h), which those layers fill. */
#ifndef FV_CORE_CLIENT_H
#define FV_CORE_CLIENT_H

#include "include/fvmail32.h"

/* The library itself works with the whole socket interface. */
#include <winsock.h>

#define SMTP_MAX_CLIENTS 256
#define SMTP_MAX_HOSTNAME 129
/* The longest host name a connect takes: the longest name DNS can carry
 * (RFC 1035: 255 octets on the wire, 253 as text). The record keeps the
 * first 127 characters for display; the secure channel keeps the whole. */
#define SMTP_MAX_HOSTNAME_LENGTH 253
#define SMTP_BUFFER_SIZE 4096
#define SMTP_EVENT_COUNT 7

typedef struct _STREAMCHAIN STREAMCHAIN;

/* The record is grouped by owner: each group below is written only by the
 * folder its heading names, and other folders read it or ask that folder
 * (scripts/check-owners.py, run by the tests, reads these headings and
 * fails on a write from elsewhere). core/client.cpp, which creates the
 * record, gives it its first values. */
typedef struct _SMTPCLIENT {
    /* Owned by core/: the handle, its memory and thread, and its life. Calls
     * in progress (changed under LibraryLock), the release mark, and whether
     * the release has let go of the connection and the window. */
    HGLOBAL hMemory;
    DWORD dwThreadId;
    INT hClient;
    UINT nSlot;
    LONG nRefs;
    LONG volatile bReleased;
    BOOL bClosed;

    /* Owned by net/: the transport. The socket, the chain of stream layers
     * above it (net/chain.h; NULL while the socket is the whole chain), the
     * one wait's state (a blocking call in progress, a cancel request, the
     * time-out), whether a layer of the chain encrypts, and an asynchronous
     * connect to several addresses: the attempts still in play
     * (net/race.cpp), from the connect until the release; and for a
     * connect through a SOCKS proxy, the proxy and the server it is to
     * reach (net/socks5.cpp), from the connect until the negotiation. */
    SOCKET hSocket;
    struct _STREAMCHAIN *lpChain;
    BOOL bBlocking;
    BOOL bCanceled;
    INT nTimeout;
    BOOL bSecure;
    struct _CONNECTRACE *lpConnectRace;
    struct _SOCKSREQUEST *lpProxyRequest;

    /* Owned by smtp/: the protocol. */
    DWORD dwExtendedOptions;
    DWORD dwDeliveryOptions;
    DWORD dwOptions;
    DWORD dwSourceSize;
    DWORD dwBytesCopied;
    BOOL bSenderAccepted;
    BOOL bResultPending;
    BOOL bExtended;
    BOOL bDataMode;
    INT nLineState;
    /* The last byte sent in the data phase was an LF that no CR came
     * before (a raw write's): nLineState is at the start of a line, but the
     * end-of-data marker must still bring its own CR LF. */
    BOOL bBareLineEnd;
    INT nRecipients;
    INT nResultCode;
    CHAR szHostName[SMTP_MAX_HOSTNAME];
    CHAR szResultString[SMTP_BUFFER_SIZE];
    CHAR szBuffer[SMTP_BUFFER_SIZE];
    /* After a reply whose first four bytes held no code: how many bytes
     * arrived behind them, in szBuffer after those four. */
    INT cbAfterHead;
    /* Set while a line carrying the user's credentials is sent, so that the
     * trace records that line by its length only. */
    BOOL bCredentialData;
    /* While the replies of a pipelined batch are read: the bytes received
     * behind one reply, which begin the next (NULL otherwise, and then such
     * bytes are discarded as every reply is read on its own). */
    struct _REPLYREADAHEAD *lpReadAhead;
    /* Handed the whole folded text of the next reply read (NULL: none); the
     * reading takes it, so it serves that one reply. */
    struct _REPLYTEXTSINK *lpReplyText;
    /* The MAIL of the transaction carried SMTPUTF8, so its recipients may
     * be non-ASCII. */
    BOOL bMailUtf8;
    /* The entries of the last recipient list that were not accepted (owned
     * by the envelope, freed with the record; NULL before the first). */
    HGLOBAL hRefusals;
    /* Message text in BDAT chunks (smtp/chunking.cpp): the data phase under
     * way sends them (with bDataMode), and the chunk being filled (allocated
     * with the first chunked message, freed with the record). */
    BOOL bChunked;
    HGLOBAL hChunk;

    /* Owned by events/: events and asynchronous mode. */
    HWND hAsyncWnd;
    HWND hEventWnd;
    WNDPROC lpfnPrevWndProc;
    UINT uAsyncMsg;
    UINT uEventMsg;
    DWORD dwPendingEvents;
    WORD wPendingConnectError; /* the error word of an FD_CONNECT held while frozen */
    BOOL bFrozen;
    BOOL bInEvent;
    SMTPEVENTPROC lpfnCallback[SMTP_EVENT_COUNT];
    DWORD_PTR dwCallbackParam[SMTP_EVENT_COUNT];

    /* Owned by secure/: the secure channel's own state (context,
     * credentials, record buffers), allocated by it when a connection
     * becomes secure, and released through the transport's close. */
    LPVOID lpSecureChannel;
} SMTPCLIENT, *LPSMTPCLIENT;

extern LPSMTPCLIENT ClientTable[SMTP_MAX_CLIENTS];

INT AllocateClient(void);
LPSMTPCLIENT LookupClient(INT hClient);
void ReleaseClient(INT hClient);
void ReleaseClientRecord(LPSMTPCLIENT lpClient);
INT FindClientByWindow(HWND hWnd);

/* The client was released meanwhile; sets nothing. */
inline bool IsReleased(LPSMTPCLIENT lpClient)
{
    return InterlockedCompareExchange(&lpClient->bReleased, 0, 0) != 0;
}

/* For an operation that has just run application code (an event, or the
 * blocking hook in a wait whose result it does not read): TRUE when that
 * code released the client, and the operation then ends with
 * ERROR_SMTP_HANDLE, the error a lookup of its handle now gives. */
inline bool FailIfReleased(LPSMTPCLIENT lpClient)
{
    if (!IsReleased(lpClient))
        return false;
    SmtpSetLastError(ERROR_SMTP_HANDLE);
    return true;
}

/* Holds a client for the length of a call: resolves the handle (for the
 * calling thread) and keeps the record alive until the end of the scope,
 * whatever releases the client meanwhile. get() is NULL, with
 * ERROR_SMTP_HANDLE set, when the handle does not resolve. */
class ClientRef {
public:
    explicit ClientRef(INT hClient);
    ~ClientRef();
    ClientRef(const ClientRef &) = delete;
    ClientRef &operator=(const ClientRef &) = delete;

    LPSMTPCLIENT get() const { return lpClient; }
    LPSMTPCLIENT operator->() const { return lpClient; }
    explicit operator bool() const { return lpClient != nullptr; }

private:
    LPSMTPCLIENT lpClient;
};

/* Debug-build checks of what the code relies on; nothing in a release build. */
#ifdef NDEBUG
#define FV_ASSERT(condition) ((void)0)
#else
#include <cassert>
#define FV_ASSERT(condition) assert(condition)
#endif

/* The record is used only by its owner thread (the last SmtpUninitialize
 * aside, which takes over clients no call is using). */
#define FV_ASSERT_OWNER(lpClient) FV_ASSERT((lpClient)->dwThreadId == GetCurrentThreadId())

#endif /* FV_CORE_CLIENT_H */

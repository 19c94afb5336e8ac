/* layer.h - one stream layer of a client's chain, and the one result of a
 * transfer inside the library.
 * A client's connection is a chain of layers (net/chain.h): the socket
 * layer at the bottom (net/socketlayer.cpp), and above it whatever the
 * connection needs (the TLS layer of secure/, for one). Each layer offers
 * the operations of LAYEROPS and makes its own transfers through the layer
 * below it (LayerSend... on lpBelow); only the socket layer touches the
 * socket.
 *
 * TRANSFER is what every operation returns: how it ended (XFER), the bytes
 * it moved, and for a failure the library error that the layer which knows
 * the failure gives it. A layer sets no last error: the chain's callers
 * turn a TRANSFER into one (SetTransferError) where their export ends.
 *
 * WAITSITE says how a wait is made (the wait rule's table): read or write,
 * what a time-out of 0 means, whether bBlocking is set and bCanceled
 * cleared before and tested after, and the most milliseconds a limit of
 * the caller leaves (INFINITE: the client's time-out alone). */
#ifndef FV_NET_LAYER_H
#define FV_NET_LAYER_H

#include "core/client.h"

#include <cstddef>

enum class XFER {
    Bytes,    /* nBytes moved (a send may take 0: a non-blocking socket is full) */
    TimedOut, /* a wait ran out */
    Canceled, /* SmtpCancel ended a wait that honours it */
    Closed,   /* the peer ended the stream: nothing more to receive */
    Released, /* the client was released during a wait */
    Failed    /* nError says why */
};

struct TRANSFER {
    XFER status;
    INT nBytes;
    INT nError;       /* the library error of a TimedOut, Canceled or Failed */
    INT nSocketError; /* a failed wait's or socket call's own error, or 0 */
};

inline TRANSFER Moved(INT nBytes)
{
    return {XFER::Bytes, nBytes, 0, 0};
}

inline TRANSFER Ended(XFER status, INT nError = 0, INT nSocketError = 0)
{
    return {status, 0, nError, nSocketError};
}

inline bool Succeeded(const TRANSFER &result)
{
    return result.status == XFER::Bytes;
}

/* The last error for a transfer that did not succeed: its own error, or
 * ERROR_SMTP_HANDLE for a client released meanwhile (the error a lookup of
 * its handle would now give). */
void SetTransferError(const TRANSFER &result);

/* Flags of a wait. */
#define WAIT_WRITE 0x01         /* until data can be sent (else: until it arrives) */
#define WAIT_CONNECT 0x02       /* a connect in progress: write and exception sets */
#define WAIT_ZERO_NO_LIMIT 0x04 /* nTimeout 0 means no limit (else 60 s) */
#define WAIT_SETS_BLOCKING 0x08 /* bBlocking set around the select */
#define WAIT_CLEARS_CANCEL 0x10 /* bCanceled cleared before the select */
#define WAIT_TESTS_CANCEL 0x20  /* bCanceled set afterwards: cleared, XFER::Canceled */

struct WAITSITE {
    UINT fFlags;
    DWORD dwMaxWait;
};

/* How a receive waits: not at all (what has arrived, or 0 bytes), or with
 * the given site, the receive tried first when bTryFirst. */
struct RECEIVEMODE {
    bool bWait;
    bool bTryFirst;
    WAITSITE site;
};

/* The bytes of a send carry the user's credentials: a layer that traces
 * what it sends traces them by their length only. */
#define SEND_CREDENTIALS 0x01
/* The caller has just waited until the stream could take data, by a site
 * of its own: a layer that waits before each send of its own need not wait
 * again before the first. */
#define SEND_AFTER_WAIT 0x02
/* More bytes of the same text follow at once, by the caller's next send: a
 * layer that gathers what it sends may hold these back until then (or
 * until its own room is full). The caller makes that send before any other
 * transfer, or gives the connection up. */
#define SEND_MORE 0x04

struct LAYER;

struct LAYEROPS {
    /* Up to cbData bytes; a layer that protects its data (a record) sends
     * it whole or fails. fSend: SEND_CREDENTIALS, SEND_AFTER_WAIT, SEND_MORE or 0. */
    TRANSFER (*lpfnSend)(LAYER *lpLayer, const CHAR *lpData, INT cbData, UINT fSend);
    /* 1..cbBuffer bytes, or Closed at the end of the stream. */
    TRANSFER (*lpfnReceive)(LAYER *lpLayer, CHAR *lpBuffer, INT cbBuffer, const RECEIVEMODE &mode);
    /* Bytes (0) when the stream is ready for the transfer the site names. */
    TRANSFER (*lpfnWait)(LAYER *lpLayer, const WAITSITE &site);
    /* The orderly end of this layer's own protocol (NULL: none). */
    void (*lpfnShutdown)(LAYER *lpLayer);
    /* Lets go of the layer's own state (NULL: none). */
    void (*lpfnClose)(LAYER *lpLayer);
    /* The most bytes one send may carry, and where converted message text
     * may be gathered before a send (NULL: the layer has no area). */
    size_t (*lpfnPieceSize)(LAYER *lpLayer);
    CHAR *(*lpfnStagingArea)(LAYER *lpLayer, size_t *lpcbArea);
    BOOL bEncrypts;   /* what passes above this layer is encrypted below it */
    BOOL bSendsWhole; /* a send waits by itself until all of it is out */
};

struct LAYER {
    const LAYEROPS *lpOps;
    LAYER *lpBelow;
    LPSMTPCLIENT lpClient;
};

inline TRANSFER LayerSend(LAYER *lpLayer, const CHAR *lpData, INT cbData, UINT fSend = 0)
{
    return lpLayer->lpOps->lpfnSend(lpLayer, lpData, cbData, fSend);
}

inline TRANSFER LayerReceive(LAYER *lpLayer, CHAR *lpBuffer, INT cbBuffer, const RECEIVEMODE &mode)
{
    return lpLayer->lpOps->lpfnReceive(lpLayer, lpBuffer, cbBuffer, mode);
}

inline TRANSFER LayerWait(LAYER *lpLayer, const WAITSITE &site)
{
    return lpLayer->lpOps->lpfnWait(lpLayer, site);
}

/* The seconds a wait of nTimeout allows where 0 means the default. */
inline INT EffectiveTimeout(INT nTimeout)
{
    return nTimeout > 0 ? nTimeout : 60;
}

#endif /* FV_NET_LAYER_H */

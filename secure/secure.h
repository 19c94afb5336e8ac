/* secure.h - what the files of the secure channel share: the process-wide
 * SECURITYAPI record (the bound security provider and certificate
 * functions), the per-client SECURECHANNEL record behind
 * SMTPCLIENT.lpSecureChannel, and the operations one file offers another.
 *
 *   SecurityApi                   bound by BindSecurityProvider (binding.cpp).
 *   ChannelOf(lp)                 the client's channel record, or NULL when
 *                                 its connect did not ask for security.
 *   RenewClientCredentials(lp)    credentials with a client certificate
 *                                 chosen by the server's issuers.
 *   ShutdownSecureChannel(lp)     the close-notify, then the context goes.
 *   CloseSecureChannel(lp)        releases context, credentials, buffers.
 *   StartSecureHandshake(lp)      the first handshake on a connected socket.
 *   Renegotiate(lp)               the handshake again on an established
 *                                 connection, when the server asks for it.
 *   CheckServerCertificate(lp)    the server certificate judged for the host.
 *   WeakChainElement(chain)       the first certificate of the chain whose key
 *                                 or signature is weak, or -1 (strength.cpp).
 *   SendWhole(lp, p, cb)          cb protected bytes through the layer
 *                                 below, waiting for room.
 *   RecordWait(lp, bWrite, ms)    the record layer's wait on the layer below.
 *   HandshakeWait(lp)             the handshake exchange's wait.
 *   TlsLayerOps                   the TLS layer of the chain (layer.cpp).
 *   DeleteContext(ch), FreeCredentials(ch)  release one handle, at most once.
 *
 * Standards: the SSPI calls of the secure-channel package (Schannel) as
 * the Windows documentation describes them; TLS itself is the provider's. */
#ifndef FV_SECURE_SECURE_H
#define FV_SECURE_SECURE_H

#include "core/client.h"
#include "net/layer.h"

#include <schannel.h>
#include <security.h>
#include <wincrypt.h>
#ifdef _WIN32
#include "secure/wincrypt_win32.h"
#endif

struct SECURITYAPI {
    SecurityFunctionTableA SecurityFunctions;
    HMODULE hSecurityModule;
    HMODULE hCryptModule;
    PFN_CERT_OPEN_SYSTEM_STORE_A pfnCertOpenSystemStoreA;
    PFN_CERT_CLOSE_STORE pfnCertCloseStore;
    PFN_CERT_FREE_CERTIFICATE_CONTEXT pfnCertFreeCertificateContext;
    PFN_CERT_FIND_CERTIFICATE_IN_STORE pfnCertFindCertificateInStore;
    PFN_CERT_FIND_CHAIN_IN_STORE pfnCertFindChainInStore;
    PFN_CERT_VERIFY_CERTIFICATE_CHAIN_POLICY pfnCertVerifyCertificateChainPolicy;
    PFN_CERT_FREE_CERTIFICATE_CHAIN pfnCertFreeCertificateChain;
    PFN_CERT_GET_CERTIFICATE_CHAIN pfnCertGetCertificateChain;
    PFN_CERT_GET_NAME_STRING_A pfnCertGetNameStringA;
    PFN_CERT_NAME_TO_STR_A pfnCertNameToStrA;
    HCERTSTORE hPersonalStore;
    BOOL bSecurityTried;
    BOOL bSecurityBound;
};

extern SECURITYAPI SecurityApi;

/* The record buffers of an encrypted connection. */
#define SECURE_BUFFER_SIZE 65536

/* The request flags of every InitializeSecurityContextA call: replay and
 * sequence detection, confidentiality, provider-allocated tokens, extended
 * errors (alerts), stream mode. */
#define SECURE_REQUEST_FLAGS                                                                                           \
    (ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |             \
     ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM)

struct SECURECHANNEL {
    DWORD dwSecureProtocol; /* requested SECURITY_PROTOCOL_... set */
    SCHANNEL_CRED SchannelCred;
    CredHandle hCredentials; /* invalid (SecInvalidateHandle) when none */
    CtxtHandle hContext;     /* invalid when none */
    SECURITY_STATUS scStatus;
    SecPkgContext_StreamSizes StreamSizes;
    DWORD dwCertError;
    /* Encrypted bytes received and not yet decrypted, and decrypted bytes
     * not yet handed out; both from the start of their buffer, allocated
     * when the handshake begins. */
    BYTE *lpRecvBuffer;
    DWORD cbRecvBuffer;
    BOOL bRecvExtra;
    BYTE *lpPlainBuffer;
    INT cbPlainBuffer;
    /* Room for the records on their way out (each header, data, trailer),
     * a few of them, so that they may leave in one send: cbHeldRecords
     * bytes of nHeldRecords records already encrypted from its start, and
     * behind them the data of the next record, which is also where message
     * text is converted ahead of it. And, while the trace is loaded, room
     * for a copy of the plain bytes of a record encrypted in place. Both
     * made at first use and kept, so that a data phase allocates nothing
     * per record. */
    BYTE *lpSendRecord;
    DWORD cbSendRecord;
    DWORD cbHeldRecords;
    DWORD nHeldRecords;
    BYTE *lpTracedPlain;
    DWORD cbTracedPlain;
    /* A wait for writing on the layer below succeeded, and nothing has
     * been sent through it since: the stream can still take data. */
    BOOL bWriteReady;
    /* The server asked for a new handshake that has not yet completed. */
    BOOL bRenegotiating;
    /* The server closed the secure channel: nothing more is decrypted. */
    BOOL bServerClosed;
    /* The whole host name the caller connected to (the client record holds
     * it cut, for display): the server name of the handshake and the name
     * the certificate must carry. */
    LPSTR lpszServerName;
    /* The texts SmtpGetSecurityInformation hands out. */
    LPSTR lpszIssuer;
    LPSTR lpszSubject;
    LPWSTR lpszIssuerW;
    LPWSTR lpszSubjectW;
    /* The layer of the client's chain that carries the protected bytes
     * (the socket layer, or whatever lies between); set when the TLS layer
     * is prepared for a handshake. */
    LAYER *lpBelow;
};

inline SECURECHANNEL *ChannelOf(LPSMTPCLIENT lpClient)
{
    return static_cast<SECURECHANNEL *>(lpClient->lpSecureChannel);
}

BOOL RenewClientCredentials(LPSMTPCLIENT lpClient);
BOOL ShutdownSecureChannel(LPSMTPCLIENT lpClient);
void CloseSecureChannel(LPSMTPCLIENT lpClient);
BOOL StartSecureHandshake(LPSMTPCLIENT lpClient);
BOOL Renegotiate(LPSMTPCLIENT lpClient);
BOOL CheckServerCertificate(LPSMTPCLIENT lpClient);
LONG WeakChainElement(PCCERT_CHAIN_CONTEXT pChain);

/* The trust bit of a weak signature or key (CERT_TRUST_HAS_WEAK_SIGNATURE);
 * older system headers do not name it. */
constexpr DWORD kTrustHasWeakSignature = 0x00100000;

void DeleteContext(SECURECHANNEL *lpChannel);
void FreeCredentials(SECURECHANNEL *lpChannel);

/* The waits of the secure channel on the layer below, with the errors and
 * events of their sites: the record I/O's (bBlocking set, bCanceled cleared
 * before and honoured after; a time-out raises SMTP_EVENT_TIMEOUT, a
 * cancel SMTP_EVENT_CANCEL), at most dwMaxWait ms, and the handshake
 * exchange's (a time-out raises SMTP_EVENT_TIMEOUT; bBlocking and
 * bCanceled are not touched). nTimeout 0 means no limit for both. */
TRANSFER RecordWait(LPSMTPCLIENT lpClient, BOOL bWrite, DWORD dwMaxWait);
TRANSFER HandshakeWait(LPSMTPCLIENT lpClient);

/* Sends cb protected bytes whole through the layer below, waiting for room
 * (within the client's time-out, 0: none) when it is full: Bytes (cb), or
 * how the send or the wait ended. */
TRANSFER SendWhole(LPSMTPCLIENT lpClient, const BYTE *lpData, DWORD cbData);

/* What the record layer receives through the layer below, without a wait. */
TRANSFER ReceiveBelow(LPSMTPCLIENT lpClient, BYTE *lpBuffer, DWORD cbBuffer);

extern const LAYEROPS TlsLayerOps;

#endif /* FV_SECURE_SECURE_H */

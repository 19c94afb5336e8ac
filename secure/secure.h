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
 *   SendWhole(lp, p, cb)          cb bytes on the socket, waiting for room.
 *   WaitSocket(lp, bWrite, ms)    select on the client's socket alone.
 *   DeleteContext(ch), FreeCredentials(ch)  release one handle, at most once.
 *
 * Standards: the SSPI calls of the secure-channel package (Schannel) as
 * the Windows documentation describes them; TLS itself is the provider's. */
#ifndef FV_SECURE_SECURE_H
#define FV_SECURE_SECURE_H

#include "core/client.h"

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
    /* Optional: without it a failure's reason has no fingerprint. */
    PFN_CERT_GET_CERTIFICATE_CONTEXT_PROPERTY pfnCertGetCertificateContextProperty;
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
    /* Room for one record on its way out (header, data, trailer) and for
     * message text converted ahead of its record; made at first use and
     * kept, so that a data phase allocates nothing per record. */
    BYTE *lpSendRecord;
    DWORD cbSendRecord;
    CHAR *lpStaging;
    DWORD cbStaging;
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

void DeleteContext(SECURECHANNEL *lpChannel);
void FreeCredentials(SECURECHANNEL *lpChannel);

/* select on the client's socket for reading or writing, at most dwMillis
 * (INFINITE: no limit): 1 ready, 0 time-out, SOCKET_ERROR failed. The
 * blocking hook may run application code meanwhile. */
INT WaitSocket(LPSMTPCLIENT lpClient, BOOL bWrite, DWORD dwMillis);

/* The client's time-out for the waits of the secure channel, where 0 means
 * no limit. */
inline DWORD SecureWaitMillis(LPSMTPCLIENT lpClient)
{
    return lpClient->nTimeout > 0 ? static_cast<DWORD>(lpClient->nTimeout) * 1000 : INFINITE;
}

/* Sends cb bytes whole with the traced send, waiting for room (within the
 * client's time-out) when the socket is full. FALSE when a send failed, sent
 * nothing or the wait ended; the caller sets its own error. */
BOOL SendWhole(LPSMTPCLIENT lpClient, const BYTE *lpData, DWORD cbData);

#endif /* FV_SECURE_SECURE_H */

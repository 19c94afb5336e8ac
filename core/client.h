/* client.h - the client record and the table of client handles.
 * Interface:
 *   AllocateClient()          new handle of the calling thread, or INVALID_CLIENT
 *                             with the last error set (ERROR_SMTP_NETWORK,
 *                             ERROR_SMTP_MEMORY).
 *   LookupClient(hClient)     the caller's record, or NULL with ERROR_SMTP_HANDLE.
 *   ReleaseClient(hClient)    closes the socket, restores the window procedure,
 *                             closes the secure channel, frees the record.
 *   FindClientByWindow(hWnd)  the caller's client whose hAsyncWnd is hWnd, or -1
 *                             with ERROR_SMTP_HANDLE.
 * A record belongs to the thread that created it; only that thread can look
 * it up or release it (the last SmtpUninitialize excepted). The record and
 * every buffer it owns are global memory, allocated and locked once; the
 * release unlocks and frees each of them. */
#ifndef FV_CORE_CLIENT_H
#define FV_CORE_CLIENT_H

#include "include/fvmail32.h"

#include <schannel.h>
#include <security.h>

#define SMTP_MAX_CLIENTS 256
#define SMTP_MAX_HOSTNAME 129
#define SMTP_BUFFER_SIZE 4096
#define SMTP_SECURE_BUFFER_SIZE 65536
#define SMTP_EVENT_COUNT 7

typedef struct _SMTPCLIENT {
    HGLOBAL hMemory;
    DWORD dwThreadId;
    INT hClient;
    UINT nSlot;
    SOCKET hSocket;
    HWND hAsyncWnd;
    HWND hEventWnd;
    WNDPROC lpfnPrevWndProc;
    UINT uAsyncMsg;
    UINT uEventMsg;
    DWORD dwPendingEvents;
    DWORD dwExtendedOptions;
    DWORD dwDeliveryOptions;
    DWORD dwOptions;
    DWORD dwSourceSize;
    DWORD dwBytesCopied;
    BOOL bSenderAccepted;
    BOOL bBlocking;
    BOOL bCanceled;
    BOOL bResultPending;
    BOOL bExtended;
    BOOL bFrozen;
    BOOL bDataMode;
    INT nLineState;
    INT nRecipients;
    INT nTimeout;
    INT nResultCode;
    CHAR szHostName[SMTP_MAX_HOSTNAME];
    CHAR szResultString[SMTP_BUFFER_SIZE];
    CHAR szBuffer[SMTP_BUFFER_SIZE];
    BOOL bSecure;
    DWORD dwSecureProtocol;
    DWORD dwCertError;
    LPSTR lpszIssuer;
    LPWSTR lpszIssuerW;
    LPSTR lpszSubject;
    LPWSTR lpszSubjectW;
    SECURITY_STATUS scStatus;
    SCHANNEL_CRED SchannelCred;
    CredHandle hCredentials;
    CtxtHandle hContext;
    SecPkgContext_StreamSizes StreamSizes;
    LPBYTE lpRecvBuffer;
    LPBYTE lpPlainBuffer;
    DWORD cbRecvBuffer;
    INT cbPlainBuffer;
    BOOL bRecvExtra;
    BOOL bInEvent;
    SMTPEVENTPROC lpfnCallback[SMTP_EVENT_COUNT];
    DWORD_PTR dwCallbackParam[SMTP_EVENT_COUNT];
    /* Set while a line carrying the user's credentials is sent, so that the
     * trace records that line by its length only. */
    BOOL bCredentialData;
} SMTPCLIENT, *LPSMTPCLIENT;

extern LPSMTPCLIENT ClientTable[SMTP_MAX_CLIENTS];

INT AllocateClient(void);
LPSMTPCLIENT LookupClient(INT hClient);
void ReleaseClient(INT hClient);
INT FindClientByWindow(HWND hWnd);

#endif /* FV_CORE_CLIENT_H */

/* fvmail32.h - the public interface of the SMTP client library FVMAIL32:
 * every constant, record and exported function, each export documented
 * where callers look. Usable from C and C++; Windows-style A/W text forms. */
#ifndef FVMAIL32_H
#define FVMAIL32_H

/* On Windows the system's own headers. On POSIX the platform layer's
 * windows.h, which declares the Windows base types and services and nothing
 * the C library declares; the socket records and constants stay out, so
 * that this header can stand beside <sys/socket.h>, <netinet/in.h>,
 * <netdb.h> and the headers that include them, in either order. */
#include <windows.h>
#ifdef _WIN32
#include <winsock.h>
#endif

#include <stddef.h> /* offsetof */

#ifdef __cplusplus
extern "C" {
#endif

/* The socket handle SmtpGetSocket returns, as Windows Sockets declares it
 * (the platform's winsock.h declares it the same way). */
#if !defined(_WIN32) && !defined(FV_SOCKET_DECLARED)
#define FV_SOCKET_DECLARED
typedef UINT_PTR SOCKET;
#define INVALID_SOCKET ((SOCKET)(~(SOCKET)0))
#endif

/* ------------------------------------------------------------------------
 * Declaring the exports
 *
 * Every export uses WINAPI (__stdcall on 32-bit x86, empty elsewhere).
 * On POSIX the library is built with hidden visibility, so its own build
 * marks the exports visible; callers see plain declarations. On Windows a
 * module-definition file names the exports, so nothing is added there.
 * ------------------------------------------------------------------------ */
#if !defined(_WIN32) && defined(FV_BUILDING_LIBRARY)
#define FVMAIL32API __attribute__((visibility("default")))
#else
#define FVMAIL32API
#endif

/* A compile-time check that works in C and in C++. */
#if defined(__cplusplus)
#define FVMAIL32_STATIC_ASSERT(expr, msg) static_assert(expr, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define FVMAIL32_STATIC_ASSERT(expr, msg) _Static_assert(expr, msg)
#else
#define FVMAIL32_STATIC_ASSERT_JOIN2(a, b) a##b
#define FVMAIL32_STATIC_ASSERT_JOIN(a, b) FVMAIL32_STATIC_ASSERT_JOIN2(a, b)
#define FVMAIL32_STATIC_ASSERT(expr, msg)                                                                              \
    typedef char FVMAIL32_STATIC_ASSERT_JOIN(fvmail32_assert_, __LINE__)[(expr) ? 1 : -1]
#endif

/* ------------------------------------------------------------------------
 * Results and handles
 * ------------------------------------------------------------------------ */
#define SMTP_ERROR (-1)     /* failure result of most functions */
#define INVALID_CLIENT (-1) /* failure result of the connect functions */

/* ------------------------------------------------------------------------
 * Error codes (SmtpGetLastError). SmtpGetErrorString gives their texts.
 * ------------------------------------------------------------------------ */
#define ERROR_SMTP_NONE 0
#define ERROR_SMTP_BASE 27100 /* lowest code of the library; it has no text */
#define ERROR_SMTP_NETWORK 27101
#define ERROR_SMTP_NOHANDLES 27103
#define ERROR_SMTP_NOTOWNER 27104
#define ERROR_SMTP_HANDLE 27105
#define ERROR_SMTP_MEMORY 27106
#define ERROR_SMTP_PARAMETER 27107
#define ERROR_SMTP_HOSTNAME 27108
#define ERROR_SMTP_SOCKET 27109
#define ERROR_SMTP_CONNECT 27110
#define ERROR_SMTP_TIMEOUT 27111
#define ERROR_SMTP_SERVER 27112
#define ERROR_SMTP_READ 27113
#define ERROR_SMTP_WRITE 27114
#define ERROR_SMTP_RETRY 27115
#define ERROR_SMTP_OVERFLOW 27116
#define ERROR_SMTP_CLOSED 27117
#define ERROR_SMTP_BLOCKED 27118
#define ERROR_SMTP_CANCELED 27119
#define ERROR_SMTP_ADDRESS 27120
#define ERROR_SMTP_RECIPIENT 27121
#define ERROR_SMTP_DATA 27122
#define ERROR_SMTP_NODATA 27123
#define ERROR_SMTP_FORMAT 27124
#define ERROR_SMTP_FILENAME 27125
#define ERROR_SMTP_FILETYPE 27126
#define ERROR_SMTP_CLIPBOARD 27127
#define ERROR_SMTP_NOSUPPORT 27128
#define ERROR_SMTP_UNAVAILABLE 27129
#define ERROR_SMTP_ABORTED 27130
#define ERROR_SMTP_STORAGE 27131
#define ERROR_SMTP_COMMAND 27132
#define ERROR_SMTP_SEQUENCE 27133
#define ERROR_SMTP_MAILBOX 27134
#define ERROR_SMTP_NORELAY 27135
#define ERROR_SMTP_FAILED 27136
#define ERROR_SMTP_UNEXPECTED 27137
#define ERROR_SMTP_OPTION 27138
#define ERROR_SMTP_AUTHREQUIRED 27139
#define ERROR_SMTP_AUTHFAILED 27140
#define ERROR_SMTP_SECURE_INITIALIZE 27181
#define ERROR_SMTP_SECURE_CONTEXT 27182
#define ERROR_SMTP_SECURE_CREDENTIALS 27183
#define ERROR_SMTP_SECURE_CERTIFICATE 27184

/* ------------------------------------------------------------------------
 * Ports (SmtpConnect...)
 * ------------------------------------------------------------------------ */
/* IPPORT_SMTP, the default port of a plain connect (25), is a Windows
 * Sockets name; on POSIX <netinet/in.h> declares it (as an enumerator), so
 * this header leaves the name to it there. */
#if defined(_WIN32) && !defined(IPPORT_SMTP)
#define IPPORT_SMTP 25
#endif
#define IPPORT_SMTPS 465 /* default port of a secure connect; a connect to it is secure */

/* ------------------------------------------------------------------------
 * Trace flags (SmtpEnableTrace)
 * ------------------------------------------------------------------------ */
#define TRACE_INFO 0
#define TRACE_ERROR 1
#define TRACE_WARNING 2
#define TRACE_HEXDUMP 4

/* ------------------------------------------------------------------------
 * Options: extensions the server offered (SmtpGetExtendedOptions) and
 * connect options (SmtpConnectEx, SmtpAsyncConnectEx)
 * ------------------------------------------------------------------------ */
#define SMTP_OPTION_EXPN 0x0001
#define SMTP_OPTION_VRFY 0x0002
#define SMTP_OPTION_DSN 0x0004
#define SMTP_OPTION_SIZE 0x0008
#define SMTP_OPTION_ETRN 0x0010
#define SMTP_OPTION_8BITMIME 0x0020
#define SMTP_OPTION_AUTHLOGIN 0x0040
#define SMTP_OPTION_STARTTLS 0x0080
/* Further extensions: AUTHPLAIN and AUTHXOAUTH2 when PLAIN or XOAUTH2 is a
 * word of an AUTH line of the EHLO reply; PIPELINING (RFC 2920) when the
 * reply names it. */
#define SMTP_OPTION_AUTHPLAIN 0x0100
#define SMTP_OPTION_AUTHXOAUTH2 0x0200
#define SMTP_OPTION_PIPELINING 0x0400
/* Extensions of today's servers, each set when a line of the EHLO reply
 * (after the first) begins with its keyword: SMTPUTF8 (RFC 6531),
 * CHUNKING and BINARYMIME (RFC 3030), REQUIRETLS (RFC 8689) and
 * ENHANCEDSTATUSCODES (RFC 2034). */
#define SMTP_OPTION_SMTPUTF8 0x0800
#define SMTP_OPTION_CHUNKING 0x01000000
#define SMTP_OPTION_BINARYMIME 0x02000000
#define SMTP_OPTION_REQUIRETLS 0x04000000
#define SMTP_OPTION_ENHANCEDSTATUSCODES 0x08000000
/* Connect options. SECURE alone: plain greeting, then STARTTLS during
 * SmtpHelloEx when offered. SECURE | SECURE_NOEXT: the TLS handshake right
 * after the TCP connection, before the greeting. ACCEPT_UNVERIFIED: go on
 * with a server certificate that fails validation (the verdict is reported
 * by SmtpGetSecurityInformation); off unless asked for. */
#define SMTP_OPTION_SECURE 0x1000
#define SMTP_OPTION_SECURE_NOEXT 0x2000
#define SMTP_OPTION_ACCEPT_UNVERIFIED 0x4000
/* Connect option SECURE_REQUIRED, with SECURE: until the connection is
 * encrypted only EHLO, HELO, STARTTLS, RSET, NOOP and QUIT are sent; every
 * other command (and so every login, envelope, address check and message)
 * fails with ERROR_SMTP_SECURE_CONTEXT with nothing sent, and SmtpHelloEx
 * fails with that error when the server offers no STARTTLS or refuses it. */
#define SMTP_OPTION_SECURE_REQUIRED 0x8000
/* Connect option PIPELINE: SmtpSendMessage sends its envelope commands in
 * one batch when the server offers PIPELINING. */
#define SMTP_OPTION_PIPELINE 0x10000
/* Further login mechanisms, each when it is a word of an AUTH line of the
 * EHLO reply: CRAM-MD5 (RFC 2195), SCRAM-SHA-256 (RFC 7677), its channel-
 * binding form SCRAM-SHA-256-PLUS, OAUTHBEARER (RFC 7628), EXTERNAL
 * (RFC 4422). */
#define SMTP_OPTION_AUTHCRAMMD5 0x20000
#define SMTP_OPTION_AUTHSCRAMSHA256 0x40000
#define SMTP_OPTION_AUTHSCRAMSHA256PLUS 0x80000
#define SMTP_OPTION_AUTHOAUTHBEARER 0x100000
#define SMTP_OPTION_AUTHEXTERNAL 0x200000
/* Connect option BDAT: where the server offers CHUNKING (RFC 3030), message
 * text goes in BDAT chunks of at most 1 MiB instead of after DATA: not
 * dot-stuffed, bare CR and LF of converted text made CR LF as the DATA path
 * makes them, the last line given its CR LF as the DATA path's end of data
 * gives it, so that the server stores the same bytes. Raw writes go as they
 * are. A refused chunk ends the message with the error of its reply (the
 * next SmtpBeginMessage's RSET starts afresh); a chunk that cannot be sent
 * whole closes the connection. Without CHUNKING the DATA path is used. With
 * SMTP_OPTION_PIPELINE and the server's PIPELINING, SmtpSendMessage sends
 * the first chunk (the whole text with LAST, where it fits) in the batch of
 * its envelope, and reads the envelope's replies before the chunk's: the
 * call ends as through DATA (a refused sender or no recipient accepted
 * fails as there; the server refuses the chunk of such a transaction). */
#define SMTP_OPTION_BDAT 0x400000

/* ------------------------------------------------------------------------
 * Login mechanisms (SmtpAuthenticateUserEx)
 * ------------------------------------------------------------------------ */
#define SMTP_AUTH_AUTO 0             /* the strongest offered (see SmtpAuthenticateUserEx); never a token */
#define SMTP_AUTH_LOGIN 1            /* AUTH LOGIN, as SmtpAuthenticateUser */
#define SMTP_AUTH_PLAIN 2            /* AUTH PLAIN (RFC 4616) */
#define SMTP_AUTH_XOAUTH2 4          /* AUTH XOAUTH2: the password is an OAuth 2.0 access token */
#define SMTP_AUTH_CRAMMD5 8          /* AUTH CRAM-MD5 (RFC 2195) */
#define SMTP_AUTH_SCRAMSHA256 16     /* AUTH SCRAM-SHA-256 (RFC 7677) */
#define SMTP_AUTH_SCRAMSHA256PLUS 32 /* AUTH SCRAM-SHA-256-PLUS: bound to the TLS channel */
#define SMTP_AUTH_OAUTHBEARER 64     /* AUTH OAUTHBEARER (RFC 7628): the password is the token */
#define SMTP_AUTH_EXTERNAL 128       /* AUTH EXTERNAL (RFC 4422): the client certificate */

/* ------------------------------------------------------------------------
 * Delivery options (SmtpSetDeliveryOptions), used when the server offers
 * delivery status notifications
 * ------------------------------------------------------------------------ */
#define SMTP_NOTIFY_DEFAULT 0x00 /* no NOTIFY and no RET parameter */
#define SMTP_NOTIFY_NEVER 0x01   /* NOTIFY=NEVER; only alone */
#define SMTP_NOTIFY_SUCCESS 0x02
#define SMTP_NOTIFY_FAILURE 0x04
#define SMTP_NOTIFY_DELAY 0x08
#define SMTP_RETURN_HEADERS 0x10 /* RET=HDRS, unless SMTP_RETURN_MESSAGE is set too */
#define SMTP_RETURN_MESSAGE 0x20 /* RET=FULL */
/* Further delivery options, which need no DSN (SmtpSetDeliveryOptions takes
 * them from any server greeted with EHLO):
 * REQUIRETLS: MAIL carries REQUIRETLS (RFC 8689); a transaction on a
 *   connection that is not encrypted, or whose server does not offer
 *   REQUIRETLS, fails with ERROR_SMTP_SECURE_CONTEXT before MAIL is sent.
 * 8BITMIME: the text holds 8-bit bytes; MAIL carries BODY=8BITMIME where the
 *   server offers 8BITMIME (SmtpSendMessage finds this out by itself).
 * SMTPUTF8: MAIL carries SMTPUTF8 where the server offers it, also when the
 *   return address is ASCII (for recipients or header fields added later
 *   that need it). */
#define SMTP_DELIVER_REQUIRETLS 0x40
#define SMTP_DELIVER_8BITMIME 0x80
#define SMTP_DELIVER_SMTPUTF8 0x100
/* BINARYMIME: MAIL carries BODY=BINARYMIME (RFC 3030 section 3) and the text
 * goes in BDAT chunks byte for byte, converted writes included, with nothing
 * added at its end; a transaction with a server that does not offer both
 * BINARYMIME and CHUNKING fails with ERROR_SMTP_OPTION before MAIL is sent. */
#define SMTP_DELIVER_BINARYMIME 0x200

/* ------------------------------------------------------------------------
 * Events (SmtpRegisterEvent, SmtpEnableEvents). One bit each; the event
 * message carries the client handle in wParam and MAKELONG(event, error)
 * in lParam.
 * ------------------------------------------------------------------------ */
#define SMTP_EVENT_CONNECT 1    /* asynchronous connect completed (error 0, CONNECT or SERVER) */
#define SMTP_EVENT_DISCONNECT 2 /* the server closed the connection (asynchronous mode) */
#define SMTP_EVENT_READ 4       /* data can be read (asynchronous mode) */
#define SMTP_EVENT_TIMEOUT 8    /* a wait of the secure channel timed out */
#define SMTP_EVENT_COMMAND 16   /* a reply was read (error 0 for codes 100 to 399) */
#define SMTP_EVENT_PROGRESS 32  /* a block of file or clipboard text was sent */
#define SMTP_EVENT_CANCEL 64    /* a wait was cancelled (error ERROR_SMTP_CANCELED) */

/* ------------------------------------------------------------------------
 * Security information values (SmtpGetSecurityInformation)
 * ------------------------------------------------------------------------ */
#define SECURITY_PROTOCOL_NONE 0
#define SECURITY_PROTOCOL_SSL2 1
#define SECURITY_PROTOCOL_SSL3 2
#define SECURITY_PROTOCOL_PCT1 4
#define SECURITY_PROTOCOL_TLS1 8
#define SECURITY_PROTOCOL_TLS11 16
#define SECURITY_PROTOCOL_TLS12 32
#define SECURITY_PROTOCOL_TLS13 64
#define SECURITY_PROTOCOL_UNKNOWN 256
#define SECURITY_PROTOCOL_SSL 3     /* mask: SSL 2.0 and 3.0 */
#define SECURITY_PROTOCOL_PCT 4     /* mask: PCT 1.0 */
#define SECURITY_PROTOCOL_TLS 0x78  /* mask: every TLS version */
#define SECURITY_PROTOCOL_DEFAULT 7 /* the protocol set a secure connect asks for */

#define SECURITY_CIPHER_NONE 0
#define SECURITY_CIPHER_RC2 1
#define SECURITY_CIPHER_RC4 2
#define SECURITY_CIPHER_DES 4
#define SECURITY_CIPHER_DES3 8
#define SECURITY_CIPHER_SKIPJACK 16
#define SECURITY_CIPHER_UNKNOWN 256
/* The ciphers of TLS 1.2 and 1.3 are reported by their Windows algorithm
 * identifiers, as the secure-channel provider gives them: AES in GCM, CCM
 * or CBC mode by its key size. ChaCha20-Poly1305 has no identifier; it is
 * reported as SECURITY_CIPHER_UNKNOWN with a strength of 256 bits. */
#define SECURITY_CIPHER_AES_128 0x660E /* CALG_AES_128 */
#define SECURITY_CIPHER_AES_192 0x660F /* CALG_AES_192 */
#define SECURITY_CIPHER_AES_256 0x6610 /* CALG_AES_256 */

#define SECURITY_HASH_NONE 0
#define SECURITY_HASH_MD5 1
#define SECURITY_HASH_SHA 2
#define SECURITY_HASH_UNKNOWN 256
/* SHA-2, by its Windows algorithm identifier: the record MAC of a CBC
 * suite, or the handshake hash of an AEAD suite (GCM, CCM, ChaCha20-Poly1305,
 * and every TLS 1.3 suite), whose records carry no separate MAC. */
#define SECURITY_HASH_SHA_256 0x800C /* CALG_SHA_256 */
#define SECURITY_HASH_SHA_384 0x800D /* CALG_SHA_384 */
#define SECURITY_HASH_SHA_512 0x800E /* CALG_SHA_512 */

#define SECURITY_KEYEX_NONE 0
#define SECURITY_KEYEX_RSA 1
#define SECURITY_KEYEX_KEA 2
#define SECURITY_KEYEX_DH 4
#define SECURITY_KEYEX_UNKNOWN 256
/* Elliptic-curve Diffie-Hellman, by its Windows algorithm identifiers: ECDHE
 * for the ephemeral exchange of TLS 1.2's ECDHE suites and of TLS 1.3. */
#define SECURITY_KEYEX_ECDH 0xAA05  /* CALG_ECDH */
#define SECURITY_KEYEX_ECDHE 0xAE06 /* CALG_ECDH_EPHEM */

#define SECURITY_CERTIFICATE_NONE 0
#define SECURITY_CERTIFICATE_VALID 1
#define SECURITY_CERTIFICATE_NOMATCH 2 /* the certificate does not name the host */
#define SECURITY_CERTIFICATE_EXPIRED 3 /* outside its validity period */
#define SECURITY_CERTIFICATE_REVOKED 4
#define SECURITY_CERTIFICATE_UNTRUSTED 5 /* the chain does not end at a trusted root */
#define SECURITY_CERTIFICATE_INVALID 6

/* ------------------------------------------------------------------------
 * Failure reasons (SmtpGetFailureReason): why the calling thread's last
 * connect, STARTTLS upgrade or certificate check failed
 * ------------------------------------------------------------------------ */
#define SMTP_REASON_NONE 0                /* no reason recorded */
#define SMTP_REASON_CONNECT 1             /* the TCP connect failed; dwStatus: the Windows Sockets error */
#define SMTP_REASON_CERT_EXPIRED 2        /* the certificate's validity period has ended */
#define SMTP_REASON_CERT_NOT_YET_VALID 3  /* its validity period has not begun */
#define SMTP_REASON_CERT_NAME_MISMATCH 4  /* it does not name the host connected to */
#define SMTP_REASON_CERT_UNKNOWN_ISSUER 5 /* its issuer is not among the trusted certificates */
#define SMTP_REASON_CERT_SELF_SIGNED 6    /* it is self-signed and not trusted itself */
#define SMTP_REASON_CERT_UNTRUSTED_ROOT 7 /* its chain ends at a root that is not trusted */
#define SMTP_REASON_CERT_REVOKED 8        /* it, or a certificate of its chain, was revoked */
#define SMTP_REASON_CERT_WEAK 9           /* a key or signature of the chain is too weak */
#define SMTP_REASON_CERT_INVALID 10       /* any other fault of the chain; see dwStatus */
#define SMTP_REASON_GREETING 11           /* the server's greeting is not an SMTP reply; szText: what it sent */
#define SMTP_REASON_PROXY 12              /* the SOCKS proxy did not connect; dwStatus: its reply code, or 0 */

/* ------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------ */

/* INITDATA: filled by SmtpInitialize. The caller sets dwSize to the size of
 * the form it passes (160 for INITDATAA, 288 for INITDATAW). */
typedef struct _INITDATAA {
    DWORD dwSize;
    DWORD dwVersionMajor;
    DWORD dwVersionMinor;
    DWORD dwVersionBuild;
    DWORD dwOptions;
    DWORD dwReserved1;
    DWORD dwReserved2;
    CHAR szDescription[132];
} INITDATAA, *LPINITDATAA;

typedef struct _INITDATAW {
    DWORD dwSize;
    DWORD dwVersionMajor;
    DWORD dwVersionMinor;
    DWORD dwVersionBuild;
    DWORD dwOptions;
    DWORD dwReserved1;
    DWORD dwReserved2;
    WCHAR szDescription[130];
} INITDATAW, *LPINITDATAW;

FVMAIL32_STATIC_ASSERT(sizeof(INITDATAA) == 160, "INITDATAA is 160 bytes");
FVMAIL32_STATIC_ASSERT(sizeof(INITDATAW) == 288, "INITDATAW is 288 bytes");

/* SECURITYINFO: filled by SmtpGetSecurityInformation. The caller sets
 * dwSize to the size of its record (at least sizeof(SECURITYINFO)); it
 * comes back as sizeof(SECURITYINFO), 72 on a 32-bit build. The two texts
 * belong to the library and stay valid until the next call for the same
 * client or its release. */
typedef struct _SECURITYINFOA {
    DWORD dwSize;
    DWORD dwProtocol;         /* SECURITY_PROTOCOL_... */
    DWORD dwCipher;           /* SECURITY_CIPHER_... */
    DWORD dwCipherStrength;   /* bits */
    DWORD dwHash;             /* SECURITY_HASH_... */
    DWORD dwHashStrength;     /* bits */
    DWORD dwKeyExchange;      /* SECURITY_KEYEX_... */
    DWORD dwCertStatus;       /* SECURITY_CERTIFICATE_... */
    SYSTEMTIME stCertIssued;  /* start of the certificate's validity, UTC */
    SYSTEMTIME stCertExpires; /* end of the certificate's validity, UTC */
    LPSTR lpszCertIssuer;     /* issuer name as X.500 text, or NULL */
    LPSTR lpszCertSubject;    /* subject name as X.500 text, or NULL */
} SECURITYINFOA, *LPSECURITYINFOA;

typedef struct _SECURITYINFOW {
    DWORD dwSize;
    DWORD dwProtocol;
    DWORD dwCipher;
    DWORD dwCipherStrength;
    DWORD dwHash;
    DWORD dwHashStrength;
    DWORD dwKeyExchange;
    DWORD dwCertStatus;
    SYSTEMTIME stCertIssued;
    SYSTEMTIME stCertExpires;
    LPWSTR lpszCertIssuer;
    LPWSTR lpszCertSubject;
} SECURITYINFOW, *LPSECURITYINFOW;

/* The numeric part has the same offsets on every build; the two pointers
 * follow at 64 (and 68 on a 32-bit build). */
FVMAIL32_STATIC_ASSERT(offsetof(SECURITYINFOA, dwCertStatus) == 28, "SECURITYINFOA.dwCertStatus at 28");
FVMAIL32_STATIC_ASSERT(offsetof(SECURITYINFOA, stCertIssued) == 32, "SECURITYINFOA.stCertIssued at 32");
FVMAIL32_STATIC_ASSERT(offsetof(SECURITYINFOA, stCertExpires) == 48, "SECURITYINFOA.stCertExpires at 48");
FVMAIL32_STATIC_ASSERT(offsetof(SECURITYINFOA, lpszCertIssuer) == 64, "SECURITYINFOA.lpszCertIssuer at 64");
FVMAIL32_STATIC_ASSERT(offsetof(SECURITYINFOW, lpszCertIssuer) == 64, "SECURITYINFOW.lpszCertIssuer at 64");
#if defined(__i386__) || defined(_M_IX86)
FVMAIL32_STATIC_ASSERT(offsetof(SECURITYINFOA, lpszCertSubject) == 68, "SECURITYINFOA.lpszCertSubject at 68");
FVMAIL32_STATIC_ASSERT(sizeof(SECURITYINFOA) == 72, "SECURITYINFOA is 72 bytes on 32-bit x86");
FVMAIL32_STATIC_ASSERT(sizeof(SECURITYINFOW) == 72, "SECURITYINFOW is 72 bytes on 32-bit x86");
#endif

/* SMTPREASON: filled by SmtpGetFailureReason. The caller sets dwSize to
 * the size of the form it passes. The texts are whole lines, cut to fit. */
typedef struct _SMTPREASONA {
    DWORD dwSize;
    DWORD dwReason;      /* SMTP_REASON_... */
    DWORD dwStatus;      /* the Windows Sockets error, the proxy's reply code, or the chain policy's CERT_E_... code */
    DWORD dwTrustErrors; /* the chain's CERT_TRUST_... error bits */
    SYSTEMTIME stCertIssued;  /* start of the presented certificate's validity, UTC */
    SYSTEMTIME stCertExpires; /* end of its validity, UTC */
    CHAR szText[256];         /* what failed, e.g. "Connection refused" or
                                 "issued by \"Test CA\", which is not trusted" */
    CHAR szSubject[256];      /* the presented certificate's subject, X.500 text */
    CHAR szIssuer[256];       /* its issuer, X.500 text */
    CHAR szFingerprint[96];   /* its SHA-256 digest as 32 hex pairs joined by colons */
} SMTPREASONA, *LPSMTPREASONA;

typedef struct _SMTPREASONW {
    DWORD dwSize;
    DWORD dwReason;
    DWORD dwStatus;
    DWORD dwTrustErrors;
    SYSTEMTIME stCertIssued;
    SYSTEMTIME stCertExpires;
    WCHAR szText[256];
    WCHAR szSubject[256];
    WCHAR szIssuer[256];
    WCHAR szFingerprint[96];
} SMTPREASONW, *LPSMTPREASONW;

FVMAIL32_STATIC_ASSERT(sizeof(SMTPREASONA) == 912, "SMTPREASONA is 912 bytes");
FVMAIL32_STATIC_ASSERT(sizeof(SMTPREASONW) == 1776, "SMTPREASONW is 1776 bytes");

/* SMTPREFUSAL: one entry of the last recipient list that was not accepted,
 * filled by SmtpGetRefusedRecipient. The caller sets dwSize to the size of
 * the form it passes. The texts are cut to fit. */
typedef struct _SMTPREFUSALA {
    DWORD dwSize;
    INT nEntry;               /* the entry's place in the list, from 0 */
    INT nResultCode;          /* the server's reply to its RCPT; 0 when none was read */
    INT nError;               /* the entry's error (ERROR_SMTP_...) */
    CHAR szAddress[128];      /* the address as reduced; the entry's text when it has none */
    CHAR szStatus[16];        /* the reply's enhanced status code ("5.1.1"), or empty */
    CHAR szResultString[512]; /* the reply's text, its lines folded into one */
} SMTPREFUSALA, *LPSMTPREFUSALA;

typedef struct _SMTPREFUSALW {
    DWORD dwSize;
    INT nEntry;
    INT nResultCode;
    INT nError;
    WCHAR szAddress[128];
    WCHAR szStatus[16];
    WCHAR szResultString[512];
} SMTPREFUSALW, *LPSMTPREFUSALW;

FVMAIL32_STATIC_ASSERT(sizeof(SMTPREFUSALA) == 672, "SMTPREFUSALA is 672 bytes");
FVMAIL32_STATIC_ASSERT(sizeof(SMTPREFUSALW) == 1328, "SMTPREFUSALW is 1328 bytes");

/* The generic names: the A form unless UNICODE is defined. */
#ifdef UNICODE
typedef SMTPREFUSALW SMTPREFUSAL;
typedef LPSMTPREFUSALW LPSMTPREFUSAL;
typedef SMTPREASONW SMTPREASON;
typedef LPSMTPREASONW LPSMTPREASON;
typedef INITDATAW INITDATA;
typedef LPINITDATAW LPINITDATA;
typedef SECURITYINFOW SECURITYINFO;
typedef LPSECURITYINFOW LPSECURITYINFO;
#else
typedef SMTPREFUSALA SMTPREFUSAL;
typedef LPSMTPREFUSALA LPSMTPREFUSAL;
typedef SMTPREASONA SMTPREASON;
typedef LPSMTPREASONA LPSMTPREASON;
typedef INITDATAA INITDATA;
typedef LPINITDATAA LPINITDATA;
typedef SECURITYINFOA SECURITYINFO;
typedef LPSECURITYINFOA LPSECURITYINFO;
#endif

/* DLLVERSIONINFO: the Windows shell's version record, answered by
 * DllGetVersion. Declared here unless the system's headers already did. */
#if !defined(DLLVER_PLATFORM_WINDOWS) && !defined(FVMAIL32_DLLVERSIONINFO_DECLARED)
#define FVMAIL32_DLLVERSIONINFO_DECLARED
typedef struct _DLLVERSIONINFO {
    DWORD cbSize; /* set by the caller to sizeof(DLLVERSIONINFO), 20 */
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformID;
} DLLVERSIONINFO;
#define DLLVER_PLATFORM_WINDOWS 0x00000001
#endif
FVMAIL32_STATIC_ASSERT(sizeof(DLLVERSIONINFO) == 20, "DLLVERSIONINFO is 20 bytes");

/* The event callback (SmtpRegisterEvent): the client, the SMTP_EVENT_...
 * code, the error that comes with it (0 or ERROR_SMTP_...), and the value
 * given at registration. Called on the client's thread. */
typedef void(CALLBACK *SMTPEVENTPROC)(INT hClient, UINT nEvent, DWORD dwError, DWORD_PTR dwParam);

/* ========================================================================
 * Exported functions
 *
 * Conventions: a failing call sets the calling thread's last error
 * (SmtpGetLastError); a successful call leaves it alone (SmtpInitialize
 * excepted). Every function that takes hClient fails with
 * ERROR_SMTP_HANDLE unless hClient is a live client created by the calling
 * thread. Buffer sizes are in characters, terminator included. W forms
 * take and return UTF-16 text and otherwise behave as their A twins.
 * ======================================================================== */

/* ---- Library lifecycle, errors and version ---- */

/* SmtpInitialize: starts the library for the caller; pair each successful
 * call with one SmtpUninitialize. lpszReserved may be NULL and is not
 * interpreted. lpData is NULL or an INITDATA whose dwSize the caller set
 * (160 for the A form, 288 for the W form); it receives the version 3.60.3640
 * and the library's description.
 * Returns 1, with the last error set to ERROR_SMTP_NONE; 0 on failure:
 * ERROR_SMTP_PARAMETER (wrong dwSize), ERROR_SMTP_NETWORK (the socket
 * library cannot be started). */
FVMAIL32API INT WINAPI SmtpInitializeA(LPCSTR lpszReserved, LPINITDATAA lpData);
FVMAIL32API INT WINAPI SmtpInitializeW(LPCWSTR lpszReserved, LPINITDATAW lpData);

/* SmtpUninitialize: undoes one SmtpInitialize. The call that undoes the last
 * one releases every client still open, of every thread, without sending
 * anything, turns one trace enable off and stops the socket library.
 * Extra calls have no effect. */
FVMAIL32API void WINAPI SmtpUninitialize(void);

/* SmtpGetLastError: the calling thread's last error (ERROR_SMTP_...), 0 if
 * none was ever set on this thread. */
FVMAIL32API INT WINAPI SmtpGetLastError(void);

/* SmtpSetLastError: stores nError as the calling thread's last error. */
FVMAIL32API void WINAPI SmtpSetLastError(INT nError);

/* SmtpGetErrorString: copies the text of error code nError into lpszError
 * (cbError characters, terminator included), cut to fit.
 * Returns the number of characters copied, terminator not counted; 0 for a
 * code below ERROR_SMTP_BASE, a code without text, a NULL buffer or a
 * cbError below 1 (the last error is not changed). */
FVMAIL32API INT WINAPI SmtpGetErrorStringA(INT nError, LPSTR lpszError, INT cbError);
FVMAIL32API INT WINAPI SmtpGetErrorStringW(INT nError, LPWSTR lpszError, INT cbError);

/* DllGetVersion: the shell's version query. lpVersionInfo->cbSize must be
 * sizeof(DLLVERSIONINFO). Fills 3, 60, 3640, DLLVER_PLATFORM_WINDOWS.
 * Returns S_OK; 0x80000005 for a NULL pointer; 0x80000003 for another
 * cbSize (the record is left untouched). */
FVMAIL32API HRESULT WINAPI DllGetVersion(DLLVERSIONINFO *lpVersionInfo);

/* ---- Connecting and disconnecting ---- */

/* SmtpConnect, SmtpConnectEx, SmtpAsyncConnect, SmtpAsyncConnectEx: connect
 * to a mail server and create a client owned by the calling thread.
 *   lpszHostName  host name or dotted address; required, not empty.
 *   nRemotePort   server port; 0 gives 25, or 465 for a secure connect.
 *                 Port 465 always makes the connect secure.
 *   nTimeout      seconds for each wait of this client; 0 means 60.
 *   dwOptions     SMTP_OPTION_SECURE, SMTP_OPTION_SECURE_NOEXT,
 *                 SMTP_OPTION_ACCEPT_UNVERIFIED, SMTP_OPTION_SECURE_REQUIRED,
 *                 SMTP_OPTION_PIPELINE, SMTP_OPTION_BDAT (the
 *                 others are ignored).
 *   hWnd, uMsg    asynchronous forms: a window of the calling thread that
 *                 receives the socket notifications as message uMsg; the
 *                 call returns before the connection is made, and
 *                 SMTP_EVENT_CONNECT reports its outcome.
 * The blocking forms return once the server greeting is read.
 * Returns the client handle, or INVALID_CLIENT: ERROR_SMTP_HOSTNAME (name
 * missing or not resolvable), ERROR_SMTP_PARAMETER (not a window),
 * ERROR_SMTP_SOCKET, ERROR_SMTP_CONNECT (refused or timed out),
 * ERROR_SMTP_SECURE_..., or the error of a failed greeting (for example
 * ERROR_SMTP_UNAVAILABLE for 421). A failed connect leaves no client.
 * Through a proxy (SmtpSetProxy) the connect goes to the proxy, which
 * connects to the server. */
FVMAIL32API INT WINAPI SmtpConnectA(LPCSTR lpszHostName, INT nRemotePort, INT nTimeout);
FVMAIL32API INT WINAPI SmtpConnectW(LPCWSTR lpszHostName, INT nRemotePort, INT nTimeout);
FVMAIL32API INT WINAPI SmtpConnectExA(LPCSTR lpszHostName, INT nRemotePort, INT nTimeout, DWORD dwOptions);
FVMAIL32API INT WINAPI SmtpConnectExW(LPCWSTR lpszHostName, INT nRemotePort, INT nTimeout, DWORD dwOptions);
FVMAIL32API INT WINAPI SmtpAsyncConnectA(LPCSTR lpszHostName, INT nRemotePort, INT nTimeout, HWND hWnd, UINT uMsg);
FVMAIL32API INT WINAPI SmtpAsyncConnectW(LPCWSTR lpszHostName, INT nRemotePort, INT nTimeout, HWND hWnd, UINT uMsg);
FVMAIL32API INT WINAPI SmtpAsyncConnectExA(LPCSTR lpszHostName, INT nRemotePort, INT nTimeout, DWORD dwOptions,
                                           HWND hWnd, UINT uMsg);
FVMAIL32API INT WINAPI SmtpAsyncConnectExW(LPCWSTR lpszHostName, INT nRemotePort, INT nTimeout, DWORD dwOptions,
                                           HWND hWnd, UINT uMsg);

/* SmtpSetProxy: the SOCKS5 proxy (RFC 1928) through which the calling
 * thread's later connects (every SmtpConnect and SmtpAsyncConnect form)
 * reach their server, until it is set again.
 *   lpszProxy  "socks5://[user[:password]@]host[:port]" ("socks5h://" is
 *              the same): the proxy's name or address ([...] for IPv6) and
 *              port (1 to 65535; 1080 when none), with a user name and
 *              password (RFC 1929, 1 to 255 and 0 to 255 octets, with
 *              ':', '@' and '%' percent-encoded) offered when the proxy
 *              asks for them. NULL or "" connects directly again.
 * The proxy's name is resolved and raced as a server's is; the server's
 * name is sent to the proxy to resolve (no lookup of it leaves the
 * client), an IP literal as its address. The negotiation runs right after
 * the connect to the proxy and before the greeting or the TLS handshake
 * (implicit TLS and STARTTLS run through the proxy to the server, whose
 * certificate is checked against the server's name), within the client's
 * time-out; an asynchronous connect runs it at its connect notification.
 * The password is traced by its length only and wiped when replaced.
 * A connect the proxy does not complete fails with ERROR_SMTP_CONNECT
 * (ERROR_SMTP_HOSTNAME when a server given by name is unreachable to the
 * proxy), and SmtpGetFailureReason gives SMTP_REASON_PROXY with the
 * proxy's reply code (0 when it gave none) and what went wrong.
 * Returns 0; SMTP_ERROR with ERROR_SMTP_PARAMETER for text that is not
 * such a proxy (no host, a port out of range, a user name or password of
 * more than 255 octets), after which the thread's connects fail with
 * ERROR_SMTP_PARAMETER, without sending anything, until a proxy is set
 * again: a mistyped proxy never lets a connect go around it. */
FVMAIL32API INT WINAPI SmtpSetProxyA(LPCSTR lpszProxy);
FVMAIL32API INT WINAPI SmtpSetProxyW(LPCWSTR lpszProxy);

/* SmtpDisconnect: ends a message in progress, sends QUIT, closes a secure
 * channel, closes the connection and releases the client.
 * Returns 0; -1 with ERROR_SMTP_HANDLE for a handle that is not live. */
FVMAIL32API INT WINAPI SmtpDisconnect(INT hClient);

/* SmtpGetSocket: the client's socket; INVALID_SOCKET with ERROR_SMTP_HANDLE
 * for a handle that is not live. */
FVMAIL32API SOCKET WINAPI SmtpGetSocket(INT hClient);

/* ---- Time-outs, blocking state and cancellation ---- */

/* SmtpGetTimeout: the client's time-out in seconds; -1 (ERROR_SMTP_HANDLE). */
FVMAIL32API INT WINAPI SmtpGetTimeout(INT hClient);

/* SmtpSetTimeout: sets the time-out of each wait, in seconds; values above
 * 600 store 600. 0 means 60 seconds for replies and no limit for message
 * data and the secure channel. Returns 0; -1 (ERROR_SMTP_HANDLE). */
FVMAIL32API INT WINAPI SmtpSetTimeout(INT hClient, INT nTimeout);

/* SmtpIsBlocking: 1 while the client waits for the network (or a blocking
 * socket call is in progress on this thread), else 0. For a handle that is
 * not live it sets ERROR_SMTP_HANDLE and reports the thread's blocking state. */
FVMAIL32API BOOL WINAPI SmtpIsBlocking(INT hClient);

/* SmtpCancel: asks the client's wait in progress to end (from a message
 * handler, timer or event callback running inside it). A message data
 * write then fails with ERROR_SMTP_CANCELED; a reply wait with
 * ERROR_SMTP_READ. Returns 0; -1 (ERROR_SMTP_HANDLE). */
FVMAIL32API INT WINAPI SmtpCancel(INT hClient);

/* ---- Diagnostic trace ---- */

/* SmtpEnableTrace: turns the process-wide trace of socket traffic on, written
 * by the trace component WIRELOG32 to lpszTraceFile (NULL: the component's
 * choice) with TRACE_... flags. Needs a prior SmtpInitialize.
 * Returns non-zero when the trace is on; 0 when it cannot be started. */
FVMAIL32API INT WINAPI SmtpEnableTraceA(LPCSTR lpszTraceFile, DWORD dwTraceFlags);
FVMAIL32API INT WINAPI SmtpEnableTraceW(LPCWSTR lpszTraceFile, DWORD dwTraceFlags);

/* SmtpDisableTrace: turns one enable off. Returns the component's result,
 * or 0 when no enable is outstanding. */
FVMAIL32API INT WINAPI SmtpDisableTrace(void);

/* ---- Security information ---- */

/* SmtpGetSecurityInformation: fills lpSecurityInfo (dwSize set by the
 * caller, at least sizeof(SECURITYINFO)) with what the secure connection
 * negotiated and the server certificate's verdict, dates and names. A
 * connection that is not secure gives every field zero.
 * Returns TRUE; FALSE with ERROR_SMTP_PARAMETER (NULL record, dwSize too
 * small), ERROR_SMTP_SECURE_INITIALIZE (the security provider could not be
 * bound in this process), ERROR_SMTP_SECURE_CONTEXT. */
FVMAIL32API BOOL WINAPI SmtpGetSecurityInformationA(INT hClient, LPSECURITYINFOA lpSecurityInfo);
FVMAIL32API BOOL WINAPI SmtpGetSecurityInformationW(INT hClient, LPSECURITYINFOW lpSecurityInfo);

/* SmtpGetCertificateFingerprint: the fingerprint of the certificate the
 * server of hClient's encrypted connection presented, the digest dwHash
 * names (SECURITY_HASH_SHA_256, or SECURITY_HASH_SHA for SHA-1) of its
 * encoded form, as upper-case hex pairs joined by colons ("3F:A1:..."),
 * into lpszFingerprint of nMaxLength characters, terminator included (96
 * for SHA-256, 60 for SHA-1: the text is never cut). SECURITYINFO, whose
 * layout is fixed, holds no fingerprint; this is where it is read.
 * Returns the length of the text; 0, with an empty text, on a connection
 * that is not encrypted. SMTP_ERROR with ERROR_SMTP_PARAMETER for a NULL
 * buffer, another dwHash or nMaxLength too small; with
 * ERROR_SMTP_SECURE_CONTEXT when the certificate cannot be read. */
FVMAIL32API INT WINAPI SmtpGetCertificateFingerprintA(INT hClient, DWORD dwHash, LPSTR lpszFingerprint, INT nMaxLength);
FVMAIL32API INT WINAPI SmtpGetCertificateFingerprintW(INT hClient, DWORD dwHash, LPWSTR lpszFingerprint,
                                                      INT nMaxLength);

/* SmtpGetFailureReason: why the calling thread's last connect (any of the
 * SmtpConnect and SmtpAsyncConnect forms), STARTTLS upgrade (SmtpHello,
 * SmtpHelloEx) or certificate check failed, into lpReason (dwSize set by
 * the caller to sizeof the form it passes). Each connect starts without a
 * reason; a connect that fails at the socket records SMTP_REASON_CONNECT
 * with the Windows Sockets error and its text, and a certificate the chain
 * policy refuses records the SMTP_REASON_CERT_... reason, the policy's code
 * and trust bits, and the certificate's subject, issuer, validity and
 * SHA-256 fingerprint. For a name mismatch szText names the host and the
 * certificate's name. A greeting that is no SMTP reply at all (no reply
 * code: an SSH or HTTP server, say) records SMTP_REASON_GREETING with the
 * first line the server sent in szText, at most 60 bytes of it, a byte
 * outside printable ASCII as \xHH, a quote or backslash after a backslash,
 * and "..." where the line was cut. Nothing is recorded for other
 * failures, so dwReason is SMTP_REASON_NONE then.
 * Returns TRUE; FALSE with ERROR_SMTP_PARAMETER for a NULL record or a
 * dwSize below its size. */
FVMAIL32API BOOL WINAPI SmtpGetFailureReasonA(LPSMTPREASONA lpReason);
FVMAIL32API BOOL WINAPI SmtpGetFailureReasonW(LPSMTPREASONW lpReason);

/* ---- Commands and replies ---- */

/* SmtpCommand: sends the line "lpszCommand lpszParam" (no parameter when
 * lpszParam is NULL or empty) and reads the reply. The line may not hold CR
 * or LF and must be shorter than 4096 bytes with its line end.
 * Returns the reply code (100 to 399), or SMTP_ERROR: ERROR_SMTP_PARAMETER
 * (empty command, line too long or with a line break, a reply outstanding),
 * ERROR_SMTP_DATA (message data in progress), ERROR_SMTP_WRITE,
 * ERROR_SMTP_TIMEOUT, ERROR_SMTP_READ, ERROR_SMTP_CLOSED, ERROR_SMTP_SERVER,
 * or the error of the reply code (550 gives ERROR_SMTP_MAILBOX...). */
FVMAIL32API INT WINAPI SmtpCommandA(INT hClient, LPCSTR lpszCommand, LPCSTR lpszParam);
FVMAIL32API INT WINAPI SmtpCommandW(INT hClient, LPCWSTR lpszCommand, LPCWSTR lpszParam);

/* SmtpGetResultCode: reads the reply still outstanding, if any, and returns
 * its code as SmtpCommand does; otherwise returns the last reply's code
 * (also of a reply that failed) without traffic. */
FVMAIL32API INT WINAPI SmtpGetResultCode(INT hClient);

/* SmtpGetEnhancedStatus: copies the enhanced status code (RFC 3463) that
 * begins the last reply's text, "X.Y.Z" with X the class of the reply code,
 * into lpszStatus (cbStatus characters, terminator included; at most 15
 * characters long), when the server offered ENHANCEDSTATUSCODES.
 * Returns its length; 0 (an empty text) when the reply carries none; -1
 * with ERROR_SMTP_HANDLE, or ERROR_SMTP_PARAMETER for a NULL buffer or a
 * cbStatus below 1. */
FVMAIL32API INT WINAPI SmtpGetEnhancedStatusA(INT hClient, LPSTR lpszStatus, INT cbStatus);
FVMAIL32API INT WINAPI SmtpGetEnhancedStatusW(INT hClient, LPWSTR lpszStatus, INT cbStatus);

/* SmtpGetResultString: copies the last reply's text, its lines folded into
 * one, into lpszMessage (cbMessage characters, terminator included).
 * Returns the length copied; 0 with ERROR_SMTP_PARAMETER for a NULL buffer
 * or a cbMessage below 1. */
FVMAIL32API INT WINAPI SmtpGetResultStringA(INT hClient, LPSTR lpszMessage, INT cbMessage);
FVMAIL32API INT WINAPI SmtpGetResultStringW(INT hClient, LPWSTR lpszMessage, INT cbMessage);

/* ---- Greeting and service extensions ---- */

/* SmtpHello, SmtpHelloEx: greets the server with EHLO (bExtended TRUE;
 * SmtpHello always) or HELO, for lpszDomain (NULL or empty: the local host's
 * name). A refused EHLO falls back to RSET and HELO. EHLO records the
 * extensions offered; a client connected with SMTP_OPTION_SECURE alone is
 * upgraded with STARTTLS here when the server offers it.
 * Returns the last greeting's reply code (250), or SMTP_ERROR with the
 * reply's error or that of the secure set-up. */
FVMAIL32API INT WINAPI SmtpHelloA(INT hClient, LPCSTR lpszDomain);
FVMAIL32API INT WINAPI SmtpHelloW(INT hClient, LPCWSTR lpszDomain);
FVMAIL32API INT WINAPI SmtpHelloExA(INT hClient, LPCSTR lpszDomain, BOOL bExtended);
FVMAIL32API INT WINAPI SmtpHelloExW(INT hClient, LPCWSTR lpszDomain, BOOL bExtended);

/* SmtpGetExtendedOptions: stores the SMTP_OPTION_... bits of the extensions
 * the server offered in *lpfuOptions (which may be NULL; it reads 0 after a
 * failure). Returns TRUE; FALSE with ERROR_SMTP_NOSUPPORT when the client
 * was not greeted with EHLO. */
FVMAIL32API BOOL WINAPI SmtpGetExtendedOptions(INT hClient, LPDWORD lpfuOptions);

/* ---- Authentication ---- */

/* SmtpAuthenticateUser: logs in with AUTH LOGIN (each credential at most
 * 169 bytes). Returns the final reply code (235), or SMTP_ERROR:
 * ERROR_SMTP_PARAMETER (name or password missing), ERROR_SMTP_DATA,
 * ERROR_SMTP_NOSUPPORT (no EHLO greeting), ERROR_SMTP_OPTION (AUTH LOGIN not
 * offered), ERROR_SMTP_UNEXPECTED, ERROR_SMTP_AUTHFAILED, ERROR_SMTP_MEMORY
 * (credential too long), or a reply or transport error. */
FVMAIL32API INT WINAPI SmtpAuthenticateUserA(INT hClient, LPCSTR lpszUserName, LPCSTR lpszPassword);
FVMAIL32API INT WINAPI SmtpAuthenticateUserW(INT hClient, LPCWSTR lpszUserName, LPCWSTR lpszPassword);

/* SmtpAuthenticateUserEx: logs in with dwMechanism: SMTP_AUTH_LOGIN (as
 * SmtpAuthenticateUser), SMTP_AUTH_PLAIN (the credentials as the initial
 * response when the AUTH line stays within 512 octets, else after the
 * server's 334), SMTP_AUTH_XOAUTH2 (lpszPassword is the access token; an
 * error challenge is answered with an empty line and the final reply read),
 * SMTP_AUTH_CRAMMD5, SMTP_AUTH_SCRAMSHA256 (the user name and password are
 * prepared with SASLprep; the server's signature is verified, and a wrong
 * one, or a success without it, fails with ERROR_SMTP_AUTHFAILED and closes
 * the connection; iteration counts outside 4096 to 1000000 are refused),
 * SMTP_AUTH_SCRAMSHA256PLUS (the same, bound to the TLS channel with
 * tls-exporter on TLS 1.3 where the provider offers it, tls-unique on
 * TLS 1.2 where it offers that, else tls-server-end-point; only on an
 * encrypted connection),
 * SMTP_AUTH_OAUTHBEARER (lpszPassword is the token; an error challenge is
 * answered with ^A and the final reply read), SMTP_AUTH_EXTERNAL (the
 * client certificate; lpszUserName is the authorization identity and may
 * be empty, the password is not used) or SMTP_AUTH_AUTO: SCRAM-SHA-256-PLUS
 * on an encrypted connection, SCRAM-SHA-256, then, on an unencrypted one,
 * CRAM-MD5 (PLAIN or LOGIN are then never sent in the clear while one of
 * these three is offered: the call fails with ERROR_SMTP_SECURE_CONTEXT or
 * ERROR_SMTP_SECURE_INITIALIZE instead), then PLAIN when offered, else
 * LOGIN. Responses
 * are at most 12288 octets with CR LF (RFC 4954); every login line is
 * traced by its length only.
 * SCRAM prepares the name and the password with SASLprep in full (RFC
 * 4013: mapping, normalization form KC from the system's NormalizeString,
 * prohibitions, the bidirectional check); text that is ASCII after the
 * mapping needs no normalization.
 * Returns the final reply code (235), or SMTP_ERROR: ERROR_SMTP_PARAMETER
 * (name or password missing, unknown mechanism, a character that SASLprep
 * prohibits or right-to-left text it refuses; nothing sent), ERROR_SMTP_DATA,
 * ERROR_SMTP_NOSUPPORT (no EHLO greeting),
 * ERROR_SMTP_OPTION (mechanism not offered; nothing sent),
 * ERROR_SMTP_SECURE_CONTEXT (-PLUS without an encrypted connection whose
 * channel can be bound), ERROR_SMTP_SECURE_INITIALIZE (the cryptography
 * module is missing, or a SCRAM name or password that is not ASCII needs
 * the system's normalization and there is none), ERROR_SMTP_UNEXPECTED, ERROR_SMTP_AUTHFAILED (also
 * for a server message that breaks the mechanism's rules),
 * ERROR_SMTP_MEMORY (credentials too long), or a reply or transport
 * error. */
FVMAIL32API INT WINAPI SmtpAuthenticateUserExA(INT hClient, LPCSTR lpszUserName, LPCSTR lpszPassword,
                                               DWORD dwMechanism);
FVMAIL32API INT WINAPI SmtpAuthenticateUserExW(INT hClient, LPCWSTR lpszUserName, LPCWSTR lpszPassword,
                                               DWORD dwMechanism);

/* ---- Address verification and expansion ---- */

/* SmtpVerifyAddress (VRFY), SmtpExpandAddress (EXPN): asks the server about
 * lpszAddress (reduced to a bare address first) and copies the first address
 * in angle brackets of a 2xx answer into lpszBuffer (cbBuffer characters;
 * empty when there is none). Returns the reply code, or SMTP_ERROR:
 * ERROR_SMTP_PARAMETER (NULL buffer, cbBuffer below 1, address too long),
 * ERROR_SMTP_ADDRESS (no valid address), or the reply's error. */
FVMAIL32API INT WINAPI SmtpVerifyAddressA(INT hClient, LPCSTR lpszAddress, LPSTR lpszBuffer, INT cbBuffer);
FVMAIL32API INT WINAPI SmtpVerifyAddressW(INT hClient, LPCWSTR lpszAddress, LPWSTR lpszBuffer, INT cbBuffer);
FVMAIL32API INT WINAPI SmtpExpandAddressA(INT hClient, LPCSTR lpszAddress, LPSTR lpszBuffer, INT cbBuffer);
FVMAIL32API INT WINAPI SmtpExpandAddressW(INT hClient, LPCWSTR lpszAddress, LPWSTR lpszBuffer, INT cbBuffer);

/* ---- Message envelope and delivery options ---- */

/* SmtpBeginMessage, SmtpBeginMessageEx: starts a transaction: RSET, then
 * MAIL FROM with the return address lpszAddress (at most 120 characters
 * once reduced), with SIZE=dwMessageSize when the server offers SIZE and
 * the size is not 0, and RET= by the delivery options. A return address
 * with non-ASCII characters (UTF-8; the W forms convert to UTF-8) adds
 * SMTPUTF8 where the server offers it; so does SMTP_DELIVER_SMTPUTF8.
 * SMTP_DELIVER_8BITMIME adds BODY=8BITMIME and SMTP_DELIVER_REQUIRETLS
 * adds REQUIRETLS (see the delivery options).
 * Returns the reply code to MAIL, or SMTP_ERROR: ERROR_SMTP_PARAMETER,
 * ERROR_SMTP_ADDRESS (also, with nothing sent, for a non-ASCII address the
 * server cannot take without SMTPUTF8, or one that is not UTF-8),
 * ERROR_SMTP_SECURE_CONTEXT (REQUIRETLS not possible; nothing sent), or the
 * reply's error. */
FVMAIL32API INT WINAPI SmtpBeginMessageA(INT hClient, LPCSTR lpszAddress);
FVMAIL32API INT WINAPI SmtpBeginMessageW(INT hClient, LPCWSTR lpszAddress);
FVMAIL32API INT WINAPI SmtpBeginMessageExA(INT hClient, LPCSTR lpszAddress, DWORD dwMessageSize);
FVMAIL32API INT WINAPI SmtpBeginMessageExW(INT hClient, LPCWSTR lpszAddress, DWORD dwMessageSize);

/* SmtpAddRecipient: sends RCPT TO for each address of lpszAddress (a list
 * separated by commas; commas inside quotes do not separate), with NOTIFY=
 * by the delivery options (ORCPT=utf-8; for a non-ASCII address, RFC 6533).
 * Entries that are invalid or refused are skipped, among them, with
 * ERROR_SMTP_ADDRESS and nothing sent, a non-ASCII address when the MAIL of
 * the transaction carried no SMTPUTF8. SmtpGetRefusedRecipient tells which.
 * Returns the code of the last accepted recipient, or SMTP_ERROR:
 * ERROR_SMTP_PARAMETER (empty text), ERROR_SMTP_ADDRESS (no accepted MAIL
 * yet), ERROR_SMTP_RECIPIENT (no entry accepted). */
FVMAIL32API INT WINAPI SmtpAddRecipientA(INT hClient, LPCSTR lpszAddress);
FVMAIL32API INT WINAPI SmtpAddRecipientW(INT hClient, LPCWSTR lpszAddress);

/* SmtpGetRefusedRecipient: the entries of the recipient list of the last
 * SmtpAddRecipient or SmtpSendMessage that were not accepted, in the order
 * of the list: those the server refused (with its reply), those passed over
 * before RCPT was sent (not an address, too long, or an address that needs
 * SMTPUTF8 where the transaction has none: nResultCode 0), and those whose
 * reply could not be read. With lpRefusal not NULL, entry nIndex (from 0)
 * is stored in it (dwSize set by the caller). At most 1000 entries are kept.
 * Returns the number of such entries (0 when all were accepted); -1 with
 * ERROR_SMTP_HANDLE, or ERROR_SMTP_PARAMETER (dwSize too small, nIndex
 * negative or not below that number). */
FVMAIL32API INT WINAPI SmtpGetRefusedRecipientA(INT hClient, INT nIndex, LPSMTPREFUSALA lpRefusal);
FVMAIL32API INT WINAPI SmtpGetRefusedRecipientW(INT hClient, INT nIndex, LPSMTPREFUSALW lpRefusal);

/* SmtpReset: sends RSET. Returns the reply code, or SMTP_ERROR. */
FVMAIL32API INT WINAPI SmtpReset(INT hClient);

/* SmtpGetDeliveryOptions: stores the SMTP_NOTIFY_.../SMTP_RETURN_... bits in
 * *lpfuOptions (when not NULL). Returns TRUE; FALSE with
 * ERROR_SMTP_NOSUPPORT when the client was not greeted with EHLO. */
FVMAIL32API BOOL WINAPI SmtpGetDeliveryOptions(INT hClient, LPDWORD lpfuOptions);

/* SmtpSetDeliveryOptions: sets the delivery options for the following
 * transactions. The SMTP_NOTIFY_... and SMTP_RETURN_... bits need a server
 * that offers DSN; a value that holds none of them is taken from any server
 * greeted with EHLO when it, or the options it replaces, holds an
 * SMTP_DELIVER_... bit. Returns TRUE; FALSE with ERROR_SMTP_NOSUPPORT (no
 * EHLO, or the server does not offer DSN) or ERROR_SMTP_PARAMETER
 * (SMTP_NOTIFY_NEVER with other bits). */
FVMAIL32API BOOL WINAPI SmtpSetDeliveryOptions(INT hClient, DWORD fuOptions);

/* ---- Message data ---- */

/* SmtpWrite, SmtpWriteEx: send cbBuffer bytes of message text (bytes, not a
 * string). The first write of a transaction sends DATA. fuMode 0 (SmtpWrite)
 * sends the bytes as they are; any other value converts line ends to CR LF
 * and doubles a period that begins a line, and with bit 2 (value 2) also
 * clears bit 7 of every byte.
 * Returns the number of bytes sent (after conversion), or -1:
 * ERROR_SMTP_PARAMETER, ERROR_SMTP_CLOSED, ERROR_SMTP_BLOCKED,
 * ERROR_SMTP_ADDRESS (no accepted sender), ERROR_SMTP_RECIPIENT (no accepted
 * recipient), the error of a refused DATA, ERROR_SMTP_TIMEOUT,
 * ERROR_SMTP_CANCELED, ERROR_SMTP_WRITE. A write that gives up inside the
 * data phase closes the connection, so no partial message is delivered. */
FVMAIL32API INT WINAPI SmtpWrite(INT hClient, LPCVOID lpBuffer, INT cbBuffer);
FVMAIL32API INT WINAPI SmtpWriteEx(INT hClient, LPCVOID lpBuffer, INT cbBuffer, UINT fuMode);

/* SmtpEndMessage: sends the end-of-data marker (sending DATA first when no
 * data was written) and reads the final reply. The marker adds a CR LF of
 * its own only where the last two bytes sent were not CR LF, so a text that
 * ends with a line end arrives as it was given. Returns its code (250), or
 * -1 with the reply's or the write's error. */
FVMAIL32API INT WINAPI SmtpEndMessage(INT hClient);

/* SmtpGetMessageBytesCopied: the bytes of appended message sources sent so
 * far in this transaction; *lpdwMessageSize (when not NULL) receives their
 * total size. -1 (ERROR_SMTP_HANDLE) for a handle that is not live. */
FVMAIL32API INT WINAPI SmtpGetMessageBytesCopied(INT hClient, LPDWORD lpdwMessageSize);

/* ---- Message sources and one-call send ---- */

/* SmtpAppendMessage: sends the message text of the file lpszFileName, or of
 * the clipboard's text when lpszFileName is NULL or empty, in converted
 * blocks of 512 bytes, raising SMTP_EVENT_PROGRESS after each.
 * Returns 0, or SMTP_ERROR: ERROR_SMTP_FILENAME (missing or unreadable
 * file), ERROR_SMTP_FILETYPE (not a regular file), ERROR_SMTP_CLIPBOARD, or
 * the error of a failed write. */
FVMAIL32API INT WINAPI SmtpAppendMessageA(INT hClient, LPCSTR lpszFileName);
FVMAIL32API INT WINAPI SmtpAppendMessageW(INT hClient, LPCWSTR lpszFileName);

/* SmtpSendMessage: one whole transaction: SmtpBeginMessageEx with lpszFrom
 * (declaring the size when the server offers SIZE), SmtpAddRecipient with
 * lpszRecipient, SmtpAppendMessage with lpszFileName, SmtpEndMessage.
 * A blocking client connected with SMTP_OPTION_PIPELINE whose server offers
 * PIPELINING sends RSET, MAIL, every RCPT and DATA in one batch and then
 * reads their replies in order; the outcome is the same.
 * MAIL carries BODY=8BITMIME when the text holds a byte above 127 and the
 * server offers 8BITMIME, and SMTPUTF8 when the sender or a recipient is
 * not ASCII; where the server does not offer SMTPUTF8, such an address
 * fails the call with ERROR_SMTP_ADDRESS before anything is sent.
 * Returns the final reply code (250), or -1 with the failing step's error. */
FVMAIL32API INT WINAPI SmtpSendMessageA(INT hClient, LPCSTR lpszFrom, LPCSTR lpszRecipient, LPCSTR lpszFileName);
FVMAIL32API INT WINAPI SmtpSendMessageW(INT hClient, LPCWSTR lpszFrom, LPCWSTR lpszRecipient, LPCWSTR lpszFileName);

/* ---- Message date ---- */

/* SmtpGetCurrentDate: the current local time as a message Date value, for
 * example "Wed, 04 Dec 2002 14:05:09 -0500", into lpszDate (cbMaxDate
 * characters, terminator included; cut to fit).
 * Returns the length stored; 0 when no date could be formed; -1 with
 * ERROR_SMTP_PARAMETER for a NULL buffer or a cbMaxDate below 1. */
FVMAIL32API INT WINAPI SmtpGetCurrentDateA(LPSTR lpszDate, INT cbMaxDate);
FVMAIL32API INT WINAPI SmtpGetCurrentDateW(LPWSTR lpszDate, INT cbMaxDate);

/* ---- Events ---- */

/* SmtpEnableEvents: events are also sent to hWnd as message msgEvents
 * (hWnd NULL: no event messages). On a connected client hWnd must be a
 * window and msgEvents at least WM_USER. Returns 0; -1 with
 * ERROR_SMTP_PARAMETER or ERROR_SMTP_HANDLE. */
FVMAIL32API INT WINAPI SmtpEnableEvents(INT hClient, HWND hWnd, UINT msgEvents);

/* SmtpDisableEvents: stops event messages; callbacks stay. Returns 0; -1
 * (ERROR_SMTP_HANDLE). */
FVMAIL32API INT WINAPI SmtpDisableEvents(INT hClient);

/* SmtpRegisterEvent: for every SMTP_EVENT_... bit in fEvent, lpfnEvent (NULL
 * removes it) is called with dwParam when that event occurs, before the
 * event message. Returns 0; -1 (ERROR_SMTP_HANDLE). */
FVMAIL32API INT WINAPI SmtpRegisterEvent(INT hClient, UINT fEvent, SMTPEVENTPROC lpfnEvent, DWORD_PTR dwParam);

/* SmtpFreezeEvents: in asynchronous mode, bFreeze TRUE holds socket
 * notifications back and drops events; FALSE delivers the held
 * notifications once each, and ends a freeze also once the connection is
 * gone. No effect in blocking mode or inside an event; a switch to blocking
 * mode (or the window's destruction) ends a freeze. Returns 0; -1
 * (ERROR_SMTP_HANDLE). */
FVMAIL32API INT WINAPI SmtpFreezeEvents(INT hClient, BOOL bFreeze);

/* ---- Asynchronous mode ---- */

/* SmtpAsyncNotify: hWnd NULL puts the client in blocking mode; otherwise
 * socket notifications go to hWnd (a window of the client's thread) as
 * message uMsg (at least WM_USER) and become events. Returns 0, or -1:
 * ERROR_SMTP_PARAMETER, ERROR_SMTP_BLOCKED (inside an event),
 * ERROR_SMTP_HANDLE. */
FVMAIL32API INT WINAPI SmtpAsyncNotify(INT hClient, HWND hWnd, UINT uMsg);

/* ------------------------------------------------------------------------
 * Generic names of the text functions
 * ------------------------------------------------------------------------ */
#ifdef UNICODE
#define SmtpInitialize SmtpInitializeW
#define SmtpGetErrorString SmtpGetErrorStringW
#define SmtpConnect SmtpConnectW
#define SmtpConnectEx SmtpConnectExW
#define SmtpAsyncConnect SmtpAsyncConnectW
#define SmtpAsyncConnectEx SmtpAsyncConnectExW
#define SmtpEnableTrace SmtpEnableTraceW
#define SmtpGetSecurityInformation SmtpGetSecurityInformationW
#define SmtpGetCertificateFingerprint SmtpGetCertificateFingerprintW
#define SmtpGetFailureReason SmtpGetFailureReasonW
#define SmtpSetProxy SmtpSetProxyW
#define SmtpCommand SmtpCommandW
#define SmtpGetResultString SmtpGetResultStringW
#define SmtpGetEnhancedStatus SmtpGetEnhancedStatusW
#define SmtpHello SmtpHelloW
#define SmtpHelloEx SmtpHelloExW
#define SmtpAuthenticateUser SmtpAuthenticateUserW
#define SmtpAuthenticateUserEx SmtpAuthenticateUserExW
#define SmtpVerifyAddress SmtpVerifyAddressW
#define SmtpExpandAddress SmtpExpandAddressW
#define SmtpBeginMessage SmtpBeginMessageW
#define SmtpBeginMessageEx SmtpBeginMessageExW
#define SmtpAddRecipient SmtpAddRecipientW
#define SmtpGetRefusedRecipient SmtpGetRefusedRecipientW
#define SmtpAppendMessage SmtpAppendMessageW
#define SmtpSendMessage SmtpSendMessageW
#define SmtpGetCurrentDate SmtpGetCurrentDateW
#else
#define SmtpInitialize SmtpInitializeA
#define SmtpGetErrorString SmtpGetErrorStringA
#define SmtpConnect SmtpConnectA
#define SmtpConnectEx SmtpConnectExA
#define SmtpAsyncConnect SmtpAsyncConnectA
#define SmtpAsyncConnectEx SmtpAsyncConnectExA
#define SmtpEnableTrace SmtpEnableTraceA
#define SmtpGetSecurityInformation SmtpGetSecurityInformationA
#define SmtpGetCertificateFingerprint SmtpGetCertificateFingerprintA
#define SmtpGetFailureReason SmtpGetFailureReasonA
#define SmtpSetProxy SmtpSetProxyA
#define SmtpCommand SmtpCommandA
#define SmtpGetResultString SmtpGetResultStringA
#define SmtpGetEnhancedStatus SmtpGetEnhancedStatusA
#define SmtpHello SmtpHelloA
#define SmtpHelloEx SmtpHelloExA
#define SmtpAuthenticateUser SmtpAuthenticateUserA
#define SmtpAuthenticateUserEx SmtpAuthenticateUserExA
#define SmtpVerifyAddress SmtpVerifyAddressA
#define SmtpExpandAddress SmtpExpandAddressA
#define SmtpBeginMessage SmtpBeginMessageA
#define SmtpBeginMessageEx SmtpBeginMessageExA
#define SmtpAddRecipient SmtpAddRecipientA
#define SmtpGetRefusedRecipient SmtpGetRefusedRecipientA
#define SmtpAppendMessage SmtpAppendMessageA
#define SmtpSendMessage SmtpSendMessageA
#define SmtpGetCurrentDate SmtpGetCurrentDateA
#endif

#ifdef __cplusplus
}
#endif

#endif /* FVMAIL32_H */

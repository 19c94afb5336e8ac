/* wincrypt.h - the Windows certificate records, constants and the ten
 * certificate functions that the secure channel and the security provider
 * use, declared for POSIX. Our own declarations of the standard names,
 * values and layouts; implemented by libcrypt32.so (platform/crypt32), which
 * the library loads by name as "crypt32.dll" and reaches only through
 * GetProcAddress. Usable from C and C++.
 *
 * Records that a caller passes with a size (CERT_CHAIN_PARA,
 * CERT_CHAIN_FIND_BY_ISSUER_PARA, CERT_CHAIN_POLICY_PARA,
 * CERT_CHAIN_POLICY_STATUS, SSL_EXTRA_CERT_CHAIN_POLICY_PARA) have the Windows
 * layout: on a 32-bit build their sizes are the Windows ones (checked below).
 * The CERT_E_... codes are HRESULTs; CERT_CHAIN_POLICY_STATUS.dwError holds
 * them as a DWORD, so compare with (DWORD)CERT_E_... */
#ifndef FV_PLATFORM_WINCRYPT_H
#define FV_PLATFORM_WINCRYPT_H

#include "windows.h"
#include "schannel.h" /* HCERTSTORE, PCCERT_CONTEXT */

#ifdef __cplusplus
extern "C" {
#endif

typedef ULONG_PTR HCRYPTPROV_LEGACY;
typedef HANDLE HCERTCHAINENGINE;

/* ---- Encodings ---- */
#define CRYPT_ASN_ENCODING 0x00000001
#define X509_ASN_ENCODING 0x00000001
#define PKCS_7_ASN_ENCODING 0x00010000

/* ---- Blobs and the parts of a certificate ---- */
typedef struct _CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE *pbData;
} CRYPT_INTEGER_BLOB, *PCRYPT_INTEGER_BLOB, CRYPT_UINT_BLOB, *PCRYPT_UINT_BLOB, CRYPT_OBJID_BLOB, *PCRYPT_OBJID_BLOB,
    CERT_NAME_BLOB, *PCERT_NAME_BLOB, CERT_RDN_VALUE_BLOB, *PCERT_RDN_VALUE_BLOB, CERT_BLOB, *PCERT_BLOB,
    CRYPT_DATA_BLOB, *PCRYPT_DATA_BLOB, CRYPT_HASH_BLOB, *PCRYPT_HASH_BLOB, CRYPT_DER_BLOB, *PCRYPT_DER_BLOB;

typedef struct _CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE *pbData;
    DWORD cUnusedBits;
} CRYPT_BIT_BLOB, *PCRYPT_BIT_BLOB;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

typedef struct _CERT_EXTENSION {
    LPSTR pszObjId;
    BOOL fCritical;
    CRYPT_OBJID_BLOB Value;
} CERT_EXTENSION, *PCERT_EXTENSION;

#define CERT_V1 0
#define CERT_V2 1
#define CERT_V3 2

typedef struct _CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber; /* little-endian, as Windows keeps it */
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;  /* DER of the issuer name */
    FILETIME NotBefore;     /* UTC */
    FILETIME NotAfter;      /* UTC */
    CERT_NAME_BLOB Subject; /* DER of the subject name */
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
} CERT_INFO, *PCERT_INFO;

typedef struct _CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE *pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;

/* ---- Stores ---- */
#define CERT_CLOSE_STORE_FORCE_FLAG 0x00000001
#define CERT_CLOSE_STORE_CHECK_FLAG 0x00000002

#define CERT_COMPARE_SHIFT 16
#define CERT_COMPARE_ANY 0
#define CERT_FIND_ANY (CERT_COMPARE_ANY << CERT_COMPARE_SHIFT)

/* ---- Chains ---- */
#define HCCE_CURRENT_USER ((HCERTCHAINENGINE)NULL)
#define HCCE_LOCAL_MACHINE ((HCERTCHAINENGINE)(ULONG_PTR)0x1)

#define USAGE_MATCH_TYPE_AND 0x00000000
#define USAGE_MATCH_TYPE_OR 0x00000001

typedef struct _CTL_USAGE {
    DWORD cUsageIdentifier;
    LPSTR *rgpszUsageIdentifier;
} CTL_USAGE, *PCTL_USAGE, CERT_ENHKEY_USAGE, *PCERT_ENHKEY_USAGE;

typedef struct _CERT_USAGE_MATCH {
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
} CERT_USAGE_MATCH, *PCERT_USAGE_MATCH;

/* The base form (no extra fields): 16 bytes on 32-bit Windows. */
typedef struct _CERT_CHAIN_PARA {
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
} CERT_CHAIN_PARA, *PCERT_CHAIN_PARA;

/* Trust status: error bits */
#define CERT_TRUST_NO_ERROR 0x00000000
#define CERT_TRUST_IS_NOT_TIME_VALID 0x00000001
#define CERT_TRUST_IS_NOT_TIME_NESTED 0x00000002
#define CERT_TRUST_IS_REVOKED 0x00000004
#define CERT_TRUST_IS_NOT_SIGNATURE_VALID 0x00000008
#define CERT_TRUST_IS_NOT_VALID_FOR_USAGE 0x00000010
#define CERT_TRUST_IS_UNTRUSTED_ROOT 0x00000020
#define CERT_TRUST_REVOCATION_STATUS_UNKNOWN 0x00000040
#define CERT_TRUST_IS_CYCLIC 0x00000080
#define CERT_TRUST_INVALID_EXTENSION 0x00000100
#define CERT_TRUST_INVALID_POLICY_CONSTRAINTS 0x00000200
#define CERT_TRUST_INVALID_BASIC_CONSTRAINTS 0x00000400
#define CERT_TRUST_INVALID_NAME_CONSTRAINTS 0x00000800
#define CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT 0x00001000
#define CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT 0x00002000
#define CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT 0x00004000
#define CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT 0x00008000
#define CERT_TRUST_IS_PARTIAL_CHAIN 0x00010000
#define CERT_TRUST_CTL_IS_NOT_TIME_VALID 0x00020000
#define CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID 0x00040000
#define CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE 0x00080000
#define CERT_TRUST_HAS_WEAK_SIGNATURE 0x00100000
#define CERT_TRUST_IS_OFFLINE_REVOCATION 0x01000000
#define CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY 0x02000000
#define CERT_TRUST_IS_EXPLICIT_DISTRUST 0x04000000
#define CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT 0x08000000

/* Trust status: information bits */
#define CERT_TRUST_HAS_EXACT_MATCH_ISSUER 0x00000001
#define CERT_TRUST_HAS_KEY_MATCH_ISSUER 0x00000002
#define CERT_TRUST_HAS_NAME_MATCH_ISSUER 0x00000004
#define CERT_TRUST_IS_SELF_SIGNED 0x00000008
#define CERT_TRUST_HAS_PREFERRED_ISSUER 0x00000100
#define CERT_TRUST_HAS_ISSUANCE_CHAIN_POLICY 0x00000200
#define CERT_TRUST_HAS_VALID_NAME_CONSTRAINTS 0x00000400
#define CERT_TRUST_IS_COMPLEX_CHAIN 0x00010000

typedef struct _CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
} CERT_TRUST_STATUS, *PCERT_TRUST_STATUS;

struct _CERT_REVOCATION_INFO;
struct _CERT_TRUST_LIST_INFO;

typedef struct _CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    struct _CERT_REVOCATION_INFO *pRevocationInfo; /* NULL: no revocation checking */
    PCERT_ENHKEY_USAGE pIssuanceUsage;             /* NULL: any */
    PCERT_ENHKEY_USAGE pApplicationUsage;          /* NULL: any */
    LPCWSTR pwszExtendedErrorInfo;
} CERT_CHAIN_ELEMENT, *PCERT_CHAIN_ELEMENT;
typedef const CERT_CHAIN_ELEMENT *PCCERT_CHAIN_ELEMENT;

typedef struct _CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    PCERT_CHAIN_ELEMENT *rgpElement; /* leaf first */
    struct _CERT_TRUST_LIST_INFO *pTrustListInfo;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
} CERT_SIMPLE_CHAIN, *PCERT_SIMPLE_CHAIN;
typedef const CERT_SIMPLE_CHAIN *PCCERT_SIMPLE_CHAIN;

typedef struct _CERT_CHAIN_CONTEXT CERT_CHAIN_CONTEXT, *PCERT_CHAIN_CONTEXT;
typedef const CERT_CHAIN_CONTEXT *PCCERT_CHAIN_CONTEXT;

struct _CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    PCERT_SIMPLE_CHAIN *rgpChain;
    DWORD cLowerQualityChainContext;
    PCCERT_CHAIN_CONTEXT *rgpLowerQualityChainContext;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};

/* ---- Finding chains by issuer ---- */
#define CERT_CHAIN_FIND_BY_ISSUER 1

#define CERT_CHAIN_FIND_BY_ISSUER_COMPARE_KEY_FLAG 0x0001
#define CERT_CHAIN_FIND_BY_ISSUER_COMPLEX_CHAIN_FLAG 0x0002
#define CERT_CHAIN_FIND_BY_ISSUER_CACHE_ONLY_URL_FLAG 0x0004
#define CERT_CHAIN_FIND_BY_ISSUER_LOCAL_MACHINE_FLAG 0x0008
#define CERT_CHAIN_FIND_BY_ISSUER_NO_KEY_FLAG 0x4000
#define CERT_CHAIN_FIND_BY_ISSUER_CACHE_ONLY_FLAG 0x8000

typedef BOOL(WINAPI *PFN_CERT_CHAIN_FIND_BY_ISSUER_CALLBACK)(PCCERT_CONTEXT pCert, void *pvFindArg);

/* The base form (no extra fields): 32 bytes on 32-bit Windows. */
typedef struct _CERT_CHAIN_FIND_BY_ISSUER_PARA {
    DWORD cbSize;
    LPCSTR pszUsageIdentifier; /* NULL: any usage */
    DWORD dwKeySpec;
    DWORD dwAcquirePrivateKeyFlags;
    DWORD cIssuer;            /* 0: any issuer */
    CERT_NAME_BLOB *rgIssuer; /* DER names */
    PFN_CERT_CHAIN_FIND_BY_ISSUER_CALLBACK pfnFindCallback;
    void *pvFindArg;
} CERT_CHAIN_FIND_BY_ISSUER_PARA, *PCERT_CHAIN_FIND_BY_ISSUER_PARA;
typedef CERT_CHAIN_FIND_BY_ISSUER_PARA CERT_CHAIN_FIND_ISSUER_PARA, *PCERT_CHAIN_FIND_ISSUER_PARA;

#define szOID_PKIX_KP_SERVER_AUTH "1.3.6.1.5.5.7.3.1"
#define szOID_PKIX_KP_CLIENT_AUTH "1.3.6.1.5.5.7.3.2"

/* ---- Chain policy ---- */
#define CERT_CHAIN_POLICY_BASE ((LPCSTR)(ULONG_PTR)1)
#define CERT_CHAIN_POLICY_AUTHENTICODE ((LPCSTR)(ULONG_PTR)2)
#define CERT_CHAIN_POLICY_AUTHENTICODE_TS ((LPCSTR)(ULONG_PTR)3)
#define CERT_CHAIN_POLICY_SSL ((LPCSTR)(ULONG_PTR)4)
#define CERT_CHAIN_POLICY_BASIC_CONSTRAINTS ((LPCSTR)(ULONG_PTR)5)

/* 12 bytes on 32-bit Windows. */
typedef struct _CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwFlags;
    void *pvExtraPolicyPara;
} CERT_CHAIN_POLICY_PARA, *PCERT_CHAIN_POLICY_PARA;

/* 20 bytes on 32-bit Windows. */
typedef struct _CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize;
    DWORD dwError; /* 0, or a CERT_E_... code */
    LONG lChainIndex;
    LONG lElementIndex;
    void *pvExtraPolicyStatus;
} CERT_CHAIN_POLICY_STATUS, *PCERT_CHAIN_POLICY_STATUS;

#define AUTHTYPE_CLIENT 1
#define AUTHTYPE_SERVER 2

/* fdwChecks: problems to ignore */
#define SECURITY_FLAG_IGNORE_REVOCATION 0x00000080
#define SECURITY_FLAG_IGNORE_UNKNOWN_CA 0x00000100
#define SECURITY_FLAG_IGNORE_WRONG_USAGE 0x00000200
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x00001000
#define SECURITY_FLAG_IGNORE_CERT_DATE_INVALID 0x00002000

/* The SSL policy's extra parameters: 16 bytes on 32-bit Windows. */
typedef struct _HTTPSPolicyCallbackData {
    union {
        DWORD cbStruct;
        DWORD cbSize;
    };
    DWORD dwAuthType;      /* AUTHTYPE_SERVER */
    DWORD fdwChecks;       /* SECURITY_FLAG_IGNORE_... */
    WCHAR *pwszServerName; /* UTF-16 host name or address text */
} HTTPSPolicyCallbackData, *PHTTPSPolicyCallbackData, SSL_EXTRA_CERT_CHAIN_POLICY_PARA,
    *PSSL_EXTRA_CERT_CHAIN_POLICY_PARA;

/* ---- Trust errors (HRESULTs) ---- */
#define TRUST_E_CERT_SIGNATURE ((HRESULT)0x80096004u)
#define CRYPT_E_NOT_FOUND ((HRESULT)0x80092004u)
#define CRYPT_E_NO_REVOCATION_CHECK ((HRESULT)0x80092012u)
#define CERT_E_EXPIRED ((HRESULT)0x800B0101u)
#define CERT_E_VALIDITYPERIODNESTING ((HRESULT)0x800B0102u)
#define CERT_E_ROLE ((HRESULT)0x800B0103u)
#define CERT_E_PATHLENCONST ((HRESULT)0x800B0104u)
#define CERT_E_CRITICAL ((HRESULT)0x800B0105u)
#define CERT_E_PURPOSE ((HRESULT)0x800B0106u)
#define CERT_E_ISSUERCHAINING ((HRESULT)0x800B0107u)
#define CERT_E_MALFORMED ((HRESULT)0x800B0108u)
#define CERT_E_UNTRUSTEDROOT ((HRESULT)0x800B0109u)
#define CERT_E_CHAINING ((HRESULT)0x800B010Au)
#define TRUST_E_FAIL ((HRESULT)0x800B010Bu)
#define CERT_E_REVOKED ((HRESULT)0x800B010Cu)
#define CERT_E_UNTRUSTEDTESTROOT ((HRESULT)0x800B010Du)
#define CERT_E_REVOCATION_FAILURE ((HRESULT)0x800B010Eu)
#define CERT_E_CN_NO_MATCH ((HRESULT)0x800B010Fu)
#define CERT_E_WRONG_USAGE ((HRESULT)0x800B0110u)
#define TRUST_E_EXPLICIT_DISTRUST ((HRESULT)0x800B0111u)
#define CERT_E_UNTRUSTEDCA ((HRESULT)0x800B0112u)
#define CERT_E_INVALID_POLICY ((HRESULT)0x800B0113u)
#define CERT_E_INVALID_NAME ((HRESULT)0x800B0114u)

/* ---- Names as text ---- */
#define CERT_SIMPLE_NAME_STR 1
#define CERT_OID_NAME_STR 2
#define CERT_X500_NAME_STR 3
#define CERT_XML_NAME_STR 4

#define CERT_NAME_STR_SEMICOLON_FLAG 0x40000000
#define CERT_NAME_STR_NO_PLUS_FLAG 0x20000000
#define CERT_NAME_STR_NO_QUOTING_FLAG 0x10000000
#define CERT_NAME_STR_CRLF_FLAG 0x08000000
#define CERT_NAME_STR_COMMA_FLAG 0x04000000
#define CERT_NAME_STR_REVERSE_FLAG 0x02000000

#define CERT_NAME_EMAIL_TYPE 1
#define CERT_NAME_RDN_TYPE 2
#define CERT_NAME_ATTR_TYPE 3
#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4
#define CERT_NAME_FRIENDLY_DISPLAY_TYPE 5
#define CERT_NAME_DNS_TYPE 6
#define CERT_NAME_URL_TYPE 7
#define CERT_NAME_UPN_TYPE 8

#define CERT_NAME_ISSUER_FLAG 0x00000001

/* Certificate properties (CertGetCertificateContextProperty): digests of
 * the DER encoding. */
#define CERT_MD5_HASH_PROP_ID 4
#define CERT_SHA1_HASH_PROP_ID 3
#define CERT_HASH_PROP_ID CERT_SHA1_HASH_PROP_ID
#define CERT_SHA256_HASH_PROP_ID 107

/* ---- The ten functions the library binds, and the duplicate call ---- */
HCERTSTORE WINAPI CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol);
BOOL WINAPI CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);
BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext); /* one more reference */
PCCERT_CONTEXT WINAPI CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                                 DWORD dwFindType, const void *pvFindPara,
                                                 PCCERT_CONTEXT pPrevCertContext);
PCCERT_CHAIN_CONTEXT WINAPI CertFindChainInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                                 DWORD dwFindType, const void *pvFindPara,
                                                 PCCERT_CHAIN_CONTEXT pPrevChainContext);
BOOL WINAPI CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                             PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                             PCERT_CHAIN_POLICY_STATUS pPolicyStatus);
void WINAPI CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
BOOL WINAPI CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                                    HCERTSTORE hAdditionalStore, PCERT_CHAIN_PARA pChainPara, DWORD dwFlags,
                                    LPVOID pvReserved, PCCERT_CHAIN_CONTEXT *ppChainContext);
DWORD WINAPI CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void *pvTypePara,
                                LPSTR pszNameString, DWORD cchNameString);
DWORD WINAPI CertNameToStrA(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType, LPSTR psz, DWORD csz);
BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void *pvData,
                                              DWORD *pcbData);

/* The same, as the pointer types a caller binds by name. */
typedef HCERTSTORE(WINAPI *PFN_CERT_OPEN_SYSTEM_STORE_A)(HCRYPTPROV_LEGACY, LPCSTR);
typedef BOOL(WINAPI *PFN_CERT_CLOSE_STORE)(HCERTSTORE, DWORD);
typedef BOOL(WINAPI *PFN_CERT_FREE_CERTIFICATE_CONTEXT)(PCCERT_CONTEXT);
typedef PCCERT_CONTEXT(WINAPI *PFN_CERT_DUPLICATE_CERTIFICATE_CONTEXT)(PCCERT_CONTEXT);
typedef PCCERT_CONTEXT(WINAPI *PFN_CERT_FIND_CERTIFICATE_IN_STORE)(HCERTSTORE, DWORD, DWORD, DWORD, const void *,
                                                                   PCCERT_CONTEXT);
typedef PCCERT_CHAIN_CONTEXT(WINAPI *PFN_CERT_FIND_CHAIN_IN_STORE)(HCERTSTORE, DWORD, DWORD, DWORD, const void *,
                                                                   PCCERT_CHAIN_CONTEXT);
typedef BOOL(WINAPI *PFN_CERT_VERIFY_CERTIFICATE_CHAIN_POLICY)(LPCSTR, PCCERT_CHAIN_CONTEXT, PCERT_CHAIN_POLICY_PARA,
                                                               PCERT_CHAIN_POLICY_STATUS);
typedef void(WINAPI *PFN_CERT_FREE_CERTIFICATE_CHAIN)(PCCERT_CHAIN_CONTEXT);
typedef BOOL(WINAPI *PFN_CERT_GET_CERTIFICATE_CHAIN)(HCERTCHAINENGINE, PCCERT_CONTEXT, LPFILETIME, HCERTSTORE,
                                                     PCERT_CHAIN_PARA, DWORD, LPVOID, PCCERT_CHAIN_CONTEXT *);
typedef DWORD(WINAPI *PFN_CERT_GET_NAME_STRING_A)(PCCERT_CONTEXT, DWORD, DWORD, void *, LPSTR, DWORD);
typedef DWORD(WINAPI *PFN_CERT_NAME_TO_STR_A)(DWORD, PCERT_NAME_BLOB, DWORD, LPSTR, DWORD);
typedef BOOL(WINAPI *PFN_CERT_GET_CERTIFICATE_CONTEXT_PROPERTY)(PCCERT_CONTEXT, DWORD, void *, DWORD *);

#if defined(__i386__) || (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4)
#ifdef __cplusplus
#define FV_WINCRYPT_SIZE(type, size) static_assert(sizeof(type) == (size), #type " has the Windows size")
#else
#define FV_WINCRYPT_SIZE(type, size) _Static_assert(sizeof(type) == (size), #type " has the Windows size")
#endif
FV_WINCRYPT_SIZE(CERT_CHAIN_PARA, 16);
FV_WINCRYPT_SIZE(CERT_CHAIN_FIND_BY_ISSUER_PARA, 32);
FV_WINCRYPT_SIZE(CERT_CHAIN_POLICY_PARA, 12);
FV_WINCRYPT_SIZE(CERT_CHAIN_POLICY_STATUS, 20);
FV_WINCRYPT_SIZE(SSL_EXTRA_CERT_CHAIN_POLICY_PARA, 16);
FV_WINCRYPT_SIZE(CERT_CONTEXT, 20);
FV_WINCRYPT_SIZE(CERT_INFO, 112);
FV_WINCRYPT_SIZE(CERT_CHAIN_ELEMENT, 32);
FV_WINCRYPT_SIZE(CERT_SIMPLE_CHAIN, 32);
#undef FV_WINCRYPT_SIZE
#endif

#ifdef __cplusplus
}
#endif

#endif /* FV_PLATFORM_WINCRYPT_H */

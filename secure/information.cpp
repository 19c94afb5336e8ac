/* information.cpp - SmtpGetSecurityInformationA/W: what a secure connection
 * negotiated (protocol, cipher, hash, key exchange with their strengths),
 * the verdict on the server's certificate, its validity dates (UTC) and
 * its issuer and subject as X.500 text. The texts belong to the client
 * record: an A text lives until the next query of either form, a W text
 * until the next W query, both until the client is released. */
#include "secure/secure.h"

#include "secure/reason.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {

struct TRANSLATION {
    DWORD dwFrom;
    DWORD dwTo;
};

/* The provider's values and what the record reports for them; a value
 * missing from a table is reported as that table's UNKNOWN. */
constexpr TRANSLATION ProtocolTable[] = {
    {SP_PROT_SSL2_CLIENT, SECURITY_PROTOCOL_SSL2},    {SP_PROT_SSL3_CLIENT, SECURITY_PROTOCOL_SSL3},
    {SP_PROT_PCT1_CLIENT, SECURITY_PROTOCOL_PCT1},    {SP_PROT_TLS1_CLIENT, SECURITY_PROTOCOL_TLS1},
    {SP_PROT_TLS1_1_CLIENT, SECURITY_PROTOCOL_TLS11}, {SP_PROT_TLS1_2_CLIENT, SECURITY_PROTOCOL_TLS12},
    {SP_PROT_TLS1_3_CLIENT, SECURITY_PROTOCOL_TLS13},
};
constexpr TRANSLATION CipherTable[] = {
    {CALG_RC2, SECURITY_CIPHER_RC2},           {CALG_RC4, SECURITY_CIPHER_RC4},
    {CALG_DES, SECURITY_CIPHER_DES},           {CALG_3DES, SECURITY_CIPHER_DES3},
    {CALG_SKIPJACK, SECURITY_CIPHER_SKIPJACK}, {CALG_AES_128, SECURITY_CIPHER_AES_128},
    {CALG_AES_192, SECURITY_CIPHER_AES_192},   {CALG_AES_256, SECURITY_CIPHER_AES_256},
};
constexpr TRANSLATION HashTable[] = {
    {CALG_MD5, SECURITY_HASH_MD5},         {CALG_SHA1, SECURITY_HASH_SHA},        {CALG_SHA_256, SECURITY_HASH_SHA_256},
    {CALG_SHA_384, SECURITY_HASH_SHA_384}, {CALG_SHA_512, SECURITY_HASH_SHA_512},
};
constexpr TRANSLATION KeyExchangeTable[] = {
    {CALG_RSA_KEYX, SECURITY_KEYEX_RSA}, {CALG_RSA_SIGN, SECURITY_KEYEX_RSA}, {CALG_KEA_KEYX, SECURITY_KEYEX_KEA},
    {CALG_DH_EPHEM, SECURITY_KEYEX_DH},  {CALG_ECDH, SECURITY_KEYEX_ECDH},    {CALG_ECDH_EPHEM, SECURITY_KEYEX_ECDHE},
};
/* The AES, SHA-2 and elliptic-curve values are the algorithm identifiers
 * themselves, as the secure-channel provider reports them. */
static_assert(SECURITY_CIPHER_AES_256 == CALG_AES_256 && SECURITY_HASH_SHA_384 == CALG_SHA_384 &&
              SECURITY_KEYEX_ECDHE == CALG_ECDH_EPHEM);
constexpr TRANSLATION CertificateTable[] = {
    {0, SECURITY_CERTIFICATE_VALID},
    {static_cast<DWORD>(CERT_E_CN_NO_MATCH), SECURITY_CERTIFICATE_NOMATCH},
    {static_cast<DWORD>(CERT_E_EXPIRED), SECURITY_CERTIFICATE_EXPIRED},
    {static_cast<DWORD>(CERT_E_REVOKED), SECURITY_CERTIFICATE_REVOKED},
    {static_cast<DWORD>(CERT_E_UNTRUSTEDROOT), SECURITY_CERTIFICATE_UNTRUSTED},
    {static_cast<DWORD>(CERT_E_UNTRUSTEDTESTROOT), SECURITY_CERTIFICATE_UNTRUSTED},
    {static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST), SECURITY_CERTIFICATE_UNTRUSTED},
    {static_cast<DWORD>(CERT_E_UNTRUSTEDCA), SECURITY_CERTIFICATE_UNTRUSTED},
};

template <size_t N>
DWORD Translate(const TRANSLATION (&table)[N], DWORD dwValue, DWORD dwOtherwise)
{
    for (const TRANSLATION &entry : table)
        if (entry.dwFrom == dwValue)
            return entry.dwTo;
    return dwOtherwise;
}

/* The calendar date of a day count from 1970-01-01 (proleptic Gregorian). */
void CivilFromDays(std::int64_t nDays, WORD *lpwYear, WORD *lpwMonth, WORD *lpwDay)
{
    nDays += 719468;
    std::int64_t nEra = (nDays >= 0 ? nDays : nDays - 146096) / 146097;
    std::int64_t nDayOfEra = nDays - nEra * 146097;
    std::int64_t nYearOfEra = (nDayOfEra - nDayOfEra / 1460 + nDayOfEra / 36524 - nDayOfEra / 146096) / 365;
    std::int64_t nDayOfYear = nDayOfEra - (365 * nYearOfEra + nYearOfEra / 4 - nYearOfEra / 100);
    std::int64_t nMonthIndex = (5 * nDayOfYear + 2) / 153;
    std::int64_t nDay = nDayOfYear - (153 * nMonthIndex + 2) / 5 + 1;
    std::int64_t nMonth = nMonthIndex < 10 ? nMonthIndex + 3 : nMonthIndex - 9;
    std::int64_t nYear = nYearOfEra + nEra * 400 + (nMonth <= 2 ? 1 : 0);
    *lpwYear = static_cast<WORD>(nYear);
    *lpwMonth = static_cast<WORD>(nMonth);
    *lpwDay = static_cast<WORD>(nDay);
}

/* A name as X.500 text in a new allocation, or NULL. */
LPSTR NameText(CERT_NAME_BLOB &name, DWORD dwStrType)
{
    constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    DWORD cchText = SecurityApi.pfnCertNameToStrA(kEncoding, &name, dwStrType, nullptr, 0);
    if (cchText == 0)
        return nullptr;
    auto *lpszText = new (std::nothrow) CHAR[cchText + 1];
    if (lpszText == nullptr)
        return nullptr;
    SecurityApi.pfnCertNameToStrA(kEncoding, &name, dwStrType, lpszText, cchText);
    lpszText[cchText] = '\0';
    return lpszText;
}

/* An 8-bit text in UTF-16, in a new allocation, or NULL. */
LPWSTR WideText(LPCSTR lpszText)
{
    INT cbText = static_cast<INT>(std::strlen(lpszText)) + 1;
    auto *lpszWide = new (std::nothrow) WCHAR[static_cast<size_t>(cbText)];
    if (lpszWide == nullptr)
        return nullptr;
    INT cchWide = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, lpszText, cbText, lpszWide, cbText);
    if (cchWide <= 0)
        lpszWide[0] = 0;
    lpszWide[cbText - 1] = 0;
    return lpszWide;
}

/* Steps shared by both forms: the record checked, its dwSize bytes zeroed. */
template <typename INFO>
BOOL PrepareRecord(INFO *lpSecurityInfo)
{
    if (lpSecurityInfo == nullptr || lpSecurityInfo->dwSize < sizeof(INFO)) {
        SmtpSetLastError(ERROR_SMTP_PARAMETER);
        return FALSE;
    }
    std::memset(static_cast<void *>(lpSecurityInfo), 0, lpSecurityInfo->dwSize);
    lpSecurityInfo->dwSize = sizeof(INFO);
    return TRUE;
}

/* SmtpGetSecurityInformationA from its fourth step, on a prepared record. */
BOOL FillSecurityInformation(LPSMTPCLIENT lpClient, LPSECURITYINFOA lpInfo)
{
    if (!SecurityApi.bSecurityTried)
        return TRUE;
    if (!SecurityApi.bSecurityBound) {
        SmtpSetLastError(ERROR_SMTP_SECURE_INITIALIZE);
        return FALSE;
    }
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    if (!lpClient->bSecure || lpChannel == nullptr)
        return TRUE;

    SecPkgContext_ConnectionInfo connection;
    std::memset(&connection, 0, sizeof(connection));
    lpChannel->scStatus = SecurityApi.SecurityFunctions.QueryContextAttributesA(
        &lpChannel->hContext, SECPKG_ATTR_CONNECTION_INFO, &connection);
    if (lpChannel->scStatus != SEC_E_OK) {
        SmtpSetLastError(ERROR_SMTP_SECURE_CONTEXT);
        return FALSE;
    }
    lpInfo->dwProtocol = Translate(ProtocolTable, connection.dwProtocol, SECURITY_PROTOCOL_UNKNOWN);
    lpInfo->dwCipher = Translate(CipherTable, connection.aiCipher, SECURITY_CIPHER_UNKNOWN);
    lpInfo->dwCipherStrength = connection.dwCipherStrength;
    lpInfo->dwHash = Translate(HashTable, connection.aiHash, SECURITY_HASH_UNKNOWN);
    lpInfo->dwHashStrength = connection.dwHashStrength;
    lpInfo->dwKeyExchange = Translate(KeyExchangeTable, connection.aiExch, SECURITY_KEYEX_UNKNOWN);
    lpInfo->dwCertStatus = Translate(CertificateTable, lpChannel->dwCertError, SECURITY_CERTIFICATE_INVALID);

    delete[] lpChannel->lpszIssuer;
    delete[] lpChannel->lpszSubject;
    lpChannel->lpszIssuer = nullptr;
    lpChannel->lpszSubject = nullptr;

    PCCERT_CONTEXT pCert = nullptr;
    lpChannel->scStatus = SecurityApi.SecurityFunctions.QueryContextAttributesA(
        &lpChannel->hContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &pCert);
    if (lpChannel->scStatus != SEC_E_OK || pCert == nullptr)
        return TRUE;
    PCERT_INFO lpCertInfo = pCert->pCertInfo;
    if (lpCertInfo != nullptr) {
        /* The issuer lists the parts of a multi-valued name one by one; the
         * subject joins them with a plus sign. */
        lpChannel->lpszIssuer = NameText(lpCertInfo->Issuer, CERT_X500_NAME_STR | CERT_NAME_STR_NO_PLUS_FLAG);
        lpChannel->lpszSubject = NameText(lpCertInfo->Subject, CERT_X500_NAME_STR);
        lpInfo->lpszCertIssuer = lpChannel->lpszIssuer;
        lpInfo->lpszCertSubject = lpChannel->lpszSubject;
        UtcFromFileTime(lpCertInfo->NotBefore, &lpInfo->stCertIssued);
        UtcFromFileTime(lpCertInfo->NotAfter, &lpInfo->stCertExpires);
    }
    SecurityApi.pfnCertFreeCertificateContext(pCert);
    return TRUE;
}

} // namespace

/* A file time (100-nanosecond units since 1601-01-01 UTC) as the same
 * instant in a SYSTEMTIME, day of the week included. */
void UtcFromFileTime(const FILETIME &ft, SYSTEMTIME *lpTime)
{
    constexpr std::uint64_t kTicksPerMilli = 10000;
    constexpr std::uint64_t kMillisPerDay = 86400000;
    constexpr std::int64_t kDaysFrom1601To1970 = 134774;
    std::uint64_t nTicks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    std::uint64_t nMillis = nTicks / kTicksPerMilli;
    auto nDays = static_cast<std::int64_t>(nMillis / kMillisPerDay);
    std::uint64_t nMillisOfDay = nMillis % kMillisPerDay;
    std::memset(lpTime, 0, sizeof(*lpTime));
    CivilFromDays(nDays - kDaysFrom1601To1970, &lpTime->wYear, &lpTime->wMonth, &lpTime->wDay);
    lpTime->wDayOfWeek = static_cast<WORD>((nDays + 1) % 7); /* 1601-01-01 was a Monday */
    lpTime->wHour = static_cast<WORD>(nMillisOfDay / 3600000);
    lpTime->wMinute = static_cast<WORD>(nMillisOfDay / 60000 % 60);
    lpTime->wSecond = static_cast<WORD>(nMillisOfDay / 1000 % 60);
    lpTime->wMilliseconds = static_cast<WORD>(nMillisOfDay % 1000);
}

BOOL WINAPI SmtpGetSecurityInformationA(INT hClient, LPSECURITYINFOA lpSecurityInfo)
{
    ClientRef lpClient(hClient);
    if (!lpClient || !PrepareRecord(lpSecurityInfo))
        return FALSE;
    return FillSecurityInformation(lpClient.get(), lpSecurityInfo);
}

BOOL WINAPI SmtpGetSecurityInformationW(INT hClient, LPSECURITYINFOW lpSecurityInfo)
{
    ClientRef lpClient(hClient);
    if (!lpClient || !PrepareRecord(lpSecurityInfo))
        return FALSE;
    SECURITYINFOA info;
    std::memset(&info, 0, sizeof(info));
    info.dwSize = sizeof(info);
    if (!FillSecurityInformation(lpClient.get(), &info))
        return FALSE;

    lpSecurityInfo->dwProtocol = info.dwProtocol;
    lpSecurityInfo->dwCipher = info.dwCipher;
    lpSecurityInfo->dwCipherStrength = info.dwCipherStrength;
    lpSecurityInfo->dwHash = info.dwHash;
    lpSecurityInfo->dwHashStrength = info.dwHashStrength;
    lpSecurityInfo->dwKeyExchange = info.dwKeyExchange;
    lpSecurityInfo->dwCertStatus = info.dwCertStatus;
    lpSecurityInfo->stCertIssued = info.stCertIssued;
    lpSecurityInfo->stCertExpires = info.stCertExpires;

    SECURECHANNEL *lpChannel = ChannelOf(lpClient.get());
    if (lpChannel == nullptr)
        return TRUE;
    delete[] lpChannel->lpszIssuerW;
    delete[] lpChannel->lpszSubjectW;
    lpChannel->lpszIssuerW = info.lpszCertIssuer != nullptr ? WideText(info.lpszCertIssuer) : nullptr;
    lpChannel->lpszSubjectW = info.lpszCertSubject != nullptr ? WideText(info.lpszCertSubject) : nullptr;
    lpSecurityInfo->lpszCertIssuer = lpChannel->lpszIssuerW;
    lpSecurityInfo->lpszCertSubject = lpChannel->lpszSubjectW;
    return TRUE;
}

/* credentials.cpp - a client's outbound credentials and the end of its secure
 * channel: credentials acquired at connect, renewed with a client
 * certificate from the personal store when the server asks for one, the
 * close-notify at disconnect, and the release of context, credentials and
 * buffers with the client. */
#include "secure/channel.h"
#include "secure/secure.h"

#include <cstring>
#include <new>

namespace {

/* The protocols the credentials enable for a requested SECURITY_PROTOCOL_
 * set. The default set (and every legacy bit of it) asks for TLS 1.2 and
 * TLS 1.3; the old protocols and TLS 1.0 and 1.1 are never enabled. */
DWORD EnabledProtocols(DWORD dwSecureProtocol)
{
    DWORD dwEnabled = 0;
    if (dwSecureProtocol & SECURITY_PROTOCOL_DEFAULT)
        dwEnabled |= SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
    if (dwSecureProtocol & SECURITY_PROTOCOL_TLS12)
        dwEnabled |= SP_PROT_TLS1_2_CLIENT;
    if (dwSecureProtocol & SECURITY_PROTOCOL_TLS13)
        dwEnabled |= SP_PROT_TLS1_3_CLIENT;
    return dwEnabled;
}

SECURITY_STATUS AcquireCredentials(SCHANNEL_CRED *lpCred, PCredHandle phCredentials)
{
    TimeStamp tsExpiry;
    return SecurityApi.SecurityFunctions.AcquireCredentialsHandleA(nullptr, const_cast<SEC_CHAR *>(UNISP_NAME_A),
                                                                   SECPKG_CRED_OUTBOUND, nullptr, lpCred, nullptr,
                                                                   nullptr, phCredentials, &tsExpiry);
}

SECURECHANNEL *NewChannel()
{
    auto *lpChannel = new (std::nothrow) SECURECHANNEL();
    if (lpChannel == nullptr)
        return nullptr;
    SecInvalidateHandle(&lpChannel->hCredentials);
    SecInvalidateHandle(&lpChannel->hContext);
    return lpChannel;
}

} // namespace

void DeleteContext(SECURECHANNEL *lpChannel)
{
    if (SecIsValidHandle(&lpChannel->hContext))
        SecurityApi.SecurityFunctions.DeleteSecurityContext(&lpChannel->hContext);
    SecInvalidateHandle(&lpChannel->hContext);
}

void FreeCredentials(SECURECHANNEL *lpChannel)
{
    if (SecIsValidHandle(&lpChannel->hCredentials))
        SecurityApi.SecurityFunctions.FreeCredentialsHandle(&lpChannel->hCredentials);
    SecInvalidateHandle(&lpChannel->hCredentials);
}

BOOL OpenClientCredentials(LPSMTPCLIENT lpClient, LPCSTR lpszHostName)
{
    if (!SecurityApi.bSecurityBound) {
        SmtpSetLastError(ERROR_SMTP_SECURE_INITIALIZE);
        return FALSE;
    }
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    if (lpChannel == nullptr) {
        lpChannel = NewChannel();
        if (lpChannel == nullptr) {
            SmtpSetLastError(ERROR_SMTP_MEMORY);
            return FALSE;
        }
        lpChannel->dwSecureProtocol = SECURITY_PROTOCOL_DEFAULT;
        lpClient->lpSecureChannel = lpChannel;
    }
    FreeCredentials(lpChannel);

    delete[] lpChannel->lpszServerName;
    size_t cbName = std::strlen(lpszHostName) + 1;
    lpChannel->lpszServerName = new (std::nothrow) CHAR[cbName];
    if (lpChannel->lpszServerName == nullptr) {
        SmtpSetLastError(ERROR_SMTP_MEMORY);
        return FALSE;
    }
    std::memcpy(lpChannel->lpszServerName, lpszHostName, cbName);

    /* No client certificate at first; the provider picks none by itself
     * and leaves the judgement of the server certificate to us. */
    SCHANNEL_CRED &cred = lpChannel->SchannelCred;
    std::memset(&cred, 0, sizeof(cred));
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.grbitEnabledProtocols = EnabledProtocols(lpChannel->dwSecureProtocol);
    cred.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;

    lpChannel->scStatus = AcquireCredentials(&cred, &lpChannel->hCredentials);
    if (lpChannel->scStatus != SEC_E_OK) {
        SecInvalidateHandle(&lpChannel->hCredentials);
        SmtpSetLastError(ERROR_SMTP_SECURE_CREDENTIALS);
        return FALSE;
    }
    return TRUE;
}

BOOL RenewClientCredentials(LPSMTPCLIENT lpClient)
{
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    if (!SecurityApi.bSecurityBound || lpChannel == nullptr) {
        SmtpSetLastError(ERROR_SMTP_SECURE_INITIALIZE);
        return FALSE;
    }
    SecPkgContext_IssuerListInfoEx issuers;
    std::memset(&issuers, 0, sizeof(issuers));
    lpChannel->scStatus = SecurityApi.SecurityFunctions.QueryContextAttributesA(&lpChannel->hContext,
                                                                                SECPKG_ATTR_ISSUER_LIST_EX, &issuers);
    if (lpChannel->scStatus != SEC_E_OK)
        return FALSE;

    CERT_CHAIN_FIND_BY_ISSUER_PARA para;
    std::memset(&para, 0, sizeof(para));
    para.cbSize = sizeof(para);
    para.pszUsageIdentifier = szOID_PKIX_KP_CLIENT_AUTH;
    para.cIssuer = issuers.cIssuers;
    para.rgIssuer = issuers.aIssuers;

    BOOL bRenewed = FALSE;
    if (SecurityApi.hPersonalStore != nullptr) {
        /* Each search releases the chain found before; a certificate that
         * the provider cannot use (its key is unusable) gives way to the
         * next one, in store order. */
        PCCERT_CHAIN_CONTEXT pChain = nullptr;
        while ((pChain = SecurityApi.pfnCertFindChainInStore(SecurityApi.hPersonalStore, X509_ASN_ENCODING, 0,
                                                             CERT_CHAIN_FIND_BY_ISSUER, &para, pChain)) != nullptr) {
            PCCERT_CONTEXT pCert = pChain->rgpChain[0]->rgpElement[0]->pCertContext;
            SCHANNEL_CRED cred = lpChannel->SchannelCred;
            cred.cCreds = 1;
            cred.paCred = &pCert;
            CredHandle hNew;
            lpChannel->scStatus = AcquireCredentials(&cred, &hNew);
            if (lpChannel->scStatus != SEC_E_OK)
                continue;
            FreeCredentials(lpChannel);
            lpChannel->hCredentials = hNew;
            SecurityApi.pfnCertFreeCertificateChain(pChain);
            bRenewed = TRUE;
            break;
        }
    }
    if (issuers.aIssuers != nullptr)
        SecurityApi.SecurityFunctions.FreeContextBuffer(issuers.aIssuers);
    return bRenewed;
}

BOOL ShutdownSecureChannel(LPSMTPCLIENT lpClient)
{
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    if (!SecurityApi.bSecurityBound || lpChannel == nullptr) {
        SmtpSetLastError(ERROR_SMTP_SECURE_INITIALIZE);
        return FALSE;
    }
    if (!SecIsValidHandle(&lpChannel->hContext))
        return FALSE;

    DWORD dwControl = SCHANNEL_SHUTDOWN;
    SecBuffer control = {sizeof(dwControl), SECBUFFER_TOKEN, &dwControl};
    SecBufferDesc controlDesc = {SECBUFFER_VERSION, 1, &control};
    lpChannel->scStatus = SecurityApi.SecurityFunctions.ApplyControlToken(&lpChannel->hContext, &controlDesc);
    if (lpChannel->scStatus < 0) {
        DeleteContext(lpChannel);
        return FALSE;
    }

    SecBuffer token = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc tokenDesc = {SECBUFFER_VERSION, 1, &token};
    ULONG fAttributes = 0;
    lpChannel->scStatus = SecurityApi.SecurityFunctions.InitializeSecurityContextA(
        &lpChannel->hCredentials, &lpChannel->hContext, nullptr, SECURE_REQUEST_FLAGS, 0, SECURITY_NATIVE_DREP, nullptr,
        0, &lpChannel->hContext, &tokenDesc, &fAttributes, nullptr);
    BOOL bSent = lpChannel->scStatus >= 0;
    if (bSent && token.pvBuffer != nullptr && token.cbBuffer != 0)
        bSent = lpClient->hSocket != INVALID_SOCKET &&
                Succeeded(SendWhole(lpClient, static_cast<const BYTE *>(token.pvBuffer), token.cbBuffer));
    if (token.pvBuffer != nullptr)
        SecurityApi.SecurityFunctions.FreeContextBuffer(token.pvBuffer);
    /* The send's wait may have let application code release the client,
     * whose release has then taken the channel with it. */
    if (IsReleased(lpClient))
        return FALSE;
    DeleteContext(lpChannel);
    return bSent;
}

void CloseSecureChannel(LPSMTPCLIENT lpClient)
{
    SECURECHANNEL *lpChannel = ChannelOf(lpClient);
    if (lpChannel == nullptr)
        return;
    lpClient->lpSecureChannel = nullptr;
    if (SecurityApi.bSecurityBound) {
        DeleteContext(lpChannel);
        FreeCredentials(lpChannel);
    }
    delete[] lpChannel->lpRecvBuffer;
    delete[] lpChannel->lpPlainBuffer;
    delete[] lpChannel->lpSendRecord;
    delete[] lpChannel->lpStaging;
    delete[] lpChannel->lpszServerName;
    delete[] lpChannel->lpszIssuer;
    delete[] lpChannel->lpszSubject;
    delete[] lpChannel->lpszIssuerW;
    delete[] lpChannel->lpszSubjectW;
    delete lpChannel;
}

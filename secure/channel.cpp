/* channel.cpp - the secure channel of this build: no security provider
 * module is bound yet, so binding fails with ERROR_SMTP_SECURE_INITIALIZE
 * and so does every operation that needs the provider; a secure connect
 * therefore fails cleanly before it creates a client. */
#include "secure/channel.h"

#include "core/client.h"

namespace {

BOOL NotBound(INT hClient)
{
    if (hClient != INVALID_CLIENT && LookupClient(hClient) == nullptr)
        return FALSE;
    SmtpSetLastError(ERROR_SMTP_SECURE_INITIALIZE);
    return FALSE;
}

} // namespace

BOOL BindSecurityProvider(void)
{
    return NotBound(INVALID_CLIENT);
}

BOOL OpenClientCredentials(INT hClient)
{
    return NotBound(hClient);
}

BOOL StartSecureHandshake(INT hClient)
{
    return NotBound(hClient);
}

BOOL CheckServerCertificate(INT hClient)
{
    return NotBound(hClient);
}

INT SecureRecv(INT hClient, LPVOID lpBuffer, INT cbBuffer)
{
    (void)lpBuffer;
    (void)cbBuffer;
    NotBound(hClient);
    return SMTP_ERROR;
}

INT SecureSend(INT hClient, LPCVOID lpBuffer, INT cbBuffer)
{
    (void)lpBuffer;
    (void)cbBuffer;
    NotBound(hClient);
    return SMTP_ERROR;
}

BOOL ShutdownSecureChannel(INT hClient)
{
    return NotBound(hClient);
}

void CloseSecureChannel(INT hClient)
{
    (void)hClient;
}

void UnbindSecurityProvider(void) {}

BOOL SecureSetup(INT hClient)
{
    if (!StartSecureHandshake(hClient))
        return FALSE;
    if (!CheckServerCertificate(hClient)) {
        LPSMTPCLIENT lpClient = LookupClient(hClient);
        if (lpClient == nullptr)
            return FALSE;
        if (SmtpGetLastError() != ERROR_SMTP_SECURE_CERTIFICATE ||
            !(lpClient->dwOptions & SMTP_OPTION_ACCEPT_UNVERIFIED))
            return FALSE;
    }
    return LookupClient(hClient) != nullptr;
}

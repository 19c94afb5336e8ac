/* channel.cpp - the secure channel of this build: no security provider
 * module is bound, so binding fails with ERROR_SMTP_SECURE_INITIALIZE and so
 * does every operation that needs the provider; a secure connect therefore
 * fails cleanly before it creates a client. */
#include "secure/channel.h"

#include "core/services.h"
#include "net/transport.h"

namespace {

BOOL NotBound()
{
    SmtpSetLastError(ERROR_SMTP_SECURE_INITIALIZE);
    return FALSE;
}

INT SecureRecv(LPSMTPCLIENT, LPVOID, INT)
{
    NotBound();
    return SMTP_ERROR;
}

INT SecureSend(LPSMTPCLIENT, LPCVOID, INT)
{
    NotBound();
    return SMTP_ERROR;
}

BOOL ShutdownSecureChannel(LPSMTPCLIENT)
{
    return NotBound();
}

void CloseSecureChannel(LPSMTPCLIENT) {}

BOOL StartSecureHandshake(LPSMTPCLIENT)
{
    return NotBound();
}

BOOL CheckServerCertificate(LPSMTPCLIENT)
{
    return NotBound();
}

/* The most plain bytes one protected record carries. */
size_t SecurePieceSize(LPSMTPCLIENT)
{
    return 16384;
}

const SECURELAYER SecureLayer = {SecureRecv, SecureSend, ShutdownSecureChannel, CloseSecureChannel, SecurePieceSize};

const bool bRegistered = RegisterSecureLayer(&SecureLayer) &&
                         ProvideCoreServices({nullptr, nullptr, nullptr, nullptr, nullptr, UnbindSecurityProvider});

} // namespace

BOOL BindSecurityProvider(void)
{
    return NotBound();
}

BOOL OpenClientCredentials(LPSMTPCLIENT)
{
    return NotBound();
}

BOOL SecureSetup(LPSMTPCLIENT lpClient)
{
    if (!StartSecureHandshake(lpClient))
        return FALSE;
    if (!CheckServerCertificate(lpClient)) {
        /* An unverified certificate is accepted only where the caller chose
         * so for this client. */
        if (SmtpGetLastError() != ERROR_SMTP_SECURE_CERTIFICATE ||
            !(lpClient->dwOptions & SMTP_OPTION_ACCEPT_UNVERIFIED))
            return FALSE;
    }
    return !IsReleased(lpClient);
}

void UnbindSecurityProvider(void) {}

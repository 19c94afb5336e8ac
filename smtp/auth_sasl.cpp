/* auth_sasl.cpp - logging in with a chosen mechanism: LOGIN (the exchange of
 * SmtpAuthenticateUser), PLAIN with the credentials as its initial response
 * or after the server's empty challenge, XOAUTH2 with a bearer token (an
 * error challenge is answered with an empty line), and the choice of PLAIN
 * or LOGIN by what the server offers; a further challenge after the
 * response is cancelled with "*". Every line that carries a
 * credential is marked for the trace, which records its length only.
 * Standards: RFC 4954 (AUTH, initial response, line lengths), RFC 4616
 * (PLAIN), RFC 4648 (base64), RFC 5321 section 4.5.3.1.4 (512-octet
 * command lines); XOAUTH2 as the large mail providers define it. */
#include "smtp/auth.h"

#include "core/lasterror.h"
#include "core/textconv.h"
#include "net/chain.h"
#include "smtp/engine.h"

#include <cstdio>
#include <cstring>

namespace {

/* The longest command line, CR LF included (RFC 5321): an initial response
 * that would make AUTH longer is sent after the server's challenge instead
 * (RFC 4954 section 4). */
constexpr size_t kMaxCommandLine = 512;
/* The longest response line, CR LF included: RFC 4954 section 4 names
 * 12288 octets as the line length that deployed mechanisms need. */
constexpr size_t kMaxResponseLine = 12288;
/* The longest base64 text such a line holds, and the longest message it
 * encodes. */
constexpr size_t kMaxEncoded = (kMaxResponseLine - 2) / 4 * 4;
constexpr size_t kMaxMessage = kMaxEncoded / 4 * 3;
/* The encoder asks for room for n + n/2 + 1 characters. */
constexpr size_t kEncodeRoom = kMaxMessage + kMaxMessage / 2 + 1;

constexpr DWORD kKnownMechanisms = SMTP_AUTH_LOGIN | SMTP_AUTH_PLAIN | SMTP_AUTH_XOAUTH2;

bool InRange(INT nCode, INT nLow, INT nHigh)
{
    return nCode >= nLow && nCode <= nHigh;
}

/* Clears a buffer that held a credential, in a way the compiler keeps. */
void Wipe(void *lpData, size_t cb)
{
    volatile BYTE *lpByte = static_cast<volatile BYTE *>(lpData);
    while (cb-- > 0)
        *lpByte++ = 0;
}

/* Sends one whole line that the caller built (CR LF included) and reads
 * its reply; bCredential marks it for the trace. */
INT SendLine(LPSMTPCLIENT lpClient, const CHAR *lpLine, size_t cbLine, bool bCredential)
{
    /* As the command engine: no login line leaves in the clear where the
     * client requires TLS, and nothing while a reply is outstanding. */
    if (RefusedInTheClear(lpClient, "AUTH"))
        return FailWith(ERROR_SMTP_SECURE_CONTEXT);
    if (lpClient->bResultPending)
        return FailWith(ERROR_SMTP_PARAMETER);
    lpClient->bCredentialData = bCredential ? TRUE : FALSE;
    TRANSFER sent = ChainSendLine(lpClient, lpLine, static_cast<INT>(cbLine));
    lpClient->bCredentialData = FALSE;
    if (!Succeeded(sent)) {
        SetTransferError(sent);
        return SMTP_ERROR;
    }
    lpClient->bResultPending = TRUE;
    return GetResultCode(lpClient);
}

/* The message of a mechanism, built in a buffer of its own. */
class SaslMessage {
public:
    SaslMessage() = default;
    SaslMessage(const SaslMessage &) = delete;
    SaslMessage &operator=(const SaslMessage &) = delete;
    ~SaslMessage() { Wipe(data, sizeof(data)); }

    /* Appends cb bytes; false once the message would be too long. */
    bool Append(const void *lpBytes, size_t cb)
    {
        if (cb > kMaxMessage - cbUsed)
            return bFits = false;
        std::memcpy(data + cbUsed, lpBytes, cb);
        cbUsed += cb;
        return true;
    }
    bool Append(LPCSTR lpszText) { return Append(lpszText, std::strlen(lpszText)); }

    bool fits() const { return bFits; }
    const BYTE *bytes() const { return data; }
    size_t size() const { return cbUsed; }

private:
    BYTE data[kMaxMessage];
    size_t cbUsed = 0;
    bool bFits = true;
};

/* RFC 4616: an empty authorization identity, the user, the password. */
void BuildPlain(SaslMessage &message, LPCSTR lpszUserName, LPCSTR lpszPassword)
{
    message.Append("", 1);
    message.Append(lpszUserName);
    message.Append("", 1);
    message.Append(lpszPassword);
}

/* XOAUTH2: "user=" USER ^A "auth=Bearer " TOKEN ^A ^A. */
void BuildXoauth2(SaslMessage &message, LPCSTR lpszUserName, LPCSTR lpszToken)
{
    message.Append("user=");
    message.Append(lpszUserName);
    message.Append("\x01"
                   "auth=Bearer ");
    message.Append(lpszToken);
    message.Append("\x01\x01");
}

/* The exchange of PLAIN or XOAUTH2 for the message built: the initial
 * response when "AUTH MECH response" fits a command line, otherwise "AUTH
 * MECH", the server's challenge and the response on its own line. */
INT SaslExchange(LPSMTPCLIENT lpClient, LPCSTR lpszMechanism, const SaslMessage &message, bool bErrorChallenge)
{
    /* "AUTH ", the mechanism, a space, the response, CR LF. */
    CHAR szLine[16 + kEncodeRoom + 2];
    size_t cbPrefix = static_cast<size_t>(std::snprintf(szLine, 16, "AUTH %s ", lpszMechanism));
    size_t cbMessage = message.size();
    size_t cchEncoded = (cbMessage + 2) / 3 * 4;
    if (!message.fits() || cchEncoded + 2 > kMaxResponseLine)
        return FailWith(ERROR_SMTP_MEMORY);

    INT nEncoded =
        EncodeBase64(message.bytes(), static_cast<INT>(cbMessage), szLine + cbPrefix, static_cast<INT>(kEncodeRoom));
    if (nEncoded <= 0) {
        Wipe(szLine, sizeof(szLine));
        return SMTP_ERROR;
    }
    size_t cbLine = cbPrefix + static_cast<size_t>(nEncoded);
    szLine[cbLine++] = '\r';
    szLine[cbLine++] = '\n';

    INT nResult;
    if (cbLine <= kMaxCommandLine) {
        nResult = SendLine(lpClient, szLine, cbLine, true);
    } else {
        nResult = SendCommand(lpClient, "AUTH", lpszMechanism);
        if (nResult != SMTP_ERROR && !FailIfReleased(lpClient) && !InRange(nResult, 300, 399)) {
            Wipe(szLine, sizeof(szLine));
            return FailWith(ERROR_SMTP_UNEXPECTED);
        }
        if (nResult != SMTP_ERROR && !FailIfReleased(lpClient))
            nResult = SendLine(lpClient, szLine + cbPrefix, cbLine - cbPrefix, true);
    }
    Wipe(szLine, sizeof(szLine));
    if (nResult == SMTP_ERROR || FailIfReleased(lpClient))
        return SMTP_ERROR;
    if (InRange(nResult, 200, 299))
        return nResult;
    /* A challenge after the response: XOAUTH2's error report, which the
     * client acknowledges with an empty line before the final reply. */
    if (bErrorChallenge && InRange(nResult, 300, 399)) {
        nResult = SendLine(lpClient, "\r\n", 2, false);
        if (nResult == SMTP_ERROR || FailIfReleased(lpClient))
            return SMTP_ERROR;
        if (InRange(nResult, 200, 299))
            return nResult;
    }
    return FailPromptedLogin(lpClient, nResult);
}

INT AuthenticateEx(LPSMTPCLIENT lpClient, LPCSTR lpszUserName, LPCSTR lpszPassword, DWORD dwMechanism)
{
    if (lpszUserName == nullptr || lpszUserName[0] == '\0' || lpszPassword == nullptr || lpszPassword[0] == '\0')
        return FailWith(ERROR_SMTP_PARAMETER);
    if (dwMechanism != SMTP_AUTH_AUTO && (dwMechanism & ~kKnownMechanisms) != 0)
        return FailWith(ERROR_SMTP_PARAMETER);
    if (dwMechanism != SMTP_AUTH_AUTO && (dwMechanism & (dwMechanism - 1)) != 0)
        return FailWith(ERROR_SMTP_PARAMETER);
    /* A separator of XOAUTH2's fields inside a field would change the
     * fields the server sees. */
    if (dwMechanism == SMTP_AUTH_XOAUTH2 &&
        (std::strchr(lpszUserName, '\x01') != nullptr || std::strchr(lpszPassword, '\x01') != nullptr))
        return FailWith(ERROR_SMTP_PARAMETER);
    if (INT nRefusal = LoginRefusal(lpClient); nRefusal != 0)
        return FailWith(nRefusal);

    DWORD dwOffered = lpClient->dwExtendedOptions;
    if (dwMechanism == SMTP_AUTH_AUTO)
        dwMechanism = (dwOffered & SMTP_OPTION_AUTHPLAIN) ? SMTP_AUTH_PLAIN : SMTP_AUTH_LOGIN;
    DWORD dwNeeded = dwMechanism == SMTP_AUTH_PLAIN     ? SMTP_OPTION_AUTHPLAIN
                     : dwMechanism == SMTP_AUTH_XOAUTH2 ? SMTP_OPTION_AUTHXOAUTH2
                                                        : SMTP_OPTION_AUTHLOGIN;
    if (!(dwOffered & dwNeeded))
        return FailWith(ERROR_SMTP_OPTION);

    if (dwMechanism == SMTP_AUTH_LOGIN)
        return LoginExchange(lpClient, lpszUserName, lpszPassword);
    SaslMessage message;
    if (dwMechanism == SMTP_AUTH_PLAIN) {
        BuildPlain(message, lpszUserName, lpszPassword);
        return SaslExchange(lpClient, "PLAIN", message, false);
    }
    BuildXoauth2(message, lpszUserName, lpszPassword);
    return SaslExchange(lpClient, "XOAUTH2", message, true);
}

} // namespace

INT WINAPI SmtpAuthenticateUserExA(INT hClient, LPCSTR lpszUserName, LPCSTR lpszPassword, DWORD dwMechanism)
{
    ClientRef client(hClient);
    if (!client)
        return SMTP_ERROR;
    return AuthenticateEx(client.get(), lpszUserName, lpszPassword, dwMechanism);
}

INT WINAPI SmtpAuthenticateUserExW(INT hClient, LPCWSTR lpszUserName, LPCWSTR lpszPassword, DWORD dwMechanism)
{
    AnsiArgument userName(lpszUserName);
    AnsiArgument password(lpszPassword);
    if (!userName.ok() || !password.ok())
        return FailWith(ERROR_SMTP_MEMORY);
    INT nResult = SmtpAuthenticateUserExA(hClient, userName.get(), password.get(), dwMechanism);
    if (password.data() != nullptr)
        Wipe(password.data(), std::strlen(password.data()));
    return nResult;
}

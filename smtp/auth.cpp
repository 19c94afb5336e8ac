/* auth.cpp - logging in with AUTH LOGIN: the user name and the password are
 * each answered to the server's prompt as one base64 line, marked so that
 * the trace records them by length only; an exchange that ends while the
 * server still prompts is cancelled with "*". Standards: RFC 4954 (AUTH),
 * RFC 4648 (base64). */
#include "smtp/auth.h"

#include "core/client.h"
#include "core/lasterror.h"
#include "core/textconv.h"
#include "net/chain.h"
#include "smtp/engine.h"

#include <cstring>

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* The capacity the exchange offers the encoder: 255 of a 256-byte line. */
constexpr INT kCredentialCapacity = 255;

bool InRange(INT nCode, INT nLow, INT nHigh)
{
    return nCode >= nLow && nCode <= nHigh;
}

/* Sends one credential line; bCredentialData marks it for the trace. */
INT SendCredential(LPSMTPCLIENT lpClient, LPCSTR lpszLine)
{
    lpClient->bCredentialData = TRUE;
    INT nResult = SendCommand(lpClient, lpszLine, nullptr);
    lpClient->bCredentialData = FALSE;
    if (FailIfReleased(lpClient))
        return SMTP_ERROR;
    return nResult;
}

/* Encodes a credential for the line, or abandons the exchange: the server
 * is waiting for an answer to its prompt, so it is cancelled, and the call
 * fails as the encoder said. */
bool EncodeCredential(LPSMTPCLIENT lpClient, LPCSTR lpszCredential, CHAR (&szLine)[256])
{
    if (EncodeBase64(reinterpret_cast<const BYTE *>(lpszCredential), static_cast<INT>(std::strlen(lpszCredential)),
                     szLine, kCredentialCapacity) > 0)
        return true;
    INT nError = SmtpGetLastError();
    CancelExchange(lpClient);
    if (!FailIfReleased(lpClient))
        SmtpSetLastError(nError);
    return false;
}

} // namespace

void CancelExchange(LPSMTPCLIENT lpClient)
{
    INT nResult = SendCommand(lpClient, "*", nullptr);
    if (!FailIfReleased(lpClient) && InRange(nResult, 300, 399))
        AbandonConnection(lpClient);
}

INT FailPromptedLogin(LPSMTPCLIENT lpClient, INT nResult)
{
    if (InRange(nResult, 300, 399)) {
        CancelExchange(lpClient);
        if (FailIfReleased(lpClient))
            return SMTP_ERROR;
    }
    return FailWith(ERROR_SMTP_AUTHFAILED);
}

INT EncodeBase64(const BYTE *lpSource, INT cbSource, LPSTR lpszOutput, INT cchOutput)
{
    if (lpSource == nullptr || cbSource < 0 || lpszOutput == nullptr || cchOutput < 1) {
        SmtpSetLastError(ERROR_SMTP_PARAMETER);
        return 0;
    }
    if (cbSource == 0) {
        lpszOutput[0] = '\0';
        SmtpSetLastError(ERROR_SMTP_NONE);
        return 0;
    }
    INT cchEncoded = (cbSource + 2) / 3 * 4;
    if (cchOutput < cbSource + cbSource / 2 + 1 || cchOutput < cchEncoded + 1) {
        SmtpSetLastError(ERROR_SMTP_MEMORY);
        return 0;
    }
    INT nOut = 0;
    INT i = 0;
    for (; i + 2 < cbSource; i += 3) {
        DWORD dwGroup = (DWORD(lpSource[i]) << 16) | (DWORD(lpSource[i + 1]) << 8) | DWORD(lpSource[i + 2]);
        lpszOutput[nOut++] = kBase64Alphabet[(dwGroup >> 18) & 63];
        lpszOutput[nOut++] = kBase64Alphabet[(dwGroup >> 12) & 63];
        lpszOutput[nOut++] = kBase64Alphabet[(dwGroup >> 6) & 63];
        lpszOutput[nOut++] = kBase64Alphabet[dwGroup & 63];
    }
    if (i < cbSource) {
        DWORD dwGroup = DWORD(lpSource[i]) << 16;
        if (i + 1 < cbSource)
            dwGroup |= DWORD(lpSource[i + 1]) << 8;
        lpszOutput[nOut++] = kBase64Alphabet[(dwGroup >> 18) & 63];
        lpszOutput[nOut++] = kBase64Alphabet[(dwGroup >> 12) & 63];
        lpszOutput[nOut++] = i + 1 < cbSource ? kBase64Alphabet[(dwGroup >> 6) & 63] : '=';
        lpszOutput[nOut++] = '=';
    }
    lpszOutput[nOut] = '\0';
    return nOut;
}

INT LoginRefusal(LPSMTPCLIENT lpClient)
{
    if (ReplyNotItsOwn(lpClient))
        return ERROR_SMTP_BLOCKED;
    if (RefusedInTheClear(lpClient, "AUTH"))
        return ERROR_SMTP_SECURE_CONTEXT;
    if (lpClient->bDataMode)
        return ERROR_SMTP_DATA;
    if (!lpClient->bExtended)
        return ERROR_SMTP_NOSUPPORT;
    return 0;
}

INT WINAPI SmtpAuthenticateUserA(INT hClient, LPCSTR lpszUserName, LPCSTR lpszPassword)
{
    ClientRef client(hClient);
    if (!client)
        return SMTP_ERROR;
    LPSMTPCLIENT lpClient = client.get();
    if (lpszUserName == nullptr || lpszUserName[0] == '\0' || lpszPassword == nullptr || lpszPassword[0] == '\0')
        return FailWith(ERROR_SMTP_PARAMETER);
    if (INT nRefusal = LoginRefusal(lpClient); nRefusal != 0)
        return FailWith(nRefusal);
    if (!(lpClient->dwExtendedOptions & SMTP_OPTION_AUTHLOGIN))
        return FailWith(ERROR_SMTP_OPTION);
    return LoginExchange(lpClient, lpszUserName, lpszPassword);
}

INT LoginExchange(LPSMTPCLIENT lpClient, LPCSTR lpszUserName, LPCSTR lpszPassword)
{
    INT nResult = SendCommand(lpClient, "AUTH", "LOGIN");
    if (nResult == SMTP_ERROR || FailIfReleased(lpClient))
        return SMTP_ERROR;
    if (!InRange(nResult, 300, 399))
        return FailWith(ERROR_SMTP_UNEXPECTED);

    CHAR szLine[256];
    if (!EncodeCredential(lpClient, lpszUserName, szLine))
        return SMTP_ERROR;
    nResult = SendCredential(lpClient, szLine);
    if (nResult == SMTP_ERROR)
        return SMTP_ERROR;
    if (!InRange(nResult, 300, 399))
        return FailWith(ERROR_SMTP_UNEXPECTED);

    if (!EncodeCredential(lpClient, lpszPassword, szLine))
        return SMTP_ERROR;
    nResult = SendCredential(lpClient, szLine);
    std::memset(szLine, 0, sizeof(szLine));
    if (nResult == SMTP_ERROR)
        return SMTP_ERROR;
    if (!InRange(nResult, 200, 299))
        return FailPromptedLogin(lpClient, nResult);
    return nResult;
}

INT WINAPI SmtpAuthenticateUserW(INT hClient, LPCWSTR lpszUserName, LPCWSTR lpszPassword)
{
    AnsiArgument userName(lpszUserName);
    AnsiArgument password(lpszPassword);
    if (!userName.ok() || !password.ok())
        return FailWith(ERROR_SMTP_MEMORY);
    INT nResult = SmtpAuthenticateUserA(hClient, userName.get(), password.get());
    if (password.data() != nullptr)
        std::memset(password.data(), 0, std::strlen(password.data()));
    return nResult;
}

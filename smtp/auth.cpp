/* auth.cpp - SmtpAuthenticateUser: AUTH LOGIN through the login engine
 * (the user name and the password each answered to the server's prompt as
 * one base64 line, marked so that the trace records them by length only);
 * the checks every login makes first; the cancel of an exchange with "*";
 * the base64 encoder. Standards: RFC 4954 (AUTH), RFC 4648 (base64). */
#include "smtp/auth.h"

#include "core/client.h"
#include "core/lasterror.h"
#include "core/textconv.h"
#include "net/chain.h"
#include "smtp/engine.h"
#include "smtp/sasl.h"

#include <cstring>

namespace {

// Runs the AUTH LOGIN exchange on top of the command engine. The A entry point checks the
// arguments, LoginRefusal and the offered mechanism before anything is sent; LoginExchange then
// needs a 3xx reply, sends the encoded user name, needs another 3xx, sends the password and
// accepts only a 2xx. Each step depends on the reply before it, so the order is fixed. Reading a
// reply can release the client, hence the repeated IsReleased checks. The W entry point converts
// its arguments and goes through the A form.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool InRange(INT nCode, INT nLow, INT nHigh)
{
    return nCode >= nLow && nCode <= nHigh;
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
    // Either bound can be the larger: 1 byte needs 2 by the first and 5 by the second, 12 bytes
    // need 19 and 17.
    if (cchOutput < cbSource + cbSource / 2 + 1 || cchOutput < cchEncoded + 1) {
        SmtpSetLastError(ERROR_SMTP_MEMORY);
        return 0;
    }
    INT nOut = 0;
    INT i = 0;
    for (; i + 2 < cbSource; i += 3) {
        // Three bytes form 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
        // 5, 46 and so "TWFu".
        DWORD dwGroup = (DWORD(lpSource[i]) << 16) | (DWORD(lpSource[i + 1]) << 8) | DWORD(lpSource[i + 2]);
        lpszOutput[nOut++] = kBase64Alphabet[(dwGroup >> 18) & 63];
        lpszOutput[nOut++] = kBase64Alphabet[(dwGroup >> 12) & 63];
        lpszOutput[nOut++] = kBase64Alphabet[(dwGroup >> 6) & 63];
        lpszOutput[nOut++] = kBase64Alphabet[dwGroup & 63];
    }
    // One or two bytes remain; the missing ones count as zero bits and "=" fills the group: "M"
    // gives "TQ==", "Ma" gives "TWE=".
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
    return SaslLogin(lpClient, SaslFind(SMTP_AUTH_LOGIN), lpszUserName, lpszPassword);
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

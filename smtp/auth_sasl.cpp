/* auth_sasl.cpp - SmtpAuthenticateUserEx: the checks of a login with a
 * chosen mechanism (or the automatic choice), then the exchange of the
 * login engine (sasl.cpp), whose table holds every mechanism: LOGIN, PLAIN,
 * XOAUTH2, CRAM-MD5, SCRAM-SHA-256 and -PLUS, OAUTHBEARER, EXTERNAL.
 * Every line that carries a credential is marked for the trace, which
 * records its length only. The W form hands over its texts in the ANSI
 * code page and in UTF-8, and each mechanism takes the form it is defined
 * in. Standards: RFC 4954 (AUTH), RFC 4422 (SASL). */
#include "smtp/auth.h"

#include "core/lasterror.h"
#include "core/textconv.h"
#include "net/chain.h"
#include "secure/crypto.h"
#include "smtp/sasl.h"

#include <cstring>
#include <initializer_list>

namespace {

bool Empty(LPCSTR lpsz)
{
    return lpsz == nullptr || lpsz[0] == '\0';
}

/* The W form's texts in UTF-8, for the mechanisms whose texts are UTF-8
 * (SCRAM, OAUTHBEARER, EXTERNAL); the A forms' texts are taken as given. */
struct UTF8TEXTS {
    LPCSTR lpszUserName;
    LPCSTR lpszPassword;
};

INT AuthenticateEx(LPSMTPCLIENT lpClient, LPCSTR lpszUserName, LPCSTR lpszPassword, DWORD dwMechanism,
                   const UTF8TEXTS *lpUtf8 = nullptr)
{
    const SASLMECHANISM *lpMechanism = nullptr;
    if (dwMechanism != SMTP_AUTH_AUTO && (lpMechanism = SaslFind(dwMechanism)) == nullptr)
        return FailWith(ERROR_SMTP_PARAMETER);
    /* EXTERNAL logs in by the client certificate: the name is only the
     * authorization identity, and there is no password. */
    bool bExternal = lpMechanism != nullptr && !lpMechanism->bNeedsSecret;
    if (bExternal) {
        if (lpszUserName == nullptr)
            lpszUserName = "";
        lpszPassword = "";
    } else if (Empty(lpszUserName) || Empty(lpszPassword)) {
        return FailWith(ERROR_SMTP_PARAMETER);
    }
    /* A separator of the token mechanisms' fields inside a field would
     * change the fields the server sees. */
    if ((dwMechanism == SMTP_AUTH_XOAUTH2 || dwMechanism == SMTP_AUTH_OAUTHBEARER) &&
        (std::strchr(lpszUserName, '\x01') != nullptr || std::strchr(lpszPassword, '\x01') != nullptr))
        return FailWith(ERROR_SMTP_PARAMETER);
    if (INT nRefusal = LoginRefusal(lpClient); nRefusal != 0)
        return FailWith(nRefusal);

    if (lpMechanism == nullptr && (lpMechanism = SaslChoose(lpClient)) == nullptr)
        return SMTP_ERROR;
    if (!(lpClient->dwExtendedOptions & lpMechanism->dwOption))
        return FailWith(ERROR_SMTP_OPTION);
    if (lpMechanism->dwAuth == SMTP_AUTH_SCRAMSHA256PLUS && !ChainIsEncrypted(lpClient))
        return FailWith(ERROR_SMTP_SECURE_CONTEXT);
    if (lpMechanism->bNeedsCrypto && !CryptoAvailable())
        return FailWith(ERROR_SMTP_SECURE_INITIALIZE);
    if (lpUtf8 != nullptr && lpMechanism->bUtf8) {
        lpszUserName = lpUtf8->lpszUserName == nullptr ? "" : lpUtf8->lpszUserName;
        lpszPassword = bExternal ? "" : lpUtf8->lpszPassword;
    }
    return SaslLogin(lpClient, lpMechanism, lpszUserName, lpszPassword);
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
    AnsiArgument userNameUtf8(lpszUserName, CP_UTF8);
    AnsiArgument passwordUtf8(lpszPassword, CP_UTF8);
    INT nResult = SMTP_ERROR;
    if (!userName.ok() || !password.ok() || !userNameUtf8.ok() || !passwordUtf8.ok()) {
        FailWith(ERROR_SMTP_MEMORY);
    } else {
        ClientRef client(hClient);
        const UTF8TEXTS utf8 = {userNameUtf8.get(), passwordUtf8.get()};
        if (client)
            nResult = AuthenticateEx(client.get(), userName.get(), password.get(), dwMechanism, &utf8);
    }
    for (AnsiArgument *lpSecret : {&password, &passwordUtf8})
        if (lpSecret->data() != nullptr)
            SaslWipe(lpSecret->data(), std::strlen(lpSecret->data()));
    return nResult;
}

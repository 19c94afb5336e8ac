/* sasl.cpp - the login engine: the table of mechanisms, the automatic
 * choice among those the server offered, and the exchange that runs one of
 * them: the AUTH command (with the initial response where the line allows
 * it), each challenge decoded and handed to the mechanism, each response
 * sent as a line that the trace records by length only, and the outcome
 * judged by what the mechanism expects. Standards: RFC 4954 (AUTH, "*",
 * "=", line lengths), RFC 4422 (SASL), RFC 4648 (base64), RFC 5321
 * section 4.5.3.1.4 (512-octet command lines). */
#include "smtp/sasl.h"

#include "core/lasterror.h"
#include "net/chain.h"
#include "secure/channelbinding.h"
#include "secure/crypto.h"
#include "smtp/auth.h"
#include "smtp/engine.h"

#include <cstdio>

namespace {

constexpr SASLMECHANISM kMechanisms[] = {
    /* name, value, option, replayable, initial response, mutual, secret, crypto, UTF-8, step */
    {"LOGIN", SMTP_AUTH_LOGIN, SMTP_OPTION_AUTHLOGIN, true, false, false, true, false, false, SaslLoginStep},
    {"PLAIN", SMTP_AUTH_PLAIN, SMTP_OPTION_AUTHPLAIN, true, true, false, true, false, false, SaslPlainStep},
    {"XOAUTH2", SMTP_AUTH_XOAUTH2, SMTP_OPTION_AUTHXOAUTH2, true, true, false, true, false, false, SaslXoauth2Step},
    {"CRAM-MD5", SMTP_AUTH_CRAMMD5, SMTP_OPTION_AUTHCRAMMD5, false, false, false, true, true, false, SaslCramMd5Step},
    {"SCRAM-SHA-256", SMTP_AUTH_SCRAMSHA256, SMTP_OPTION_AUTHSCRAMSHA256, false, true, true, true, true, true,
     SaslScramStep},
    {"SCRAM-SHA-256-PLUS", SMTP_AUTH_SCRAMSHA256PLUS, SMTP_OPTION_AUTHSCRAMSHA256PLUS, false, true, true, true, true,
     true, SaslScramStep},
    {"OAUTHBEARER", SMTP_AUTH_OAUTHBEARER, SMTP_OPTION_AUTHOAUTHBEARER, true, true, false, true, false, true,
     SaslOauthBearerStep},
    {"EXTERNAL", SMTP_AUTH_EXTERNAL, SMTP_OPTION_AUTHEXTERNAL, false, true, false, false, false, true,
     SaslExternalStep},
};

/* The longest command line, CR LF included (RFC 5321): an initial response
 * that would make AUTH longer is sent after the server's challenge instead
 * (RFC 4954 section 4). */
constexpr size_t kMaxCommandLine = 512;
/* The encoder asks for room for n + n/2 + 1 characters. */
constexpr size_t kEncodeRoom = kSaslMaxMessage + kSaslMaxMessage / 2 + 1;
/* AUTH LOGIN offers the encoder 255 of a 256-byte line, as it always has. */
constexpr INT kLoginCapacity = 255;
/* Challenges a login may take before it is given up. */
constexpr INT kMaxRounds = 10;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool InRange(INT nCode, INT nLow, INT nHigh)
{
    return nCode >= nLow && nCode <= nHigh;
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

/* A line that goes through the command engine, as AUTH LOGIN's lines do. */
INT SendCommandLine(LPSMTPCLIENT lpClient, LPCSTR lpszLine)
{
    lpClient->bCredentialData = TRUE;
    INT nResult = SendCommand(lpClient, lpszLine, nullptr);
    lpClient->bCredentialData = FALSE;
    if (FailIfReleased(lpClient))
        return SMTP_ERROR;
    return nResult;
}

/* Cancels the exchange with "*" and fails with nError. */
INT Abandon(LPSMTPCLIENT lpClient, INT nError)
{
    CancelExchange(lpClient);
    if (FailIfReleased(lpClient))
        return SMTP_ERROR;
    return FailWith(nError);
}

/* The base64 text of the last reply (a challenge): behind the code and its
 * separator, without trailing spaces. */
void ChallengeText(LPSMTPCLIENT lpClient, const CHAR **lplpText, size_t *lpcchText)
{
    const CHAR *lpText = lpClient->szResultString;
    size_t cch = std::strlen(lpText);
    if (cch >= 3 && lpText[0] >= '0' && lpText[0] <= '9' && lpText[1] >= '0' && lpText[1] <= '9' && lpText[2] >= '0' &&
        lpText[2] <= '9') {
        lpText += 3;
        cch -= 3;
        if (cch > 0 && (*lpText == ' ' || *lpText == '-')) {
            ++lpText;
            --cch;
        }
    }
    while (cch > 0 && (lpText[cch - 1] == ' ' || lpText[cch - 1] == '\r' || lpText[cch - 1] == '\n'))
        --cch;
    *lplpText = lpText;
    *lpcchText = cch;
}

/* Encodes a response into lpLine as base64 and CR LF (an empty response is
 * the empty line); false when it does not fit a response line. */
bool EncodeResponse(const SaslMessage &response, CHAR *lpLine, size_t *lpcbLine)
{
    size_t cchEncoded = (response.size() + 2) / 3 * 4;
    if (!response.fits() || cchEncoded + 2 > kSaslMaxResponseLine)
        return false;
    INT nEncoded = 0;
    if (response.size() > 0) {
        nEncoded =
            EncodeBase64(response.bytes(), static_cast<INT>(response.size()), lpLine, static_cast<INT>(kEncodeRoom));
        if (nEncoded <= 0)
            return false;
    }
    size_t cbLine = static_cast<size_t>(nEncoded);
    lpLine[cbLine++] = '\r';
    lpLine[cbLine++] = '\n';
    *lpcbLine = cbLine;
    return true;
}

/* The state of one login, wiped when it ends. */
struct LoginState {
    SASLEXCHANGE x;
    SaslMessage response;
    /* "AUTH ", the mechanism, a space, the response, CR LF. */
    CHAR szLine[32 + kEncodeRoom + 2];
    BYTE abChallenge[SMTP_BUFFER_SIZE];
    ~LoginState()
    {
        SaslWipe(&x, sizeof(x));
        SaslWipe(szLine, sizeof(szLine));
        SaslWipe(abChallenge, sizeof(abChallenge));
    }
};

/* The first command: with the initial response where the mechanism has
 * one and the line allows it, else alone (a reply other than a challenge
 * is then unexpected) and the initial response, if any, as the answer to
 * the challenge. The reply code, or SMTP_ERROR. */
INT StartExchange(LoginState &s, const SASLMECHANISM *lpMechanism)
{
    LPSMTPCLIENT lpClient = s.x.lpClient;
    if (!lpMechanism->bInitialResponse) {
        INT nResult = SendCommand(lpClient, "AUTH", lpMechanism->lpszName);
        if (nResult == SMTP_ERROR || FailIfReleased(lpClient))
            return SMTP_ERROR;
        if (!InRange(nResult, 300, 399))
            return FailWith(ERROR_SMTP_UNEXPECTED);
        return nResult;
    }

    if (lpMechanism->pfnStep(s.x, nullptr, 0, s.response) != SASL_RESPOND)
        return FailWith(s.x.nError);
    size_t cbPrefix = static_cast<size_t>(std::snprintf(s.szLine, 32, "AUTH %s ", lpMechanism->lpszName));
    size_t cbResponse = 0;
    if (!EncodeResponse(s.response, s.szLine + cbPrefix, &cbResponse))
        return FailWith(ERROR_SMTP_MEMORY);
    s.response.Clear();
    /* An empty initial response is "=" (RFC 4954 section 4). */
    if (cbResponse == 2) {
        std::memcpy(s.szLine + cbPrefix, "=\r\n", 3);
        cbResponse = 3;
    }
    size_t cbLine = cbPrefix + cbResponse;
    INT nResult;
    if (cbLine <= kMaxCommandLine) {
        nResult = SendLine(lpClient, s.szLine, cbLine, true);
    } else {
        nResult = SendCommand(lpClient, "AUTH", lpMechanism->lpszName);
        if (nResult == SMTP_ERROR || FailIfReleased(lpClient))
            return SMTP_ERROR;
        if (!InRange(nResult, 300, 399))
            return FailWith(ERROR_SMTP_UNEXPECTED);
        nResult = SendLine(lpClient, s.szLine + cbPrefix, cbResponse, true);
    }
    SaslWipe(s.szLine, cbLine);
    if (nResult == SMTP_ERROR || FailIfReleased(lpClient))
        return SMTP_ERROR;
    return nResult;
}

/* Answers one challenge: the mechanism's step, then its response sent.
 * The reply code, or SMTP_ERROR. */
INT AnswerChallenge(LoginState &s, const SASLMECHANISM *lpMechanism)
{
    LPSMTPCLIENT lpClient = s.x.lpClient;
    const CHAR *lpText = nullptr;
    size_t cchText = 0;
    ChallengeText(lpClient, &lpText, &cchText);
    size_t cbChallenge = 0;
    s.x.bChallengeValid = SaslBase64Decode(lpText, cchText, s.abChallenge, sizeof(s.abChallenge), &cbChallenge);
    if (!s.x.bChallengeValid)
        cbChallenge = 0;
    ++s.x.nStep;
    s.x.bCredential = true;
    s.response.Clear();
    switch (lpMechanism->pfnStep(s.x, s.abChallenge, cbChallenge, s.response)) {
    case SASL_RESPOND:
        break;
    case SASL_CLOSE:
        AbandonConnection(lpClient);
        return FailWith(s.x.nError);
    case SASL_ABANDON:
    default:
        return Abandon(lpClient, s.x.nError);
    }

    INT nResult;
    if (lpMechanism->dwAuth == SMTP_AUTH_LOGIN) {
        /* Each credential as one base64 line of at most 255 characters. */
        CHAR szLine[256];
        if (EncodeBase64(s.response.bytes(), static_cast<INT>(s.response.size()), szLine, kLoginCapacity) <= 0) {
            INT nError = SmtpGetLastError();
            CancelExchange(lpClient);
            if (FailIfReleased(lpClient))
                return SMTP_ERROR;
            return FailWith(nError);
        }
        nResult = SendCommandLine(lpClient, szLine);
        SaslWipe(szLine, sizeof(szLine));
    } else {
        size_t cbLine = 0;
        if (!EncodeResponse(s.response, s.szLine, &cbLine))
            return Abandon(lpClient, ERROR_SMTP_MEMORY);
        nResult = SendLine(lpClient, s.szLine, cbLine, s.x.bCredential && cbLine > 2);
        SaslWipe(s.szLine, cbLine);
    }
    s.response.Clear();
    if (nResult == SMTP_ERROR || FailIfReleased(lpClient))
        return SMTP_ERROR;
    return nResult;
}

} // namespace

void SaslWipe(void *lpData, size_t cbData)
{
    CryptoWipe(lpData, cbData);
}

const SASLMECHANISM *SaslMechanisms(size_t *lpnCount)
{
    *lpnCount = sizeof(kMechanisms) / sizeof(kMechanisms[0]);
    return kMechanisms;
}

const SASLMECHANISM *SaslFind(DWORD dwAuth)
{
    for (const SASLMECHANISM &mechanism : kMechanisms)
        if (mechanism.dwAuth == dwAuth)
            return &mechanism;
    return nullptr;
}

const SASLMECHANISM *SaslChoose(LPSMTPCLIENT lpClient)
{
    DWORD dwOffered = lpClient->dwExtendedOptions;
    bool bSecure = ChainIsEncrypted(lpClient);
    /* The SCRAM forms first: -PLUS where the channel can be bound. */
    if ((dwOffered & SMTP_OPTION_AUTHSCRAMSHA256PLUS) && bSecure && CryptoAvailable()) {
        BYTE abBinding[CHANNEL_BINDING_MAX];
        DWORD cbBinding = 0;
        if (SecureChannelBinding(lpClient, CHANNEL_BINDING_TLS_SERVER_END_POINT, abBinding, &cbBinding))
            return SaslFind(SMTP_AUTH_SCRAMSHA256PLUS);
    }
    if ((dwOffered & SMTP_OPTION_AUTHSCRAMSHA256) && CryptoAvailable())
        return SaslFind(SMTP_AUTH_SCRAMSHA256);
    /* In the clear, a challenge-response mechanism rather than the password
     * itself; where one is offered but cannot be run, nothing is sent. */
    if (!bSecure) {
        if ((dwOffered & SMTP_OPTION_AUTHCRAMMD5) && CryptoAvailable())
            return SaslFind(SMTP_AUTH_CRAMMD5);
        if (dwOffered & (SMTP_OPTION_AUTHCRAMMD5 | SMTP_OPTION_AUTHSCRAMSHA256)) {
            FailWith(ERROR_SMTP_SECURE_INITIALIZE);
            return nullptr;
        }
        if (dwOffered & SMTP_OPTION_AUTHSCRAMSHA256PLUS) {
            FailWith(ERROR_SMTP_SECURE_CONTEXT);
            return nullptr;
        }
    }
    return SaslFind((dwOffered & SMTP_OPTION_AUTHPLAIN) ? SMTP_AUTH_PLAIN : SMTP_AUTH_LOGIN);
}

INT SaslLogin(LPSMTPCLIENT lpClient, const SASLMECHANISM *lpMechanism, LPCSTR lpszUser, LPCSTR lpszSecret)
{
    LoginState s;
    std::memset(&s.x, 0, sizeof(s.x));
    s.x.lpClient = lpClient;
    s.x.lpMechanism = lpMechanism;
    s.x.lpszUser = lpszUser;
    s.x.lpszSecret = lpszSecret;
    s.x.bCredential = true;
    s.x.nError = ERROR_SMTP_AUTHFAILED;

    INT nResult = StartExchange(s, lpMechanism);
    for (INT nRound = 0; nResult != SMTP_ERROR; ++nRound) {
        if (InRange(nResult, 200, 299)) {
            if (s.x.bExpectOutcome && (!lpMechanism->bMutual || s.x.bServerProved))
                return nResult;
            /* A success the server has not earned: it never proved that it
             * knows the password, so the connection cannot be trusted. */
            if (lpMechanism->bMutual) {
                AbandonConnection(lpClient);
                return FailWith(ERROR_SMTP_AUTHFAILED);
            }
            return FailWith(s.x.nError);
        }
        if (!InRange(nResult, 300, 399))
            return s.x.bExpectOutcome ? FailPromptedLogin(lpClient, nResult) : FailWith(s.x.nError);
        if (nRound == kMaxRounds)
            return Abandon(lpClient, ERROR_SMTP_AUTHFAILED);
        nResult = AnswerChallenge(s, lpMechanism);
    }
    return SMTP_ERROR;
}

bool SaslBase64Decode(const CHAR *lpText, size_t cchText, BYTE *lpOutput, size_t cbOutput, size_t *lpcbOutput)
{
    *lpcbOutput = 0;
    if (cchText % 4 != 0)
        return false;
    size_t cbOut = 0;
    for (size_t i = 0; i < cchText; i += 4) {
        DWORD dwGroup = 0;
        int nPad = 0;
        for (size_t j = 0; j < 4; ++j) {
            CHAR ch = lpText[i + j];
            DWORD dwValue = 0;
            if (ch == '=') {
                /* Padding only in the last group, only at its end. */
                if (i + 4 != cchText || j < 2)
                    return false;
                ++nPad;
            } else {
                if (nPad > 0 || ch == '\0')
                    return false;
                const char *lpFound = std::strchr(kAlphabet, ch);
                if (lpFound == nullptr)
                    return false;
                dwValue = static_cast<DWORD>(lpFound - kAlphabet);
            }
            dwGroup = (dwGroup << 6) | dwValue;
        }
        size_t cbGroup = 3 - static_cast<size_t>(nPad);
        if (cbOut + cbGroup > cbOutput)
            return false;
        BYTE abGroup[3] = {BYTE(dwGroup >> 16), BYTE(dwGroup >> 8), BYTE(dwGroup)};
        std::memcpy(lpOutput + cbOut, abGroup, cbGroup);
        cbOut += cbGroup;
    }
    *lpcbOutput = cbOut;
    return true;
}

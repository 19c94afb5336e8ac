/* sasl_scram.cpp - the steps of SCRAM-SHA-256 and SCRAM-SHA-256-PLUS
 * (RFC 5802, RFC 7677): the client-first message with its GS2 header
 * ("p=" and the channel-binding type for -PLUS, "y" where the client could
 * bind but the server offered no -PLUS, else "n") and a random nonce; the
 * server-first message checked (nonce, salt, iteration count) and
 * answered with the client proof from PBKDF2; the server signature of the
 * server-final message verified. Keys are wiped as soon as they are used.
 * Channel bindings: tls-exporter (RFC 9266) where the provider offers it
 * (TLS 1.3), then tls-unique (RFC 5929 section 3, TLS 1.2 only; the type
 * RFC 5802 makes every -PLUS server implement), else tls-server-end-point
 * (RFC 5929 section 4). */
#include "smtp/sasl.h"

#include "secure/channelbinding.h"
#include "secure/crypto.h"
#include "smtp/auth.h"

#include <new>

namespace {

constexpr DWORD kKeySize = 32;
constexpr DWORD kMinIterations = 4096;
constexpr DWORD kMaxIterations = 1000000;
constexpr size_t kNonceBytes = 24;
constexpr size_t kMaxUser = 255;
constexpr size_t kMaxPassword = 1023;

LPCSTR TestNonce = nullptr;

struct SCRAMSTATE {
    CHAR szGs2[40];
    BYTE abBinding[CHANNEL_BINDING_MAX];
    DWORD cbBinding;
    CHAR szNonce[48];
    CHAR szClientFirstBare[3 * kMaxUser + 64];
    BYTE abServerSignature[kKeySize];
};
static_assert(sizeof(SCRAMSTATE) <= kSaslStateSize, "the state fits the exchange");

SCRAMSTATE &StateOf(SASLEXCHANGE &x)
{
    return *std::launder(reinterpret_cast<SCRAMSTATE *>(x.abState));
}

/* The binding this login uses, its GS2 header, or false when -PLUS cannot
 * bind this connection. */
bool ChooseBinding(SASLEXCHANGE &x, SCRAMSTATE &state)
{
    LPSMTPCLIENT lpClient = x.lpClient;
    bool bPlus = x.lpMechanism->dwAuth == SMTP_AUTH_SCRAMSHA256PLUS;
    if (bPlus) {
        if (SecureChannelBinding(lpClient, CHANNEL_BINDING_TLS_EXPORTER, state.abBinding, &state.cbBinding)) {
            std::strcpy(state.szGs2, "p=tls-exporter,,");
            return true;
        }
        if (SecureChannelBinding(lpClient, CHANNEL_BINDING_TLS_UNIQUE, state.abBinding, &state.cbBinding)) {
            std::strcpy(state.szGs2, "p=tls-unique,,");
            return true;
        }
        if (SecureChannelBinding(lpClient, CHANNEL_BINDING_TLS_SERVER_END_POINT, state.abBinding, &state.cbBinding)) {
            std::strcpy(state.szGs2, "p=tls-server-end-point,,");
            return true;
        }
        return false;
    }
    /* "y": this client could bind the channel, but the server offered no
     * -PLUS; a server that does support it then knows the offer was cut. */
    BYTE abBinding[CHANNEL_BINDING_MAX];
    DWORD cbBinding = 0;
    bool bCanBind = !(lpClient->dwExtendedOptions & SMTP_OPTION_AUTHSCRAMSHA256PLUS) &&
                    SecureChannelBinding(lpClient, CHANNEL_BINDING_TLS_SERVER_END_POINT, abBinding, &cbBinding);
    std::strcpy(state.szGs2, bCanBind ? "y,," : "n,,");
    state.cbBinding = 0;
    return true;
}

/* The client nonce: printable base64 of random bytes (no ","). */
bool MakeNonce(SCRAMSTATE &state)
{
    if (TestNonce != nullptr) {
        if (std::strlen(TestNonce) >= sizeof(state.szNonce))
            return false;
        std::strcpy(state.szNonce, TestNonce);
        return true;
    }
    BYTE abRandom[kNonceBytes];
    if (!CryptoRandom(abRandom, sizeof(abRandom)))
        return false;
    return EncodeBase64(abRandom, sizeof(abRandom), state.szNonce, sizeof(state.szNonce)) > 0;
}

SASLSTEP ClientFirst(SASLEXCHANGE &x, SaslMessage &response)
{
    SCRAMSTATE &state = *new (x.abState) SCRAMSTATE{};
    CHAR szUser[kMaxUser + 1];
    /* The user name and the password are prepared before anything is sent,
     * so that a prohibited character refuses the login at once. */
    CHAR szPassword[kMaxPassword + 1];
    INT nPrepError = SaslPrep(x.lpszUser, szUser, sizeof(szUser));
    if (nPrepError == 0)
        nPrepError = SaslPrep(x.lpszSecret, szPassword, sizeof(szPassword));
    SaslWipe(szPassword, sizeof(szPassword));
    if (nPrepError != 0) {
        x.nError = nPrepError;
        return SASL_ABANDON;
    }
    if (!ChooseBinding(x, state)) {
        x.nError = ERROR_SMTP_SECURE_CONTEXT;
        return SASL_ABANDON;
    }
    if (!MakeNonce(state)) {
        x.nError = ERROR_SMTP_SECURE_INITIALIZE;
        return SASL_ABANDON;
    }
    /* client-first-message-bare: "n=" saslname ",r=" nonce, with "=" and
     * "," of the name escaped. */
    size_t cb = 0;
    auto put = [&](LPCSTR lpsz) {
        size_t n = std::strlen(lpsz);
        std::memcpy(state.szClientFirstBare + cb, lpsz, n);
        cb += n;
    };
    put("n=");
    for (LPCSTR lpsz = szUser; *lpsz != '\0'; ++lpsz) {
        CHAR szOne[2] = {*lpsz, '\0'};
        put(*lpsz == ',' ? "=2C" : *lpsz == '=' ? "=3D" : szOne);
    }
    put(",r=");
    put(state.szNonce);
    state.szClientFirstBare[cb] = '\0';

    response.Append(state.szGs2);
    response.Append(state.szClientFirstBare);
    x.nError = ERROR_SMTP_AUTHFAILED;
    return SASL_RESPOND;
}

/* One attribute of a server message: "a=value" up to the next ",". */
struct ATTRIBUTE {
    CHAR chName;
    const CHAR *lpValue;
    size_t cchValue;
};

/* Splits lpText into its attributes; false for an empty one or one that
 * is not "letter=value". */
bool SplitAttributes(const CHAR *lpText, size_t cchText, ATTRIBUTE *lpAttributes, size_t nMax, size_t *lpnFound)
{
    size_t n = 0;
    size_t i = 0;
    while (i <= cchText) {
        size_t j = i;
        while (j < cchText && lpText[j] != ',')
            ++j;
        if (j - i < 2 || lpText[i + 1] != '=' ||
            !((lpText[i] >= 'a' && lpText[i] <= 'z') || (lpText[i] >= 'A' && lpText[i] <= 'Z')) || n == nMax)
            return false;
        lpAttributes[n++] = {lpText[i], lpText + i + 2, j - i - 2};
        i = j + 1;
    }
    *lpnFound = n;
    return true;
}

bool ParseIterations(const ATTRIBUTE &attribute, DWORD *lpdwIterations)
{
    if (attribute.cchValue > 9)
        return false;
    DWORD dwValue = 0;
    for (size_t i = 0; i < attribute.cchValue; ++i) {
        CHAR ch = attribute.lpValue[i];
        if (ch < '0' || ch > '9')
            return false;
        dwValue = dwValue * 10 + static_cast<DWORD>(ch - '0');
    }
    *lpdwIterations = dwValue;
    return true;
}

/* The keys of the client-final message and the server signature it
 * expects, from the prepared password; every intermediate key is wiped. */
bool ComputeProof(SASLEXCHANGE &x, const BYTE *lpSalt, size_t cbSalt, DWORD dwIterations, const SaslMessage &auth,
                  BYTE (&abProof)[kKeySize])
{
    SCRAMSTATE &state = StateOf(x);
    CHAR szPassword[kMaxPassword + 1];
    BYTE abSalted[kKeySize], abClientKey[kKeySize], abStoredKey[kKeySize], abSignature[kKeySize], abServerKey[kKeySize];
    DWORD cbAuth = static_cast<DWORD>(auth.size());
    bool bDone =
        SaslPrep(x.lpszSecret, szPassword, sizeof(szPassword)) == 0 &&
        CryptoPbkdf2(CRYPTO_SHA256, reinterpret_cast<const BYTE *>(szPassword),
                     static_cast<DWORD>(std::strlen(szPassword)), lpSalt, static_cast<DWORD>(cbSalt), dwIterations,
                     abSalted, kKeySize) &&
        CryptoHmac(CRYPTO_SHA256, abSalted, kKeySize, reinterpret_cast<const BYTE *>("Client Key"), 10, abClientKey) &&
        CryptoHash(CRYPTO_SHA256, abClientKey, kKeySize, abStoredKey) &&
        CryptoHmac(CRYPTO_SHA256, abStoredKey, kKeySize, auth.bytes(), cbAuth, abSignature) &&
        CryptoHmac(CRYPTO_SHA256, abSalted, kKeySize, reinterpret_cast<const BYTE *>("Server Key"), 10, abServerKey) &&
        CryptoHmac(CRYPTO_SHA256, abServerKey, kKeySize, auth.bytes(), cbAuth, state.abServerSignature);
    for (DWORD i = 0; i < kKeySize; ++i)
        abProof[i] = static_cast<BYTE>(abClientKey[i] ^ abSignature[i]);
    SaslWipe(szPassword, sizeof(szPassword));
    SaslWipe(abSalted, sizeof(abSalted));
    SaslWipe(abClientKey, sizeof(abClientKey));
    SaslWipe(abStoredKey, sizeof(abStoredKey));
    SaslWipe(abSignature, sizeof(abSignature));
    SaslWipe(abServerKey, sizeof(abServerKey));
    return bDone;
}

SASLSTEP ClientFinal(SASLEXCHANGE &x, const BYTE *lpChallenge, size_t cbChallenge, SaslMessage &response)
{
    SCRAMSTATE &state = StateOf(x);
    x.nError = ERROR_SMTP_AUTHFAILED;
    if (!x.bChallengeValid || cbChallenge == 0 || std::memchr(lpChallenge, 0, cbChallenge) != nullptr)
        return SASL_ABANDON;
    const CHAR *lpText = reinterpret_cast<const CHAR *>(lpChallenge);

    /* server-first-message: r=nonce,s=salt,i=count[,extensions]; each of
     * the three once, in this order. */
    ATTRIBUTE attributes[16];
    size_t nAttributes = 0;
    if (!SplitAttributes(lpText, cbChallenge, attributes, 16, &nAttributes) || nAttributes < 3 ||
        attributes[0].chName != 'r' || attributes[1].chName != 's' || attributes[2].chName != 'i')
        return SASL_ABANDON;
    for (size_t i = 3; i < nAttributes; ++i)
        if (attributes[i].chName == 'r' || attributes[i].chName == 's' || attributes[i].chName == 'i' ||
            attributes[i].chName == 'm')
            return SASL_ABANDON;

    const ATTRIBUTE &nonce = attributes[0];
    size_t cchClientNonce = std::strlen(state.szNonce);
    if (nonce.cchValue <= cchClientNonce || std::memcmp(nonce.lpValue, state.szNonce, cchClientNonce) != 0)
        return SASL_ABANDON;
    for (size_t i = 0; i < nonce.cchValue; ++i)
        if (nonce.lpValue[i] < 0x21 || nonce.lpValue[i] > 0x7E)
            return SASL_ABANDON;

    BYTE abSalt[256];
    size_t cbSalt = 0;
    if (!SaslBase64Decode(attributes[1].lpValue, attributes[1].cchValue, abSalt, sizeof(abSalt), &cbSalt) ||
        cbSalt == 0)
        return SASL_ABANDON;
    /* A count outside these bounds is refused: too few protect nothing, too
     * many would let the server keep the client busy. */
    DWORD dwIterations = 0;
    if (!ParseIterations(attributes[2], &dwIterations) || dwIterations < kMinIterations ||
        dwIterations > kMaxIterations)
        return SASL_ABANDON;

    /* client-final-message-without-proof: c=base64(GS2 header, binding
     * data),r=nonce. */
    SaslMessage &withoutProof = response;
    BYTE abChannel[sizeof(state.szGs2) + CHANNEL_BINDING_MAX];
    size_t cbGs2 = std::strlen(state.szGs2);
    std::memcpy(abChannel, state.szGs2, cbGs2);
    std::memcpy(abChannel + cbGs2, state.abBinding, state.cbBinding);
    CHAR szChannel[2 * sizeof(abChannel)];
    if (EncodeBase64(abChannel, static_cast<INT>(cbGs2 + state.cbBinding), szChannel, sizeof(szChannel)) <= 0)
        return SASL_ABANDON;
    withoutProof.Append("c=");
    withoutProof.Append(szChannel);
    withoutProof.Append(",r=");
    withoutProof.Append(nonce.lpValue, nonce.cchValue);

    /* AuthMessage: client-first-bare "," server-first "," without-proof. */
    SaslMessage auth;
    auth.Append(state.szClientFirstBare);
    auth.Append(",");
    auth.Append(lpText, cbChallenge);
    auth.Append(",");
    auth.Append(withoutProof.bytes(), withoutProof.size());
    if (!auth.fits() || !withoutProof.fits())
        return SASL_ABANDON;

    BYTE abProof[kKeySize];
    bool bDone = ComputeProof(x, abSalt, cbSalt, dwIterations, auth, abProof);
    CHAR szProof[2 * kKeySize];
    bDone = bDone && EncodeBase64(abProof, kKeySize, szProof, sizeof(szProof)) > 0;
    SaslWipe(abProof, sizeof(abProof));
    if (!bDone) {
        SaslWipe(szProof, sizeof(szProof));
        return SASL_ABANDON;
    }
    response.Append(",p=");
    response.Append(szProof);
    SaslWipe(szProof, sizeof(szProof));
    return SASL_RESPOND;
}

SASLSTEP CheckServerFinal(SASLEXCHANGE &x, const BYTE *lpChallenge, size_t cbChallenge)
{
    SCRAMSTATE &state = StateOf(x);
    x.nError = ERROR_SMTP_AUTHFAILED;
    const CHAR *lpText = reinterpret_cast<const CHAR *>(lpChallenge);
    ATTRIBUTE attributes[16];
    size_t nAttributes = 0;
    bool bParsed = x.bChallengeValid && cbChallenge > 0 && std::memchr(lpChallenge, 0, cbChallenge) == nullptr &&
                   SplitAttributes(lpText, cbChallenge, attributes, 16, &nAttributes);
    /* The server's own refusal ("e="): the exchange is cancelled. */
    if (bParsed && attributes[0].chName == 'e')
        return SASL_ABANDON;
    /* Anything but the right signature: the server has not proven that it
     * knows the password, and the connection is not to be trusted. */
    BYTE abSignature[kKeySize + 3];
    size_t cbSignature = 0;
    if (!bParsed || attributes[0].chName != 'v' ||
        !SaslBase64Decode(attributes[0].lpValue, attributes[0].cchValue, abSignature, sizeof(abSignature),
                          &cbSignature) ||
        cbSignature != kKeySize)
        return SASL_CLOSE;
    BYTE bDiffer = 0;
    for (DWORD i = 0; i < kKeySize; ++i)
        bDiffer |= static_cast<BYTE>(abSignature[i] ^ state.abServerSignature[i]);
    if (bDiffer != 0)
        return SASL_CLOSE;
    x.bServerProved = true;
    x.bExpectOutcome = true;
    x.bCredential = false;
    return SASL_RESPOND;
}

} // namespace

void SaslSetTestNonce(LPCSTR lpszNonce)
{
    TestNonce = lpszNonce;
}

SASLSTEP SaslScramStep(SASLEXCHANGE &x, const BYTE *lpChallenge, size_t cbChallenge, SaslMessage &response)
{
    switch (x.nStep) {
    case 0:
        return ClientFirst(x, response);
    case 1:
        return ClientFinal(x, lpChallenge, cbChallenge, response);
    case 2:
        return CheckServerFinal(x, lpChallenge, cbChallenge);
    default:
        x.nError = ERROR_SMTP_AUTHFAILED;
        return SASL_ABANDON;
    }
}

/* sasl.h - the login engine: a table of SASL mechanisms and the exchange
 * that runs any of them over AUTH (RFC 4954), one challenge at a time.
 * Interface:
 *   SASLMECHANISM   one row of the table: the mechanism's name, its
 *       SMTP_AUTH_ value and extended-option bit, whether it sends a secret
 *       the server could replay, whether its texts are UTF-8, and its step
 *       function.
 *   SaslMechanisms(), SaslFind(dwAuth)  the table, and the row for an
 *       SMTP_AUTH_ value (NULL when unknown).
 *   SaslChoose(lp)  the row that SMTP_AUTH_AUTO takes for what the server
 *       offered, or NULL with the last error set.
 *   SaslLogin(lp, lpMechanism, lpszUser, lpszSecret)  the whole exchange,
 *       for a client that passed the login's checks: the final reply code,
 *       or SMTP_ERROR with the last error set.
 *   A step function is called first with no challenge, for the initial
 *   response (mechanisms whose row has bInitialResponse), then with each
 *   challenge the server sends (decoded from base64; bChallengeValid
 *   tells whether it was), and writes its response into a SaslMessage.
 *   It returns SASL_RESPOND (send the response), SASL_ABANDON (cancel the
 *   exchange with "*", then fail with nError), or SASL_CLOSE (the server
 *   did not prove itself: close the connection, fail with nError). It sets
 *   bExpectOutcome once its last response is on its way, and bServerProved
 *   once the server's final message checked out (rows with bMutual need it
 *   before a success counts). Every response is sent as a line the trace
 *   records by length only. Buffers that held anything of the secret are
 *   wiped when the exchange ends.
 *   SaslWipe(p, cb)  clears a buffer in a way the compiler keeps.
 *   SaslBase64Decode(text, cch, out, cbOut, &cb)  strict base64 (RFC 4648:
 *       the alphabet, padding only at the end, a length that is a multiple
 *       of four); false for anything else.
 *   SaslSetTestNonce(lpsz)  a fixed client nonce for SCRAM (tests only;
 *       NULL restores the random one). */
#ifndef FV_SMTP_SASL_H
#define FV_SMTP_SASL_H

#include "core/client.h"

#include <cstddef>
#include <cstring>

/* The longest response line, CR LF included: RFC 4954 section 4 names
 * 12288 octets as the line length that deployed mechanisms need. */
constexpr size_t kSaslMaxResponseLine = 12288;
constexpr size_t kSaslMaxEncoded = (kSaslMaxResponseLine - 2) / 4 * 4;
constexpr size_t kSaslMaxMessage = kSaslMaxEncoded / 4 * 3;

void SaslWipe(void *lpData, size_t cbData);

/* A message of a mechanism, built in a buffer of its own and wiped when it
 * goes. */
class SaslMessage {
public:
    SaslMessage() = default;
    SaslMessage(const SaslMessage &) = delete;
    SaslMessage &operator=(const SaslMessage &) = delete;
    ~SaslMessage() { SaslWipe(data, sizeof(data)); }

    /* Appends cb bytes; false once the message would be too long. */
    bool Append(const void *lpBytes, size_t cb)
    {
        if (cb > kSaslMaxMessage - cbUsed)
            return bFits = false;
        std::memcpy(data + cbUsed, lpBytes, cb);
        cbUsed += cb;
        return true;
    }
    bool Append(LPCSTR lpszText) { return Append(lpszText, std::strlen(lpszText)); }
    void Clear()
    {
        SaslWipe(data, cbUsed);
        cbUsed = 0;
        bFits = true;
    }

    bool fits() const { return bFits; }
    const BYTE *bytes() const { return data; }
    size_t size() const { return cbUsed; }

private:
    BYTE data[kSaslMaxMessage];
    size_t cbUsed = 0;
    bool bFits = true;
};

enum SASLSTEP { SASL_RESPOND, SASL_ABANDON, SASL_CLOSE };

struct SASLMECHANISM;

/* Room for a mechanism's own state between steps. */
constexpr size_t kSaslStateSize = 2048;

struct SASLEXCHANGE {
    LPSMTPCLIENT lpClient;
    const SASLMECHANISM *lpMechanism;
    LPCSTR lpszUser;
    LPCSTR lpszSecret;
    INT nStep;            /* 0: the initial response; then one per challenge */
    bool bChallengeValid; /* the challenge was valid base64 */
    bool bExpectOutcome;  /* the last response is sent: a reply now ends the login */
    bool bServerProved;   /* the server's final message checked out */
    bool bCredential;     /* the response carries a credential (trace by length) */
    INT nError;           /* the error of SASL_ABANDON and SASL_CLOSE */
    alignas(8) BYTE abState[kSaslStateSize];
};

typedef SASLSTEP (*SASLSTEPFN)(SASLEXCHANGE &x, const BYTE *lpChallenge, size_t cbChallenge, SaslMessage &response);

struct SASLMECHANISM {
    LPCSTR lpszName;
    DWORD dwAuth;          /* SMTP_AUTH_... */
    DWORD dwOption;        /* SMTP_OPTION_AUTH... */
    bool bReplayable;      /* sends a secret (password, token) the server could replay */
    bool bInitialResponse; /* the first step answers before any challenge */
    bool bMutual;          /* success counts only after the server proved itself */
    bool bNeedsSecret;     /* a password (or token) must be given */
    bool bNeedsCrypto;     /* needs the cryptography module */
    bool bUtf8;            /* its name and secret are UTF-8 (the W form converts to UTF-8) */
    SASLSTEPFN pfnStep;
};

const SASLMECHANISM *SaslMechanisms(size_t *lpnCount);
const SASLMECHANISM *SaslFind(DWORD dwAuth);
const SASLMECHANISM *SaslChoose(LPSMTPCLIENT lpClient);
INT SaslLogin(LPSMTPCLIENT lpClient, const SASLMECHANISM *lpMechanism, LPCSTR lpszUser, LPCSTR lpszSecret);

bool SaslBase64Decode(const CHAR *lpText, size_t cchText, BYTE *lpOutput, size_t cbOutput, size_t *lpcbOutput);
void SaslSetTestNonce(LPCSTR lpszNonce);

/* The step functions, one file each. */
SASLSTEP SaslLoginStep(SASLEXCHANGE &x, const BYTE *lpChallenge, size_t cbChallenge, SaslMessage &response);
SASLSTEP SaslPlainStep(SASLEXCHANGE &x, const BYTE *lpChallenge, size_t cbChallenge, SaslMessage &response);
SASLSTEP SaslXoauth2Step(SASLEXCHANGE &x, const BYTE *lpChallenge, size_t cbChallenge, SaslMessage &response);
SASLSTEP SaslScramStep(SASLEXCHANGE &x, const BYTE *lpChallenge, size_t cbChallenge, SaslMessage &response);
SASLSTEP SaslCramMd5Step(SASLEXCHANGE &x, const BYTE *lpChallenge, size_t cbChallenge, SaslMessage &response);
SASLSTEP SaslOauthBearerStep(SASLEXCHANGE &x, const BYTE *lpChallenge, size_t cbChallenge, SaslMessage &response);
SASLSTEP SaslExternalStep(SASLEXCHANGE &x, const BYTE *lpChallenge, size_t cbChallenge, SaslMessage &response);

/* SASLprep (RFC 4013) of UTF-8 text into lpOutput (cbOutput bytes with the
 * terminator): 0 when prepared; ERROR_SMTP_PARAMETER when the text is not
 * valid UTF-8, holds a prohibited character, fails the bidirectional check,
 * becomes empty, or does not fit; ERROR_SMTP_SECURE_INITIALIZE when it
 * needs normalizing and the system offers no normalization. Nothing of the
 * text is left in lpOutput on failure. See saslprep.cpp for the steps. */
INT SaslPrep(LPCSTR lpszText, CHAR *lpOutput, size_t cbOutput);

#endif /* FV_SMTP_SASL_H */

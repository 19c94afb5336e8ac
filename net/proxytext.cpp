/* proxytext.cpp - the proxy of the calling thread's connects: the text of
 * SmtpSetProxyA/W read as a SOCKS5 proxy's address and credentials, kept
 * per thread (its password wiped when it is replaced), and handed to each
 * connect (see socks5.h).
 * Standards: RFC 3986 sections 3.2 (authority, user information, brackets
 * around an IPv6 address) and 2.1 (percent-encoding). */
#include "core/textconv.h"
#include "net/ipv6text.h"
#include "net/socks5.h"

#include <cstring>

namespace {

enum class PROXYSTATE { None, Set, Refused };

struct THREADPROXY {
    PROXYSTATE state;
    SOCKSPROXY proxy;
};

/* Holds no pointer, so a thread's end frees nothing. */
thread_local THREADPROXY tlsProxy = {};

void Wipe(void *lpData, size_t cb)
{
    volatile BYTE *lpByte = static_cast<volatile BYTE *>(lpData);
    while (cb-- > 0)
        *lpByte++ = 0;
}

INT HexDigit(CHAR ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

/* The percent-decoded octets of [lpch, lpch + cch) into achOut: false for a
 * '%' without two hex digits, a NUL octet, or more than cbMax octets. */
bool Decode(const CHAR *lpch, size_t cch, CHAR *achOut, size_t cbMax, BYTE *lpcbOut)
{
    size_t cb = 0;
    for (size_t n = 0; n < cch; ++n) {
        CHAR ch = lpch[n];
        if (ch == '%') {
            if (n + 2 >= cch)
                return false;
            INT nHigh = HexDigit(lpch[n + 1]);
            INT nLow = nHigh < 0 ? -1 : HexDigit(lpch[n + 2]);
            if (nLow < 0)
                return false;
            ch = static_cast<CHAR>(nHigh * 16 + nLow);
            n += 2;
            if (ch == '\0')
                return false;
        }
        if (cb == cbMax)
            return false;
        achOut[cb++] = ch;
    }
    *lpcbOut = static_cast<BYTE>(cb);
    return true;
}

bool IsHostCharacter(CHAR ch)
{
    BYTE b = static_cast<BYTE>(ch);
    return b > ' ' && b != 0x7F && ch != '/' && ch != '?' && ch != '#' && ch != '@' && ch != '[' && ch != ']' &&
           ch != ':' && ch != '%' && ch != '\\';
}

bool StartsWithNoCase(LPCSTR lpsz, LPCSTR lpszPrefix, size_t *lpcchPrefix)
{
    size_t n = 0;
    for (; lpszPrefix[n] != '\0'; ++n) {
        CHAR ch = lpsz[n];
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<CHAR>(ch - 'A' + 'a');
        if (ch != lpszPrefix[n])
            return false;
    }
    *lpcchPrefix = n;
    return true;
}

} // namespace

bool ParseProxyText(LPCSTR lpszProxy, SOCKSPROXY *lpProxy)
{
    std::memset(lpProxy, 0, sizeof(*lpProxy));
    size_t cchScheme = 0;
    if (!StartsWithNoCase(lpszProxy, "socks5://", &cchScheme) && !StartsWithNoCase(lpszProxy, "socks5h://", &cchScheme))
        return false;
    const CHAR *lpch = lpszProxy + cchScheme;
    size_t cch = std::strlen(lpch);
    /* One closing slash is allowed, as a URL may have it; no path. */
    if (cch > 0 && lpch[cch - 1] == '/')
        --cch;
    for (size_t n = 0; n < cch; ++n)
        if (lpch[n] == '/' || static_cast<BYTE>(lpch[n]) < ' ')
            return false;

    /* The user information ends at the last '@': an unencoded '@' of a
     * password stays the password's. */
    const CHAR *lpHost = lpch;
    for (size_t n = cch; n > 0; --n)
        if (lpch[n - 1] == '@') {
            lpHost = lpch + n;
            break;
        }
    if (lpHost != lpch) {
        size_t cchInfo = static_cast<size_t>(lpHost - lpch) - 1;
        const CHAR *lpColon = static_cast<const CHAR *>(std::memchr(lpch, ':', cchInfo));
        size_t cchUser = lpColon != nullptr ? static_cast<size_t>(lpColon - lpch) : cchInfo;
        if (!Decode(lpch, cchUser, lpProxy->achUser, SOCKS5_MAX_CREDENTIAL, &lpProxy->cbUser) || lpProxy->cbUser == 0)
            return false;
        if (lpColon != nullptr && !Decode(lpColon + 1, cchInfo - cchUser - 1, lpProxy->achPassword,
                                          SOCKS5_MAX_CREDENTIAL, &lpProxy->cbPassword))
            return false;
        lpProxy->bLogin = true;
    }

    const CHAR *lpEnd = lpch + cch;
    const CHAR *lpPort = nullptr;
    size_t cchHost = 0;
    if (lpHost < lpEnd && *lpHost == '[') {
        const CHAR *lpClose = static_cast<const CHAR *>(std::memchr(lpHost, ']', static_cast<size_t>(lpEnd - lpHost)));
        unsigned char aAddress[16];
        if (lpClose == nullptr || !ParseIpv6Text(lpHost + 1, static_cast<size_t>(lpClose - lpHost) - 1, aAddress))
            return false;
        cchHost = static_cast<size_t>(lpClose - lpHost) + 1;
        if (lpClose + 1 < lpEnd) {
            if (lpClose[1] != ':')
                return false;
            lpPort = lpClose + 2;
        }
    } else {
        while (lpHost + cchHost < lpEnd && lpHost[cchHost] != ':') {
            if (!IsHostCharacter(lpHost[cchHost]))
                return false;
            ++cchHost;
        }
        if (lpHost + cchHost < lpEnd)
            lpPort = lpHost + cchHost + 1;
    }
    if (cchHost == 0 || cchHost > SMTP_MAX_HOSTNAME_LENGTH)
        return false;
    std::memcpy(lpProxy->szHost, lpHost, cchHost);
    lpProxy->szHost[cchHost] = '\0';

    lpProxy->nPort = SOCKS5_DEFAULT_PORT;
    if (lpPort != nullptr) {
        size_t cchPort = static_cast<size_t>(lpEnd - lpPort);
        if (cchPort == 0 || cchPort > 5)
            return false;
        INT nPort = 0;
        for (size_t n = 0; n < cchPort; ++n) {
            if (lpPort[n] < '0' || lpPort[n] > '9')
                return false;
            nPort = nPort * 10 + (lpPort[n] - '0');
        }
        if (nPort < 1 || nPort > 65535)
            return false;
        lpProxy->nPort = nPort;
    }
    return true;
}

BOOL ThreadProxy(const SOCKSPROXY **lplpProxy)
{
    *lplpProxy = nullptr;
    if (tlsProxy.state == PROXYSTATE::Refused) {
        SmtpSetLastError(ERROR_SMTP_PARAMETER);
        return FALSE;
    }
    if (tlsProxy.state == PROXYSTATE::Set)
        *lplpProxy = &tlsProxy.proxy;
    return TRUE;
}

INT WINAPI SmtpSetProxyA(LPCSTR lpszProxy)
{
    Wipe(&tlsProxy, sizeof(tlsProxy));
    tlsProxy.state = PROXYSTATE::None;
    if (lpszProxy == nullptr || lpszProxy[0] == '\0')
        return 0;
    if (!ParseProxyText(lpszProxy, &tlsProxy.proxy)) {
        Wipe(&tlsProxy, sizeof(tlsProxy));
        tlsProxy.state = PROXYSTATE::Refused;
        SmtpSetLastError(ERROR_SMTP_PARAMETER);
        return SMTP_ERROR;
    }
    tlsProxy.state = PROXYSTATE::Set;
    return 0;
}

INT WINAPI SmtpSetProxyW(LPCWSTR lpszProxy)
{
    AnsiArgument proxy(lpszProxy);
    if (!proxy.ok()) {
        Wipe(&tlsProxy, sizeof(tlsProxy));
        tlsProxy.state = PROXYSTATE::Refused;
        SmtpSetLastError(ERROR_SMTP_MEMORY);
        return SMTP_ERROR;
    }
    INT nResult = SmtpSetProxyA(proxy.get());
    /* The converted text may hold the password. */
    if (proxy.data() != nullptr)
        Wipe(proxy.data(), std::strlen(proxy.data()));
    return nResult;
}

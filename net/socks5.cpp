/* socks5.cpp - the SOCKS5 negotiation on a client's connection to its
 * proxy, right after the TCP connect and before the greeting or a TLS
 * handshake: the methods offered (none, and user name and password when one
 * was given), the RFC 1929 sub-negotiation (traced by its length only),
 * CONNECT to the server by name (the proxy resolves it: no lookup leaves
 * the client) or by address for a literal, and the reply read in full with
 * its bound address, never a byte beyond it. Every receive is bounded by
 * what is left of the client's time-out for the whole negotiation.
 * Standards: RFC 1928 sections 3 to 6, RFC 1929 section 2. */
#include "net/socks5.h"

#include "core/failure.h"
#include "net/resolve.h"
#include "net/transport.h"

#include <cstring>
#include <new>

struct _SOCKSREQUEST {
    SOCKSPROXY proxy;
    CHAR szHost[SMTP_MAX_HOSTNAME_LENGTH + 1]; /* the server, as the connect was given it */
    INT nPort;
};

namespace {

#define SOCKS_VERSION 5
#define SOCKS_AUTH_VERSION 1
#define SOCKS_METHOD_NONE 0x00
#define SOCKS_METHOD_LOGIN 0x02
#define SOCKS_METHOD_REFUSED 0xFF
#define SOCKS_CMD_CONNECT 1
#define SOCKS_ATYP_IPV4 1
#define SOCKS_ATYP_NAME 3
#define SOCKS_ATYP_IPV6 4
#define SOCKS_REPLY_HOST_UNREACHABLE 4

void Wipe(void *lpData, size_t cb)
{
    volatile BYTE *lpByte = static_cast<volatile BYTE *>(lpData);
    while (cb-- > 0)
        *lpByte++ = 0;
}

/* The texts of the reply codes (RFC 1928 section 6). */
LPCSTR ReplyText(BYTE bReply)
{
    static constexpr LPCSTR aText[] = {
        "succeeded",
        "general SOCKS server failure",
        "connection not allowed by ruleset",
        "network unreachable",
        "host unreachable",
        "connection refused",
        "TTL expired",
        "command not supported",
        "address type not supported",
    };
    return bReply < sizeof(aText) / sizeof(aText[0]) ? aText[bReply] : "unassigned reply code";
}

/* The proxy's failure as the thread's failure reason, and the connect's
 * error. dwStatus is the proxy's reply code, 0 where it gave none. */
BOOL FailProxy(INT nError, DWORD dwStatus, LPCSTR lpszWhat)
{
    ClearFailureReason();
    SMTPREASONA &reason = FailureReason();
    reason.dwReason = SMTP_REASON_PROXY;
    reason.dwStatus = dwStatus;
    CHAR szText[128] = "SOCKS proxy: ";
    size_t cb = std::strlen(szText);
    size_t cbWhat = std::strlen(lpszWhat);
    if (cbWhat > sizeof(szText) - cb - 1)
        cbWhat = sizeof(szText) - cb - 1;
    std::memcpy(szText + cb, lpszWhat, cbWhat);
    szText[cb + cbWhat] = '\0';
    CopyReasonText(reason.szText, sizeof(reason.szText), szText);
    SmtpSetLastError(nError);
    return FALSE;
}

/* The negotiation's I/O: through the client's transport, bounded by the
 * deadline of the whole negotiation. */
class ProxyStream {
public:
    explicit ProxyStream(LPSMTPCLIENT lpClient)
        : lpClient(lpClient), dwStart(GetTickCount()),
          dwLimit(static_cast<DWORD>(EffectiveTimeout(lpClient->nTimeout)) * 1000)
    {
    }

    /* The message whole: false when the send failed. */
    bool Send(const BYTE *lpData, INT cbData, bool bCredentials)
    {
        BOOL bSaved = lpClient->bCredentialData;
        lpClient->bCredentialData = bCredentials ? TRUE : bSaved;
        BOOL bSent = TransportSendLine(lpClient, reinterpret_cast<const CHAR *>(lpData), cbData);
        lpClient->bCredentialData = bSaved;
        return bSent != FALSE;
    }

    /* Exactly cbData bytes. Returns 1, or 0 for the end of the connection,
     * -1 for a wait that ran out, -2 for a failed receive or a release. */
    INT Receive(BYTE *lpData, INT cbData)
    {
        INT cbHave = 0;
        while (cbHave < cbData) {
            DWORD dwUsed = GetTickCount() - dwStart;
            DWORD dwLeft = dwUsed < dwLimit ? dwLimit - dwUsed : 0;
            bool bTimedOut = false;
            INT nReceived = TransportReceive(lpClient, reinterpret_cast<CHAR *>(lpData) + cbHave, cbData - cbHave, true,
                                             dwLeft, &bTimedOut);
            if (nReceived == 0)
                return 0;
            if (nReceived < 0)
                return bTimedOut && !IsReleased(lpClient) ? -1 : -2;
            cbHave += nReceived;
        }
        return 1;
    }

private:
    LPSMTPCLIENT lpClient;
    DWORD dwStart;
    DWORD dwLimit;
};

/* A receive that did not bring its bytes, as the connect's failure. */
BOOL FailReceive(LPSMTPCLIENT lpClient, INT nResult)
{
    if (IsReleased(lpClient))
        return FALSE;
    if (nResult == 0)
        return FailProxy(ERROR_SMTP_CONNECT, 0, "the proxy closed the connection");
    if (nResult == -1)
        return FailProxy(ERROR_SMTP_CONNECT, 0, "no answer in time");
    return FailProxy(ERROR_SMTP_CONNECT, 0, "the answer could not be read");
}

/* RFC 1929: the user name and password, and the proxy's verdict. */
BOOL Login(LPSMTPCLIENT lpClient, ProxyStream &stream, const SOCKSPROXY &proxy)
{
    BYTE aMessage[3 + 2 * SOCKS5_MAX_CREDENTIAL];
    INT cb = 0;
    aMessage[cb++] = SOCKS_AUTH_VERSION;
    aMessage[cb++] = proxy.cbUser;
    std::memcpy(aMessage + cb, proxy.achUser, proxy.cbUser);
    cb += proxy.cbUser;
    aMessage[cb++] = proxy.cbPassword;
    std::memcpy(aMessage + cb, proxy.achPassword, proxy.cbPassword);
    cb += proxy.cbPassword;
    bool bSent = stream.Send(aMessage, cb, true);
    Wipe(aMessage, sizeof(aMessage));
    if (!bSent)
        return IsReleased(lpClient) ? FALSE : FailProxy(ERROR_SMTP_CONNECT, 0, "the login could not be sent");
    BYTE aAnswer[2];
    INT nResult = stream.Receive(aAnswer, 2);
    if (nResult != 1)
        return FailReceive(lpClient, nResult);
    if (aAnswer[0] != SOCKS_AUTH_VERSION)
        return FailProxy(ERROR_SMTP_CONNECT, 0, "the answer to the login is not SOCKS");
    if (aAnswer[1] != 0)
        return FailProxy(ERROR_SMTP_CONNECT, 0, "the user name and password were refused");
    return TRUE;
}

/* The CONNECT request for the server: its address for a literal, else its
 * name for the proxy to resolve. 0 for a name in brackets that is no IPv6
 * address. */
INT BuildConnect(const _SOCKSREQUEST &request, BYTE *aMessage, bool *lpbByName)
{
    INT cb = 0;
    aMessage[cb++] = SOCKS_VERSION;
    aMessage[cb++] = SOCKS_CMD_CONNECT;
    aMessage[cb++] = 0;
    SERVERADDRESSES literal;
    INT nLiteral = ReadAddressLiteral(request.szHost, request.nPort, &literal);
    if (nLiteral == LITERAL_INVALID)
        return 0;
    *lpbByName = nLiteral == LITERAL_NAME;
    if (nLiteral == LITERAL_NAME) {
        size_t cchName = std::strlen(request.szHost);
        aMessage[cb++] = SOCKS_ATYP_NAME;
        aMessage[cb++] = static_cast<BYTE>(cchName);
        std::memcpy(aMessage + cb, request.szHost, cchName);
        cb += static_cast<INT>(cchName);
    } else if (literal.aAddress[0].Family() == AF_INET6) {
        aMessage[cb++] = SOCKS_ATYP_IPV6;
        std::memcpy(aMessage + cb, &literal.aAddress[0].u.v6.sin6_addr, 16);
        cb += 16;
    } else {
        aMessage[cb++] = SOCKS_ATYP_IPV4;
        std::memcpy(aMessage + cb, &literal.aAddress[0].u.v4.sin_addr, 4);
        cb += 4;
    }
    aMessage[cb++] = static_cast<BYTE>(request.nPort >> 8);
    aMessage[cb++] = static_cast<BYTE>(request.nPort & 0xFF);
    return cb;
}

BOOL Negotiate(LPSMTPCLIENT lpClient, const _SOCKSREQUEST &request)
{
    ProxyStream stream(lpClient);
    const SOCKSPROXY &proxy = request.proxy;

    /* The methods: none, and with a user name also RFC 1929's. */
    const BYTE aGreeting[] = {SOCKS_VERSION, static_cast<BYTE>(proxy.bLogin ? 2 : 1), SOCKS_METHOD_NONE,
                              SOCKS_METHOD_LOGIN};
    if (!stream.Send(aGreeting, proxy.bLogin ? 4 : 3, false))
        return IsReleased(lpClient) ? FALSE : FailProxy(ERROR_SMTP_CONNECT, 0, "the greeting could not be sent");
    BYTE aChoice[2];
    INT nResult = stream.Receive(aChoice, 2);
    if (nResult != 1)
        return FailReceive(lpClient, nResult);
    if (aChoice[0] != SOCKS_VERSION)
        return FailProxy(ERROR_SMTP_CONNECT, 0, "the answer is not SOCKS 5");
    if (aChoice[1] == SOCKS_METHOD_REFUSED)
        return FailProxy(ERROR_SMTP_CONNECT, 0,
                         proxy.bLogin ? "no offered method accepted" : "no offered method accepted (login required?)");
    if (aChoice[1] == SOCKS_METHOD_LOGIN && proxy.bLogin) {
        if (!Login(lpClient, stream, proxy))
            return FALSE;
    } else if (aChoice[1] != SOCKS_METHOD_NONE) {
        return FailProxy(ERROR_SMTP_CONNECT, 0, "the proxy chose a method that was not offered");
    }

    BYTE aRequest[7 + SMTP_MAX_HOSTNAME_LENGTH];
    bool bByName = false;
    INT cbRequest = BuildConnect(request, aRequest, &bByName);
    if (cbRequest == 0) {
        SmtpSetLastError(ERROR_SMTP_HOSTNAME);
        return FALSE;
    }
    if (!stream.Send(aRequest, cbRequest, false))
        return IsReleased(lpClient) ? FALSE : FailProxy(ERROR_SMTP_CONNECT, 0, "the request could not be sent");

    /* The reply: version, code, reserved, address type; then the bound
     * address and port, read so that the conversation begins right after. */
    BYTE aReply[4 + 1 + 255 + 2];
    nResult = stream.Receive(aReply, 4);
    if (nResult != 1)
        return FailReceive(lpClient, nResult);
    if (aReply[0] != SOCKS_VERSION)
        return FailProxy(ERROR_SMTP_CONNECT, 0, "the reply is not SOCKS 5");
    if (aReply[1] != 0) {
        CHAR szWhat[64];
        CopyReasonText(szWhat, sizeof(szWhat), ReplyText(aReply[1]));
        /* A server named by name that the proxy cannot reach is most often
         * a name it could not resolve (RFC 1928 has no code of its own for
         * that), which is the host name error of a direct connect. */
        INT nError = aReply[1] == SOCKS_REPLY_HOST_UNREACHABLE && bByName ? ERROR_SMTP_HOSTNAME : ERROR_SMTP_CONNECT;
        return FailProxy(nError, aReply[1], szWhat);
    }
    INT cbBound = 0;
    if (aReply[3] == SOCKS_ATYP_IPV4) {
        cbBound = 4 + 2;
    } else if (aReply[3] == SOCKS_ATYP_IPV6) {
        cbBound = 16 + 2;
    } else if (aReply[3] == SOCKS_ATYP_NAME) {
        nResult = stream.Receive(aReply + 4, 1);
        if (nResult != 1)
            return FailReceive(lpClient, nResult);
        cbBound = aReply[4] + 2;
    } else {
        return FailProxy(ERROR_SMTP_CONNECT, 0, "the reply has an unknown address type");
    }
    nResult = stream.Receive(aReply + 5, cbBound);
    if (nResult != 1)
        return FailReceive(lpClient, nResult);
    return TRUE;
}

} // namespace

BOOL StartProxyRequest(LPSMTPCLIENT lpClient, const SOCKSPROXY &proxy, LPCSTR lpszHost, INT nPort)
{
    EndProxyRequest(lpClient);
    _SOCKSREQUEST *lpRequest = new (std::nothrow) _SOCKSREQUEST();
    if (lpRequest == nullptr) {
        SmtpSetLastError(ERROR_SMTP_MEMORY);
        return FALSE;
    }
    lpRequest->proxy = proxy;
    CopyReasonText(lpRequest->szHost, sizeof(lpRequest->szHost), lpszHost);
    lpRequest->nPort = nPort;
    lpClient->lpProxyRequest = lpRequest;
    return TRUE;
}

BOOL NegotiateProxy(LPSMTPCLIENT lpClient)
{
    if (lpClient->lpProxyRequest == nullptr)
        return TRUE;
    /* Taken out of the record first: application code run during a wait
     * may release the client, and the record's copy with it. */
    _SOCKSREQUEST request = *lpClient->lpProxyRequest;
    EndProxyRequest(lpClient);
    BOOL bDone = Negotiate(lpClient, request);
    Wipe(&request, sizeof(request));
    return bDone;
}

void EndProxyRequest(LPSMTPCLIENT lpClient)
{
    _SOCKSREQUEST *lpRequest = lpClient->lpProxyRequest;
    if (lpRequest == nullptr)
        return;
    lpClient->lpProxyRequest = nullptr;
    Wipe(lpRequest, sizeof(*lpRequest));
    delete lpRequest;
}

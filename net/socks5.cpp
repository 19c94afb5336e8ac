/* socks5.cpp - the SOCKS5 negotiation on a client's connection to its
 * proxy, right after the TCP connect and before the greeting or a TLS
 * handshake: the methods offered (none, and user name and password when one
 * was given), the RFC 1929 sub-negotiation (traced by its length only),
 * CONNECT to the server by name (the proxy resolves it: no lookup leaves
 * the client) or by address for a literal, and the reply read in full with
 * its bound address, never a byte beyond it. Every receive is bounded by
 * what is left of the client's time-out for the whole negotiation. The
 * negotiation runs on the layer below a SOCKS layer prepared on the chain,
 * which is pushed once the proxy has connected and from then on passes
 * everything through: the TLS layer and the conversation run on it.
 * Standards: RFC 1928 sections 3 to 6, RFC 1929 section 2. */
#include "net/socks5.h"

#include "core/failure.h"
#include "net/resolve.h"
#include "net/chain.h"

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

/* The SOCKS layer: once the proxy has connected to the server, the stream
 * passes through unchanged, so every operation is the layer below's. */
TRANSFER SocksSend(LAYER *lpLayer, const CHAR *lpData, INT cbData, UINT fSend)
{
    return LayerSend(lpLayer->lpBelow, lpData, cbData, fSend);
}

TRANSFER SocksReceive(LAYER *lpLayer, CHAR *lpBuffer, INT cbBuffer, const RECEIVEMODE &mode)
{
    return LayerReceive(lpLayer->lpBelow, lpBuffer, cbBuffer, mode);
}

TRANSFER SocksWait(LAYER *lpLayer, const WAITSITE &site)
{
    return LayerWait(lpLayer->lpBelow, site);
}

size_t SocksPieceSize(LAYER *lpLayer)
{
    return lpLayer->lpBelow->lpOps->lpfnPieceSize(lpLayer->lpBelow);
}

const LAYEROPS SocksLayerOps = {SocksSend,      SocksReceive, SocksWait, nullptr, nullptr,
                                SocksPieceSize, nullptr,      FALSE,     FALSE};

/* The negotiation's I/O: through the layer below the SOCKS layer, bounded by
 * the deadline of the whole negotiation. A client released during a wait
 * takes the chain with it: after a Released result nothing here touches
 * the layer again. */
class ProxyStream {
public:
    ProxyStream(LPSMTPCLIENT lpClient, LAYER *lpBelow)
        : lpBelow(lpBelow), dwStart(GetTickCount()),
          dwLimit(static_cast<DWORD>(EffectiveTimeout(lpClient->nTimeout)) * 1000)
    {
    }

    /* The message whole. Returns 1, or -1 for a wait that ran out, -2 for a
     * failed send, -3 for a release. */
    INT Send(const BYTE *lpData, INT cbData, bool bCredentials)
    {
        INT cbDone = 0;
        while (cbDone < cbData) {
            TRANSFER sent = LayerSend(lpBelow, reinterpret_cast<const CHAR *>(lpData) + cbDone, cbData - cbDone,
                                      bCredentials ? SEND_CREDENTIALS : 0);
            if (!Succeeded(sent))
                return -2;
            cbDone += sent.nBytes;
            if (cbDone < cbData) {
                TRANSFER ready = LayerWait(lpBelow, {WAIT_WRITE | WAIT_SETS_BLOCKING, Left()});
                if (ready.status == XFER::Released)
                    return -3;
                if (ready.status == XFER::TimedOut)
                    return -1;
                if (!Succeeded(ready))
                    return -2;
            }
        }
        return 1;
    }

    /* Exactly cbData bytes. Returns 1, or 0 for the end of the connection,
     * -1 for a wait that ran out, -2 for a failed receive, -3 for a
     * release. */
    INT Receive(BYTE *lpData, INT cbData)
    {
        INT cbHave = 0;
        while (cbHave < cbData) {
            RECEIVEMODE mode = {true, true, {WAIT_SETS_BLOCKING, Left()}};
            TRANSFER received = LayerReceive(lpBelow, reinterpret_cast<CHAR *>(lpData) + cbHave, cbData - cbHave, mode);
            switch (received.status) {
            case XFER::Bytes:
                cbHave += received.nBytes;
                break;
            case XFER::Closed:
                return 0;
            case XFER::TimedOut:
                return -1;
            case XFER::Released:
                return -3;
            default:
                return -2;
            }
        }
        return 1;
    }

private:
    DWORD Left() const
    {
        DWORD dwUsed = GetTickCount() - dwStart;
        return dwUsed < dwLimit ? dwLimit - dwUsed : 0;
    }

    LAYER *lpBelow;
    DWORD dwStart;
    DWORD dwLimit;
};

/* A transfer that did not complete, as the connect's failure. */
BOOL FailReceive(INT nResult)
{
    if (nResult == -3) {
        SmtpSetLastError(ERROR_SMTP_HANDLE);
        return FALSE;
    }
    if (nResult == 0)
        return FailProxy(ERROR_SMTP_CONNECT, 0, "the proxy closed the connection");
    if (nResult == -1)
        return FailProxy(ERROR_SMTP_CONNECT, 0, "no answer in time");
    if (nResult == -2)
        return FailProxy(ERROR_SMTP_CONNECT, 0, "the connection to the proxy failed");
    return FailProxy(ERROR_SMTP_CONNECT, 0, "the answer could not be read");
}

/* RFC 1929: the user name and password, and the proxy's verdict. */
BOOL Login(ProxyStream &stream, const SOCKSPROXY &proxy)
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
    INT nResult = stream.Send(aMessage, cb, true);
    Wipe(aMessage, sizeof(aMessage));
    if (nResult != 1)
        return FailReceive(nResult);
    BYTE aAnswer[2];
    nResult = stream.Receive(aAnswer, 2);
    if (nResult != 1)
        return FailReceive(nResult);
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

BOOL Negotiate(LPSMTPCLIENT lpClient, LAYER *lpBelow, const _SOCKSREQUEST &request)
{
    ProxyStream stream(lpClient, lpBelow);
    const SOCKSPROXY &proxy = request.proxy;

    /* The methods: none, and with a user name also RFC 1929's. */
    const BYTE aGreeting[] = {SOCKS_VERSION, static_cast<BYTE>(proxy.bLogin ? 2 : 1), SOCKS_METHOD_NONE,
                              SOCKS_METHOD_LOGIN};
    INT nResult = stream.Send(aGreeting, proxy.bLogin ? 4 : 3, false);
    if (nResult != 1)
        return FailReceive(nResult);
    BYTE aChoice[2];
    nResult = stream.Receive(aChoice, 2);
    if (nResult != 1)
        return FailReceive(nResult);
    if (aChoice[0] != SOCKS_VERSION)
        return FailProxy(ERROR_SMTP_CONNECT, 0, "the answer is not SOCKS 5");
    if (aChoice[1] == SOCKS_METHOD_REFUSED)
        return FailProxy(ERROR_SMTP_CONNECT, 0,
                         proxy.bLogin ? "no offered method accepted" : "no offered method accepted (login required?)");
    if (aChoice[1] == SOCKS_METHOD_LOGIN && proxy.bLogin) {
        if (!Login(stream, proxy))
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
    nResult = stream.Send(aRequest, cbRequest, false);
    if (nResult != 1)
        return FailReceive(nResult);

    /* The reply: version, code, reserved, address type; then the bound
     * address and port, read so that the conversation begins right after. */
    BYTE aReply[4 + 1 + 255 + 2];
    nResult = stream.Receive(aReply, 4);
    if (nResult != 1)
        return FailReceive(nResult);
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
            return FailReceive(nResult);
        cbBound = aReply[4] + 2;
    } else {
        return FailProxy(ERROR_SMTP_CONNECT, 0, "the reply has an unknown address type");
    }
    nResult = stream.Receive(aReply + 5, cbBound);
    if (nResult != 1)
        return FailReceive(nResult);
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
    /* The SOCKS layer goes on the chain right above the socket, below
     * anything the connection gains later (the TLS layer). */
    LAYER *lpLayer = ChainPrepare(lpClient, &SocksLayerOps);
    if (lpLayer == nullptr) {
        Wipe(&request, sizeof(request));
        SmtpSetLastError(ERROR_SMTP_MEMORY);
        return FALSE;
    }
    BOOL bDone = Negotiate(lpClient, lpLayer->lpBelow, request);
    Wipe(&request, sizeof(request));
    if (bDone)
        ChainPush(lpClient, lpLayer);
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

/* resolve.cpp - turning the host name of a connect into the addresses to
 * try: literals first (an IPv6 address, bare or in brackets, then the IPv4
 * forms of the local inet_addr), then getaddrinfo for both families through
 * the socket table, or gethostbyname for IPv4 where getaddrinfo is missing.
 * Standards: RFC 4291 section 2.2, RFC 3986 section 3.2.2 (brackets),
 * RFC 8305 section 4 (the order of the addresses). */
#include "net/resolve.h"

#include "net/ipv6text.h"
#include "net/socketapi.h"

#include <cstring>

namespace {

void AddIpv4(SERVERADDRESSES *lpList, const void *lpAddress, USHORT nPortNet)
{
    if (lpList->nCount == SERVER_MAX_ADDRESSES)
        return;
    SERVERADDRESS &entry = lpList->aAddress[lpList->nCount++];
    std::memset(&entry, 0, sizeof(entry));
    entry.nLength = sizeof(struct sockaddr_in);
    entry.u.v4.sin_family = AF_INET;
    entry.u.v4.sin_port = nPortNet;
    std::memcpy(&entry.u.v4.sin_addr, lpAddress, 4);
}

void AddIpv6(SERVERADDRESSES *lpList, const void *lpAddress, DWORD dwScope, USHORT nPortNet)
{
    if (lpList->nCount == SERVER_MAX_ADDRESSES)
        return;
    SERVERADDRESS &entry = lpList->aAddress[lpList->nCount++];
    std::memset(&entry, 0, sizeof(entry));
    entry.nLength = sizeof(struct sockaddr_in6);
    entry.u.v6.sin6_family = AF_INET6;
    entry.u.v6.sin6_port = nPortNet;
    std::memcpy(&entry.u.v6.sin6_addr, lpAddress, 16);
    entry.u.v6.sin6_scope_id = dwScope;
}

bool SameAddress(const SERVERADDRESS &a, const SERVERADDRESS &b)
{
    return a.nLength == b.nLength && std::memcmp(&a.u, &b.u, static_cast<size_t>(a.nLength)) == 0;
}

/* The answers of getaddrinfo, without repeats, interleaved by family: the
 * family of the first answer, then the other, and so on. */
bool ResolveByAddrinfo(LPCSTR lpszHostName, USHORT nPortNet, SERVERADDRESSES *lpList)
{
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *lpResult = nullptr;
    if (sock::getaddrinfo(lpszHostName, nullptr, &hints, &lpResult) != 0 || lpResult == nullptr)
        return false;

    SERVERADDRESSES found;
    found.nCount = 0;
    for (const struct addrinfo *lpInfo = lpResult; lpInfo != nullptr; lpInfo = lpInfo->ai_next) {
        if (lpInfo->ai_addr == nullptr)
            continue;
        if (lpInfo->ai_family == AF_INET && lpInfo->ai_addrlen >= sizeof(struct sockaddr_in)) {
            struct sockaddr_in sin;
            std::memcpy(&sin, lpInfo->ai_addr, sizeof(sin));
            AddIpv4(&found, &sin.sin_addr, nPortNet);
        } else if (lpInfo->ai_family == AF_INET6 && lpInfo->ai_addrlen >= sizeof(struct sockaddr_in6)) {
            struct sockaddr_in6 sin6;
            std::memcpy(&sin6, lpInfo->ai_addr, sizeof(sin6));
            AddIpv6(&found, &sin6.sin6_addr, sin6.sin6_scope_id, nPortNet);
        } else {
            continue;
        }
        for (INT n = 0; n + 1 < found.nCount; ++n)
            if (SameAddress(found.aAddress[n], found.aAddress[found.nCount - 1])) {
                --found.nCount;
                break;
            }
    }
    sock::freeaddrinfo(lpResult);

    bool aTaken[SERVER_MAX_ADDRESSES] = {};
    INT nWanted = found.nCount > 0 ? found.aAddress[0].Family() : AF_INET;
    for (INT nPlaced = 0; nPlaced < found.nCount; ++nPlaced) {
        INT nPick = -1;
        for (INT n = 0; n < found.nCount && nPick < 0; ++n)
            if (!aTaken[n] && found.aAddress[n].Family() == nWanted)
                nPick = n;
        for (INT n = 0; n < found.nCount && nPick < 0; ++n)
            if (!aTaken[n])
                nPick = n;
        aTaken[nPick] = true;
        lpList->aAddress[lpList->nCount++] = found.aAddress[nPick];
        nWanted = found.aAddress[nPick].Family() == AF_INET6 ? AF_INET : AF_INET6;
    }
    return lpList->nCount > 0;
}

bool ResolveByHostent(LPCSTR lpszHostName, USHORT nPortNet, SERVERADDRESSES *lpList)
{
    struct hostent *lpHost = sock::gethostbyname(lpszHostName);
    if (lpHost == nullptr || lpHost->h_addr_list == nullptr || lpHost->h_addr_list[0] == nullptr)
        return false;
    for (INT n = 0; lpHost->h_addr_list[n] != nullptr && n < SERVER_MAX_ADDRESSES; ++n)
        AddIpv4(lpList, lpHost->h_addr_list[n], nPortNet);
    return true;
}

} // namespace

INT ReadAddressLiteral(LPCSTR lpszHostName, INT nPort, SERVERADDRESSES *lpList)
{
    lpList->nCount = 0;
    const USHORT nPortNet = sock::htons(static_cast<USHORT>(nPort));
    const size_t cchName = std::strlen(lpszHostName);
    unsigned char aAddress6[16];

    /* "[...]" holds an IPv6 address and nothing else. */
    if (lpszHostName[0] == '[') {
        if (cchName < 3 || lpszHostName[cchName - 1] != ']' || !ParseIpv6Text(lpszHostName + 1, cchName - 2, aAddress6))
            return LITERAL_INVALID;
        AddIpv6(lpList, aAddress6, 0, nPortNet);
        return LITERAL_ADDRESS;
    }
    /* A bare IPv6 address; the looser IPv4 forms of inet_addr (which also
     * take ':' between parts) are read after it, so that "::1" is IPv6 and
     * "1:2:3:4" stays the IPv4 address it always was. */
    if (ParseIpv6Text(lpszHostName, cchName, aAddress6)) {
        AddIpv6(lpList, aAddress6, 0, nPortNet);
        return LITERAL_ADDRESS;
    }
    ULONG nAddress = sock::inet_addr(lpszHostName);
    if (nAddress != INADDR_NONE) {
        AddIpv4(lpList, &nAddress, nPortNet);
        return LITERAL_ADDRESS;
    }
    return LITERAL_NAME;
}

BOOL ResolveServerAddresses(LPCSTR lpszHostName, INT nPort, SERVERADDRESSES *lpList)
{
    INT nLiteral = ReadAddressLiteral(lpszHostName, nPort, lpList);
    if (nLiteral != LITERAL_NAME)
        return nLiteral == LITERAL_ADDRESS ? TRUE : FALSE;
    const USHORT nPortNet = sock::htons(static_cast<USHORT>(nPort));
    if (SocketApi.getaddrinfo != nullptr && SocketApi.freeaddrinfo != nullptr)
        return ResolveByAddrinfo(lpszHostName, nPortNet, lpList) ? TRUE : FALSE;
    return ResolveByHostent(lpszHostName, nPortNet, lpList) ? TRUE : FALSE;
}

/* inet.cpp - byte order and address text: the socket library's own when it
 * has them, local versions otherwise, and the local numeric-address parser
 * that the library always uses. */
#include "net/socketapi.h"

#include <cstdio>

namespace {

ULONG SwapLong(ULONG nValue)
{
    return ((nValue & 0x000000FFu) << 24) | ((nValue & 0x0000FF00u) << 8) | ((nValue & 0x00FF0000u) >> 8) |
           ((nValue & 0xFF000000u) >> 24);
}

USHORT SwapShort(USHORT nValue)
{
    return static_cast<USHORT>(((nValue & 0x00FFu) << 8) | ((nValue & 0xFF00u) >> 8));
}

/* Result buffer of the local inet_ntoa, overwritten by the next call. */
CHAR szAddressText[16];

} // namespace

namespace sock {

ULONG htonl(ULONG hostlong)
{
    return SocketApi.htonl != nullptr ? SocketApi.htonl(hostlong) : SwapLong(hostlong);
}

USHORT htons(USHORT hostshort)
{
    return SocketApi.htons != nullptr ? SocketApi.htons(hostshort) : SwapShort(hostshort);
}

ULONG ntohl(ULONG netlong)
{
    return SocketApi.ntohl != nullptr ? SocketApi.ntohl(netlong) : SwapLong(netlong);
}

USHORT ntohs(USHORT netshort)
{
    return SocketApi.ntohs != nullptr ? SocketApi.ntohs(netshort) : SwapShort(netshort);
}

CHAR *inet_ntoa(struct in_addr in)
{
    if (SocketApi.inet_ntoa != nullptr)
        return SocketApi.inet_ntoa(in);
    std::snprintf(szAddressText, sizeof(szAddressText), "%d.%d.%d.%d", in.S_un.S_un_b.s_b1, in.S_un.S_un_b.s_b2,
                  in.S_un.S_un_b.s_b3, in.S_un.S_un_b.s_b4);
    return szAddressText;
}

/* Reads up to four parts separated by '.' or ':', each decimal or, after
 * "0x", hexadecimal (a leading zero alone does not mean octal), and packs
 * them the classic way: a.b.c.d, a.b.c (c is 16 bits), a.b (b is 24 bits),
 * a (32 bits). Anything malformed gives INADDR_NONE. */
ULONG inet_addr(const CHAR *cp)
{
    if (cp == nullptr)
        return INADDR_NONE;

    ULONG aParts[3] = {0, 0, 0};
    INT nStored = 0;
    ULONG nValue;
    for (;;) {
        nValue = 0;
        ULONG nBase = 10;
        if (*cp == '0') {
            ++cp;
            if (*cp == 'x' || *cp == 'X') {
                ++cp;
                nBase = 16;
            }
        }
        for (; *cp != '\0'; ++cp) {
            CHAR ch = *cp;
            if (ch >= '0' && ch <= '9')
                nValue = nValue * nBase + static_cast<ULONG>(ch - '0');
            else if (nBase == 16 && ch >= 'a' && ch <= 'f')
                nValue = nValue * 16 + static_cast<ULONG>(ch - 'a' + 10);
            else if (nBase == 16 && ch >= 'A' && ch <= 'F')
                nValue = nValue * 16 + static_cast<ULONG>(ch - 'A' + 10);
            else
                break;
        }
        if (*cp == '.' || *cp == ':') {
            if (nStored == 3 || nValue > 0xFF)
                return INADDR_NONE;
            aParts[nStored++] = nValue;
            ++cp;
            continue;
        }
        break;
    }
    if (*cp != '\0' && *cp != ' ' && *cp != '\t' && *cp != '\r' && *cp != '\n')
        return INADDR_NONE;

    ULONG nAddress;
    switch (nStored + 1) {
    case 1:
        nAddress = nValue;
        break;
    case 2:
        if (nValue > 0xFFFFFF)
            return INADDR_NONE;
        nAddress = (aParts[0] << 24) | nValue;
        break;
    case 3:
        if (nValue > 0xFFFF)
            return INADDR_NONE;
        nAddress = (aParts[0] << 24) | (aParts[1] << 16) | nValue;
        break;
    default:
        if (nValue > 0xFF)
            return INADDR_NONE;
        nAddress = (aParts[0] << 24) | (aParts[1] << 16) | (aParts[2] << 8) | nValue;
        break;
    }
    return htonl(nAddress);
}

} // namespace sock

/* ipv6text.cpp - reading and writing IPv6 addresses as text (RFC 4291
 * section 2.2 for the forms read, RFC 5952 section 4 for the form written). */
#include "net/ipv6text.h"

#include <cstdio>
#include <cstring>

namespace {

int HexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

/* A dotted IPv4 tail: four decimal parts of at most three digits, each at
 * most 255, without leading zeros. */
bool ParseIpv4Tail(const char *lpch, size_t cch, unsigned char aOut[4])
{
    size_t i = 0;
    for (int nPart = 0; nPart < 4; ++nPart) {
        if (nPart > 0) {
            if (i >= cch || lpch[i] != '.')
                return false;
            ++i;
        }
        size_t nStart = i;
        unsigned nValue = 0;
        while (i < cch && lpch[i] >= '0' && lpch[i] <= '9' && i - nStart < 3)
            nValue = nValue * 10 + static_cast<unsigned>(lpch[i++] - '0');
        if (i == nStart || nValue > 255 || (i - nStart > 1 && lpch[nStart] == '0'))
            return false;
        aOut[nPart] = static_cast<unsigned char>(nValue);
    }
    return i == cch;
}

} // namespace

bool ParseIpv6Text(const char *lpch, size_t cch, unsigned char aAddress[16])
{
    unsigned char aBytes[16] = {};
    int nGroups = 0; /* 16-bit groups stored */
    int nGap = -1;   /* the group index where "::" stands */
    size_t i = 0;
    if (cch >= 2 && lpch[0] == ':' && lpch[1] == ':') {
        nGap = 0;
        i = 2;
    } else if (cch >= 1 && lpch[0] == ':') {
        return false;
    }
    while (i < cch) {
        /* One group, or the IPv4 tail where a dot follows the digits. */
        size_t nStart = i;
        unsigned nValue = 0;
        while (i < cch && HexValue(lpch[i]) >= 0 && i - nStart < 5)
            nValue = nValue * 16 + static_cast<unsigned>(HexValue(lpch[i++]));
        if (i < cch && lpch[i] == '.') {
            if (nGroups > 6 || !ParseIpv4Tail(lpch + nStart, cch - nStart, aBytes + 2 * nGroups))
                return false;
            nGroups += 2;
            i = cch;
            break;
        }
        if (i == nStart || i - nStart > 4 || nGroups == 8)
            return false;
        aBytes[2 * nGroups] = static_cast<unsigned char>(nValue >> 8);
        aBytes[2 * nGroups + 1] = static_cast<unsigned char>(nValue & 0xFF);
        ++nGroups;
        if (i == cch)
            break;
        if (lpch[i] != ':')
            return false;
        ++i;
        if (i < cch && lpch[i] == ':') {
            if (nGap >= 0)
                return false;
            nGap = nGroups;
            ++i;
        } else if (i == cch) {
            return false; /* a single trailing colon */
        }
    }
    if (nGap < 0) {
        if (nGroups != 8)
            return false;
    } else {
        if (nGroups > 7)
            return false;
        /* The groups after the gap move to the end. */
        int nAfter = nGroups - nGap;
        std::memmove(aBytes + 16 - 2 * nAfter, aBytes + 2 * nGap, static_cast<size_t>(2 * nAfter));
        std::memset(aBytes + 2 * nGap, 0, static_cast<size_t>(16 - 2 * nGap - 2 * nAfter));
    }
    std::memcpy(aAddress, aBytes, 16);
    return true;
}

void FormatIpv6Text(const unsigned char aAddress[16], char szText[IPV6_TEXT_SIZE])
{
    unsigned aGroups[8];
    for (int n = 0; n < 8; ++n)
        aGroups[n] = static_cast<unsigned>(aAddress[2 * n] << 8 | aAddress[2 * n + 1]);
    /* The longest run of two or more zero groups, the first of equals. */
    int nBest = -1, nBestLength = 1;
    for (int n = 0; n < 8;) {
        if (aGroups[n] != 0) {
            ++n;
            continue;
        }
        int nEnd = n;
        while (nEnd < 8 && aGroups[nEnd] == 0)
            ++nEnd;
        if (nEnd - n > nBestLength) {
            nBest = n;
            nBestLength = nEnd - n;
        }
        n = nEnd;
    }
    size_t cch = 0;
    for (int n = 0; n < 8; ++n) {
        if (n == nBest) {
            szText[cch++] = ':';
            if (n == 0)
                szText[cch++] = ':';
            n += nBestLength - 1;
            continue;
        }
        cch += static_cast<size_t>(std::snprintf(szText + cch, IPV6_TEXT_SIZE - cch, "%x", aGroups[n]));
        if (n < 7)
            szText[cch++] = ':';
    }
    szText[cch] = '\0';
}

/* ipv6text.h - IPv6 addresses as text: the strict reader of the RFC 4291
 * forms (eight groups, one "::", an IPv4 tail) and the RFC 5952 writer
 * (lower case, the longest run of zero groups shortened). Shared by the
 * library's resolver and the trace component.
 * Interface:
 *   ParseIpv6Text(lpch, cch, aAddress)  true with the 16 bytes in network
 *       order, or false for anything else (no zone, no brackets).
 *   FormatIpv6Text(aAddress, szText)    the text, at most 45 characters. */
#ifndef FV_NET_IPV6TEXT_H
#define FV_NET_IPV6TEXT_H

#include <cstddef>

#define IPV6_TEXT_SIZE 46

bool ParseIpv6Text(const char *lpch, size_t cch, unsigned char aAddress[16]);
void FormatIpv6Text(const unsigned char aAddress[16], char szText[IPV6_TEXT_SIZE]);

#endif /* FV_NET_IPV6TEXT_H */

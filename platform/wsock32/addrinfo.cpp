/* addrinfo.cpp - the protocol-independent name service of the socket
 * module: getaddrinfo over the C library's, its answers copied into records
 * of Winsock's layout (IPv4 and IPv6), and freeaddrinfo for them. */
#include <cstdlib>
#include <cstring>

#include "module.h"

namespace fvws {
namespace {

/* One answer in one block: the record, its address, its canonical name. */
struct AnswerBlock {
    struct addrinfo info;
    union {
        struct sockaddr_in v4;
        struct sockaddr_in6 v6;
    } address;
};

INT AddrinfoError(bsd::LookupError error, bool badService)
{
    if (badService)
        return EAI_SERVICE;
    switch (error) {
    case bsd::LookupError::None:
        return 0;
    case bsd::LookupError::HostNotFound:
        return EAI_NONAME;
    case bsd::LookupError::TryAgain:
        return EAI_AGAIN;
    case bsd::LookupError::NoData:
        return EAI_NODATA;
    case bsd::LookupError::NoMemory:
        return EAI_MEMORY;
    case bsd::LookupError::NoRecovery:
        break;
    }
    return EAI_FAIL;
}

/* A new answer record for info (canonical name only on the first), or NULL
 * when memory is short. */
struct addrinfo *NewAnswer(const bsd::AddressInfo &info, const std::string *lpCanonical)
{
    const size_t cbName = lpCanonical != nullptr ? lpCanonical->size() + 1 : 0;
    auto *lpBlock = static_cast<AnswerBlock *>(std::calloc(1, sizeof(AnswerBlock) + cbName));
    if (lpBlock == nullptr)
        return nullptr;
    struct addrinfo *lpInfo = &lpBlock->info;
    lpInfo->ai_socktype = info.kind == bsd::Kind::Stream ? SOCK_STREAM : SOCK_DGRAM;
    lpInfo->ai_protocol = info.protocol;
    INT cbAddress = sizeof(lpBlock->address);
    WriteAddress(info.endpoint, reinterpret_cast<struct sockaddr *>(&lpBlock->address), &cbAddress);
    lpInfo->ai_family = info.endpoint.v6 ? AF_INET6 : AF_INET;
    lpInfo->ai_addrlen = static_cast<size_t>(cbAddress);
    lpInfo->ai_addr = reinterpret_cast<struct sockaddr *>(&lpBlock->address);
    if (lpCanonical != nullptr) {
        lpInfo->ai_canonname = reinterpret_cast<CHAR *>(lpBlock + 1);
        std::memcpy(lpInfo->ai_canonname, lpCanonical->c_str(), cbName);
    }
    return lpInfo;
}

INT FailLookup(INT iError)
{
    SetError(iError);
    return iError;
}

} // namespace
} // namespace fvws

using namespace fvws;

INT WINAPI fvws_getaddrinfo(const CHAR *node, const CHAR *service, const struct addrinfo *hints, struct addrinfo **res)
{
    if (!CheckStarted())
        return WSANOTINITIALISED;
    if (res == nullptr)
        return FailLookup(WSAEINVAL);
    *res = nullptr;
    if (node == nullptr && service == nullptr)
        return FailLookup(EAI_NONAME);
    INT family = AF_UNSPEC, type = 0, protocol = 0, flags = 0;
    if (hints != nullptr) {
        family = hints->ai_family;
        type = hints->ai_socktype;
        protocol = hints->ai_protocol;
        flags = hints->ai_flags;
        if (hints->ai_addrlen != 0 || hints->ai_canonname != nullptr || hints->ai_addr != nullptr ||
            hints->ai_next != nullptr)
            return FailLookup(WSAEINVAL);
    }
    if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6)
        return FailLookup(EAI_FAMILY);
    if (type != 0 && type != SOCK_STREAM && type != SOCK_DGRAM)
        return FailLookup(EAI_SOCKTYPE);
    if ((flags & ~(AI_PASSIVE | AI_CANONNAME | AI_NUMERICHOST | AI_NUMERICSERV)) != 0 ||
        ((flags & AI_CANONNAME) && node == nullptr))
        return FailLookup(EAI_BADFLAGS);
    if ((flags & AI_NUMERICSERV) && service != nullptr) {
        for (const CHAR *p = service; *p != '\0'; ++p)
            if (*p < '0' || *p > '9')
                return FailLookup(EAI_NONAME);
    }

    std::vector<bsd::AddressInfo> answers;
    std::string canonical;
    bool badService = false;
    const bsd::LookupError error = bsd::AddressesOf(node, service,
                                                    family == AF_INET6  ? 6
                                                    : family == AF_INET ? 4
                                                                        : 0,
                                                    type == SOCK_STREAM  ? 1
                                                    : type == SOCK_DGRAM ? 2
                                                                         : 0,
                                                    protocol, (flags & AI_NUMERICHOST) != 0, (flags & AI_PASSIVE) != 0,
                                                    (flags & AI_CANONNAME) != 0, &answers, &canonical, &badService);
    if (error != bsd::LookupError::None)
        return FailLookup(AddrinfoError(error, badService));

    struct addrinfo *lpFirst = nullptr;
    struct addrinfo **lppNext = &lpFirst;
    for (const bsd::AddressInfo &answer : answers) {
        const bool bFirst = lpFirst == nullptr;
        struct addrinfo *lpInfo = NewAnswer(answer, bFirst && (flags & AI_CANONNAME) ? &canonical : nullptr);
        if (lpInfo == nullptr) {
            fvws_freeaddrinfo(lpFirst);
            return FailLookup(EAI_MEMORY);
        }
        *lppNext = lpInfo;
        lppNext = &lpInfo->ai_next;
    }
    *res = lpFirst;
    return 0;
}

void WINAPI fvws_freeaddrinfo(struct addrinfo *ai)
{
    while (ai != nullptr) {
        struct addrinfo *lpNext = ai->ai_next;
        std::free(ai);
        ai = lpNext;
    }
}

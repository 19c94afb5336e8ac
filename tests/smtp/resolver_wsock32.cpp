/* resolver_wsock32.cpp - a socket module for tests: the real one, except
 * that getaddrinfo answers the names listed in FV_TEST_HOSTS
 * ("name=address,address;name=...", IPv4 or IPv6 literals, in the order
 * given) without asking any resolver; other names go to the real module. */
#include <fvplatform.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

#include "net/ipv6text.h"
#include "net/socketentries.h"

namespace {

struct RealModule {
#define REAL_FIELD(kind, ret, name, UPPER, params, args, missing) LPFN_##UPPER name = nullptr;
    SOCKET_ENTRIES(REAL_FIELD)
#undef REAL_FIELD
};

const RealModule &Real()
{
    static const RealModule real = [] {
        RealModule module;
        void *hModule = dlopen(FV_REAL_WSOCK32, RTLD_NOW | RTLD_LOCAL);
        const auto *lpTable =
            hModule != nullptr ? static_cast<const FV_EXPORT *>(dlsym(hModule, FV_EXPORT_TABLE_SYMBOL)) : nullptr;
        for (; lpTable != nullptr && lpTable->szName != nullptr; ++lpTable) {
#define REAL_BIND(kind, ret, name, UPPER, params, args, missing)                                                       \
    if (std::strcmp(lpTable->szName, #name) == 0)                                                                      \
        module.name = reinterpret_cast<LPFN_##UPPER>(lpTable->lpAddress);
            SOCKET_ENTRIES(REAL_BIND)
#undef REAL_BIND
        }
        return module;
    }();
    return real;
}

/* The listed addresses of node, or "" when it is not listed. */
std::string ListedAddresses(const char *node)
{
    const char *lpszHosts = std::getenv("FV_TEST_HOSTS");
    if (lpszHosts == nullptr || node == nullptr)
        return {};
    std::string hosts = lpszHosts;
    const std::string prefix = std::string(node) + "=";
    size_t start = 0;
    while (start < hosts.size()) {
        size_t end = hosts.find(';', start);
        std::string entry = hosts.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (entry.compare(0, prefix.size(), prefix) == 0)
            return entry.substr(prefix.size());
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return {};
}

struct Answer {
    struct addrinfo info;
    union {
        struct sockaddr_in v4;
        struct sockaddr_in6 v6;
    } address;
};

/* One answer for an address literal, allocated as the real module's are
 * (one block, freed by its freeaddrinfo). */
struct addrinfo *NewAnswer(const std::string &text)
{
    auto *lpAnswer = static_cast<Answer *>(std::calloc(1, sizeof(Answer)));
    lpAnswer->info.ai_socktype = SOCK_STREAM;
    lpAnswer->info.ai_protocol = IPPROTO_TCP;
    lpAnswer->info.ai_addr = reinterpret_cast<struct sockaddr *>(&lpAnswer->address);
    unsigned a, b, c, d;
    if (ParseIpv6Text(text.data(), text.size(), lpAnswer->address.v6.sin6_addr.s6_addr)) {
        lpAnswer->info.ai_family = AF_INET6;
        lpAnswer->info.ai_addrlen = sizeof(struct sockaddr_in6);
        lpAnswer->address.v6.sin6_family = AF_INET6;
    } else if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) == 4) {
        lpAnswer->info.ai_family = AF_INET;
        lpAnswer->info.ai_addrlen = sizeof(struct sockaddr_in);
        lpAnswer->address.v4.sin_family = AF_INET;
        BYTE aBytes[4] = {static_cast<BYTE>(a), static_cast<BYTE>(b), static_cast<BYTE>(c), static_cast<BYTE>(d)};
        std::memcpy(&lpAnswer->address.v4.sin_addr, aBytes, 4);
    }
    return &lpAnswer->info;
}

INT WINAPI Substitute_getaddrinfo(const CHAR *node, const CHAR *service, const struct addrinfo *hints,
                                  struct addrinfo **res)
{
    const std::string listed = ListedAddresses(node);
    if (listed.empty())
        return Real().getaddrinfo(node, service, hints, res);
    struct addrinfo **lppNext = res;
    *res = nullptr;
    size_t start = 0;
    for (;;) {
        size_t end = listed.find(',', start);
        *lppNext = NewAnswer(listed.substr(start, end == std::string::npos ? std::string::npos : end - start));
        lppNext = &(*lppNext)->ai_next;
        if (end == std::string::npos)
            return 0;
        start = end + 1;
    }
}

#define FORWARD(kind, ret, name, UPPER, params, args, missing)                                                         \
    ret WINAPI Forward_##name params                                                                                   \
    {                                                                                                                  \
        return Real().name args;                                                                                       \
    }
SOCKET_ENTRIES(FORWARD)
#undef FORWARD

} // namespace

extern "C" __attribute__((visibility("default"))) FV_EXPORT FvExportTable[];
#define ENTRY(kind, ret, name, UPPER, params, args, missing) {#name, reinterpret_cast<void *>(&Forward_##name)},
FV_EXPORT FvExportTable[] = {SOCKET_ENTRIES(ENTRY){nullptr, nullptr}};
#undef ENTRY

/* getaddrinfo is this module's own. */
const bool bSubstituted = [] {
    for (FV_EXPORT *lpEntry = FvExportTable; lpEntry->szName != nullptr; ++lpEntry)
        if (std::strcmp(lpEntry->szName, "getaddrinfo") == 0)
            lpEntry->lpAddress = reinterpret_cast<void *>(&Substitute_getaddrinfo);
    return true;
}();

/* fake_wsock32.cpp - a substitute socket module for the tests: each entry
 * point records its name and returns a value the test chose. Its export
 * table leaves out every name listed in FAKE_WSOCK_OMIT, or, with
 * FAKE_WSOCK_KEEP, every name not listed there (both comma-separated), so a
 * test process can play a socket library that lacks entry points. */
#include "fake_wsock32.h"

#include <fvplatform.h>

#include "net/socketentries.h"

#include <cstdlib>
#include <cstring>

namespace {

FakeState state = {{0}, nullptr, 0, 0, 0, 5, 0};

void Record(const char *name)
{
    size_t n = std::strlen(state.szCalls);
    size_t m = std::strlen(name);
    if (n + m + 2 < sizeof(state.szCalls)) {
        std::memcpy(state.szCalls + n, name, m);
        state.szCalls[n + m] = ' ';
        state.szCalls[n + m + 1] = '\0';
    }
}

/* Every entry point records its name and returns Answer(tag, arguments):
 * 0 or NULL unless an overload below gives the entry an answer of its own. */
struct Zero {
    template <class T>
    operator T() const
    {
        return T{};
    }
};

template <class Tag, class... Args>
Zero Answer(Tag, Args...)
{
    return {};
}

#define FAKE_TAG(kind, ret, name, UPPER, params, args, missing)                                                        \
    struct tag_##name {};
SOCKET_ENTRIES(FAKE_TAG)
#undef FAKE_TAG

SOCKET Answer(tag_accept, SOCKET, struct sockaddr *, INT *)
{
    return INVALID_SOCKET;
}
ULONG Answer(tag_htonl, ULONG v)
{
    return v + 1;
}
USHORT Answer(tag_htons, USHORT v)
{
    return static_cast<USHORT>(v + 1);
}
ULONG Answer(tag_inet_addr, const CHAR *)
{
    return 0x01020304;
}
ULONG Answer(tag_ntohl, ULONG v)
{
    return v + 1;
}
USHORT Answer(tag_ntohs, USHORT v)
{
    return static_cast<USHORT>(v + 1);
}
INT Answer(tag_recv, SOCKET, CHAR *, INT, INT)
{
    return state.nRecvResult;
}
INT Answer(tag_select, INT, fd_set *, fd_set *, fd_set *, const struct timeval *)
{
    return 1;
}
INT Answer(tag_send, SOCKET, const CHAR *, INT len, INT)
{
    return len;
}
INT Answer(tag_sendto, SOCKET, const CHAR *, INT len, INT, const struct sockaddr *, INT)
{
    return len;
}
SOCKET Answer(tag_socket, INT, INT, INT)
{
    return 7;
}
INT Answer(tag_WSAGetLastError)
{
    return state.nLastError;
}
INT Answer(tag_getsockopt, SOCKET, INT level, INT optname, CHAR *optval, INT *optlen)
{
    if (level == SOL_SOCKET && optname == SO_ACCEPTCONN && optval != nullptr && optlen != nullptr && *optlen == 4)
        std::memcpy(optval, &state.nAcceptConn, 4);
    return state.nGetsockoptResult;
}
CHAR *Answer(tag_inet_ntoa, struct in_addr)
{
    static CHAR text[] = "fake";
    return text;
}
INT Answer(tag_WSAStartup, WORD, LPWSADATA)
{
    return state.nStartResult;
}
void Answer(tag_WSASetLastError, INT iError)
{
    state.nLastError = iError;
}
INT Answer(tag_WSAUnhookBlockingHook)
{
    state.lpfnHook = nullptr;
    return 0;
}
FARPROC Answer(tag_WSASetBlockingHook, FARPROC lpfnHook)
{
    FARPROC lpfnPrevious = state.lpfnHook;
    state.lpfnHook = lpfnHook;
    return lpfnPrevious;
}

#define FAKE_ENTRY(kind, ret, name, UPPER, params, args, missing)                                                      \
    ret WINAPI fake_##name params                                                                                      \
    {                                                                                                                  \
        Record(#name);                                                                                                 \
        return static_cast<ret>(Answer FV_PREPEND(tag_##name{}, args));                                                \
    }
SOCKET_ENTRIES(FAKE_ENTRY)
#undef FAKE_ENTRY

FakeState *WINAPI fake_FakeState(void)
{
    return &state;
}

#define ENTRY(kind, ret, name, UPPER, params, args, missing) {#name, reinterpret_cast<void *>(&fake_##name)},
const FV_EXPORT allEntries[] = {
    SOCKET_ENTRIES(ENTRY){"FakeState", reinterpret_cast<void *>(&fake_FakeState)},
};
#undef ENTRY
constexpr size_t nEntries = sizeof(allEntries) / sizeof(allEntries[0]);

/* Whether name is one of the comma-separated names of the variable. */
bool Listed(const char *variable, const char *name)
{
    const char *list = std::getenv(variable);
    if (list == nullptr)
        return false;
    size_t n = std::strlen(name);
    for (const char *p = list; *p != '\0';) {
        const char *end = std::strchr(p, ',');
        size_t m = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        if (m == n && std::strncmp(p, name, n) == 0)
            return true;
        if (end == nullptr)
            break;
        p = end + 1;
    }
    return false;
}

bool Omitted(const char *name)
{
    if (std::getenv("FAKE_WSOCK_KEEP") != nullptr && std::strcmp(name, "FakeState") != 0)
        return !Listed("FAKE_WSOCK_KEEP", name);
    return Listed("FAKE_WSOCK_OMIT", name);
}

} // namespace

extern "C" __attribute__((visibility("default"))) FV_EXPORT FvExportTable[nEntries + 1];
FV_EXPORT FvExportTable[nEntries + 1];

__attribute__((constructor)) static void BuildExportTable()
{
    size_t n = 0;
    for (const FV_EXPORT &entry : allEntries)
        if (!Omitted(entry.szName))
            FvExportTable[n++] = entry;
    FvExportTable[n] = FV_EXPORT{nullptr, nullptr};
}

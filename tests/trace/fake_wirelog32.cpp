// fake_wirelog32.cpp - a substitute trace component for the tests: its
// entry points record how they were called (fake_wirelog32.h) and its twins
// return the result they were given (TX_recv adds a chosen amount).
#include "fake_wirelog32.h"

#include <fvplatform.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

FakeTraceState state = {};
std::mutex lock;

void Append(char *lpszTo, size_t cbTo, const char *lpData, size_t cbData)
{
    size_t n = std::strlen(lpszTo);
    if (n + cbData + 1 < cbTo) {
        std::memcpy(lpszTo + n, lpData, cbData);
        lpszTo[n + cbData] = '\0';
    }
}

void Append(char *lpszTo, size_t cbTo, const char *lpsz)
{
    Append(lpszTo, cbTo, lpsz, std::strlen(lpsz));
}

INT WINAPI fake_WSASetupTrace(LPCTRACESETUP lpSetup)
{
    if (state.dwSetupDelayMs != 0)
        Sleep(state.dwSetupDelayMs);
    std::lock_guard<std::mutex> guard(lock);
    ++state.nSetups;
    state.setup = *lpSetup;
    return 1;
}

INT WINAPI fake_WSAEnableTrace(LPCSTR lpszTraceFile, DWORD dwTraceFlags)
{
    std::lock_guard<std::mutex> guard(lock);
    ++state.nEnables;
    std::snprintf(state.szEnableFile, sizeof(state.szEnableFile), "%s",
                  lpszTraceFile != nullptr ? lpszTraceFile : "(null)");
    state.dwEnableFlags = dwTraceFlags;
    return state.nEnableResult;
}

INT WINAPI fake_WSADisableTrace(void)
{
    std::lock_guard<std::mutex> guard(lock);
    ++state.nDisables;
    return 1;
}

INT WINAPI fake_WSATraceWrite(DWORD dwFlags, LPCVOID lpBuffer, DWORD cbBuffer)
{
    std::lock_guard<std::mutex> guard(lock);
    ++state.nWrites;
    state.dwWriteFlags = dwFlags;
    state.cbWrite = cbBuffer;
    if (cbBuffer == 0) {
        Append(state.szWrites, sizeof(state.szWrites), static_cast<const char *>(lpBuffer));
    } else {
        char sz[32];
        std::snprintf(sz, sizeof(sz), "<dump %lu>", static_cast<unsigned long>(cbBuffer));
        Append(state.szWrites, sizeof(state.szWrites), sz);
    }
    Append(state.szWrites, sizeof(state.szWrites), "\n");
    return 1;
}

/* Every twin records its name and returns Answer(tag, result, arguments):
 * the result itself unless an overload below says otherwise. */
template <class Tag, class R, class... Args>
R Answer(Tag, R r, Args...)
{
    return r;
}

#define FAKE_TAG(kind, ret, name, UPPER, params, args, missing) FV_IF_TWIN_##kind(struct tag_##name{};)
SOCKET_ENTRIES(FAKE_TAG)
#undef FAKE_TAG

INT Answer(tag_recv, INT r, SOCKET s, CHAR *buf, INT len, INT flags)
{
    state.nRecvResult = r;
    state.hRecvSocket = s;
    state.lpRecvBuffer = buf;
    state.cbRecv = len;
    state.nRecvFlags = flags;
    return r + state.nRecvBonus;
}

INT Answer(tag_send, INT r, SOCKET, const CHAR *buf, INT len, INT)
{
    Append(state.szSent, sizeof(state.szSent), buf, static_cast<size_t>(len));
    return r;
}

#define FAKE_TWIN_(ret, name, UPPER, params, args, missing)                                                            \
    ret WINAPI fake_TX_##name FV_PREPEND(ret r, params)                                                                \
    {                                                                                                                  \
        std::lock_guard<std::mutex> guard(lock);                                                                       \
        Append(state.szTwins, sizeof(state.szTwins), #name " ");                                                       \
        return Answer FV_PREPEND(tag_##name{}, FV_PREPEND(r, args));                                                   \
    }
#define FAKE_TWIN(kind, ...) FV_IF_TWIN_##kind(FAKE_TWIN_(__VA_ARGS__))
SOCKET_ENTRIES(FAKE_TWIN)
#undef FAKE_TWIN
#undef FAKE_TWIN_

FakeTraceState *WINAPI fake_FakeTraceState(void)
{
    return &state;
}

#define FAKE_EXPORT_TWIN(kind, ret, name, UPPER, params, args, missing)                                                \
    FV_IF_TWIN_##kind({"TX_" #name, reinterpret_cast<void *>(&fake_TX_##name)}, )

} // namespace

extern "C" __attribute__((visibility("default"))) const FV_EXPORT FvExportTable[] = {
    {"WSASetupTrace", reinterpret_cast<void *>(&fake_WSASetupTrace)},
    {"WSAEnableTrace", reinterpret_cast<void *>(&fake_WSAEnableTrace)},
    {"WSADisableTrace", reinterpret_cast<void *>(&fake_WSADisableTrace)},
    {"WSATraceWrite", reinterpret_cast<void *>(&fake_WSATraceWrite)},
    {"FakeTraceState", reinterpret_cast<void *>(&fake_FakeTraceState)},
    SOCKET_ENTRIES(FAKE_EXPORT_TWIN){nullptr, nullptr},
};

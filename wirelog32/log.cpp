/* log.cpp - the trace file: its state under one mutex, the time stamp and
 * thread of each line, the hex dump, and the socket error names. */
#include "log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace wirelog {
namespace {

std::mutex lock;
std::atomic<bool> bRecording{false};
FILE *lpFile = nullptr; /* open while depth > 0 */
std::string fileName;   /* absolute, as opened */
DWORD dwDepth = 0;      /* enables not yet disabled */
std::atomic<DWORD> dwCurrentFlags{0};

/* The most a thread's line buffer keeps between events. */
constexpr size_t kKeptBuffer = 1u << 20;

std::atomic<LPFN_WSAGETLASTERROR> lpfnGetError{nullptr};
std::atomic<LPFN_WSASETLASTERROR> lpfnSetError{nullptr};

std::string Absolute(LPCSTR lpszFile)
{
    std::error_code error;
    std::filesystem::path path = std::filesystem::absolute(lpszFile != nullptr ? lpszFile : kDefaultTraceFile, error);
    return error ? std::string(lpszFile != nullptr ? lpszFile : kDefaultTraceFile) : path.string();
}

/* Appends "2026-12-24 21:01:02.345 T4711 I " to out. The date and time
 * down to the second are formatted once a second per thread. */
void AppendPrefix(std::string &out, Level level)
{
    thread_local std::time_t lastSecond = -1;
    thread_local char szSecond[64];
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    if (seconds != lastSecond) {
        std::tm local{};
#ifdef _WIN32
        localtime_s(&local, &seconds);
#else
        localtime_r(&seconds, &local);
#endif
        std::snprintf(szSecond, sizeof(szSecond), "%04d-%02d-%02d %02d:%02d:%02d.", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        lastSecond = seconds;
    }
    char szRest[48];
    const char cLevel = level == Level::Error ? 'E' : level == Level::Warning ? 'W' : 'I';
    int cbRest = std::snprintf(szRest, sizeof(szRest), "%03d T%lu %c ", static_cast<int>(ms),
                               static_cast<unsigned long>(GetCurrentThreadId()), cLevel);
    out += szSecond;
    out.append(szRest, static_cast<size_t>(cbRest));
}

/* Appends the dump lines of the data to out, each formatted in place:
 * "    0000  32 32 30 ...  79 0d 0a                 |220 ready..|". */
void AppendDump(std::string &out, const unsigned char *lpData, size_t cbData)
{
    static const char kHex[] = "0123456789abcdef";
    /* Four spaces, the offset (at least four digits), two spaces, 16 bytes
     * of three characters with one more space in the middle, " |", the 16
     * characters, "|" and the line end. */
    constexpr size_t kLineRoom = 4 + 16 + 2 + 16 * 3 + 1 + 2 + 16 + 2;
    for (size_t offset = 0; offset < cbData; offset += 16) {
        char szLine[kLineRoom];
        size_t n = 0;
        for (int i = 0; i < 4; ++i)
            szLine[n++] = ' ';
        const unsigned long long nOffset = offset;
        int nDigits = 4;
        while (nDigits < 16 && (nOffset >> (4 * nDigits)) != 0)
            ++nDigits;
        for (int i = nDigits - 1; i >= 0; --i)
            szLine[n++] = kHex[(nOffset >> (4 * i)) & 15];
        szLine[n++] = ' ';
        szLine[n++] = ' ';
        const size_t cbLine = cbData - offset < 16 ? cbData - offset : 16;
        for (size_t i = 0; i < 16; ++i) {
            if (i < cbLine) {
                const unsigned char c = lpData[offset + i];
                szLine[n++] = kHex[c >> 4];
                szLine[n++] = kHex[c & 15];
            } else {
                szLine[n++] = ' ';
                szLine[n++] = ' ';
            }
            szLine[n++] = ' ';
            if (i == 7)
                szLine[n++] = ' ';
        }
        szLine[n++] = ' ';
        szLine[n++] = '|';
        for (size_t i = 0; i < cbLine; ++i) {
            const unsigned char c = lpData[offset + i];
            szLine[n++] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
        }
        szLine[n++] = '|';
        szLine[n++] = '\n';
        out.append(szLine, n);
    }
}

/* Opens a file for appending; lock held. */
FILE *OpenAppend(const std::string &name)
{
    return std::fopen(name.c_str(), "ab");
}

} // namespace

bool Recording()
{
    return bRecording.load(std::memory_order_relaxed);
}

INT Enable(LPCSTR lpszFile, DWORD dwFlags)
{
    std::string name = Absolute(lpszFile);
    std::lock_guard<std::mutex> guard(lock);
    FILE *lpNew = OpenAppend(name);
    if (lpNew == nullptr)
        return 0;
    if (lpFile != nullptr)
        std::fclose(lpFile);
    lpFile = lpNew;
    fileName = name;
    dwCurrentFlags = dwFlags;
    ++dwDepth;
    bRecording = true;
    return static_cast<INT>(dwDepth);
}

INT Disable()
{
    std::lock_guard<std::mutex> guard(lock);
    if (dwDepth == 0)
        return 0;
    if (--dwDepth == 0) {
        bRecording = false;
        std::fclose(lpFile);
        lpFile = nullptr;
    }
    return 1;
}

DWORD Depth()
{
    std::lock_guard<std::mutex> guard(lock);
    return dwDepth;
}

DWORD Flags()
{
    return dwCurrentFlags;
}

DWORD SetFlags(DWORD dwFlags)
{
    return dwCurrentFlags.exchange(dwFlags);
}

std::string FileName()
{
    std::lock_guard<std::mutex> guard(lock);
    return fileName;
}

INT SetFile(LPCSTR lpszFile)
{
    std::string name = Absolute(lpszFile);
    std::lock_guard<std::mutex> guard(lock);
    if (dwDepth == 0)
        return 0;
    FILE *lpNew = OpenAppend(name);
    if (lpNew == nullptr)
        return 0;
    std::fclose(lpFile);
    lpFile = lpNew;
    fileName = name;
    return 1;
}

Level LevelOf(DWORD dwFlags)
{
    if (dwFlags & TRACE_ERROR)
        return Level::Error;
    if (dwFlags & TRACE_WARNING)
        return Level::Warning;
    return Level::Info;
}

bool Wants(Level level)
{
    if (!Recording())
        return false;
    const DWORD dwFlags = dwCurrentFlags;
    if (dwFlags & TRACE_WARNING)
        return level != Level::Info;
    if (dwFlags & TRACE_ERROR)
        return level == Level::Error;
    return true;
}

bool Dumps()
{
    return (dwCurrentFlags & TRACE_HEXDUMP) != 0;
}

void Write(Level level, const std::string &text, const void *lpData, size_t cbData)
{
    /* The event's lines are formatted in a buffer of the calling thread,
     * kept from call to call, and go to the file in one write and one
     * flush: the file is complete after every traced call. */
    thread_local std::string out;
    out.clear();
    AppendPrefix(out, level);
    /* One event, one line: line ends inside the text are shown escaped. */
    for (char c : text) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    out += '\n';
    if (cbData > 0 && lpData != nullptr && Dumps())
        AppendDump(out, static_cast<const unsigned char *>(lpData), cbData);
    std::lock_guard<std::mutex> guard(lock);
    if (lpFile == nullptr)
        return;
    std::fwrite(out.data(), 1, out.size(), lpFile);
    std::fflush(lpFile);
    /* A buffer grown by one large dump is not kept for the thread's life. */
    if (out.capacity() > kKeptBuffer)
        std::string().swap(out);
}

void Setup(const TRACESETUP &setup)
{
    lpfnGetError = setup.lpfnWSAGetLastError;
    lpfnSetError = setup.lpfnWSASetLastError;
}

INT GetSocketError()
{
    LPFN_WSAGETLASTERROR lpfn = lpfnGetError;
    return lpfn != nullptr ? lpfn() : 0;
}

void SetSocketError(INT iError)
{
    LPFN_WSASETLASTERROR lpfn = lpfnSetError;
    if (lpfn != nullptr)
        lpfn(iError);
}

const char *ErrorName(INT iError)
{
#define WIRELOG_ERROR(code)                                                                                            \
    {                                                                                                                  \
        code, #code                                                                                                    \
    }
    static const struct {
        INT iCode;
        const char *szName;
    } kErrors[] = {
        WIRELOG_ERROR(WSAEINTR),           WIRELOG_ERROR(WSAEBADF),        WIRELOG_ERROR(WSAEACCES),
        WIRELOG_ERROR(WSAEFAULT),          WIRELOG_ERROR(WSAEINVAL),       WIRELOG_ERROR(WSAEMFILE),
        WIRELOG_ERROR(WSAEWOULDBLOCK),     WIRELOG_ERROR(WSAEINPROGRESS),  WIRELOG_ERROR(WSAEALREADY),
        WIRELOG_ERROR(WSAENOTSOCK),        WIRELOG_ERROR(WSAEDESTADDRREQ), WIRELOG_ERROR(WSAEMSGSIZE),
        WIRELOG_ERROR(WSAEPROTOTYPE),      WIRELOG_ERROR(WSAENOPROTOOPT),  WIRELOG_ERROR(WSAEPROTONOSUPPORT),
        WIRELOG_ERROR(WSAESOCKTNOSUPPORT), WIRELOG_ERROR(WSAEOPNOTSUPP),   WIRELOG_ERROR(WSAEPFNOSUPPORT),
        WIRELOG_ERROR(WSAEAFNOSUPPORT),    WIRELOG_ERROR(WSAEADDRINUSE),   WIRELOG_ERROR(WSAEADDRNOTAVAIL),
        WIRELOG_ERROR(WSAENETDOWN),        WIRELOG_ERROR(WSAENETUNREACH),  WIRELOG_ERROR(WSAENETRESET),
        WIRELOG_ERROR(WSAECONNABORTED),    WIRELOG_ERROR(WSAECONNRESET),   WIRELOG_ERROR(WSAENOBUFS),
        WIRELOG_ERROR(WSAEISCONN),         WIRELOG_ERROR(WSAENOTCONN),     WIRELOG_ERROR(WSAESHUTDOWN),
        WIRELOG_ERROR(WSAETOOMANYREFS),    WIRELOG_ERROR(WSAETIMEDOUT),    WIRELOG_ERROR(WSAECONNREFUSED),
        WIRELOG_ERROR(WSAELOOP),           WIRELOG_ERROR(WSAENAMETOOLONG), WIRELOG_ERROR(WSAEHOSTDOWN),
        WIRELOG_ERROR(WSAEHOSTUNREACH),    WIRELOG_ERROR(WSASYSNOTREADY),  WIRELOG_ERROR(WSAVERNOTSUPPORTED),
        WIRELOG_ERROR(WSANOTINITIALISED),  WIRELOG_ERROR(WSAEDISCON),      WIRELOG_ERROR(WSAHOST_NOT_FOUND),
        WIRELOG_ERROR(WSATRY_AGAIN),       WIRELOG_ERROR(WSANO_RECOVERY),  WIRELOG_ERROR(WSANO_DATA),
    };
#undef WIRELOG_ERROR
    for (const auto &entry : kErrors)
        if (entry.iCode == iError)
            return entry.szName;
    return nullptr;
}

} // namespace wirelog

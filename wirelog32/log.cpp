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

// Keeps one trace file for the whole process and appends events to it from several threads. Enable
// and Disable count nested users: the file is open exactly while that count is above 0. Callers
// ask Wants first, which reads only atomics, and then call Write, which builds the full text
// before it takes the mutex. File, name and count change only under this mutex; the flags and the
// two socket error functions are atomics that are read without it.
std::mutex lock;
// Mirrors dwDepth > 0, so that the test on the hot path needs no lock.
std::atomic<bool> bRecording{false};
FILE *lpFile = nullptr; /* open while depth > 0 */
std::string fileName;   /* absolute, as opened */
DWORD dwDepth = 0;      /* enables not yet disabled */
std::atomic<DWORD> dwCurrentFlags{0};

// Null until Setup runs; the two functions below treat null as "no socket library known".
std::atomic<LPFN_WSAGETLASTERROR> lpfnGetError{nullptr};
std::atomic<LPFN_WSASETLASTERROR> lpfnSetError{nullptr};

// A null name means kDefaultTraceFile. The absolute form keeps the reported name right after the
// process changes its directory.
std::string Absolute(LPCSTR lpszFile)
{
    std::error_code error;
    // With an error_code argument this overload reports a failure there instead of throwing it;
    // the name is then used as given.
    std::filesystem::path path = std::filesystem::absolute(lpszFile != nullptr ? lpszFile : kDefaultTraceFile, error);
    return error ? std::string(lpszFile != nullptr ? lpszFile : kDefaultTraceFile) : path.string();
}

/* "2026-12-24 21:01:02.345 T4711 I " */
std::string Prefix(Level level)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder of the milliseconds since the epoch is the part within the second: 1500345 ms
    // gives 345.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
#ifdef _WIN32
    // The Windows function takes its arguments in the opposite order to localtime_r. Both fill a
    // caller's struct, which matters because Prefix runs outside the lock.
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char szPrefix[64];
    const char cLevel = level == Level::Error ? 'E' : level == Level::Warning ? 'W' : 'I';
    std::snprintf(szPrefix, sizeof(szPrefix), "%04d-%02d-%02d %02d:%02d:%02d.%03d T%lu %c ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms),
                  static_cast<unsigned long>(GetCurrentThreadId()), cLevel);
    return szPrefix;
}

// Writes rows of 16 bytes: offset, hex digits, then the printable text. 20 bytes give a row at
// 0000 and one at 0010 with four bytes. For cbData of 0 nothing is added.
void AppendDump(std::string &out, const unsigned char *lpData, size_t cbData)
{
    static const char kHex[] = "0123456789abcdef";
    for (size_t offset = 0; offset < cbData; offset += 16) {
        char szOffset[32];
        std::snprintf(szOffset, sizeof(szOffset), "    %04zx  ", offset);
        out += szOffset;
        std::string text;
        for (size_t i = 0; i < 16; ++i) {
            if (offset + i < cbData) {
                const unsigned char c = lpData[offset + i];
                // High half first: 0x4a gives "4a".
                out += kHex[c >> 4];
                out += kHex[c & 15];
                out += ' ';
                // Outside 0x20 to 0x7e a dot stands in, so a line feed in the data cannot break
                // the row.
                text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
            } else {
                // Blanks as wide as one byte's digits keep the text column aligned in a short last
                // row.
                out += "   ";
            }
            if (i == 7)
                out += ' ';
        }
        out += " |" + text + "|\n";
    }
}

/* Opens a file for appending; lock held. */
FILE *OpenAppend(const std::string &name)
{
    // Append mode keeps what the file already holds, so enabling a trace again continues it.
    return std::fopen(name.c_str(), "ab");
}

} // namespace

bool Recording()
{
    // Relaxed order is enough: a late answer costs at most one event, as Write checks lpFile again
    // under the lock.
    return bRecording.load(std::memory_order_relaxed);
}

INT Enable(LPCSTR lpszFile, DWORD dwFlags)
{
    std::string name = Absolute(lpszFile);
    std::lock_guard<std::mutex> guard(lock);
    // The new file is opened before the old one is closed, so a failed open returns 0 with the
    // running trace, its flags and its depth unchanged.
    FILE *lpNew = OpenAppend(name);
    if (lpNew == nullptr)
        return 0;
    if (lpFile != nullptr)
        std::fclose(lpFile);
    lpFile = lpNew;
    fileName = name;
    dwCurrentFlags = dwFlags;
    // Nested calls share one file, the latest. Enabling A and then B returns 1 and 2; after one
    // Disable the depth is 1 and B is still recorded, not A.
    ++dwDepth;
    bRecording = true;
    return static_cast<INT>(dwDepth);
}

INT Disable()
{
    std::lock_guard<std::mutex> guard(lock);
    if (dwDepth == 0)
        return 0;
    // Only the disable that brings the count to 0 closes the file; one without a matching enable
    // has already returned 0, so the unsigned count cannot wrap.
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
    // Swaps in one step, so two threads setting flags each get the value they replaced. The next
    // Enable overwrites the flags again.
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
    // Without an open trace there is nothing to switch, and lpFile would be null at the fclose
    // below. Depth and flags stay as they are.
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
    // The more severe bit wins: an event marked with both TRACE_ERROR and TRACE_WARNING counts as
    // an error.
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
    // As a filter the order is reversed, and the wider setting wins. TRACE_WARNING lets warnings
    // and errors through, also when TRACE_ERROR is set; TRACE_ERROR alone passes only errors; with
    // neither bit, every level is written.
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
    std::string out = Prefix(level);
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
    // Taken only now, with the text complete, so the lock covers one write and an event's dump
    // stays directly below its line.
    std::lock_guard<std::mutex> guard(lock);
    // The trace may have been disabled since the caller asked Wants; the event is then dropped.
    if (lpFile == nullptr)
        return;
    std::fwrite(out.data(), 1, out.size(), lpFile);
    // Hands each event to the system at once, so it is not lost in the stdio buffer if the process
    // crashes.
    std::fflush(lpFile);
}

void Setup(const TRACESETUP &setup)
{
    lpfnGetError = setup.lpfnWSAGetLastError;
    lpfnSetError = setup.lpfnWSASetLastError;
}

INT GetSocketError()
{
    // Loaded once into a local, so the null test and the call use the same pointer even if Setup
    // runs in between.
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
// The # operator takes the argument before macro expansion, so the text is the name, such as
// "WSAEINTR", while the first field gets its number.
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
    // If two names share a code, the earlier entry wins. An unlisted code gives null, which the
    // caller has to expect.
    for (const auto &entry : kErrors)
        if (entry.iCode == iError)
            return entry.szName;
    return nullptr;
}

} // namespace wirelog

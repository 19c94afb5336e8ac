/* log.cpp - the trace file: its state under one mutex, the time stamp and
 * thread of each line, the hex dump, and the socket error names. */
#include "log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#ifndef _WIN32
#include <unistd.h>
#endif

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

/* The most a thread's line buffer keeps between events. */
constexpr size_t kKeptBuffer = 1u << 20;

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

/* Two hexadecimal digits for each byte value. */
struct HexPairs {
    char pairs[256][2];
    constexpr HexPairs() : pairs()
    {
        const char kHex[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            pairs[i][0] = kHex[i >> 4];
            pairs[i][1] = kHex[i & 15];
        }
    }
};
constexpr HexPairs kHexPairs;

/* Writes the decimal digits of n at lp; returns the end. */
char *PutDecimal(char *lp, unsigned long n)
{
    char digits[24];
    int nDigits = 0;
    do {
        digits[nDigits++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (nDigits > 0)
        *lp++ = digits[--nDigits];
    return lp;
}

/* Appends "2026-12-24 21:01:02.345 T4711 I " to out. The date and time
 * down to the second are formatted once a second per thread, the thread's
 * id once. */
void AppendPrefix(std::string &out, Level level)
{
    thread_local std::time_t lastSecond = -1;
    thread_local char szSecond[64];
    thread_local size_t cbSecond = 0;
    thread_local char szThread[24];
    thread_local size_t cbThread = 0;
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
        int cb = std::snprintf(szSecond, sizeof(szSecond), "%04d-%02d-%02d %02d:%02d:%02d.", local.tm_year + 1900,
                               local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        cbSecond = cb > 0 ? static_cast<size_t>(cb) : 0;
        lastSecond = seconds;
    }
    if (cbThread == 0) {
        szThread[0] = ' ';
        szThread[1] = 'T';
        cbThread = static_cast<size_t>(PutDecimal(szThread + 2, GetCurrentThreadId()) - szThread);
    }
    /* Milliseconds in three digits (a clock before 1970 gives a negative
     * remainder, written as printf's %03d writes it). */
    char szMillis[8];
    char *lpMillis = szMillis;
    long nMillis = static_cast<long>(ms);
    if (nMillis < 0) {
        *lpMillis++ = '-';
        nMillis = -nMillis;
        if (nMillis < 10)
            *lpMillis++ = '0';
    } else {
        if (nMillis < 100)
            *lpMillis++ = '0';
        if (nMillis < 10)
            *lpMillis++ = '0';
    }
    lpMillis = PutDecimal(lpMillis, static_cast<unsigned long>(nMillis));
    const char cLevel = level == Level::Error ? 'E' : level == Level::Warning ? 'W' : 'I';
    out.append(szSecond, cbSecond);
    out.append(szMillis, static_cast<size_t>(lpMillis - szMillis));
    out.append(szThread, cbThread);
    out += ' ';
    out += cLevel;
    out += ' ';
}

/* Appends the dump lines of the data to out, each formatted in place:
 * "    0000  32 32 30 ...  79 0d 0a                 |220 ready..|". */
void AppendDump(std::string &out, const unsigned char *lpData, size_t cbData)
{
    /* Four spaces, the offset (at least four digits), two spaces, 16 bytes
     * of three characters with one more space in the middle, " |", the 16
     * characters, "|" and the line end. */
    constexpr size_t kLineRoom = 4 + 16 + 2 + 16 * 3 + 1 + 2 + 16 + 2;
    const size_t cbStart = out.size();
    /* Room for every line at its longest; cut to what was written. */
    out.resize(cbStart + (cbData + 15) / 16 * kLineRoom);
    char *lpLine = out.data() + cbStart;
    for (size_t offset = 0; offset < cbData; offset += 16) {
        char *lp = lpLine;
        std::memset(lp, ' ', 4);
        lp += 4;
        const unsigned long long nOffset = offset;
        int nDigits = 4;
        while (nDigits < 16 && (nOffset >> (4 * nDigits)) != 0)
            ++nDigits;
        for (int i = nDigits - 1; i >= 0; --i)
            *lp++ = kHexPairs.pairs[(nOffset >> (4 * i)) & 15][1];
        *lp++ = ' ';
        *lp++ = ' ';
        const size_t cbLine = cbData - offset < 16 ? cbData - offset : 16;
        const unsigned char *lpBytes = lpData + offset;
        /* The hex columns: blanks first, then the bytes there are. */
        char *lpHex = lp;
        std::memset(lpHex, ' ', 16 * 3 + 1);
        for (size_t i = 0; i < cbLine; ++i)
            std::memcpy(lpHex + i * 3 + (i >= 8 ? 1 : 0), kHexPairs.pairs[lpBytes[i]], 2);
        lp += 16 * 3 + 1;
        *lp++ = ' ';
        *lp++ = '|';
        for (size_t i = 0; i < cbLine; ++i) {
            const unsigned char c = lpBytes[i];
            *lp++ = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
        }
        *lp++ = '|';
        *lp++ = '\n';
        lpLine = lp;
    }
    out.resize(static_cast<size_t>(lpLine - out.data()));
}

/* Opens a file for appending; lock held. */
FILE *OpenAppend(const std::string &name)
{
    // Append mode keeps what the file already holds, so enabling a trace again continues it.
    return std::fopen(name.c_str(), "ab");
}

/* Writes the bytes to the file at once; lock held. The stream holds nothing
 * back, so on a POSIX system they go to its descriptor in one system call,
 * without a copy through the stream's buffer. */
void WriteWhole(FILE *lpStream, const char *lpData, size_t cbData)
{
#ifdef _WIN32
    std::fwrite(lpData, 1, cbData, lpStream);
    std::fflush(lpStream);
#else
    const int fd = fileno(lpStream);
    while (cbData > 0) {
        ssize_t cbWritten = ::write(fd, lpData, cbData);
        if (cbWritten < 0 && errno == EINTR)
            continue;
        if (cbWritten <= 0)
            return;
        lpData += cbWritten;
        cbData -= static_cast<size_t>(cbWritten);
    }
#endif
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

void Write(Level level, std::string_view text, const void *lpData, size_t cbData)
{
    /* The event's lines are formatted in a buffer of the calling thread,
     * kept from call to call, and go to the file in one write: the file is
     * complete after every traced call. */
    thread_local std::string out;
    out.clear();
    AppendPrefix(out, level);
    /* One event, one line: line ends inside the text are shown escaped. */
    for (size_t nFrom = 0;;) {
        size_t nEnd = text.find_first_of("\r\n", nFrom);
        out.append(text.substr(nFrom, nEnd == std::string_view::npos ? std::string_view::npos : nEnd - nFrom));
        if (nEnd == std::string_view::npos)
            break;
        out += text[nEnd] == '\r' ? "\\r" : "\\n";
        nFrom = nEnd + 1;
    }
    out += '\n';
    if (cbData > 0 && lpData != nullptr && Dumps())
        AppendDump(out, static_cast<const unsigned char *>(lpData), cbData);
    std::lock_guard<std::mutex> guard(lock);
    if (lpFile == nullptr)
        return;
    WriteWhole(lpFile, out.data(), out.size());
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

/* log.h - the trace file of the socket-trace component WIRELOG32.
 *
 * One line per event, flushed at once, written whole under one lock so that
 * threads tracing at the same time never mix their lines:
 *   2026-12-24 21:01:02.345 T4711 I recv(5, 0x6020000000f0, 4096, 0) = 57
 * (local date and time with milliseconds, the thread's id after "T", the
 * level I, W or E, the event). A failed call ends with the socket error's
 * name and code: "= -1 WSAEWOULDBLOCK (10035)"; one that would block is a
 * warning (W), any other failure an error (E). Under TRACE_HEXDUMP the data
 * of the event follows in dump lines of 16 bytes, each starting with four
 * spaces and the offset:
 *       0000  32 32 30 20 72 65 61 64  79 0d 0a                 |220 ready..|
 *
 * The flags of an enable choose what is recorded: TRACE_ERROR alone records
 * errors only, TRACE_WARNING warnings and errors, neither of them every
 * event; TRACE_HEXDUMP adds the data dumps. A null file name gives
 * "wirelog32.log" in the current directory (kDefaultTraceFile). The file is
 * opened in append mode at each enable; the last enable's file and flags
 * hold until the matching disable, and the last disable closes the file.
 *
 * Interface (namespace wirelog):
 *   Recording()               true while an enable is outstanding (cheap).
 *   Enable(file, flags)       the new enable depth, 0 when the file cannot
 *                             be opened.
 *   Disable()                 1, or 0 when no enable is outstanding.
 *   Depth(), Flags(), SetFlags(), FileName(), SetFile()   the queries.
 *   Wants(level), Dumps()     whether a line of that level, or a dump, is
 *                             recorded now.
 *   Write(level, text, data, cb)   one event line and, with cb > 0 and dumps
 *                             on, the dump of data. */
#ifndef FV_WIRELOG32_LOG_H
#define FV_WIRELOG32_LOG_H

#include <string>
#include <string_view>

#include "net/traceapi.h"

namespace wirelog {

inline constexpr const char kDefaultTraceFile[] = "wirelog32.log";

enum class Level { Info, Warning, Error };

bool Recording();
INT Enable(LPCSTR lpszFile, DWORD dwFlags);
INT Disable();
DWORD Depth();
DWORD Flags();
DWORD SetFlags(DWORD dwFlags);
std::string FileName();
INT SetFile(LPCSTR lpszFile);

bool Wants(Level level);
bool Dumps();
void Write(Level level, std::string_view text, const void *lpData = nullptr, size_t cbData = 0);

/* The level of a write's flags: TRACE_ERROR an error, TRACE_WARNING a
 * warning, otherwise information. */
Level LevelOf(DWORD dwFlags);

/* The setup record's last-error calls; each is NULL until WSASetupTrace. */
void Setup(const TRACESETUP &setup);
INT GetSocketError();
void SetSocketError(INT iError);

/* The name of a socket error code ("WSAEWOULDBLOCK"), or NULL. */
const char *ErrorName(INT iError);

} // namespace wirelog

#endif /* FV_WIRELOG32_LOG_H */

/* trace.h - the library's side of the diagnostic trace: loading the trace
 * component WIRELOG32 once, the enable count, and what the library itself
 * writes to the trace.
 * Interface:
 *   EnableTrace(lpszFile, dwFlags)   what SmtpEnableTrace does: the
 *       component's WSAEnableTrace result, 0 when it cannot be started.
 *   DisableTraceOnce()               what SmtpDisableTrace does: 0 and
 *       nothing called when no enable is outstanding.
 *   TraceWrite(dwFlags, lp, cb)      WSATraceWrite(dwFlags, lp, cb); 0 when
 *       the component lacks it.
 *   TraceLine(dwFlags, format, ...)  a printf-style line of at most 1023
 *       characters, written with the hex-dump flag cleared and a count of 0.
 *   TraceSecureBuffer(lp, bEncrypted, lpData, cb)
 *       the secure channel's line for a buffer it encrypted or decrypted,
 *       then its plain bytes as a hex dump, but no dump of data sent that
 *       carries the user's credentials (lp->bCredentialData).
 *   SecureBuffersTraced()            whether TraceSecureBuffer writes
 *       anything (the trace component is loaded): a caller that would
 *       overwrite the plain bytes before tracing them keeps a copy only
 *       then.
 *   SendCredentials(s, buf, len, flags)
 *       the plain send of a line that carries the user's credentials: the
 *       real send, and, with the trace component loaded, a TRACE_INFO line
 *       with the byte count in place of the traced twin, which would see the
 *       bytes. */
#ifndef FV_NET_TRACE_H
#define FV_NET_TRACE_H

#include "core/client.h"

#if defined(__GNUC__)
#define FV_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define FV_PRINTF_FORMAT(f, a)
#endif

INT EnableTrace(LPCSTR lpszTraceFile, DWORD dwTraceFlags);
INT DisableTraceOnce(void);
INT TraceWrite(DWORD dwFlags, LPCVOID lpBuffer, DWORD cbBuffer);
INT TraceLine(DWORD dwFlags, const CHAR *lpszFormat, ...) FV_PRINTF_FORMAT(2, 3);
void TraceSecureBuffer(LPSMTPCLIENT lpClient, BOOL bEncrypted, LPCVOID lpData, INT cbData);
bool SecureBuffersTraced();
INT SendCredentials(SOCKET s, const CHAR *lpBuffer, INT cbBuffer, INT nFlags);

#endif /* FV_NET_TRACE_H */

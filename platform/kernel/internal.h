/* internal.h - helpers shared inside libfvplatform.so (never exported):
 * the monotonic clock, UTF-8/UTF-16 decoding steps, the check of global
 * memory handles and the mapping of errno values to Windows error codes. */
#ifndef FV_PLATFORM_KERNEL_INTERNAL_H
#define FV_PLATFORM_KERNEL_INTERNAL_H

#include "kernel/exports.h"

#include <cstddef>
#include <cstdint>

namespace fv {

/* Microseconds of the monotonic clock. */
int64_t MonotonicMicros();

/* One step of UTF-8 decoding at s[0..n) (n >= 1): stores the code point
 * (U+FFFD for an ill-formed sequence, which then covers its maximal
 * subpart) and returns the number of bytes consumed (at least 1). */
size_t DecodeUtf8(const unsigned char *s, size_t n, char32_t *cp, bool *valid);

/* One step of UTF-16 decoding at s[0..n) (n >= 1): a surrogate pair gives
 * one code point; an unpaired surrogate gives U+FFFD and valid = false. */
size_t DecodeUtf16(const char16_t *s, size_t n, char32_t *cp, bool *valid);

/* Bytes of the UTF-8 form of a code point (1 to 4), written to out when
 * out is not null. */
size_t EncodeUtf8(char32_t cp, unsigned char *out);

/* UTF-8 text (n bytes, no terminator needed) into at most cchMax UTF-16
 * units, never splitting a surrogate pair; returns the units written. */
size_t Utf8ToUtf16Prefix(const char *s, size_t n, char16_t *out, size_t cchMax);

/* The main program's module handle (dlopen of NULL). */
HMODULE MainProgramModule();

/* True for a live handle of GlobalAlloc/LocalAlloc. */
bool IsGlobalHandle(HGLOBAL hMem);

/* The Windows error code closest to an errno value. */
DWORD ErrorFromErrno(int err);

} // namespace fv

#endif /* FV_PLATFORM_KERNEL_INTERNAL_H */

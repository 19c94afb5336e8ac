/* normalize.h - Unicode normalization form KC from the system, bound by name
 * once per process: NormalizeString of "normaliz.dll" (where the documented
 * module exists: Windows XP with the IDN download, Vista and later, and the
 * platform's libnormaliz.so on POSIX), else of kernel32.dll, which exports
 * it from Windows Vista on.
 * Interface:
 *   NormalizeAvailable()  binds on first use (under LibraryLock); false when
 *       no module has the function. A failed binding is final for the
 *       process and makes only the texts that need normalizing unusable.
 *   NormalizeKc(src, cch, dst, cchDst)  the NFKC form of cch UTF-16 units
 *       (no terminator) into dst: the number of units written, or 0 when
 *       the module is missing, the text is not valid UTF-16, or its form
 *       does not fit in cchDst units. Sets no last error. */
#ifndef FV_SMTP_NORMALIZE_H
#define FV_SMTP_NORMALIZE_H

#include <windows.h>

bool NormalizeAvailable();
INT NormalizeKc(const WCHAR *lpSource, INT cchSource, WCHAR *lpResult, INT cchResult);

#endif /* FV_SMTP_NORMALIZE_H */

/* init.cpp - OpenSSL start-up for the certificate module, and file times.
 *
 *   EnsureOpenSsl()          initialises OpenSSL once, without the exit
 *                            handler that would clean it up while the
 *                            process exits (another module or the program may
 *                            still be using it then).
 *   FileTimeFromTime(t), TimeFromFileTime(ft)
 *                            100-nanosecond intervals since 1601-01-01 UTC to
 *                            and from seconds since 1970-01-01 UTC. */
#include <mutex>

#include <openssl/crypto.h>

#include "module.h"

namespace {

constexpr ULONGLONG kEpochDifference = 11644473600ULL; /* seconds from 1601 to 1970 */
constexpr ULONGLONG kTicksPerSecond = 10000000ULL;

} // namespace

void EnsureOpenSsl()
{
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_CONFIG, nullptr); });
}

FILETIME FileTimeFromTime(time_t t)
{
    LONGLONG seconds = static_cast<LONGLONG>(t) + static_cast<LONGLONG>(kEpochDifference);
    ULONGLONG ticks = seconds < 0 ? 0 : static_cast<ULONGLONG>(seconds) * kTicksPerSecond;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

time_t TimeFromFileTime(const FILETIME &ft)
{
    ULONGLONG ticks = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<time_t>(static_cast<LONGLONG>(ticks / kTicksPerSecond) -
                               static_cast<LONGLONG>(kEpochDifference));
}

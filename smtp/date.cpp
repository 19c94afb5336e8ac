/* date.cpp - the current local date and time as a message's Date header
 * takes it (RFC 5322 section 3.3). The zone offset is that of the instant
 * itself: local calendar time minus UTC calendar time, so a zone whose
 * daylight bias is not one hour prints right. */
#include "smtp/date.h"

#include "core/textconv.h"

#include <cstdio>
#include <cstring>

namespace {

const char *const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* Days from 1970-01-01 to the given proleptic Gregorian date. */
long long DaysFromCivil(long long y, unsigned m, unsigned d)
{
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

long long SecondsOfCalendar(const std::tm &tm)
{
    return DaysFromCivil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) *
               86400 +
           tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}

bool LocalAndUniversal(std::time_t tTime, std::tm &local, std::tm &universal)
{
#ifdef _WIN32
    return localtime_s(&local, &tTime) == 0 && gmtime_s(&universal, &tTime) == 0;
#else
    return localtime_r(&tTime, &local) != nullptr && gmtime_r(&tTime, &universal) != nullptr;
#endif
}

} // namespace

INT FormatMessageDate(std::time_t tTime, LPSTR lpszDate, INT cbDate)
{
    lpszDate[0] = '\0';
    std::tm local, universal;
    if (!LocalAndUniversal(tTime, local, universal))
        return 0;
    long long nEast = SecondsOfCalendar(local) - SecondsOfCalendar(universal);
    char chSign = nEast >= 0 ? '+' : '-';
    long long s = nEast >= 0 ? nEast : -nEast;
    long nZone = static_cast<long>(s / 3600 * 100 + (s % 3600) / 60);

    char szText[64];
    int n = std::snprintf(szText, sizeof(szText), "%s, %02d %s %d %02d:%02d:%02d %c%04ld", kWeekdays[local.tm_wday % 7],
                          local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min,
                          local.tm_sec, chSign, nZone);
    if (n < 0)
        return 0;
    INT cbCopy = n < cbDate - 1 ? n : cbDate - 1;
    std::memcpy(lpszDate, szText, static_cast<size_t>(cbCopy));
    lpszDate[cbCopy] = '\0';
    return cbCopy;
}

INT WINAPI SmtpGetCurrentDateA(LPSTR lpszDate, INT cbMaxDate)
{
    if (lpszDate == nullptr || cbMaxDate < 1) {
        SmtpSetLastError(ERROR_SMTP_PARAMETER);
        return SMTP_ERROR;
    }
    return FormatMessageDate(std::time(nullptr), lpszDate, cbMaxDate);
}

INT WINAPI SmtpGetCurrentDateW(LPWSTR lpszDate, INT cbMaxDate)
{
    if (lpszDate == nullptr || cbMaxDate < 1) {
        SmtpSetLastError(ERROR_SMTP_PARAMETER);
        return SMTP_ERROR;
    }
    /* The date is at most 31 characters for four-digit years. */
    CHAR szDate[64];
    INT nResult = SmtpGetCurrentDateA(szDate, cbMaxDate < 64 ? cbMaxDate : 64);
    AnsiToWide(szDate, lpszDate, cbMaxDate);
    return nResult;
}

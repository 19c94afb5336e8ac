// The message date stamp on fixed instants under fixed zones, and the
// export's format and argument checks.
#include "smtp/date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

#ifdef _WIN32
// Wine takes the zone from the host: a TZ rule set for the program does not
// reach the system's time zone information, which the stamp reads.
#define SKIP_WITHOUT_ZONE_RULES() GTEST_SKIP() << "Wine takes the time zone from the host; TZ rules are not applied"
std::time_t timegm(std::tm *tm)
{
    return _mkgmtime(tm);
}
int setenv(const char *name, const char *value, int)
{
    return _putenv_s(name, value);
}
int unsetenv(const char *name)
{
    return _putenv_s(name, "");
}
#else
#define SKIP_WITHOUT_ZONE_RULES() (void)0
#endif

// Seconds since 1970 of a UTC calendar time.
std::time_t Utc(int y, int mo, int d, int h, int mi, int s)
{
    // tm_year counts from 1900 and tm_mon from 0, so December 2002 goes in as 102 and 11. timegm
    // reads the fields as UTC whatever TZ says.
    std::tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// Puts TZ to a given zone for the object's lifetime and restores it afterwards. The environment
// belongs to the whole process, so no other thread may read the zone meanwhile.
class ZoneScope {
public:
    explicit ZoneScope(const char *szZone)
    {
        const char *szOld = std::getenv("TZ");
        bHad = szOld != nullptr;
        // The value is copied before setenv runs, because the pointer from getenv may not survive
        // a change to the environment.
        if (bHad)
            old = szOld;
        setenv("TZ", szZone, 1);
        tzset();
    }
    ~ZoneScope()
    {
        // An unset TZ is told apart from an empty one, so it is removed again and not left as "".
        if (bHad)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool bHad = false;
    std::string old;
};

// cb may be at most 64, the size of szDate. The returned count must equal the text length without
// the terminator.
std::string DateOf(std::time_t t, INT cb = 64)
{
    CHAR szDate[64];
    INT n = FormatMessageDate(t, szDate, cb);
    EXPECT_EQ(static_cast<size_t>(n), std::string(szDate).size());
    return szDate;
}

TEST(MessageDate, FixedInstantsInFixedZones)
{
    SKIP_WITHOUT_ZONE_RULES();
    const struct {
        const char *szZone;
        std::time_t tTime;
        const char *szDate;
    } kCases[] = {
        {"EST5EDT,M3.2.0,M11.1.0", Utc(2002, 12, 4, 19, 5, 9), "Wed, 04 Dec 2002 14:05:09 -0500"},
        {"EST5EDT,M3.2.0,M11.1.0", Utc(2002, 7, 4, 18, 5, 9), "Thu, 04 Jul 2002 14:05:09 -0400"},
        {"UTC0", Utc(2026, 1, 1, 0, 0, 0), "Thu, 01 Jan 2026 00:00:00 +0000"},
        {"IST-5:30", Utc(2026, 3, 1, 12, 0, 0), "Sun, 01 Mar 2026 17:30:00 +0530"},
        {"ACST-9:30ACDT,M10.1.0,M4.1.0/3", Utc(2026, 1, 15, 0, 0, 0), "Thu, 15 Jan 2026 10:30:00 +1030"},
        // A daylight bias of half an hour prints as the instant's own offset.
        {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", Utc(2026, 1, 15, 0, 0, 0), "Thu, 15 Jan 2026 11:00:00 +1100"},
        {"XXX3", Utc(2026, 12, 31, 23, 59, 59), "Thu, 31 Dec 2026 20:59:59 -0300"},
    };
    for (auto c : kCases) {
        ZoneScope zone(c.szZone);
        EXPECT_EQ(c.szDate, DateOf(c.tTime)) << c.szZone;
    }
}

TEST(MessageDate, IsCutToTheBuffer)
{
    SKIP_WITHOUT_ZONE_RULES();
    ZoneScope zone("EST5EDT,M3.2.0,M11.1.0");
    std::time_t t = Utc(2002, 12, 4, 19, 5, 9);
    EXPECT_EQ("", DateOf(t, 1));
    EXPECT_EQ("Wed, ", DateOf(t, 6));
}

TEST(MessageDate, TheExportFormatsNowAndChecksItsArguments)
{
    CHAR szDate[64];
    INT n = SmtpGetCurrentDateA(szDate, sizeof(szDate));
    ASSERT_GT(n, 0);
    // "Www, DD Mmm YYYY HH:MM:SS +ZZZZ", compared by the shape of each position.
    const std::string shape = "Aaa, 99 Aaa 9999 99:99:99 s9999";
    std::string date = szDate;
    ASSERT_EQ(shape.size(), date.size()) << date;
    for (size_t i = 0; i < shape.size(); ++i) {
        char c = date[i];
        bool bFits = shape[i] == '9'   ? (c >= '0' && c <= '9')
                     : shape[i] == 'A' ? (c >= 'A' && c <= 'Z')
                     : shape[i] == 'a' ? (c >= 'a' && c <= 'z')
                     : shape[i] == 's' ? (c == '+' || c == '-')
                                       : c == shape[i];
        EXPECT_TRUE(bFits) << date << " at " << i;
    }

    WCHAR szWide[64];
    // The wide size counts characters, not bytes. The lengths match even if the second changes
    // between the calls, as the date always has 31 characters.
    EXPECT_EQ(n, SmtpGetCurrentDateW(szWide, 64));
    EXPECT_EQ(5, SmtpGetCurrentDateW(szWide, 6));
    EXPECT_EQ(0, szWide[5]);

    // Cleared first, so the error read below must come from the null buffer call.
    SmtpSetLastError(0);
    EXPECT_EQ(SMTP_ERROR, SmtpGetCurrentDateA(nullptr, 10));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
    EXPECT_EQ(SMTP_ERROR, SmtpGetCurrentDateA(szDate, 0));
    EXPECT_EQ(SMTP_ERROR, SmtpGetCurrentDateW(nullptr, 10));
    EXPECT_EQ(SMTP_ERROR, SmtpGetCurrentDateW(szWide, 0));
    EXPECT_EQ(ERROR_SMTP_PARAMETER, SmtpGetLastError());
}

} // namespace

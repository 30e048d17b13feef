/*
 * Converts between calendar dates, store times (local seconds since 1901-01-01) and Unix time, and
 * parses and formats the one text form of a time. Dates travel as day numbers: DaysFromCivil and
 * CivilFromDays count days from 1970, and kOriginFromUnixDays moves that count to the store's
 * origin, so DayNumber and DateOfDayNumber undo each other. Going to and from Unix time runs
 * through the C library's local time, so both sides are the local wall clock. SystemClock reads
 * the real clock through CurrentStoreTime and CurrentUtcOffset.
 */
#include "support/StoreTime.h"

#include <cstdio>
#include <ctime>

namespace zk40 {

namespace {
// Days from 1970-01-01 for a proleptic Gregorian date (Howard Hinnant's
// well-known civil-days algorithm).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February are counted as months of the previous year so that a leap day falls at
    // the end of the counted year; CivilFromDays undoes this when it adds (m <= 2) back.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(y + (m <= 2));
    month = static_cast<int>(m);
    day = static_cast<int>(d);
}

// A compile-time constant, so times computed during static initialisation
// elsewhere never see it unset.
constexpr int64_t kOriginFromUnixDays = DaysFromCivil(1901, 1, 1);
}  // namespace

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A month outside 1..12 gives 0, so IsValidDate's day <= 0 test refuses any day in it.
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsValidDate(int year, int month, int day) {
    return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month);
}

int64_t DayNumber(int year, int month, int day) {
    // Subtracting the origin makes 1901-01-01 day 0; 1901-01-02 gives 1 and 1900-12-31 gives -1.
    return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
           kOriginFromUnixDays;
}

void DateOfDayNumber(int64_t dayNumber, int& year, int& month, int& day) {
    CivilFromDays(dayNumber + kOriginFromUnixDays, year, month, day);
}

StoreTime ToStoreTime(const CivilTime& c) {
    int64_t s = DayNumber(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 +
                c.second;
    // A date before 1901 gives a negative count, which would wrap in the unsigned StoreTime, so it
    // becomes 0, the "no time" value.
    if (s < 0) return 0;
    // Anything from 2200 on is pinned at kNeverTime, so it reads as not scheduled.
    if (s >= static_cast<int64_t>(kNeverTime)) return kNeverTime;
    return static_cast<StoreTime>(s);
}

StoreTime ToStoreTime(int year, int month, int day, int hour, int minute, int second) {
    return ToStoreTime(CivilTime{year, month, day, hour, minute, second});
}

CivilTime ToCivil(StoreTime t) {
    CivilTime c;
    // DayOf gives whole days since the origin and SecondsOfDay the rest; t = 86400 + 3661 is
    // 1901-01-02 01:01:01.
    DateOfDayNumber(DayOf(t), c.year, c.month, c.day);
    const uint32_t s = SecondsOfDay(t);
    c.hour = static_cast<int>(s / 3600);
    c.minute = static_cast<int>(s / 60 % 60);
    c.second = static_cast<int>(s % 60);
    return c;
}

int WeekdayOfDay(int64_t dayNumber) {
    // Day 0, 1 January 1901, was a Tuesday (2).
    int64_t w = (dayNumber + 1) % 7;
    // C++ % keeps the dividend's sign, so days before the origin give a negative remainder; day
    // -3: (-2) % 7 = -2, plus 7 is 5, weekday 6 (Saturday).
    if (w < 0) w += 7;
    return static_cast<int>(w) + 1;
}

int DayOfYear(StoreTime t) {
    CivilTime c = ToCivil(t);
    // Counts from 1 January of the same year; 2024-03-01 is 31 + 29 days after it, giving 61.
    return static_cast<int>(DayNumber(c.year, c.month, c.day) - DayNumber(c.year, 1, 1)) + 1;
}

StoreTime FromUnixTime(int64_t unixSeconds) {
    time_t tt = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    // localtime_r applies the local zone and daylight saving, so the result is the wall clock the
    // user sees; a local time before 1901 clamps to 0 in ToStoreTime.
    localtime_r(&tt, &tm);
    return ToStoreTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                       tm.tm_sec);
}

int64_t ToUnixTime(StoreTime t) {
    CivilTime c = ToCivil(t);
    struct tm tm {};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    // -1 lets mktime work out from the zone rules whether daylight saving was in effect at that
    // wall time.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
}

StoreTime CurrentStoreTime() {
    // Not time(): it reads a coarse clock that can lag a few milliseconds
    // behind, so just after a second begins it may still report the one
    // before, and a job due at that second would wait for the next pass.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return FromUnixTime(static_cast<int64_t>(ts.tv_sec));
}

long CurrentUtcOffset() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    localtime_r(&ts.tv_sec, &tm);
    // tm_gmtoff is seconds east of UTC, the unit IClock::UtcOffset uses.
    return tm.tm_gmtoff;
}

std::string FormatStoreTime(StoreTime t) {
    CivilTime c = ToCivil(t);
    char buf[32];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
             c.minute, c.second);
    return buf;
}

ParseTimeResult ParseStoreTimeResult(const std::string& text, StoreTime& out) {
    CivilTime c;
    char tail = 0;
    // %c reads one character past the seconds; when it succeeds n is 7, which the checks below
    // refuse, so text after a full time is rejected.
    int n = sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &c.year, &c.month, &c.day, &c.hour,
                   &c.minute, &c.second, &tail);
    // n says how much of the form was read: 3 for a date, 5 for a date with hours and minutes, 6
    // for a full time; "2026-12-10" becomes midnight of that day.
    if (n == 3) {
        c.hour = c.minute = c.second = 0;
    } else if (n == 5) {
        c.second = 0;
    } else if (n != 6) {
        return ParseTimeResult::BadForm;
    }
    if (!IsValidDate(c.year, c.month, c.day) || c.hour < 0 || c.hour > 23 || c.minute < 0 ||
        c.minute > 59 || c.second < 0 || c.second > 59)
        return ParseTimeResult::BadForm;
    // Checked after the form, so a well-formed 1850-06-01 reports OutOfRange, not BadForm. With
    // the year inside 1901..kLastYear, s is never negative and stays below kNeverTime, so it needs
    // none of ToStoreTime's clamping.
    if (c.year < 1901 || c.year > kLastYear) return ParseTimeResult::OutOfRange;
    const int64_t s = DayNumber(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 +
                      c.minute * 60 + c.second;
    out = static_cast<StoreTime>(s);
    return ParseTimeResult::Ok;
}

bool ParseStoreTime(const std::string& text, StoreTime& out) {
    return ParseStoreTimeResult(text, out) == ParseTimeResult::Ok;
}

std::string StoreTimeRangeText() {
    return "between 1901-01-01 and " + std::to_string(kLastYear) + "-12-31";
}

const SystemClock& SystemClock::Instance() {
    // A function-local static is built once, on the first call, with thread-safe initialisation,
    // and lives until the program ends.
    static const SystemClock clock;
    return clock;
}

}  // namespace zk40

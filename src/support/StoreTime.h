#pragma once
// Store time: the count of local wall-clock seconds since 1 January 1901,
// 00:00:00. Every time in the store and in the scheduler is one of these; 0
// means "no time". Held in 64 bits: the store's first form, a 32-bit count,
// ends in February 2037 (see TRegTime for how a later time is kept so that
// builds that only know the 32-bit form read it as "never").
#include <atomic>
#include <cstdint>
#include <string>

namespace zk40 {

using StoreTime = uint64_t;

// The 32-bit form's "not scheduled": midnight 49,709 days after the origin,
// 5 February 2037. Times from it on are not kept in 32 bits (the form ends
// a day later anyway).
constexpr uint32_t kNeverTime32 = 4294857600u;
// The program's range of times ends with 2199 (a leap-free century end keeps
// the year lists of the dialogs simple to reason about).
constexpr int kLastYear = 2199;
// Midnight at the start of 2200: the job is not scheduled. Past every time
// the program accepts, so a computed run that would fall after the range
// lands on it, as one past 2037 did in the 32-bit form.
constexpr StoreTime kNeverTime = 109208 * StoreTime{86400};
constexpr StoreTime kLatestTime = kNeverTime - 1;  // 2199-12-31 23:59:59
constexpr StoreTime kSmallestTime = 0;
constexpr uint32_t kSecondsPerDay = 86400;

struct CivilTime {
    int year = 1901;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;    // 0..23
    int minute = 0;  // 0..59
    int second = 0;  // 0..59
};

bool IsLeapYear(int year);
int DaysInMonth(int year, int month);
bool IsValidDate(int year, int month, int day);

// Day numbers count from 1 January 1901 = day 0.
int64_t DayNumber(int year, int month, int day);
void DateOfDayNumber(int64_t dayNumber, int& year, int& month, int& day);

// Calendar conversion. ToStoreTime expects a valid date inside the store's
// range; values before it are clamped to 0, values after it to kNeverTime.
StoreTime ToStoreTime(const CivilTime& c);
StoreTime ToStoreTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
CivilTime ToCivil(StoreTime t);

inline int64_t DayOf(StoreTime t) { return static_cast<int64_t>(t / kSecondsPerDay); }
inline uint32_t SecondsOfDay(StoreTime t) { return static_cast<uint32_t>(t % kSecondsPerDay); }
inline StoreTime StartOfDay(StoreTime t) { return t - t % kSecondsPerDay; }
// 1 = Monday ... 7 = Sunday.
int WeekdayOfDay(int64_t dayNumber);
inline int Weekday(StoreTime t) { return WeekdayOfDay(DayOf(t)); }
// 1..366
int DayOfYear(StoreTime t);

// Local wall clock <-> store time.
StoreTime FromUnixTime(int64_t unixSeconds);
int64_t ToUnixTime(StoreTime t);
StoreTime CurrentStoreTime();

// The one text form used wherever a date and time is shown or written to a
// log: "2026-12-10 04:18:20".
std::string FormatStoreTime(StoreTime t);
// Parses the form above (also accepts "YYYY-MM-DD HH:MM" and "YYYY-MM-DD").
// A well-formed time outside 1901..kLastYear is refused too; ParseTimeResult
// tells the two apart, so a message can say which it was.
enum class ParseTimeResult { Ok, BadForm, OutOfRange };
ParseTimeResult ParseStoreTimeResult(const std::string& text, StoreTime& out);
bool ParseStoreTime(const std::string& text, StoreTime& out);
// "… between 1901-01-01 and 2199-12-31": for messages that refuse a date.
std::string StoreTimeRangeText();

// Injected wherever "now" matters, so tests can fix it.
class IClock {
public:
    virtual ~IClock() = default;
    virtual StoreTime Now() const = 0;
    // Seconds east of UTC of the local time Now() reports. Store times are
    // local wall-clock times, so a change of it (daylight saving) shifts
    // them all against real time.
    virtual long UtcOffset() const { return 0; }
};

// The UTC offset of local time at the current instant.
long CurrentUtcOffset();

class SystemClock final : public IClock {
public:
    StoreTime Now() const override { return CurrentStoreTime(); }
    long UtcOffset() const override { return CurrentUtcOffset(); }
    static const SystemClock& Instance();
};

// A clock the tests set. Worker threads (the update thread) read it while
// the test moves it, so both values are atomic.
class FixedClock final : public IClock {
public:
    explicit FixedClock(StoreTime t = 0) : now_(t) {}
    StoreTime Now() const override { return now_; }
    long UtcOffset() const override { return offset_; }
    void Set(StoreTime t) { now_ = t; }
    void Advance(int64_t seconds) { now_ = static_cast<StoreTime>(now_ + seconds); }
    void SetUtcOffset(long seconds) { offset_ = seconds; }

private:
    std::atomic<StoreTime> now_;
    std::atomic<long> offset_{0};
};

}  // namespace zk40

/*
 * Tests ComputeNextRun, which works out a job's next run from its schedule inputs, the current
 * time and the time the process started. It also reports the retry count, whether LastRun was
 * corrected, and whether the kind is unknown. The cases show kinds 1 manual, 2 start-up, 3
 * monthly, 4 weekly, 5 daily, 6 hourly, 7 every interval, 8 yearly and 9 once, with kNeverTime for
 * no run. Excluded days are Flags bits from Sunday at 0x004 up to Saturday at 0x100. StartTime and
 * StopTime count only as times of day and bound a window that may cross midnight. A run that was
 * missed is mostly caught up one minute after now.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "jobs/NextRun.h"
#include "support/StoreTime.h"

using namespace zk40;

namespace {

StoreTime T(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return ToStoreTime(y, mo, d, h, mi, s);
}
// A time of day for StartTime/StopTime (the date part is ignored).
StoreTime Tod(int h, int mi, int s = 0) { return T(2000, 1, 1, h, mi, s); }

// 2024-06-03 is a Monday; the 8th and 9th are a Saturday and a Sunday.
constexpr uint32_t kSatSunExcluded = 0x104;
// Tuesday is bit 4 and kAllExcluded is all seven day bits, from 0x004 to 0x100 added up; with
// every day excluded no day is allowed.
constexpr uint32_t kTueExcluded = 0x010;
constexpr uint32_t kAllExcluded = 0x1FC;
// A function, not a constant: times are not computed during static set-up.
StoreTime ProcessStart() { return T(2024, 6, 3, 9, 0, 0); }

// A case pairs the input and the time "now" with the NextRun it must give; name is printed when
// the case fails.
struct Case {
    const char* name;
    NextRunInput in;
    StoreTime now;
    StoreTime want;
};

// The comparison uses formatted times so a failure prints readable dates. No case here follows a
// failed run, so no retry may be counted.
void RunCases(const std::vector<Case>& cases, StoreTime processStart = ProcessStart()) {
    for (const Case& c : cases) {
        NextRunResult r = ComputeNextRun(c.in, c.now, processStart);
        EXPECT_EQ(FormatStoreTime(r.NextRun), FormatStoreTime(c.want)) << c.name;
        EXPECT_EQ(r.RetriesDone, 0) << c.name;
    }
}

TEST(NextRun, ManualOnceAndUnknownKinds) {
    const StoreTime now = T(2024, 6, 3, 10, 0);
    const StoreTime at = T(2024, 6, 10, 12, 0);
    // A manual job drops even a stored NextRun of 77. A job of kind 9 is due at Time while LastRun
    // is before it, and never again once LastRun has reached Time.
    RunCases({
        {"manual", {.SchedType = 1, .LastRun = 0, .NextRun = 77}, now, kNeverTime},
        {"once, not yet run", {.SchedType = 9, .Time = at, .LastRun = T(2024, 6, 1)}, now, at},
        {"once, ran at its time",
         {.SchedType = 9, .Time = at, .LastRun = at},
         T(2024, 6, 10, 12, 5),
         kNeverTime},
    });
    // An unknown kind (or none stored) never runs by schedule: a NextRun
    // left in the past would start it at every pass.
    for (uint32_t kind : {0u, 10u, 0xFFFFFFFFu}) {
        // The stored NextRun is five seconds in the past, yet the result must still be never.
        NextRunResult r = ComputeNextRun({.SchedType = kind, .NextRun = now - 5}, now, ProcessStart());
        EXPECT_EQ(r.NextRun, kNeverTime) << kind;
        EXPECT_TRUE(r.UnknownKind) << kind;
    }
    EXPECT_FALSE(ComputeNextRun({.SchedType = 9, .Time = at}, now, ProcessStart()).UnknownKind);
}

TEST(NextRun, OnStartupRunsOnlyInTheFirstMinuteOnAllowedDaysInsideTheWindow) {
    // Start-up jobs are due only from processStart to 60 seconds after it, inclusive, and then
    // their NextRun is now itself. A LastRun at or after processStart means this process already
    // ran the job.
    const StoreTime s = ProcessStart();  // Monday 09:00
    const NextRunInput base{.SchedType = 2, .LastRun = T(2024, 6, 2)};
    auto with = [&](auto change) {
        NextRunInput in = base;
        change(in);
        return in;
    };
    RunCases({
        {"30 s after start", base, s + 30, s + 30},
        {"exactly 60 s after start", base, s + 60, s + 60},
        {"61 s after start", base, s + 61, kNeverTime},
        {"clock before the start", base, s - 10, kNeverTime},
        {"already ran in this process", with([&](auto& in) { in.LastRun = s; }), s + 10,
         kNeverTime},
        {"Monday excluded", with([](auto& in) { in.Flags = 0x008; }), s + 10, kNeverTime},
        {"before the window",
         with([](auto& in) { in.StartTime = Tod(10, 0), in.StopTime = Tod(17, 0); }), s + 10,
         kNeverTime},
        {"inside an overnight window",
         with([](auto& in) { in.StartTime = Tod(22, 0), in.StopTime = Tod(9, 30); }), s + 10,
         s + 10},
        {"outside an overnight window",
         with([](auto& in) { in.StartTime = Tod(22, 0), in.StopTime = Tod(8, 0); }), s + 10,
         kNeverTime},
    });
}

TEST(NextRun, Monthly) {
    // Only the day of month and the time of Time count; the January date is not used. A month
    // whose day has passed without a run since the last one is caught up at now + 60. A month
    // without that day is skipped, and the run does not move to a nearby day.
    const StoreTime day15 = T(2024, 1, 15, 8, 30);
    const StoreTime day31 = T(2024, 1, 31, 9, 0);
    const StoreTime day29 = T(2024, 1, 29, 7, 0);
    const StoreTime now = T(2024, 6, 20, 10, 0);
    RunCases({
        {"ran on the 15th, now the 20th",
         {.SchedType = 3, .Time = day15, .LastRun = T(2024, 6, 15, 8, 30)},
         now,
         T(2024, 7, 15, 8, 30)},
        {"missed this month's run",
         {.SchedType = 3, .Time = day15, .LastRun = T(2024, 5, 15, 8, 30)},
         now,
         now + 60},
        {"before this month's day",
         {.SchedType = 3, .Time = day15, .LastRun = T(2024, 5, 15, 8, 30)},
         T(2024, 6, 10),
         T(2024, 6, 15, 8, 30)},
        {"before this month's day, missed last month's",
         {.SchedType = 3, .Time = day15, .LastRun = T(2024, 4, 15, 8, 30)},
         T(2024, 6, 10),
         T(2024, 6, 10) + 60},
        {"the 31st skips April",
         {.SchedType = 3, .Time = day31, .LastRun = T(2024, 3, 31, 9, 0)},
         T(2024, 4, 10),
         T(2024, 5, 31, 9, 0)},
        {"no run on the 30th of a month without a 31st",
         {.SchedType = 3, .Time = day31, .LastRun = T(2024, 3, 31, 9, 0)},
         T(2024, 4, 30, 10, 0),
         T(2024, 5, 31, 9, 0)},
        {"the 31st, missed May's",
         {.SchedType = 3, .Time = day31, .LastRun = T(2024, 3, 31, 9, 0)},
         T(2024, 5, 31, 10, 0),
         T(2024, 5, 31, 10, 1)},
        {"the 29th skips a short February",
         {.SchedType = 3, .Time = day29, .LastRun = T(2023, 1, 29, 7, 0)},
         T(2023, 2, 20),
         T(2023, 3, 29, 7, 0)},
    });
}

// The weekday and time come from Time, here Wednesday 14:00. A Wednesday whose run is still ahead
// stays due at 14:00 that same day.
TEST(NextRun, Weekly) {
    const StoreTime wednesday = T(2024, 6, 5, 14, 0);
    RunCases({
        {"ran last Wednesday, now Monday",
         {.SchedType = 4, .Time = wednesday, .LastRun = T(2024, 6, 5, 14, 0)},
         T(2024, 6, 10, 9, 0),
         T(2024, 6, 12, 14, 0)},
        {"missed last Wednesday",
         {.SchedType = 4, .Time = wednesday, .LastRun = T(2024, 5, 29, 14, 0)},
         T(2024, 6, 10, 9, 0),
         T(2024, 6, 10, 9, 1)},
        {"Wednesday after the run",
         {.SchedType = 4, .Time = wednesday, .LastRun = T(2024, 6, 12, 14, 0)},
         T(2024, 6, 12, 15, 0),
         T(2024, 6, 19, 14, 0)},
        {"Wednesday before the time",
         {.SchedType = 4, .Time = wednesday, .LastRun = T(2024, 6, 5, 14, 0)},
         T(2024, 6, 12, 13, 0),
         T(2024, 6, 12, 14, 0)},
    });
}

// A day whose time passed without a run since LastRun is caught up at now + 60, so 09:30 gives
// 09:31. Excluded days are skipped: Saturday and Sunday lead to Monday the 10th.
TEST(NextRun, DailyWithExcludedWeekdays) {
    const StoreTime eight = T(2024, 1, 1, 8, 0);
    RunCases({
        {"ran yesterday, now 09:30",
         {.SchedType = 5, .Time = eight, .LastRun = T(2024, 6, 2, 8)},
         T(2024, 6, 3, 9, 30),
         T(2024, 6, 3, 9, 31)},
        {"ran today",
         {.SchedType = 5, .Time = eight, .LastRun = T(2024, 6, 3, 9, 31)},
         T(2024, 6, 3, 9, 32),
         T(2024, 6, 4, 8, 0)},
        {"before today's time",
         {.SchedType = 5, .Time = eight, .LastRun = T(2024, 6, 2, 8)},
         T(2024, 6, 3, 7, 0),
         T(2024, 6, 3, 8, 0)},
        {"on an excluded Saturday",
         {.SchedType = 5, .Time = eight, .LastRun = T(2024, 6, 7, 8), .Flags = kSatSunExcluded},
         T(2024, 6, 8, 7, 0),
         T(2024, 6, 10, 8, 0)},
        {"Friday after the run",
         {.SchedType = 5, .Time = eight, .LastRun = T(2024, 6, 7, 8), .Flags = kSatSunExcluded},
         T(2024, 6, 7, 9, 0),
         T(2024, 6, 10, 8, 0)},
        {"every day excluded",
         {.SchedType = 5, .Time = eight, .LastRun = T(2024, 6, 2, 8), .Flags = kAllExcluded},
         T(2024, 6, 3, 9, 30),
         kNeverTime},
    });
}

// The minute comes from Time, here 15. The window and weekdays pick the hours. In the overnight
// window 01:15 is the last run, so the next one is 22:15 the same day. A window from 08:00 to
// 08:10 holds no minute 15 and gives never.
TEST(NextRun, HourlyWithWindows) {
    const StoreTime min15 = T(2024, 1, 1, 0, 15);
    const NextRunInput office{
        .SchedType = 6, .Time = min15, .StartTime = Tod(8, 0), .StopTime = Tod(17, 0)};
    const NextRunInput overnight{
        .SchedType = 6, .Time = min15, .StartTime = Tod(22, 0), .StopTime = Tod(2, 0)};
    auto with = [](NextRunInput in, StoreTime lastRun, uint32_t flags = 0) {
        in.LastRun = lastRun;
        in.Flags = flags;
        return in;
    };
    RunCases({
        {"after the last run of the day", with(office, T(2024, 6, 3, 17, 15)),
         T(2024, 6, 3, 17, 20), T(2024, 6, 4, 8, 15)},
        {"next morning excluded", with(office, T(2024, 6, 3, 17, 15), kTueExcluded),
         T(2024, 6, 3, 17, 20), T(2024, 6, 5, 8, 15)},
        {"missed this hour's run", with(office, T(2024, 6, 3, 11, 15)), T(2024, 6, 3, 12, 20),
         T(2024, 6, 3, 12, 21)},
        {"before this hour's minute", with(office, T(2024, 6, 3, 11, 15)), T(2024, 6, 3, 12, 10),
         T(2024, 6, 3, 12, 15)},
        {"overnight, midday", with(overnight, T(2024, 6, 3, 12, 15)), T(2024, 6, 3, 12, 20),
         T(2024, 6, 3, 22, 15)},
        {"overnight, after midnight", with(overnight, T(2024, 6, 4, 0, 15)), T(2024, 6, 4, 0, 20),
         T(2024, 6, 4, 1, 15)},
        {"overnight, last hour", with(overnight, T(2024, 6, 4, 1, 15)), T(2024, 6, 4, 1, 20),
         T(2024, 6, 4, 22, 15)},
        {"weekend excluded, no window",
         with({.SchedType = 6, .Time = min15}, T(2024, 6, 7, 23, 15), kSatSunExcluded),
         T(2024, 6, 7, 23, 20), T(2024, 6, 10, 0, 15)},
        {"window too narrow for minute 15",
         with({.SchedType = 6, .Time = min15, .StartTime = Tod(8, 0), .StopTime = Tod(8, 10)},
              T(2024, 6, 3, 11, 15)),
         T(2024, 6, 3, 11, 20), kNeverTime},
        {"every day excluded", with(office, T(2024, 6, 3, 11, 15), kAllExcluded),
         T(2024, 6, 3, 12, 20), kNeverTime},
    });
}

// The next run is LastRun plus Hour:Minute with the seconds dropped, so 10:00:45 + 1:30 gives
// 11:30:00. Outside the window or on an excluded day the time steps on in whole intervals: from
// 16:00 every 1:30 the first fit is 08:30 the next day. An interval that has passed is caught up
// at now + 60.
TEST(NextRun, EveryInterval) {
    auto every = [](uint32_t h, uint32_t m, StoreTime lastRun, uint32_t flags = 0,
                    StoreTime start = 0, StoreTime stop = 0) {
        return NextRunInput{.SchedType = 7,
                            .Hour = h,
                            .Minute = m,
                            .LastRun = lastRun,
                            .StartTime = start,
                            .StopTime = stop,
                            .Flags = flags};
    };
    RunCases({
        {"1:30 after 10:00:45 drops the seconds", every(1, 30, T(2024, 6, 3, 10, 0, 45)),
         T(2024, 6, 3, 10, 5), T(2024, 6, 3, 11, 30, 0)},
        {"interval passed", every(1, 30, T(2024, 6, 3, 7, 0)), T(2024, 6, 3, 10, 5),
         T(2024, 6, 3, 10, 6)},
        {"steps over the night into the window",
         every(1, 30, T(2024, 6, 3, 16, 0), 0, Tod(8, 0), Tod(17, 0)), T(2024, 6, 3, 16, 5),
         T(2024, 6, 4, 8, 30)},
        {"steps over an excluded weekend", every(12, 0, T(2024, 6, 7, 20, 0), kSatSunExcluded),
         T(2024, 6, 7, 20, 5), T(2024, 6, 10, 8, 0)},
        {"window search skips excluded days too",
         every(1, 0, T(2024, 6, 7, 16, 30), kSatSunExcluded, Tod(8, 0), Tod(17, 0)),
         T(2024, 6, 7, 16, 35), T(2024, 6, 10, 8, 30)},
        // The only fitting time is twelve days away: a search cut at a week
        // would wrongly give up.
        {"rare fit of a 13-minute interval",
         every(0, 13, T(2024, 6, 3, 10, 0), 0, Tod(8, 0, 0), Tod(8, 0, 30)), T(2024, 6, 3, 10, 5),
         T(2024, 6, 15, 8, 0)},
        {"a week's interval always lands on the excluded day",
         every(168, 0, T(2024, 6, 8, 10, 0), 0x100), T(2024, 6, 8, 10, 5), kNeverTime},
        {"zero interval outside the window",
         every(0, 0, T(2024, 6, 3, 18, 0), 0, Tod(8, 0), Tod(17, 0)), T(2024, 6, 3, 18, 0),
         kNeverTime},
        {"every day excluded", every(1, 0, T(2024, 6, 3, 7, 0), kAllExcluded), T(2024, 6, 3, 10, 5),
         kNeverTime},
    });
}

// Aligned: the slots are the interval's multiples from each midnight,
// whatever the last run was; the window and weekdays pick among them.
TEST(NextRun, EveryAligned) {
    // With Align set, the slots are the multiples of the interval counted from each midnight,
    // whatever the time of the last run.
    auto aligned = [](uint32_t h, uint32_t m, StoreTime lastRun, uint32_t flags = 0,
                      StoreTime start = 0, StoreTime stop = 0) {
        return NextRunInput{.SchedType = 7,
                            .Hour = h,
                            .Minute = m,
                            .LastRun = lastRun,
                            .StartTime = start,
                            .StopTime = stop,
                            .Flags = flags,
                            .Align = true};
    };
    const StoreTime open = Tod(8, 0), close = Tod(18, 0);
    // A long miss goes to the next slot, 10:05, not to now + 60. The window's open and close are
    // both slots when they fall on the grid. 23:55 is the day's last 7-minute slot (205 × 7
    // minutes); the next one would pass midnight, so the count starts again at 00:00. With the
    // clock set back, the next slot after now is 08:35, even though LastRun is later.
    RunCases({
        // Made (or started again) at 08:02: the first run is 08:05, not
        // 08:07 and not a catch-up at 08:03.
        {"made inside the window", aligned(0, 5, T(2024, 6, 3, 8, 2), 0, open, close),
         T(2024, 6, 3, 8, 2), T(2024, 6, 3, 8, 5)},
        {"a run that started late keeps the phase",
         aligned(0, 5, T(2024, 6, 3, 8, 5, 40), 0, open, close), T(2024, 6, 3, 8, 6),
         T(2024, 6, 3, 8, 10)},
        {"a run longer than the interval skips the slots it covered",
         aligned(0, 5, T(2024, 6, 3, 8, 5), 0, open, close), T(2024, 6, 3, 8, 17),
         T(2024, 6, 3, 8, 20)},
        {"a slot now is due now", aligned(0, 5, T(2024, 6, 3, 8, 2), 0, open, close),
         T(2024, 6, 3, 8, 5), T(2024, 6, 3, 8, 5)},
        {"the run at a slot is not due again in its second",
         aligned(0, 5, T(2024, 6, 3, 8, 5), 0, open, close), T(2024, 6, 3, 8, 5),
         T(2024, 6, 3, 8, 10)},
        {"long missed: the next slot, no catch-up", aligned(0, 5, T(2024, 5, 1, 9, 0)),
         T(2024, 6, 3, 10, 1, 30), T(2024, 6, 3, 10, 5)},
        {"before the window opens", aligned(0, 5, T(2024, 6, 3, 7, 0), 0, open, close),
         T(2024, 6, 3, 7, 1), T(2024, 6, 3, 8, 0)},
        {"the window's close is its last slot", aligned(0, 5, T(2024, 6, 3, 17, 55), 0, open, close),
         T(2024, 6, 3, 17, 56), T(2024, 6, 3, 18, 0)},
        {"after the close: next morning", aligned(0, 5, T(2024, 6, 3, 18, 0), 0, open, close),
         T(2024, 6, 3, 18, 1), T(2024, 6, 4, 8, 0)},
        {"an opening off the grid waits for the first slot inside",
         aligned(0, 15, T(2024, 6, 3, 6, 0), 0, Tod(8, 7), close), T(2024, 6, 3, 6, 0),
         T(2024, 6, 3, 8, 15)},
        {"the count starts again at midnight",
         aligned(0, 7, T(2024, 6, 3, 23, 55)), T(2024, 6, 3, 23, 56), T(2024, 6, 4, 0, 0)},
        {"a whole day is midnight", aligned(24, 0, T(2024, 6, 3, 0, 0)), T(2024, 6, 3, 9, 0),
         T(2024, 6, 4, 0, 0)},
        {"hours from midnight", aligned(3, 0, T(2024, 6, 3, 7, 20)), T(2024, 6, 3, 7, 20),
         T(2024, 6, 3, 9, 0)},
        {"over an excluded weekend",
         aligned(0, 30, T(2024, 6, 7, 18, 0), kSatSunExcluded, open, close), T(2024, 6, 7, 18, 1),
         T(2024, 6, 10, 8, 0)},
        {"overnight window, after midnight",
         aligned(1, 0, T(2024, 6, 4, 1, 0), 0, Tod(22, 0), Tod(2, 0)), T(2024, 6, 4, 1, 10),
         T(2024, 6, 4, 2, 0)},
        {"overnight window, midday", aligned(1, 0, T(2024, 6, 4, 2, 0), 0, Tod(22, 0), Tod(2, 0)),
         T(2024, 6, 4, 12, 0), T(2024, 6, 4, 22, 0)},
        {"no slot ever falls inside the window",
         aligned(0, 5, T(2024, 6, 3, 7, 0), 0, Tod(8, 1), Tod(8, 4)), T(2024, 6, 3, 7, 0),
         kNeverTime},
        {"the clock set back", aligned(0, 5, T(2024, 6, 3, 9, 0)), T(2024, 6, 3, 8, 31),
         T(2024, 6, 3, 8, 35)},
    });
    // Off, the same job keeps counting from its last run.
    NextRunInput free = aligned(0, 5, T(2024, 6, 3, 8, 2), 0, open, close);
    free.Align = false;
    // Without Align the interval counts from LastRun: 08:02 + 0:05 gives 08:07.
    EXPECT_EQ(ComputeNextRun(free, T(2024, 6, 3, 8, 2), ProcessStart()).NextRun,
              T(2024, 6, 3, 8, 7));
}

TEST(NextRun, Yearly) {
    // Month, day and time come from Time and its year is ignored. 29 February is due only in leap
    // years, so after 2024 the next one is 2028, and a leap day missed in 2024 is caught up at now
    // + 60.
    const StoreTime march10 = T(2020, 3, 10, 6, 45);
    const StoreTime feb29 = T(2020, 2, 29, 12, 0);
    RunCases({
        {"ran on 10 March, now June",
         {.SchedType = 8, .Time = march10, .LastRun = T(2024, 3, 10, 6, 45)},
         T(2024, 6, 20),
         T(2025, 3, 10, 6, 45)},
        {"missed this year's",
         {.SchedType = 8, .Time = march10, .LastRun = T(2023, 3, 10, 6, 45)},
         T(2024, 6, 20),
         T(2024, 6, 20) + 60},
        {"before this year's date",
         {.SchedType = 8, .Time = march10, .LastRun = T(2023, 3, 10, 6, 45)},
         T(2024, 2, 1),
         T(2024, 3, 10, 6, 45)},
        {"29 February waits for a leap year",
         {.SchedType = 8, .Time = feb29, .LastRun = T(2024, 2, 29, 12, 0)},
         T(2025, 6, 1),
         T(2028, 2, 29, 12, 0)},
        {"29 February missed in the last leap year",
         {.SchedType = 8, .Time = feb29, .LastRun = T(2023, 6, 1)},
         T(2025, 6, 1),
         T(2025, 6, 1) + 60},
    });
}

// A scheduler in miniature: each run starts when it is due (or at once if
// that has passed) and ends a few seconds later, or within its own second.
// Whatever the kind, the next run must come after the run that just ended.
TEST(NextRun, NoKindFindsTheRunThatJustEndedDueAgain) {
    // The fixed seed makes every run of the test draw the same jobs.
    std::mt19937 rng(8);
    auto uniform = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    const StoreTime from = T(2024, 1, 1), span = 2 * 365 * kSecondsPerDay;
    int runs = 0, sameSecond = 0;
    for (int job = 0; job < 3000; ++job) {
        NextRunInput in;
        in.SchedType = uniform(2, 9);
        in.Time = from + uniform(0, span);
        // % binds before *, so the seconds past the minute are subtracted when the draw is 1 and
        // nothing is subtracted when it is 0: 10:00:37 becomes 10:00:00.
        in.Time -= in.Time % 60 * uniform(0, 1);  // some on the whole minute
        in.Hour = uniform(0, 2);
        // Minute starts at 1 when Hour is 0, so the interval is never zero.
        in.Minute = uniform(in.Hour ? 0 : 1, 59);
        // The shift puts the seven random day bits at 0x004 to 0x100; a draw that excludes every
        // day is swapped for the weekend, so the job can still run.
        in.Flags = uniform(0, 1) ? uniform(0, 0x7F) << 2 : 0;
        if (in.Flags == kAllExcluded) in.Flags = kSatSunExcluded;
        if (uniform(0, 1)) {
            in.StartTime = Tod(uniform(0, 23), uniform(0, 59));
            in.StopTime = Tod(uniform(0, 23), uniform(0, 59));
        }
        StoreTime now = from + uniform(0, span);
        in.LastRun = now - uniform(0, 10 * kSecondsPerDay);
        // processStart lies up to 90 seconds before now, so start-up jobs land both inside and
        // outside their first minute.
        const StoreTime processStart = now - uniform(0, 90);
        for (int i = 0; i < 6; ++i) {
            NextRunResult r = ComputeNextRun(in, now, processStart);
            if (r.NextRun == kNeverTime) break;
            // A due time already past starts the run at once, at now.
            const StoreTime start = std::max(r.NextRun, now);
            // uniform(0, 2) is 0 one time in three, so about two thirds of the runs end in the
            // second they began.
            const uint32_t took = uniform(0, 2) ? 0 : uniform(1, 59);
            in.LastRun = start;
            now = start + took;
            r = ComputeNextRun(in, now, processStart);
            ++runs;
            sameSecond += took == 0;
            ASSERT_GT(r.NextRun, start)
                << "kind " << in.SchedType << " ran at " << FormatStoreTime(start)
                << " and is due again at " << FormatStoreTime(r.NextRun);
            // Kind 7 may land on the second the run ended: its next whole
            // minute, one interval on. Every other kind comes later.
            if (in.SchedType != kSchedEvery) {
                ASSERT_GT(r.NextRun, now)
                    << "kind " << in.SchedType << " ended " << FormatStoreTime(now);
            }
        }
    }
    // Both counts show the loop really made runs, many of them ending in their own second, so the
    // checks above did not pass by making no runs.
    EXPECT_GT(runs, 5000);
    EXPECT_GT(sameSecond, 2000);
}

TEST(NextRun, DailyRunEndingInTheSecondItStartedIsNotDueAgain) {
    // The run that starts at 08:00 and ends in the same second is due again tomorrow. Computed at
    // exactly 08:00 with yesterday's LastRun, the job is due now and not at now + 60.
    const NextRunInput daily{.SchedType = 5, .Time = T(2024, 1, 1, 8, 0)};
    const StoreTime eight = T(2024, 6, 3, 8, 0);
    NextRunInput ran = daily;
    ran.LastRun = eight;
    EXPECT_EQ(FormatStoreTime(ComputeNextRun(ran, eight, ProcessStart()).NextRun),
              FormatStoreTime(T(2024, 6, 4, 8, 0)));
    // Not yet run today and computed at that very second: due now.
    NextRunInput due = daily;
    due.LastRun = T(2024, 6, 2, 8, 0);
    EXPECT_EQ(ComputeNextRun(due, eight, ProcessStart()).NextRun, eight);
}

// A catch-up run of kinds 6 and 7 goes to the first moment at or after a
// minute from now that the weekdays and the window allow.
TEST(NextRun, CatchUpWaitsForAnAllowedDayAndTheWindow) {
    // Monday to Friday, 08:00 to 18:00; 2024-06-08 is a Saturday.
    const uint32_t weekdays = kSatSunExcluded;
    // A one-minute interval from 08:00 to 18:00 on weekdays; 2024-06-07 is the Friday before.
    auto every = [&](StoreTime lastRun, StoreTime start = Tod(8, 0), StoreTime stop = Tod(18, 0),
                     uint32_t flags = kSatSunExcluded) {
        return NextRunInput{.SchedType = 7,
                            .Minute = 1,
                            .LastRun = lastRun,
                            .StartTime = start,
                            .StopTime = stop,
                            .Flags = flags};
    };
    auto hourly = [&](StoreTime lastRun, StoreTime start, StoreTime stop, uint32_t flags) {
        return NextRunInput{.SchedType = 6,
                            .Time = T(2024, 1, 1, 0, 15),
                            .LastRun = lastRun,
                            .StartTime = start,
                            .StopTime = stop,
                            .Flags = flags};
    };
    const StoreTime friday = T(2024, 6, 7, 17, 59);
    // 17:59:30 + 60 s passes the close, so the run goes to Tuesday 08:00. With an overnight window
    // and Saturday excluded, the part after midnight belongs to Sunday, so the run lands at Sunday
    // 00:00. An hourly catch-up goes to the window's opening, 08:00, and not to minute 15.
    RunCases({
        {"started on Saturday morning", every(friday), T(2024, 6, 8, 10, 0), T(2024, 6, 10, 8, 0)},
        {"Monday before the window", every(friday), T(2024, 6, 10, 6, 0), T(2024, 6, 10, 8, 0)},
        {"inside the window", every(friday), T(2024, 6, 10, 10, 0, 30),
         T(2024, 6, 10, 10, 1, 30)},
        {"a minute on is past the close", every(T(2024, 6, 10, 12, 0)), T(2024, 6, 10, 17, 59, 30),
         T(2024, 6, 11, 8, 0)},
        {"Friday evening", every(T(2024, 6, 7, 12, 0)), T(2024, 6, 7, 19, 0),
         T(2024, 6, 10, 8, 0)},
        {"no window, weekend only", every(friday, 0, 0), T(2024, 6, 8, 10, 0),
         T(2024, 6, 10, 0, 0)},
        {"window over midnight, midday", every(friday, Tod(22, 0), Tod(2, 0), 0),
         T(2024, 6, 8, 12, 0), T(2024, 6, 8, 22, 0)},
        {"window over midnight, excluded evening", every(friday, Tod(22, 0), Tod(2, 0), 0x100),
         T(2024, 6, 8, 21, 0), T(2024, 6, 9, 0, 0)},
        {"hourly on Saturday", hourly(T(2024, 6, 7, 17, 15), Tod(8, 0), Tod(18, 0), weekdays),
         T(2024, 6, 8, 10, 20), T(2024, 6, 10, 8, 0)},
        {"hourly after the close", hourly(T(2024, 6, 10, 16, 15), Tod(8, 0), Tod(18, 0), weekdays),
         T(2024, 6, 10, 18, 20), T(2024, 6, 11, 8, 0)},
    });
}

// Recomputing because the clock moved is not the end of a run: a retry
// that waits keeps its place in the count.
TEST(NextRun, ClockChangeKeepsAPendingRetry) {
    const StoreTime now = T(2024, 6, 3, 10, 0);
    // The first computation ends a failed run and makes retry 1 at now + 30. With ClockChanged, a
    // 10-second step keeps that time, while a day back or an hour forward shifts it by the same
    // amount.
    for (uint32_t retryCount : {1u, 2u}) {
        NextRunInput in{.SchedType = 5,
                        .Time = T(2024, 1, 1, 8, 0),
                        .LastRun = now - 5,
                        .LastStat = 1,
                        .RetryCount = retryCount,
                        .RetryDelay = 30};
        NextRunResult r = ComputeNextRun(in, now, ProcessStart());
        ASSERT_EQ(r.RetriesDone, 1);
        ASSERT_EQ(r.NextRun, now + 30);
        in.RetriesDone = r.RetriesDone;
        in.NextRun = r.NextRun;
        struct Move {
            const char* name;
            StoreTime clock;
            StoreTime want;
        };
        for (const Move& m : {Move{"a small step keeps the time", now + 10, now + 30},
                              Move{"set back a day", now - kSecondsPerDay,
                                   now - kSecondsPerDay + 30},
                              Move{"set forward an hour", now + 3600, now + 3630}}) {
            NextRunResult c =
                ComputeNextRun(in, m.clock, ProcessStart(), NextRunCause::ClockChanged);
            EXPECT_EQ(c.RetriesDone, 1) << m.name << ", count " << retryCount;
            EXPECT_EQ(FormatStoreTime(c.NextRun), FormatStoreTime(m.want))
                << m.name << ", count " << retryCount;
        }
        // The retry then runs and fails again: now it is counted.
        r = ComputeNextRun(in, now + 40, ProcessStart());
        EXPECT_EQ(r.RetriesDone, retryCount == 2 ? 2 : 0) << retryCount;
    }
}

// Only the end of a run makes a retry. Looking at a failed job again for
// another reason (the clock was set, another process changed the job) keeps
// a pending retry where it is and makes none for a failure whose retries
// were used up: that made a failed job run again at once.
TEST(NextRun, OnlyTheEndOfARunMakesARetry) {
    const StoreTime now = T(2024, 6, 3, 10, 0);
    for (NextRunCause cause : {NextRunCause::ClockChanged, NextRunCause::Changed}) {
        // Kind 1 gives never, so any run seen here comes from a retry.
        NextRunInput usedUp{.SchedType = 1,
                            .LastRun = now - 5,
                            .NextRun = kNeverTime,
                            .LastStat = 1,
                            .RetryCount = 2,
                            .RetryDelay = 0};
        NextRunResult r = ComputeNextRun(usedUp, now, ProcessStart(), cause);
        EXPECT_EQ(r.NextRun, kNeverTime);
        EXPECT_EQ(r.RetriesDone, 0);
        NextRunInput pending = usedUp;
        pending.RetriesDone = 1;
        pending.RetryDelay = 30;
        pending.NextRun = now + 20;
        r = ComputeNextRun(pending, now, ProcessStart(), cause);
        EXPECT_EQ(r.NextRun, now + 20);
        EXPECT_EQ(r.RetriesDone, 1);
    }
    // Called without a cause, ComputeNextRun treats the call as the end of a run and makes the
    // first retry after a delay of 0, that is now.
    NextRunInput ended{.SchedType = 1, .LastRun = now - 5, .LastStat = 1, .RetryCount = 2};
    NextRunResult r = ComputeNextRun(ended, now, ProcessStart());
    EXPECT_EQ(r.NextRun, now);
    EXPECT_EQ(r.RetriesDone, 1);
}

TEST(NextRun, RetriesComeFirstAndCountAsSigned16Bit) {
    // Retries are made before the schedule: retry 1 at now + 30, then retry 2 at now + 40 + 30 =
    // now + 70. The third computation falls back to the manual schedule, which gives never, and
    // clears the count.
    const StoreTime now = T(2024, 6, 3, 10, 0);
    NextRunInput in{.SchedType = 1, .LastStat = 1, .RetryCount = 2, .RetryDelay = 30};
    NextRunResult r = ComputeNextRun(in, now, ProcessStart());
    EXPECT_EQ(r.NextRun, now + 30);
    EXPECT_EQ(r.RetriesDone, 1);
    in.RetriesDone = r.RetriesDone;
    r = ComputeNextRun(in, now + 40, ProcessStart());
    EXPECT_EQ(r.NextRun, now + 70);
    EXPECT_EQ(r.RetriesDone, 2);
    in.RetriesDone = r.RetriesDone;
    r = ComputeNextRun(in, now + 80, ProcessStart());
    EXPECT_EQ(r.NextRun, kNeverTime) << "third computation applies the schedule";
    EXPECT_EQ(r.RetriesDone, 0);

    // Count, delay and LastStat count only in their low 16 bits, as signed numbers. 0x10002 is a
    // count of 2, a delay of 0xFFF6 puts the retry ten seconds before now, and 0x10000 reads as a
    // LastStat of 0, a success.
    struct Signed {
        const char* name;
        uint32_t lastStat, retryCount, retryDelay;
        StoreTime want;
    };
    for (const Signed& c : {
             Signed{"count 0xFFFF is -1: no retry", 1, 0xFFFF, 30, kNeverTime},
             Signed{"only the low 16 bits of the count", 1, 0x10002, 30, now + 30},
             Signed{"delay 0xFFF6 is -10 seconds", 1, 1, 0xFFF6, now - 10},
             Signed{"only the low 16 bits of LastStat", 0x10000, 1, 30, kNeverTime},
         }) {
        NextRunInput x{.SchedType = 1,
                       .LastStat = c.lastStat,
                       .RetryCount = c.retryCount,
                       .RetryDelay = c.retryDelay};
        EXPECT_EQ(ComputeNextRun(x, now, ProcessStart()).NextRun, c.want) << c.name;
    }
}

TEST(NextRun, ClockSetBackPullsLastRunToNow) {
    const StoreTime now = T(2024, 6, 3, 10, 0);
    // Without the correction the "future" last run would count as having
    // run at or after Time, and the job would never run.
    NextRunInput in{.SchedType = 9, .Time = now + 3600, .LastRun = now + 7200};
    NextRunResult r = ComputeNextRun(in, now, ProcessStart());
    EXPECT_TRUE(r.LastRunChanged);
    EXPECT_EQ(r.LastRun, now);
    EXPECT_EQ(r.NextRun, now + 3600);

    // LastRun one second before now is left as it is; only a LastRun after now is pulled back.
    in.LastRun = now - 1;
    r = ComputeNextRun(in, now, ProcessStart());
    EXPECT_FALSE(r.LastRunChanged);
    EXPECT_EQ(r.LastRun, now - 1);
}

}  // namespace

// Store times once ended in February 2037: 2037-02-05 00:00 was "never", and
// any run computed at or past it became never too. Every kind must now run
// across that day and across 2038-01-19 03:14:07 (where signed 32-bit
// seconds since 1970 end), and only the end of 2199 is the end of time.
TEST(NextRun, EveryKindRunsAcrossTheEndOfThe32BitTimes) {
    const StoreTime y2038 = T(2038, 1, 19, 3, 14, 7);
    const StoreTime thursday = T(2024, 6, 6, 9, 0);
    // A kind-9 job set for 2037-02-05 itself is due at that moment. Runs up to the last minute of
    // 2199 are found, and a run whose next time would fall past 2199 gets never.
    RunCases({
        {"once in 2040", {.SchedType = 9, .Time = T(2040, 1, 1, 10, 0), .LastRun = T(2037, 1, 1)},
         y2038, T(2040, 1, 1, 10, 0)},
        {"once at the old never time itself",
         {.SchedType = 9, .Time = T(2037, 2, 5), .LastRun = T(2037, 1, 1)}, T(2037, 2, 4, 12, 0),
         T(2037, 2, 5)},
        {"once on the last minute of 2199",
         {.SchedType = 9, .Time = T(2199, 12, 31, 23, 59), .LastRun = y2038}, y2038,
         T(2199, 12, 31, 23, 59)},
        {"daily into 5 February 2037",
         {.SchedType = 5, .Time = T(2024, 1, 1, 10, 0), .LastRun = T(2037, 2, 4, 10, 0)},
         T(2037, 2, 4, 11, 0), T(2037, 2, 5, 10, 0)},
        {"daily over 2038-01-19 03:14:07",
         {.SchedType = 5, .Time = T(2024, 1, 1, 3, 15), .LastRun = T(2038, 1, 18, 3, 15)}, y2038,
         T(2038, 1, 19, 3, 15)},
        {"daily missed after 2037 is caught up",
         {.SchedType = 5, .Time = T(2024, 1, 1, 10, 0), .LastRun = T(2037, 2, 1, 10, 0)},
         T(2037, 2, 7, 12, 0), T(2037, 2, 7, 12, 1)},
        {"daily skips an excluded Saturday 7 February 2037",
         {.SchedType = 5,
          .Time = T(2024, 1, 1, 10, 0),
          .LastRun = T(2037, 2, 6, 10, 0),
          .Flags = kSatSunExcluded},
         T(2037, 2, 6, 11, 0), T(2037, 2, 9, 10, 0)},
        {"weekly on Thursday 5 February 2037",
         {.SchedType = 4, .Time = thursday, .LastRun = T(2037, 1, 29, 9, 0)}, T(2037, 2, 4),
         T(2037, 2, 5, 9, 0)},
        {"weekly over 2038-01-19",
         {.SchedType = 4, .Time = thursday, .LastRun = T(2038, 1, 14, 9, 0)}, y2038,
         T(2038, 1, 21, 9, 0)},
        {"monthly on the 7th into February 2037",
         {.SchedType = 3, .Time = T(2024, 6, 7, 8, 0), .LastRun = T(2037, 1, 7, 8, 0)},
         T(2037, 1, 20), T(2037, 2, 7, 8, 0)},
        {"monthly on the 19th into January 2038",
         {.SchedType = 3, .Time = T(2024, 6, 19, 4, 0), .LastRun = T(2037, 12, 19, 4, 0)},
         T(2038, 1, 10), T(2038, 1, 19, 4, 0)},
        {"hourly over midnight into 5 February 2037",
         {.SchedType = 6, .Time = T(2024, 1, 1, 0, 30), .LastRun = T(2037, 2, 4, 23, 30)},
         T(2037, 2, 4, 23, 45), T(2037, 2, 5, 0, 30)},
        {"hourly over 2038-01-19 03:14:07",
         {.SchedType = 6, .Time = T(2024, 1, 1, 0, 15), .LastRun = T(2038, 1, 19, 2, 15)}, y2038,
         T(2038, 1, 19, 3, 15)},
        {"every hour over midnight into 5 February 2037",
         {.SchedType = 7, .Hour = 1, .LastRun = T(2037, 2, 4, 23, 20)}, T(2037, 2, 4, 23, 50),
         T(2037, 2, 5, 0, 20)},
        {"every half hour on the clock over 2038-01-19",
         {.SchedType = 7, .Minute = 30, .LastRun = T(2038, 1, 19, 3, 0, 1), .Align = true}, y2038,
         T(2038, 1, 19, 3, 30)},
        {"yearly on 5 February reaches 2037",
         {.SchedType = 8, .Time = T(2024, 2, 5), .LastRun = T(2036, 2, 5)}, T(2036, 6, 1),
         T(2037, 2, 5)},
        {"yearly on 29 February goes on after 2036",
         {.SchedType = 8, .Time = T(2020, 2, 29, 12, 0), .LastRun = T(2036, 2, 29, 12, 0)},
         T(2036, 6, 1), T(2040, 2, 29, 12, 0)},
        {"yearly in 2039 runs in 2040",
         {.SchedType = 8, .Time = T(2020, 3, 10, 6, 45), .LastRun = T(2039, 3, 10, 6, 45)},
         T(2039, 6, 1), T(2040, 3, 10, 6, 45)},
        // The end of the range is the one "never" left.
        {"yearly after its 2199 run",
         {.SchedType = 8, .Time = T(2020, 12, 31, 10, 0), .LastRun = T(2199, 12, 31, 10, 0)},
         T(2199, 12, 31, 11, 0), kNeverTime},
        {"daily after its last day",
         {.SchedType = 5, .Time = T(2024, 1, 1, 10, 0), .LastRun = T(2199, 12, 31, 10, 0)},
         T(2199, 12, 31, 11, 0), kNeverTime},
    });
    // A startup job whose program starts after 2038-01-19.
    RunCases({{"on startup", {.SchedType = 2, .LastRun = T(2038, 1, 18)}, y2038 + 5, y2038 + 5}},
             y2038);
}

TEST(StoreTime, CalendarAndTextReachTheEndOf2199) {
    // Each text must parse and format back unchanged, stay below kNeverTime, and survive the trip
    // to seconds since 1970 and back.
    for (const char* text : {"2037-02-05 00:00:00", "2037-02-07 06:28:16", "2038-01-19 03:14:08",
                             "2040-02-29 12:00:00", "2106-02-07 06:28:16", "2199-12-31 23:59:59"}) {
        StoreTime t = 0;
        ASSERT_TRUE(ParseStoreTime(text, t)) << text;
        EXPECT_EQ(FormatStoreTime(t), text);
        EXPECT_LT(t, kNeverTime) << text;
        // Seconds since 1970 and back, as the wall clock gives them.
        EXPECT_EQ(FromUnixTime(ToUnixTime(t)), t) << text;
    }
    // Weekday uses the same numbering as IsDayAllowed, so 7 is Sunday.
    EXPECT_EQ(Weekday(T(2040, 1, 1)), 7);
    // kNeverTime is the first moment of 2200, so parsing it is OutOfRange, as is any date before
    // the range. An impossible date or a letter in place of a digit is BadForm, and ToStoreTime of
    // a year past the range gives kNeverTime.
    EXPECT_EQ(FormatStoreTime(kNeverTime), "2200-01-01 00:00:00");
    StoreTime t = 0;
    EXPECT_EQ(ParseStoreTimeResult("2200-01-01 00:00", t), ParseTimeResult::OutOfRange);
    EXPECT_EQ(ParseStoreTimeResult("1900-12-31", t), ParseTimeResult::OutOfRange);
    EXPECT_EQ(ParseStoreTimeResult("2040-02-30", t), ParseTimeResult::BadForm);
    EXPECT_EQ(ParseStoreTimeResult("2040-01-01 1O:00", t), ParseTimeResult::BadForm);
    EXPECT_EQ(ToStoreTime(2300, 1, 1), kNeverTime);
}

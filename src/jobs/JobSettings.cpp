/*
 * Holds the rules and wording for a job's settings: reading them from a job, checking them before
 * use, and turning schedule kinds, weekdays, times of day and resource limits into text and back.
 * Excluded weekdays share the job's Flags word with two option bits, so FlagsWith and TakeFlags
 * pack and unpack that word while keeping its other bits. Validate checks the name first, then the
 * schedule, window, retry, limit and notification values, and returns the first problem as a
 * sentence or an empty string when all pass. DescribeSchedule builds a one-line summary, adding
 * day and window restrictions only for the kinds that honour them.
 */
#include "jobs/JobSettings.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "jobs/Job.h"
#include "jobs/NextRun.h"
#include "store/RegValue.h"
#include "support/ShownText.h"

namespace zk40 {

namespace {

// Excluded weekdays live in bits 2 to 8 of the Flags word; bits 0 and 1 hold QuickList and
// StopOnError.
constexpr uint32_t kAllDaysMask = 0x1FCu;  // bits 2..8
// Index 0 is empty so that weekdays 1 (Monday) to 7 (Sunday) index these tables directly.
constexpr const char* kDayShort[] = {"", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kDayLong[] = {"",         "Monday", "Tuesday", "Wednesday",
                                    "Thursday", "Friday", "Saturday", "Sunday"};
constexpr const char* kMonthLong[] = {"",     "January", "February",  "March",
                                      "April", "May",     "June",      "July",
                                      "August", "September", "October", "November",
                                      "December"};
// An en dash: ranges read as ranges, not as minus signs.
constexpr char kDash[] = "\xE2\x80\x93";

// Sunday, weekday 7, takes bit 2, and Monday to Saturday take bits 3 to 8: DayBit(1) is 8 and
// DayBit(7) is 4.
uint32_t DayBit(int weekday) { return 1u << (weekday == 7 ? 2 : weekday + 2); }

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Accepts any prefix of at least two letters of a day's full name, ignoring case and surrounding
// blanks, and tries Monday first. For example, "tu" is Tuesday and "sa" is Saturday. One letter,
// an empty word or a word longer than the name gives 0.
int WeekdayFromWord(const std::string& word) {
    std::string w = Lower(Trim(word));
    if (w.size() < 2) return 0;
    for (int d = 1; d <= 7; ++d)
        if (Lower(kDayLong[d]).compare(0, w.size(), w) == 0) return d;
    // "tues", "thur", "thurs" are prefixes already; nothing else to add.
    return 0;
}

// Formats the hours and minutes of a store time as zero-padded HH:MM, taken from its civil form.
std::string HourMinute(StoreTime t) {
    CivilTime c = ToCivil(t);
    char buf[16];
    snprintf(buf, sizeof buf, "%02d:%02d", c.hour, c.minute);
    return buf;
}

// These are the schedule kinds whose runs skip excluded weekdays; Validate and DescribeSchedule
// consider the day set only for them.
bool HonoursDays(uint32_t kind) {
    return kind == kSchedOnStartup || kind == kSchedDaily || kind == kSchedHourly ||
           kind == kSchedEvery;
}

// These are the kinds bounded by the daily window; daily runs are not among them.
bool HonoursWindow(uint32_t kind) {
    return kind == kSchedOnStartup || kind == kSchedHourly || kind == kSchedEvery;
}

}  // namespace

// A missing value reads as 0, meaning no limit, and larger stored values are clamped to the
// maxima.
JobLimits ReadJobLimits(const TRegKey& jobKey) {
    JobLimits l;
    l.CpuSeconds = std::min(jobKey.GetDword("CpuLimit", 0), kMaxCpuLimitSeconds);
    l.MemoryMB = std::min(jobKey.GetDword("MemoryLimit", 0), kMaxMemoryLimitMB);
    return l;
}

long WriteJobLimits(const TRegKey& jobKey, const JobLimits& limits) {
    // No value for no limit: a job that never had limits keeps its key as
    // older versions wrote it.
    for (auto [name, value] :
         {std::pair{"CpuLimit", limits.CpuSeconds}, std::pair{"MemoryLimit", limits.MemoryMB}}) {
        // A zero limit deletes the value, and a delete that finds nothing is not an error. The
        // first other failure is returned, so the CPU limit may already be written when the memory
        // one fails.
        long rc = value ? jobKey.SetDword(name, value) : jobKey.DeleteValue(name);
        if (rc != kRegOk && !(value == 0 && rc == kRegNotFound)) return rc;
    }
    return kRegOk;
}

std::string CheckJobLimits(const JobLimits& limits) {
    if (limits.CpuSeconds > kMaxCpuLimitSeconds)
        return "The CPU time limit may be at most " + std::to_string(kMaxCpuLimitSeconds) +
               " seconds (a week).";
    if (limits.MemoryMB > kMaxMemoryLimitMB)
        return "The memory limit may be at most " + std::to_string(kMaxMemoryLimitMB) + " MB.";
    // Below this a program cannot even load the C library.
    if (limits.MemoryMB != 0 && limits.MemoryMB < 4)
        return "A memory limit must be at least 4 MB (or 0 for none).";
    return {};
}

bool ParseJobLimit(const std::string& text, uint32_t maxValue, const char* unit, uint32_t* out,
                   std::string* why) {
    const std::string t = Lower(Trim(text));
    // "none" and "0" both mean no limit.
    if (t == "none" || t == "0") {
        *out = 0;
        return true;
    }
    // Only plain digits are accepted, at most ten of them, so stoull cannot overflow before the
    // range test. "512" gives 512, while "+5", "5 MB" or an eleven-digit number is refused with a
    // message naming the unit and the maximum.
    bool digits = !t.empty() && t.size() <= 10;
    for (char c : t) digits = digits && isdigit(static_cast<unsigned char>(c));
    unsigned long long v = digits ? std::stoull(t) : 0;
    if (!digits || v > maxValue) {
        *why = "\"" + text + "\" is not a limit: give a whole number of " + unit + " up to " +
               std::to_string(maxValue) + ", or 0 or none for no limit";
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Weekdays outside 1 to 7 read as not excluded.
bool JobSettings::DayExcluded(int weekday) const {
    return weekday >= 1 && weekday <= 7 && (ExcludedDays & DayBit(weekday));
}

void JobSettings::SetDayExcluded(int weekday, bool excluded) {
    // Weekdays outside 1 to 7 are ignored rather than setting a stray bit.
    if (weekday < 1 || weekday > 7) return;
    if (excluded)
        ExcludedDays |= DayBit(weekday);
    else
        ExcludedDays &= ~DayBit(weekday);
}

// Clears the day bits and bits 0 and 1 of the given word, then sets them from these settings;
// every other bit stays as it was.
uint32_t JobSettings::FlagsWith(uint32_t flags) const {
    flags &= ~(kAllDaysMask | 3u);
    return flags | (ExcludedDays & kAllDaysMask) | (QuickList ? 1u : 0u) | (StopOnError ? 2u : 0u);
}

// Reverses FlagsWith for the bits it owns.
void JobSettings::TakeFlags(uint32_t flags) {
    ExcludedDays = flags & kAllDaysMask;
    QuickList = flags & 1u;
    StopOnError = flags & 2u;
}

// Reads the job's fields under its lock so that they all come from one state. The window bounds
// are converted to seconds since midnight.
JobSettings JobSettings::FromJob(const TJob& job) {
    JobSettings s;
    TSync::TLock lock(job);
    s.Name = job.Name.Get();
    s.SchedType = job.SchedType;
    s.Time = job.Time;
    s.Hour = job.Hour;
    s.Minute = job.Minute;
    s.Align = job.Aligned();
    s.WindowStart = SecondsOfDay(job.StartTime);
    s.WindowStop = SecondsOfDay(job.StopTime);
    s.TakeFlags(job.Flags);
    s.RetryCount = job.RetryCount;
    s.RetryDelay = job.RetryDelay;
    s.Password = job.Password.Get();
    // Enabled() takes the job's lock again; TSync is recursive.
    s.Enabled = job.Enabled();
    s.Notify = ReadJobNotify(job.Key());
    s.Limits = ReadJobLimits(job.Key());
    return s;
}

// The checks run in order and the first failure is returned: a blank name (spaces and tabs only),
// too many bytes, invalid UTF-8, control characters, and finally a clash reported by taken. An
// empty taken skips the clash test.
std::string CheckJobName(const std::string& name,
                         const std::function<bool(const std::string&)>& taken) {
    if (Trim(name).empty()) return "A job needs a name.";
    if (name.size() > kMaxJobNameBytes)
        return "A job name may be at most " + std::to_string(kMaxJobNameBytes) + " bytes long.";
    // The name is shown in the window and printed by zk40: bytes that are
    // no text would show as garbage, and controls would steer a terminal.
    if (!IsValidUtf8(name)) return "A job name must be UTF-8 text.";
    if (HasControlCharacter(name)) return "A job name cannot hold control characters.";
    if (taken && taken(name)) return "A job named \"" + name + "\" already exists.";
    return {};
}

// The name is checked against otherNames by exact match, so a name that differs only in case is no
// clash.
std::string JobSettings::Validate(const std::vector<std::string>& otherNames) const {
    std::string why = CheckJobName(Name, [&](const std::string& n) {
        return std::find(otherNames.begin(), otherNames.end(), n) != otherNames.end();
    });
    if (!why.empty()) return why;
    if (SchedType < kSchedManually || SchedType > kSchedOnce)
        return "The schedule kind " + std::to_string(SchedType) + " is not one of 1 to 9.";
    // For Every, an 8784-hour cap keeps 8784 × 3600 = 31,622,400 seconds within range. On the
    // clock, 24:00 is the longest interval allowed, while 24:01 gives 1441 minutes and is refused.
    if (SchedType == kSchedEvery) {
        if (Minute > 59) return "The minutes of an \"Every\" interval must be 0 to 59.";
        if (Hour == 0 && Minute == 0)
            return "The interval of an \"Every\" job must be at least one minute.";
        // Hour * 3600 must not wrap the 32-bit second count.
        if (Hour > 24 * 366) return "The interval of an \"Every\" job may be at most a year.";
        // The slots are counted from each midnight: a longer interval has
        // no multiple inside the day but midnight itself.
        if (Align && Hour * 60 + Minute > 24 * 60)
            return "Runs on the clock need an interval of at most 24:00.";
    }
    if (SchedType == kSchedOnce && Time == 0)
        return "A job that runs once needs the date and time to run at.";
    if (HonoursDays(SchedType) && (ExcludedDays & kAllDaysMask) == kAllDaysMask)
        return "Every weekday is excluded, so the job would never run.";
    // A window whose start equals its stop passes here, and DescribeSchedule then shows no window.
    if (WindowStart >= kSecondsPerDay || WindowStop >= kSecondsPerDay)
        return "The daily window must lie between 00:00 and 23:59:59.";
    if (RetryCount > kMaxRetryCount)
        return "The retry count may be at most " + std::to_string(kMaxRetryCount) + ".";
    if (RetryDelay > kMaxRetryDelay)
        return "The retry delay may be at most " + std::to_string(kMaxRetryDelay) + " seconds.";
    if (std::string why = CheckJobLimits(Limits); !why.empty()) return why;
    if (!Notify.MailTo.empty()) {
        std::string why = CheckMailAddresses(Notify.MailTo);
        if (!why.empty()) return why;
    }
    if (!Notify.Webhook.empty()) {
        std::string why = CheckWebhookAddress(Notify.Webhook);
        if (!why.empty()) return why;
    }
    return {};
}

// Indexed by schedule kind; 0 and anything above 9 give an empty string.
std::string SchedKindName(uint32_t kind) {
    static const char* const names[] = {"",       "Manually", "On Startup", "Monthly", "Weekly",
                                        "Daily",  "Hourly",   "Every",      "Yearly",  "Once"};
    return kind <= 9 ? names[kind] : "";
}

std::string SchedKindWord(uint32_t kind) {
    static const char* const words[] = {"",      "manually", "startup", "monthly", "weekly",
                                        "daily", "hourly",   "every",   "yearly",  "once"};
    return kind <= 9 ? words[kind] : "";
}

// Takes the words of SchedKindWord plus "manual", "on-startup" and "onstartup". An unknown or
// empty word gives 0.
uint32_t SchedKindFromWord(const std::string& word) {
    std::string w = Lower(Trim(word));
    if (w == "manual" || w == "on-startup" || w == "onstartup") w = w == "manual" ? "manually" : "startup";
    for (uint32_t k = 1; k <= 9; ++k)
        if (w == SchedKindWord(k)) return k;
    return 0;
}

// An empty string means no day is excluded. With Saturday and Sunday excluded this gives
// "Mon–Fri". Saturday, Sunday and Monday allowed form two runs in Monday-to-Sunday order and give
// "Mon, Sat, Sun". A run of only two days is listed, as "Mon, Tue".
std::string DescribeDays(uint32_t excludedDays) {
    bool allowed[8] = {};
    int count = 0;
    for (int d = 1; d <= 7; ++d) {
        allowed[d] = !(excludedDays & DayBit(d));
        count += allowed[d];
    }
    if (count == 7) return "";
    if (count == 0) return "no day";
    // A single run of days (Monday to Sunday order) reads best as a range.
    int first = 0, last = 0, runs = 0;
    for (int d = 1; d <= 7; ++d) {
        if (allowed[d] && (d == 1 || !allowed[d - 1])) {
            ++runs;
            first = d;
        }
        if (allowed[d]) last = d;
    }
    if (runs == 1 && last - first >= 2) return std::string(kDayShort[first]) + kDash + kDayShort[last];
    std::string out;
    for (int d = 1; d <= 7; ++d) {
        if (!allowed[d]) continue;
        if (!out.empty()) out += ", ";
        out += kDayShort[d];
    }
    return out;
}

// Takes comma-separated day words or ranges and stores their complement as the excluded mask,
// writing *excludedDays only on success. An empty part, as in "mon,,tue" or a trailing comma,
// fails the day lookup and refuses the whole text. So does a part with a second dash, such as
// "mon-tue-wed".
bool ParseAllowedDays(const std::string& text, uint32_t* excludedDays) {
    std::string t = Lower(Trim(text));
    if (t.empty()) return false;
    if (t == "all" || t == "any" || t == "every") {
        *excludedDays = 0;
        return true;
    }
    bool allowed[8] = {};
    size_t pos = 0;
    while (pos <= t.size()) {
        size_t comma = t.find(',', pos);
        std::string part = t.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t dash = part.find('-');
        if (dash == std::string::npos) {
            int d = WeekdayFromWord(part);
            if (!d) return false;
            allowed[d] = true;
        } else {
            // "mon-mon" allows Monday alone, because the loop below stops as soon as it reaches b.
            int a = WeekdayFromWord(part.substr(0, dash));
            int b = WeekdayFromWord(part.substr(dash + 1));
            if (!a || !b) return false;
            // Wraps over the week's end: "sat-mon" is Saturday, Sunday, Monday.
            for (int d = a;; d = d % 7 + 1) {
                allowed[d] = true;
                if (d == b) break;
            }
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    uint32_t mask = 0;
    for (int d = 1; d <= 7; ++d)
        if (!allowed[d]) mask |= DayBit(d);
    *excludedDays = mask;
    return true;
}

// Accepts H:M or H:M:S, with hours 0 to 23 and minutes and seconds 0 to 59; "8:5" gives 8×3600 +
// 5×60 = 29100. A fourth conversion means characters follow the seconds, so a count of 4 is
// refused.
bool ParseTimeOfDay(const std::string& text, uint32_t* seconds) {
    int h = -1, m = -1, s = 0;
    char tail = 0;
    int n = sscanf(Trim(text).c_str(), "%d:%d:%d%c", &h, &m, &s, &tail);
    if (n == 2) s = 0;
    if ((n != 2 && n != 3) || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return false;
    // "8:5" is fine; "08:05x" is not (sscanf would stop at the x).
    std::string t = Trim(text);
    for (char c : t)
        if (!isdigit(static_cast<unsigned char>(c)) && c != ':') return false;
    *seconds = static_cast<uint32_t>(h * 3600 + m * 60 + s);
    return true;
}

// For example, 29100 gives "08:05", or "08:05:00" with seconds.
std::string FormatTimeOfDay(uint32_t seconds, bool withSeconds) {
    char buf[16];
    if (withSeconds)
        snprintf(buf, sizeof buf, "%02u:%02u:%02u", seconds / 3600, seconds / 60 % 60, seconds % 60);
    else
        snprintf(buf, sizeof buf, "%02u:%02u", seconds / 3600, seconds / 60 % 60);
    return buf;
}

// Manually, Once and unknown kinds return at once. The other kinds get a suffix of allowed days
// and the daily window, each only where the kind honours it. Daily at 08:00 with weekends excluded
// gives "daily at 08:00, Mon–Fri".
std::string DescribeSchedule(const JobSettings& s) {
    CivilTime at = ToCivil(s.Time);
    std::string text;
    switch (s.SchedType) {
        case kSchedManually:
            return "manually";
        case kSchedOnStartup:
            text = "at start-up";
            break;
        case kSchedMonthly:
            text = "monthly on day " + std::to_string(at.day) + " at " + HourMinute(s.Time);
            break;
        case kSchedWeekly:
            text = std::string("weekly on ") + kDayLong[Weekday(s.Time)] + " at " + HourMinute(s.Time);
            break;
        case kSchedDaily:
            text = "daily at " + HourMinute(s.Time);
            break;
        case kSchedHourly: {
            char buf[32];
            // Hourly runs show only the minute of the stored time.
            snprintf(buf, sizeof buf, "hourly at minute %02d", at.minute);
            text = buf;
            break;
        }
        case kSchedEvery: {
            char buf[32];
            snprintf(buf, sizeof buf, "every %u:%02u", s.Hour, s.Minute);
            text = buf;
            if (s.Align) text += " on the clock";
            break;
        }
        case kSchedYearly:
            text = "yearly on " + std::to_string(at.day) + " " + kMonthLong[at.month] + " at " +
                   HourMinute(s.Time);
            break;
        case kSchedOnce:
            // Keeps the first 16 characters of the formatted store time.
            return "once at " + FormatStoreTime(s.Time).substr(0, 16);
        default:
            return "unknown kind " + std::to_string(s.SchedType);
    }
    std::string limits;
    if (HonoursDays(s.SchedType)) {
        std::string days = DescribeDays(s.ExcludedDays);
        if (!days.empty()) limits = days;
    }
    // The window is shown only when its start differs from its stop and it is not the whole day
    // from 00:00 to 23:59:59.
    if (HonoursWindow(s.SchedType) && s.WindowStart != s.WindowStop &&
        !(s.WindowStart == 0 && s.WindowStop == kSecondsPerDay - 1)) {
        if (!limits.empty()) limits += " ";
        limits += FormatTimeOfDay(s.WindowStart) + kDash + FormatTimeOfDay(s.WindowStop);
    }
    if (!limits.empty()) text += ", " + limits;
    return text;
}

}  // namespace zk40

#include "jobs/ScheduleInput.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "jobs/NextRun.h"

namespace zk40 {

namespace {

const char* const kOptionNames[] = {"kind",        "at",        "on",       "interval",
                                    "window",      "no-window", "weekdays", "retry",
                                    "retry-delay", "name",      "disabled", "align",
                                    "no-align",    "notify",    "mail-to",  "webhook",
                                    "desktop"};

// A whole number from 0 to max; false for anything else.
bool ParseCount(const std::string& text, uint32_t max, uint32_t* out) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text.c_str(), &end, 10);
    if (*end || errno || v > max) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

std::string CountError(const char* what, uint32_t max, const std::string& text) {
    return std::string(what) + " must be a whole number from 0 to " + std::to_string(max) +
           ", not \"" + text + "\"";
}

const char* const kMonthNames[] = {"",        "January",  "February", "March",  "April",
                                   "May",     "June",     "July",     "August", "September",
                                   "October", "November", "December"};

// "YYYY-MM-DD HH:MM" of a store time.
std::string Minute(StoreTime t) { return FormatStoreTime(t).substr(0, 16); }

// Only digits and the separators of a date and time; sscanf alone would
// take "10:00x" or "+5".
bool DateTimeCharacters(const std::string& text) {
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c)) && c != '-' && c != ':' && c != ' ')
            return false;
    return true;
}

std::string OutsideTheRange(const std::string& at) {
    return "--at: " + at + " is outside the dates the scheduler keeps, from " +
           Minute(kFirstScheduleTime) + " to " + Minute(kLastScheduleTime);
}

// Why "HH:MM[:SS]" is no time of day; "" when it is one.
std::string TimeProblem(int h, int m, int sec) {
    char typed[16];
    snprintf(typed, sizeof typed, "%02d:%02d", h, m);
    if (h < 0 || h > 23) return std::string(typed) + " is no time of day: hours go from 00 to 23";
    if (m < 0 || m > 59) return std::string(typed) + " is no time of day: minutes go from 00 to 59";
    if (sec < 0 || sec > 59) return "seconds go from 00 to 59";
    return {};
}

// What --at means by `at`: a time of day (*timeOnly) or a whole moment in
// *full. "" when understood, else a sentence that says what is wrong with
// it: the form, a date no calendar has, a time no clock shows, or a moment
// outside the scheduler's range.
std::string ParseAt(const std::string& at, bool* timeOnly, uint32_t* tod, StoreTime* full) {
    const std::string generic = "--at takes HH:MM or 'YYYY-MM-DD HH:MM', not \"" + at + "\"";
    if (ParseTimeOfDay(at, tod)) {
        *timeOnly = true;
        return {};
    }
    *timeOnly = false;
    if (!DateTimeCharacters(at)) return generic;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    char tail;
    int n = sscanf(at.c_str(), "%d:%d:%d%c", &h, &mi, &sec, &tail);
    if (n == 2 || n == 3) {
        std::string why = TimeProblem(h, mi, n == 3 ? sec : 0);
        return why.empty() ? generic : "--at: " + why;
    }
    h = mi = sec = 0;
    n = sscanf(at.c_str(), "%d-%d-%d %d:%d:%d%c", &y, &mo, &d, &h, &mi, &sec, &tail);
    if (n != 3 && n != 5 && n != 6) return generic;
    if (mo < 1 || mo > 12)
        return "--at: there is no month " + std::to_string(mo) + " (months go from 01 to 12)";
    if (d < 1 || d > DaysInMonth(y, mo))
        return "--at: " + std::string(kMonthNames[mo]) + " " + std::to_string(y) + " has " +
               std::to_string(DaysInMonth(y, mo)) + " days, so it has no day " + std::to_string(d);
    if (std::string why = TimeProblem(h, mi, sec); !why.empty()) return "--at: " + why;
    // Store time 0 means "no time" and kNeverTime "never": a moment is
    // kept only between them, and a year outside them is no slip of the
    // typing but out of reach.
    if (y < 1901 || !ParseStoreTime(at, *full) || *full < kFirstScheduleTime ||
        *full > kLastScheduleTime)
        return OutsideTheRange(at);
    return {};
}

// "a daily job (--kind daily)": the kind as a refusal names it.
std::string KindPhrase(uint32_t kind) {
    const std::string word = SchedKindWord(kind);
    std::string noun;
    switch (kind) {
        case kSchedManually: noun = "a job run by hand"; break;
        case kSchedOnStartup: noun = "a startup job"; break;
        case kSchedOnce: noun = "a once job"; break;
        case kSchedHourly: noun = "an hourly job"; break;
        case kSchedEvery: noun = "an every job"; break;
        default: noun = "a " + word + " job"; break;
    }
    return noun + " (--kind " + word + ")";
}

// What each kind takes besides --kind, --name, --retry, --retry-delay and
// --disabled, which every job has. What a kind does not use would be kept
// out of sight and come back when the kind changes, so it is refused.
std::string KindTakes(uint32_t kind) {
    switch (kind) {
        case kSchedManually: return "it runs only by hand and takes no schedule options";
        case kSchedOnStartup: return "it takes --window and --weekdays";
        case kSchedOnce: return "it takes --at (a date and time)";
        case kSchedHourly: return "it takes --at (the minute of the hour), --window and --weekdays";
        case kSchedDaily: return "it takes --at and --weekdays";
        case kSchedWeekly:
            return "it takes --at and the day with --on (or --weekdays with exactly one day)";
        case kSchedMonthly: return "it takes --at and the day with --on (1 to 31)";
        case kSchedYearly: return "it takes --at and the day with --on (MM-DD)";
        case kSchedEvery: return "it takes --interval, --window and --weekdays";
        default: return "it takes no schedule options";
    }
}

bool KindUses(uint32_t kind, const std::string& option) {
    const bool dated = kind == kSchedWeekly || kind == kSchedMonthly || kind == kSchedYearly;
    if (option == "at")
        return dated || kind == kSchedOnce || kind == kSchedDaily || kind == kSchedHourly;
    if (option == "on") return dated;
    if (option == "interval") return kind == kSchedEvery;
    if (option == "window" || option == "no-window")
        return kind == kSchedOnStartup || kind == kSchedHourly || kind == kSchedEvery;
    if (option == "weekdays")
        return kind == kSchedOnStartup || kind == kSchedDaily || kind == kSchedHourly ||
               kind == kSchedEvery || kind == kSchedWeekly;
    return true;
}

// The first option of `in` that a job of `kind` has no use for, said with
// what the kind does take; "" when there is none.
std::string OptionKindProblem(const ScheduleInput& in, uint32_t kind) {
    for (const char* o : {"at", "on", "interval", "window", "no-window", "weekdays"})
        if (in.Has(o) && !KindUses(kind, o))
            return std::string("--") + o + " does not apply to " + KindPhrase(kind) + ": " +
                   KindTakes(kind);
    return {};
}

}  // namespace

bool IsScheduleOption(const std::string& name) {
    for (const char* n : kOptionNames)
        if (name == n) return true;
    // Not the schedule's, but set the same way on every kind of job.
    return name == "cpu-limit" || name == "memory-limit";
}

std::vector<std::string> ScheduleInput::ToFields() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : options) out.push_back(name + "=" + value);
    return out;
}

bool ScheduleInput::FromFields(const std::vector<std::string>& fields) {
    options.clear();
    for (const std::string& f : fields) {
        size_t eq = f.find('=');
        if (eq == std::string::npos || !IsScheduleOption(f.substr(0, eq))) return false;
        options[f.substr(0, eq)] = f.substr(eq + 1);
    }
    return true;
}

ScheduleAnchor AnchorOfChoice(const ScheduleChoice& c, StoreTime now) {
    const CivilTime today = ToCivil(now);
    ScheduleAnchor out;
    int year = c.year > 0 ? c.year : today.year;
    int month = c.month >= 1 && c.month <= 12 ? c.month : today.month;
    int day = c.day >= 1 ? std::min(c.day, 31) : today.day;
    // Only a "once" job runs in the year of its date; the others merely
    // keep their date somewhere.
    if (c.year <= 0 && c.kind == kSchedOnce) out.takenYear = year;
    if (c.kind == kSchedWeekly && c.weekday >= 1 && c.weekday <= 7) {
        int64_t d = DayOf(now);
        while (WeekdayOfDay(d) != c.weekday) ++d;
        DateOfDayNumber(d, year, month, day);
    } else if (!IsValidDate(year, month, day)) {
        out.missingYear = year;
        out.missingMonth = month;
        out.missingDay = day;
        if (c.kind == kSchedMonthly) {
            while (!IsValidDate(year, month, day))
                if (++month > 12) month = 1, ++year;
        } else if (c.kind == kSchedYearly && month == 2 && day == 29) {
            while (!IsLeapYear(year)) ++year;
        } else if (c.kind == kSchedYearly) {
            // 29 February would make 30 February a job of leap years only.
            day = month == 2 ? 28 : DaysInMonth(year, month);
        } else {
            day = DaysInMonth(year, month);
        }
    }
    out.time =
        ToStoreTime(year, month, day, std::clamp(c.hour, 0, 23), std::clamp(c.minute, 0, 59));
    return out;
}

std::string ApplyScheduleInput(const ScheduleInput& typed, JobSettings& s, StoreTime now) {
    if (typed.Has("name")) s.Name = typed.Get("name");
    if (typed.Has("kind")) {
        uint32_t k = SchedKindFromWord(typed.Get("kind"));
        if (!k) return "unknown kind \"" + typed.Get("kind") + "\" (see --help)";
        s.SchedType = k;
    }
    // Judged against the kind the job has once the change is made.
    if (std::string why = OptionKindProblem(typed, s.SchedType); !why.empty()) return why;
    ScheduleInput a = typed;
    if (s.SchedType == kSchedWeekly && a.Has("weekdays")) {
        // A weekly job runs on one day; the days it may run on, when they
        // are one day, are that day.
        const std::string days = a.Get("weekdays");
        uint32_t excluded = 0;
        if (!ParseAllowedDays(days, &excluded))
            return "--weekdays takes days such as mon-fri, sat,sun or all, not \"" + days + "\"";
        int allowed = 0, day = 0;
        JobSettings probe;
        probe.ExcludedDays = excluded;
        for (int d = 1; d <= 7; ++d)
            if (!probe.DayExcluded(d)) ++allowed, day = d;
        if (allowed != 1)
            return "--weekdays " + days + " does not apply to " + KindPhrase(kSchedWeekly) +
                   ", which runs on one day: give the day with --on (such as --on mon), or "
                   "--weekdays with exactly one day";
        static const char* const kDayWords[] = {"", "mon", "tue", "wed", "thu", "fri", "sat", "sun"};
        if (a.Has("on")) {
            uint32_t onExcluded = 0;
            if (ParseAllowedDays(a.Get("on"), &onExcluded) && onExcluded != excluded)
                return "--on " + a.Get("on") + " and --weekdays " + days +
                       " name different days for a weekly job, which runs on one day: give one "
                       "of them";
        } else {
            a.options["on"] = kDayWords[day];
        }
        a.options.erase("weekdays");
    }
    if (a.Has("at") || a.Has("on")) {
        // What the options leave open stays as the job has it (a new job:
        // today, at midnight).
        const CivilTime was = ToCivil(s.Time ? s.Time : StartOfDay(now));
        ScheduleChoice c{s.SchedType, was.year, was.month, was.day, 0, was.hour, was.minute};
        if (a.Has("at")) {
            StoreTime full = 0;
            uint32_t tod = 0;
            bool timeOnly = false;
            if (std::string why = ParseAt(a.Get("at"), &timeOnly, &tod, &full); !why.empty())
                return why;
            if (!timeOnly && (s.SchedType == kSchedDaily || s.SchedType == kSchedHourly))
                return "--at for " + KindPhrase(s.SchedType) +
                       " takes a time of day (HH:MM), not a date: " + KindTakes(s.SchedType);
            if (timeOnly) {
                c.hour = static_cast<int>(tod / 3600);
                c.minute = static_cast<int>(tod / 60 % 60);
            } else {
                const CivilTime f = ToCivil(full);
                c = {s.SchedType, f.year, f.month, f.day, 0, f.hour, f.minute};
            }
        }
        if (a.Has("on")) {
            std::string on = a.Get("on");
            if (s.SchedType == kSchedWeekly) {
                uint32_t excluded;
                // One weekday: the only day the list allows.
                if (!ParseAllowedDays(on, &excluded) || on.find_first_of(",-") != std::string::npos)
                    return "--on for a weekly job takes one weekday (mon...sun), not \"" + on +
                           "\"";
                JobSettings probe;
                probe.ExcludedDays = excluded;
                for (int d = 1; d <= 7; ++d)
                    if (!probe.DayExcluded(d)) c.weekday = d;
            } else if (s.SchedType == kSchedMonthly) {
                uint32_t day = 0;
                if (!ParseCount(on, 31, &day) || day < 1)
                    return "--on for a monthly job takes a day from 1 to 31, not \"" + on + "\"";
                c.day = static_cast<int>(day);
            } else if (s.SchedType == kSchedYearly) {
                int m = 0, d = 0;
                char tail;
                // Typed, a day no year has is a slip rather than a choice;
                // 02-29 is taken (a leap year has it).
                if (sscanf(on.c_str(), "%d-%d%c", &m, &d, &tail) != 2 || !IsValidDate(2024, m, d))
                    return "--on for a yearly job takes MM-DD, not \"" + on + "\"";
                c.month = m;
                c.day = d;
            }
        }
        s.Time = AnchorOfChoice(c, now).time;
    }
    if (a.Has("interval")) {
        unsigned h = 0, m = 0;
        char tail;
        std::string iv = a.Get("interval");
        if (sscanf(iv.c_str(), "%u:%u%c", &h, &m, &tail) != 2 || m > 59)
            return "--interval takes H:MM (such as 0:05 or 2:30), not \"" + iv + "\"";
        s.Hour = h;
        s.Minute = m;
    }
    if (a.Has("window")) {
        std::string w = a.Get("window");
        size_t dash = w.find('-');
        uint32_t from, to;
        if (dash == std::string::npos || !ParseTimeOfDay(w.substr(0, dash), &from) ||
            !ParseTimeOfDay(w.substr(dash + 1), &to))
            return "--window takes HH:MM-HH:MM, not \"" + w + "\"";
        s.WindowStart = from;
        s.WindowStop = to;
    }
    if (a.Has("no-window")) {
        s.WindowStart = 0;
        s.WindowStop = kSecondsPerDay - 1;
    }
    if (a.Has("weekdays") && !ParseAllowedDays(a.Get("weekdays"), &s.ExcludedDays))
        return "--weekdays takes days such as mon-fri, sat,sun or all, not \"" + a.Get("weekdays") +
               "\"";
    if (a.Has("retry") && !ParseCount(a.Get("retry"), kMaxRetryCount, &s.RetryCount))
        return CountError("--retry", kMaxRetryCount, a.Get("retry"));
    if (a.Has("retry-delay") && !ParseCount(a.Get("retry-delay"), kMaxRetryDelay, &s.RetryDelay))
        return CountError("--retry-delay", kMaxRetryDelay, a.Get("retry-delay"));
    if (a.Has("disabled")) s.Enabled = false;
    {
        std::string why;
        if (a.Has("cpu-limit") && !ParseJobLimit(a.Get("cpu-limit"), kMaxCpuLimitSeconds, "seconds",
                                                 &s.Limits.CpuSeconds, &why))
            return "--cpu-limit: " + why;
        if (a.Has("memory-limit") && !ParseJobLimit(a.Get("memory-limit"), kMaxMemoryLimitMB, "MB",
                                                    &s.Limits.MemoryMB, &why))
            return "--memory-limit: " + why;
    }
    if (a.Has("align") && a.Has("no-align")) return "--align and --no-align contradict each other";
    if (a.Has("align") || a.Has("no-align")) {
        // Only an "every" job has slots to put on the clock; a switch that
        // changes nothing would be a silent surprise.
        if (s.SchedType != kSchedEvery)
            return std::string("--") + (a.Has("align") ? "align" : "no-align") +
                   " is for \"every\" jobs (--kind every)";
        s.Align = a.Has("align");
    }
    return ApplyNotifyInput(a, s.Notify);
}

std::string ApplyNotifyInput(const ScheduleInput& a, JobNotify& n) {
    if (a.Has("notify") && !ParseNotifyWhen(a.Get("notify"), &n.When))
        return "--notify takes failure, success, recovery, all or never (comma separated), not \"" +
               a.Get("notify") + "\"";
    // "default" (or nothing) goes back to the application's targets.
    auto address = [&](const char* option, std::string& field,
                       std::string (*check)(const std::string&)) -> std::string {
        if (!a.Has(option)) return {};
        const std::string v = a.Get(option);
        if (v.empty() || v == "default") {
            field.clear();
            return {};
        }
        if (std::string why = check(v); !why.empty()) return "--" + std::string(option) + ": " + why;
        field = v;
        return {};
    };
    if (std::string why = address("mail-to", n.MailTo, &CheckMailAddresses); !why.empty())
        return why;
    if (std::string why = address("webhook", n.Webhook, &CheckWebhookAddress); !why.empty())
        return why;
    if (a.Has("desktop")) {
        const std::string v = a.Get("desktop");
        if (v == "on")
            n.Desktop = kNotifyDesktopOn;
        else if (v == "off")
            n.Desktop = kNotifyDesktopOff;
        else if (v == "default")
            n.Desktop = kNotifyDesktopDefault;
        else
            return "--desktop takes on, off or default, not \"" + v + "\"";
    }
    return {};
}

}  // namespace zk40

/*
 * Turns crontab text into job schedules or into a reason why a line cannot become one. ReadCrontab
 * cuts the text into numbered lines, skips blank and comment lines, and passes each remaining line
 * to TranslateCrontabLine. An @word is first expanded to its five fields, and each field is parsed
 * into a bit set (Field). Schedule then matches those sets to a single job kind and writes it as
 * named options in ScheduleInput. A line that fits no kind, sets a variable or has a bare % in its
 * command gets a refusal instead of a schedule.
 */
#include "jobs/Crontab.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "jobs/JobSettings.h"
#include "support/ShownText.h"

namespace zk40 {

namespace {

const char* const kMonthWords[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kDayWords[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
const char* const kFieldNames[] = {"minute", "hour", "day of the month", "month", "weekday"};

// A field as the set of values it allows (bit v for value v).
struct Field {
    // Bit v stands for value v; the largest value, minute 59, still fits in 64 bits.
    uint64_t bits = 0;
    std::string text;
    bool Has(int v) const { return (bits >> v) & 1u; }
    int Count() const { return __builtin_popcountll(bits); }
    // The lowest allowed value, or -1 for an empty set.
    int First() const { return bits ? __builtin_ctzll(bits) : -1; }
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A number or (for months and weekdays) a three-letter name; -1 if neither.
int Value(const std::string& word, int field) {
    // Digits are read only while the value is at most 1000, so results stay below 10010 and
    // anything larger becomes -1. A word that starts with a digit but holds other characters also
    // gives -1. Names match without regard to case: "Jan" is 1 for months, "sun" is 0 for
    // weekdays. Field 0, which steps also use, accepts no names.
    if (word.empty()) return -1;
    if (isdigit(static_cast<unsigned char>(word[0]))) {
        int v = 0;
        for (char c : word) {
            if (!isdigit(static_cast<unsigned char>(c)) || v > 1000) return -1;
            v = v * 10 + (c - '0');
        }
        return v;
    }
    if (field == 3)
        for (int m = 0; m < 12; ++m)
            if (strcasecmp(word.c_str(), kMonthWords[m]) == 0) return m + 1;
    if (field == 4)
        for (int d = 0; d < 7; ++d)
            if (strcasecmp(word.c_str(), kDayWords[d]) == 0) return d;
    return -1;
}

// Parses field number `field` (0 minute ... 4 weekday); "" or why not.
std::string ParseField(const std::string& text, int field, Field* out) {
    // Weekday runs to 7 because 7 is accepted as Sunday and folded to 0 after parsing.
    static const int lo[] = {0, 0, 1, 1, 0}, hi[] = {59, 23, 31, 12, 7};
    const std::string what = kFieldNames[field];
    out->text = text;
    out->bits = 0;
    size_t pos = 0;
    while (true) {
        size_t comma = text.find(',', pos);
        std::string item =
            text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // ",," or a trailing comma leaves an empty item.
        if (item.empty()) return "the " + what + " field \"" + text + "\" has an empty item";
        int step = 1;
        if (size_t slash = item.find('/'); slash != std::string::npos) {
            step = Value(item.substr(slash + 1), 0);
            if (step < 1)
                return "the " + what + " field \"" + text + "\" has a step that is no number";
            item = item.substr(0, slash);
            if (item != "*" && item.find('-') == std::string::npos)
                return "the " + what + " field \"" + text +
                       "\" steps from a single value, which crons read differently; write a "
                       "range such as 5-59/10";
        }
        // "*" keeps the field's whole range, with the step applied if one was given.
        int a = lo[field], b = hi[field];
        if (item != "*") {
            size_t dash = item.find('-');
            a = Value(item.substr(0, dash), field);
            // Without a dash the item is the single value a..a.
            b = dash == std::string::npos ? a : Value(item.substr(dash + 1), field);
            if (a < 0 || b < 0) return "the " + what + " field \"" + text + "\" is not understood";
            // Both ends are checked against the field's range before the order of the range is
            // checked.
            if (a < lo[field] || b > hi[field] || a > hi[field] || b < lo[field])
                return "the " + what + " field \"" + text + "\" goes outside " +
                       std::to_string(lo[field]) + "-" + std::to_string(hi[field]);
            if (a > b)
                return "the " + what + " field \"" + text + "\" has a range that runs backwards";
        }
        for (int v = a; v <= b; v += step) out->bits |= uint64_t{1} << v;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    // Weekday 7 is Sunday as well as 0.
    if (field == 4 && out->Has(7)) out->bits = (out->bits & 0x7F) | 1u;
    return {};
}

std::string TwoDigits(int v) {
    char b[16];
    snprintf(b, sizeof b, "%02d", v);
    return b;
}

std::string Clock(int h, int m) { return TwoDigits(h) + ":" + TwoDigits(m); }

// The weekdays zk40 add takes ("mon,wed,fri"; "all").
std::string WeekdayWords(const Field& w) {
    // All seven days are written as "all" rather than listed.
    if (w.Count() == 7) return "all";
    std::string out;
    // Monday first, as the job shows them.
    for (int i = 1; i <= 7; ++i) {
        // i % 7 turns 7 into 0, so Sunday is listed last: days {0, 1, 3} give "mon,wed,sun".
        const int d = i % 7;
        if (!w.Has(d)) continue;
        if (!out.empty()) out += ",";
        out += kDayWords[d];
    }
    return out;
}

// When the set is one run of consecutive hours (across midnight too): its
// first and last. The whole day is 0 to 23.
bool HourRun(const Field& h, int* first, int* last) {
    if (h.Count() == 24) {
        *first = 0;
        *last = 23;
        return true;
    }
    // Looks for the value whose predecessor, wrapping around the day, is absent, then walks
    // forward from it. Hours 22, 23, 0 and 1 give first 22 and last 1. If the walk covers fewer
    // hours than the set holds, the set has a gap.
    for (int a = 0; a < 24; ++a) {
        if (!h.Has(a) || h.Has((a + 23) % 24)) continue;
        int n = 0, b = a;
        while (h.Has((a + n) % 24)) b = (a + n++) % 24;
        if (n != h.Count()) return false;
        *first = a;
        *last = b;
        return true;
    }
    return false;
}

// The step s when the set is exactly 0, s, 2s ... below `period`, with s a
// divisor of it: the slots of an interval counted from midnight then meet
// cron's, which start again at each hour (minutes) or day (hours).
int EvenStep(const Field& f, int period) {
    if (!f.Has(0) || f.Count() < 2) return 0;
    uint64_t rest = f.bits & ~uint64_t{1};
    const int s = __builtin_ctzll(rest);
    if (period % s != 0 || f.Count() != period / s) return 0;
    for (int v = 0; v < period; v += s)
        if (!f.Has(v)) return 0;
    return s;
}

// Hours a, a+t ... b with t >= 2 and a a multiple of t: the slots of t
// hours from midnight inside the window a:00 to b:00.
bool HourSteps(const Field& h, int* t, int* a, int* b) {
    // Every gap between set hours must be the same. "8-20/4" gives t 4, a 8 and b 20, but "9-21/4"
    // fails because 9 is no multiple of 4.
    if (h.Count() < 2) return false;
    int prev = -1, step = 0;
    for (int v = 0; v < 24; ++v) {
        if (!h.Has(v)) continue;
        if (prev >= 0) {
            if (step == 0) step = v - prev;
            if (v - prev != step) return false;
        } else {
            *a = v;
        }
        prev = v;
    }
    if (step < 2 || *a % step != 0) return false;
    *t = step;
    *b = prev;
    return true;
}

// An empty value serves for options that are only present, such as "align".
void Set(ScheduleInput& s, const char* name, const std::string& value = {}) {
    s.options[name] = value;
}

// The schedule of the five fields; "" or why no kind runs at their times.
std::string Schedule(const Field f[5], ScheduleInput& s) {
    const Field &min = f[0], &hour = f[1], &dom = f[2], &mon = f[3], &dow = f[4];
    // These compare the text rather than the set, so "1-31" counts as a restriction; it is refused
    // just below.
    const bool domAll = dom.text == "*", dowAll = dow.text == "*";
    if (!domAll && !dowAll)
        return "it gives both days of the month (" + dom.text + ") and weekdays (" + dow.text +
               "): cron runs it on either, which no job kind does";
    if (dom.Count() == 31 && !domAll)
        return "the day of the month \"" + dom.text + "\" means every day: write * for it";
    const bool once = min.Count() == 1 && hour.Count() == 1;
    const std::string at = Clock(hour.First(), min.First());
    // A restricted month allows only a yearly job. Its days table lets February have day 29, so "0
    // 0 30 2 *" is refused because it would never run.
    if (mon.Count() != 12) {
        if (!once || dom.Count() != 1 || mon.Count() != 1 || !dowAll)
            return "it runs only in some months, which only a yearly job does, and a yearly "
                   "job runs once a year: one minute, hour, day and month";
        static const int days[] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        if (dom.First() > days[mon.First()])
            return "it never runs: month " + std::to_string(mon.First()) + " has no day " +
                   std::to_string(dom.First());
        Set(s, "kind", "yearly");
        // "0 0 15 3 *" gives on "03-15" at "00:00".
        Set(s, "on", TwoDigits(mon.First()) + "-" + TwoDigits(dom.First()));
        Set(s, "at", at);
        return {};
    }
    if (!domAll) {
        if (!once || dom.Count() != 1)
            return "it runs on several days of the month, or several times on its day; a monthly "
                   "job runs once, on one day";
        Set(s, "kind", "monthly");
        Set(s, "on", std::to_string(dom.First()));
        Set(s, "at", at);
        return {};
    }
    // Every day of every month, perhaps only on some weekdays.
    auto days = [&] {
        if (!dowAll && dow.Count() != 7) Set(s, "weekdays", WeekdayWords(dow));
    };
    // Once a day becomes weekly for a single weekday and daily otherwise: "30 6 * * 1-5" is daily
    // at 06:30 on mon,tue,wed,thu,fri. "0,7" has already folded to {0}, so it becomes weekly on
    // sun.
    if (once) {
        if (!dowAll && dow.Count() == 1) {
            Set(s, "kind", "weekly");
            Set(s, "on", kDayWords[dow.First()]);
        } else {
            Set(s, "kind", "daily");
            days();
        }
        Set(s, "at", at);
        return {};
    }
    int first = 0, last = 0;
    const bool run = HourRun(hour, &first, &last);
    // The window runs from the first hour's :00 to the last hour at stopMinute. It is left out
    // when every hour is set.
    auto window = [&](int stopMinute) {
        if (hour.Count() != 24) Set(s, "window", Clock(first, 0) + "-" + Clock(last, stopMinute));
    };
    // "15 9-17 * * *" gives hourly at 00:15 with window 09:00-17:15.
    if (min.Count() == 1 && run) {
        Set(s, "kind", "hourly");
        Set(s, "at", Clock(0, min.First()));
        window(min.First());
        days();
        return {};
    }
    if (const int step = EvenStep(min, 60); step && run) {
        Set(s, "kind", "every");
        Set(s, "interval", "0:" + TwoDigits(step));
        Set(s, "align");
        window(60 - step);
        days();
        return {};
    }
    int t = 0, a = 0, b = 0;
    if (min.Count() == 1 && min.First() == 0 && HourSteps(hour, &t, &a, &b)) {
        Set(s, "kind", "every");
        Set(s, "interval", std::to_string(t) + ":00");
        Set(s, "align");
        // The whole day's slots need no window.
        if (a != 0 || b + t < 24) Set(s, "window", Clock(a, 0) + "-" + Clock(b, 0));
        days();
        return {};
    }
    // The refusals that follow run from the most specific case to the least; the last one covers a
    // single minute whose hours are neither one run nor even steps.
    if (min.Count() == 1 && HourSteps(hour, &t, &a, &b))
        return "it runs at minute " + std::to_string(min.First()) + " of hours \"" + hour.text +
               "\"; a step of hours is kept only on the hour (minute 0), counted from midnight";
    if (min.Count() > 1 && !EvenStep(min, 60))
        return "its minutes \"" + min.text +
               "\" are not one minute nor an even step that divides the hour (such as */5 or "
               "*/15), so they are no steady interval";
    if (min.Count() > 1)
        return "it runs several minutes an hour at hours \"" + hour.text +
               "\" that are not one run of consecutive hours";
    return "its hours \"" + hour.text +
           "\" are neither consecutive nor an even step from a multiple of the step (such as "
           "*/3 or 8-20/4); write one line for each time of day";
}

// The five fields of an @word; null for none known.
const char* Special(const std::string& word) {
    // Each @word stands for five fields that go through the same parsing as a typed line; @reboot
    // is handled by the caller.
    static const struct {
        const char* word;
        const char* fields;
    } kWords[] = {{"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
                  {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
                  {"@hourly", "0 * * * *"}};
    // Matching ignores case, so "@Daily" is accepted.
    for (const auto& w : kWords)
        if (strcasecmp(word.c_str(), w.word) == 0) return w.fields;
    return nullptr;
}

// The next blank-separated word from pos (which moves past it).
std::string Word(const std::string& s, size_t& pos) {
    while (pos < s.size() && IsBlank(s[pos])) ++pos;
    size_t start = pos;
    while (pos < s.size() && !IsBlank(s[pos])) ++pos;
    return s.substr(start, pos - start);
}

// The job's name: "crontab 3: /usr/bin/backup --all", cut to what a name
// may hold, with anything that is no text shown as a blank.
std::string NameOf(int number, const std::string& command) {
    // The prefix is never empty, so later trimming of trailing blanks always stops inside the
    // name.
    std::string name = "crontab " + std::to_string(number) + ": ";
    // A command that is not valid UTF-8 is replaced by a fixed text rather than copied into the
    // name.
    if (!IsValidUtf8(command)) return name + "(command not UTF-8)";
    for (char c : command) name += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
    while (name.back() == ' ') name.pop_back();
    // Three bytes are kept free for "...". The cut moves back over UTF-8 continuation bytes
    // (10xxxxxx), so no character is split.
    if (name.size() > kMaxJobNameBytes) {
        size_t cut = kMaxJobNameBytes - 3;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name = name.substr(0, cut) + "...";
    }
    return name;
}

}  // namespace

CrontabEntry TranslateCrontabLine(const std::string& text, int number) {
    CrontabEntry e;
    e.line = number;
    e.text = text;
    std::string line = text;
    // A line from a CRLF file loses its carriage return before words are read.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t pos = 0;
    // The first word picks the form of the line: an @word, a time field starting with a digit or
    // *, a variable assignment, or nothing cron accepts.
    std::string first = Word(line, pos);
    std::string fieldsText;
    if (!first.empty() && first[0] == '@') {
        if (strcasecmp(first.c_str(), "@reboot") == 0) {
            Set(e.schedule, "kind", "startup");
        } else if (const char* fields = Special(first)) {
            fieldsText = fields;
        } else {
            e.refusal = first + " is no schedule cron knows";
            return e;
        }
    } else if (!first.empty() &&
               (isdigit(static_cast<unsigned char>(first[0])) || first[0] == '*')) {
        // Reading restarts at 0, because the first word is also the minute field.
        pos = 0;
        for (int i = 0; i < 5; ++i) {
            std::string w = Word(line, pos);
            if (w.empty()) {
                e.refusal = "it has fewer than five time fields and a command";
                return e;
            }
            fieldsText += (i ? " " : "") + w;
        }
    } else if (size_t eq = line.find('='); eq != std::string::npos) {
        size_t b = line.find_first_not_of(" \t");
        std::string name = line.substr(b, eq - b);
        while (!name.empty() && IsBlank(name.back())) name.pop_back();
        e.refusal = "it sets " + name +
                    " for the lines below it, and the jobs made would not get it: put it in "
                    "the commands (" +
                    name + "=... command), or leave it out with --partial";
        return e;
    } else {
        e.refusal = "it is no crontab line (five time fields or an @word, then a command)";
        return e;
    }
    // fieldsText is empty only for @reboot, which already has its schedule.
    if (!fieldsText.empty()) {
        Field f[5];
        size_t fp = 0;
        for (int i = 0; i < 5; ++i)
            if (std::string why = ParseField(Word(fieldsText, fp), i, &f[i]); !why.empty()) {
                e.refusal = why;
                return e;
            }
        if (std::string why = Schedule(f, e.schedule); !why.empty()) {
            e.refusal = why;
            return e;
        }
    }
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    // pos lies just past the fifth field or the @word, so raw is the command with leading blanks
    // removed.
    const std::string raw = line.substr(pos);
    if (raw.empty()) {
        e.refusal = "it has no command";
        return e;
    }
    // Cron ends the command at a bare % and hands what follows to it as
    // input, each further % a line break; "\%" is a plain %.
    for (size_t i = 0; i < raw.size(); ++i) {
        // "date +\%F" becomes "date +%F". A bare % clears both the command and the schedule, so a
        // refused entry carries no partial result.
        if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '%') {
            e.command += '%';
            ++i;
        } else if (raw[i] == '%') {
            e.refusal =
                "its command has a bare %, after which cron feeds the rest to it as "
                "input; a job runs the command without input (write \\% for a plain %)";
            e.command.clear();
            e.schedule = {};
            return e;
        } else {
            e.command += raw[i];
        }
    }
    e.name = NameOf(number, e.command);
    // The generated name is also passed on as the schedule's name option.
    Set(e.schedule, "name", e.name);
    return e;
}

std::vector<CrontabEntry> ReadCrontab(const std::string& text) {
    std::vector<CrontabEntry> out;
    size_t pos = 0;
    // number counts every line in the text, including skipped ones, so it matches the line number
    // in the file. A final newline does not produce an extra empty line.
    for (int number = 1; pos < text.size(); ++number) {
        size_t end = text.find('\n', pos);
        std::string line =
            text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        size_t b = line.find_first_not_of(" \t\r");
        // Lines that hold only blanks or carriage returns, and lines whose first other character
        // is #, are skipped.
        if (b == std::string::npos || line[b] == '#') continue;
        out.push_back(TranslateCrontabLine(line.substr(b), number));
        // The translation works on the line without its leading blanks, but the entry keeps the
        // line exactly as it appears in the file.
        out.back().text = line;
    }
    return out;
}

}  // namespace zk40

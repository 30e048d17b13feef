/*
 * Expands two-character date codes in a NUL-terminated buffer: a '$' followed by a letter becomes
 * a part of the time that `now()` returns. `Replacement` turns one code letter into its text.
 * `ExpandDateCodes` scans the buffer, builds the whole result in a separate string, then copies it
 * back, cut to the buffer's size.
 */
#include "modules/DateExpand.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace zk40 {

namespace {
// Indexed by `Weekday(t) - 1`, so Monday is first; the 'a' code takes the first three letters of
// each name.
const char* const kWeekdays[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                  "Friday", "Saturday", "Sunday"};
const char* const kMonths[12] = {"January",   "February", "March",    "April",
                                 "May",       "June",     "July",     "August",
                                 "September", "October",  "November", "December"};

// The replacement for one code, or false when the code is unknown.
bool Replacement(char code, StoreTime t, std::string& out) {
    // Every case is read from the same `t`, so a code such as 'r' shows hour, minute and second
    // from one instant.
    CivilTime c = ToCivil(t);
    int wd = Weekday(t);  // 1 = Monday
    // Maps hours 0..23 to a 12-hour clock: 0 gives 12, 12 gives 12, 13 gives 1, 23 gives 11.
    int h12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    const char* ampm = c.hour < 12 ? "AM" : "PM";
    // Cases that `break` leave their text here and reach the copy after the switch; cases that set
    // `out` directly return early.
    char b[64];
    switch (code) {
        case '$':
            out = "$";
            return true;
        case 'A':
            out = kWeekdays[wd - 1];
            return true;
        case 'B':
            out = kMonths[c.month - 1];
            return true;
        case 'a':
            // Takes the first three characters of the name, so "Wednesday" gives "Wed".
            out = std::string(kWeekdays[wd - 1], 3);
            return true;
        case 'b':
            out = std::string(kMonths[c.month - 1], 3);
            return true;
        case 'D':
            // For example, 5 March 2024 gives "03-05-24".
            snprintf(b, sizeof b, "%02d-%02d-%02d", c.month, c.day, c.year % 100);
            break;
        case 'd':
            snprintf(b, sizeof b, "%02d", c.day);
            break;
        case 'e':
            snprintf(b, sizeof b, "%d", c.day);
            break;
        case 'm':
            snprintf(b, sizeof b, "%02d", c.month);
            break;
        case 'Y':
            snprintf(b, sizeof b, "%d", c.year);
            break;
        case 'y':
            snprintf(b, sizeof b, "%d", c.year % 100);
            break;
        case 'j':
            snprintf(b, sizeof b, "%d", DayOfYear(t));
            break;
        case 'H':
            snprintf(b, sizeof b, "%02d", c.hour);
            break;
        case 'k':
            snprintf(b, sizeof b, "%d", c.hour);
            break;
        case 'I':
            snprintf(b, sizeof b, "%02d", h12);
            break;
        case 'l':
            snprintf(b, sizeof b, "%d", h12);
            break;
        case 'M':
            snprintf(b, sizeof b, "%02d", c.minute);
            break;
        case 'S':
            snprintf(b, sizeof b, "%d", c.second);
            break;
        case 'R':
            snprintf(b, sizeof b, "%02d:%02d", c.hour, c.minute);
            break;
        case 'r':
            snprintf(b, sizeof b, "%02d:%02d:%02d %s", h12, c.minute, c.second, ampm);
            break;
        case 'p':
            out = ampm;
            return true;
        case 's':
            // Seconds since 1901: from February 2037 on more than 32 bits hold.
            snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(t));
            break;
        case 'w':
            // Gives 0 for Monday through 6 for Sunday, because `wd` counts from 1.
            snprintf(b, sizeof b, "%d", wd - 1);
            break;
        default:
            return false;
    }
    out = b;
    return true;
}
}  // namespace

// `size` is the whole buffer, including room for the terminator; `strnlen` stops at `size`, so a
// buffer without a NUL is read no further than that.
void ExpandDateCodes(char* buffer, size_t size, const std::function<StoreTime()>& now) {
    if (!buffer || size == 0) return;
    size_t len = strnlen(buffer, size);
    // Expanded apart from the buffer and cut only at the end: a code that
    // grows the text must not push out a tail that later codes would have
    // made room for again.
    std::string out;
    out.reserve(len);
    std::string rep;
    for (size_t i = 0; i < len; ++i) {
        // A '$' in the last position has no code letter after it and is copied as it is.
        if (buffer[i] != '$' || i + 1 >= len) {
            out += buffer[i];
            continue;
        }
        // An unknown code goes away; "$$" leaves one '$' that starts nothing.
        if (Replacement(buffer[i + 1], now(), rep)) out += rep;
        ++i;
    }
    // For example, with size 10 and 15 expanded characters, 9 are kept and `buffer[9]` becomes the
    // terminator.
    size_t keep = std::min(out.size(), size - 1);
    memcpy(buffer, out.data(), keep);
    buffer[keep] = '\0';
}

}  // namespace zk40

/*
 * Turns a Notification into the three forms its senders use: a subject line, a plain-text body,
 * and a JSON object for webhooks. Subject picks its wording from Event and treats any value other
 * than failure, success or recovery as a test message. Json maps the event through
 * NotifyEventWord, which makes the same split. It writes times in ISO 8601 with a colon in the
 * zone offset, and writes null for an absent time, run id or exit code.
 */
#include <time.h>

#include <cstdio>

#include "jobs/Notify.h"
#include "notify/NotifyTarget.h"
#include "support/ShownText.h"

namespace zk40 {

namespace {

// A webhook's reader parses the times; a zone-less local time would be
// read as UTC by most of them, so the offset is always written.
std::string IsoTime(StoreTime t) {
    // A zero time means the time is unknown; the empty result makes JsonTimeField write null
    // instead of a string.
    if (t == 0) return {};
    const time_t secs = static_cast<time_t>(ToUnixTime(t));
    struct tm tm {};
    if (!localtime_r(&secs, &tm)) return {};
    char buf[40];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
    // "+0100" -> "+01:00", the form ISO 8601 readers all take.
    std::string out = buf;
    // %z is last in the format, so two characters from the end falls between the offset's hours
    // and minutes.
    if (out.size() >= 5) out.insert(out.size() - 2, ":");
    return out;
}

// Always starts with a comma, so a field must already have been written before it.
void JsonTimeField(std::string& out, const char* name, StoreTime t) {
    out += ",\"";
    out += name;
    out += "\":";
    const std::string iso = IsoTime(t);
    if (iso.empty())
        out += "null";
    else
        out += JsonString(iso);
}

}  // namespace

const char* NotifyEventWord(uint32_t event) {
    switch (event) {
        case kNotifyFailure:
            return "failure";
        case kNotifySuccess:
            return "success";
        case kNotifyRecovery:
            return "recovery";
        default:
            return "test";
    }
}

std::string Notification::Subject() const {
    switch (Event) {
        case kNotifyFailure:
            return JobName + " failed";
        case kNotifySuccess:
            return JobName + " succeeded";
        case kNotifyRecovery:
            return JobName + " recovered";
        default:
            return JobName.empty() ? "Zarkell'40 test message"
                                   : "Zarkell'40 test message for " + JobName;
    }
}

std::string Notification::Body() const {
    std::string out;
    // Only event 0 gets the test text, and it carries no run facts. Any other value that is not
    // failure or recovery reads as "succeeded" below.
    if (Event == 0) {
        out = "This is a test message from Zarkell'40: this target reaches you.\n";
        return out;
    }
    out = "The job \"" + JobName + "\" ";
    out += Event == kNotifyFailure    ? "failed"
           : Event == kNotifyRecovery ? "succeeded again after a failure"
                                      : "succeeded";
    out += ".\n\n";
    if (Start) {
        out += "Started:   " + FormatStoreTime(Start) + "\n";
        if (End) {
            out += "Ended:     " + FormatStoreTime(End);
            // The span is printed only when End is not before Start, so a clock stepped back never
            // shows a negative duration.
            if (End >= Start) out += " (" + std::to_string(End - Start) + " s)";
            out += "\n";
        }
    }
    if (!Status.empty()) out += "Status:    " + Status + "\n";
    // A negative exit code means none is known, and the line is left out.
    if (ExitCode >= 0) out += "Exit code: " + std::to_string(ExitCode) + "\n";
    if (RunId > 0) out += "Run:       " + std::to_string(RunId) + " (zk40 log)\n";
    // The wording follows the count: 1 gives "1 earlier message about this job was", and 3 gives
    // "3 earlier messages about this job were".
    if (Suppressed)
        out += "\n" + std::to_string(Suppressed) +
               (Suppressed == 1 ? " earlier message about this job was"
                                : " earlier messages about this job were") +
               " held back by the rate limit since the last one.\n";
    if (!LastLines.empty()) {
        out += "\nLast lines of output:\n";
        for (const std::string& l : LastLines) out += "  " + l + "\n";
    }
    return out;
}

std::string Notification::Json() const {
    std::string out = "{\"job\":";
    out += JsonString(JobName);
    out += ",\"job_id\":" + std::to_string(JobId);
    out += ",\"run\":";
    out += RunId > 0 ? std::to_string(RunId) : "null";
    out += ",\"event\":";
    out += JsonString(NotifyEventWord(Event));
    out += ",\"result\":";
    // The result comes from Result, not Event, so a recovery message reports "success" and any
    // nonzero Result reports "failure".
    out += JsonString(Event == 0 ? "test" : Result ? "failure" : "success");
    JsonTimeField(out, "start", Start);
    JsonTimeField(out, "end", End);
    out += ",\"exit_code\":";
    out += ExitCode >= 0 ? std::to_string(ExitCode) : "null";
    out += ",\"status\":";
    out += JsonString(Status);
    out += ",\"last_lines\":[";
    for (size_t i = 0; i < LastLines.size(); ++i) {
        if (i) out += ',';
        out += JsonString(LastLines[i]);
    }
    out += "],\"suppressed\":" + std::to_string(Suppressed);
    out += ",\"subject\":";
    out += JsonString(Subject());
    out += "}";
    return out;
}

}  // namespace zk40

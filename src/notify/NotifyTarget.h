#pragma once
// One message about a job's run, and the ways it can be delivered. The
// notification queue makes a Notification when a run's final result calls
// for one, and hands it to each target the job uses; a target either
// delivers it or says why not (the queue then tries again later).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/StoreTime.h"

namespace zk40 {

struct Notification {
    int64_t Id = 0;          // the queue's own number for it
    uint32_t JobId = 0;
    std::string JobName;
    int64_t RunId = 0;       // the run history's record, 0 when none was written
    uint32_t Event = 0;      // one of the kNotify* bits (jobs/Notify.h)
    StoreTime Start = 0, End = 0;
    uint32_t Result = 0;     // 0 success, 1 failure
    std::string Status;      // the job's final status line
    int ExitCode = -1;       // of the last program an action ran, -1 when none
    std::vector<std::string> LastLines;  // the last output lines of the run
    uint32_t Suppressed = 0;  // messages the rate limit held back since the last one

    // "backup failed", "backup succeeded", "backup recovered".
    std::string Subject() const;
    // A few lines a person reads: what happened, when, the status and the
    // last output lines, and how many messages were held back.
    std::string Body() const;
    // The document a webhook receives: job, run, event, result, the times
    // (ISO 8601 with the UTC offset), exit code, status, the last lines and
    // the count held back.
    std::string Json() const;
};

// True on the queue's worker once the program is ending: a target that
// waits (a connection, a slow server) gives up then, so that shutdown is
// not held up by it. The message stays queued for the next start.
bool NotifySendCancelled();

// The word for an event bit: "failure", "success", "recovery"; "test" for 0.
const char* NotifyEventWord(uint32_t event);

class INotifyTarget {
public:
    virtual ~INotifyTarget() = default;
    // A short word for status texts and the history: "desktop", "mail", "webhook".
    virtual std::string Kind() const = 0;
    // Delivers n to `to` (the recipients or address; "" for the desktop).
    // Called on the queue's worker thread, never on the main thread; may
    // block for a while (bounded by the target's own time-outs). True when
    // delivered, else false with the reason in *error.
    virtual bool Send(const Notification& n, const std::string& to, std::string* error) = 0;
};

}  // namespace zk40

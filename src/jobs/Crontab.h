#pragma once
// Lines of a crontab (as `crontab -l` prints them: five time fields and a
// command, or an @word and a command) turned into jobs. A line becomes a job
// only when one schedule kind runs it at exactly the times cron would;
// otherwise the refusal says why not, in the user's terms.
//
// The schedule comes out as the options zk40 add takes (ScheduleInput), so
// that a running program makes the job from the same words as from a typed
// command.
#include <string>
#include <vector>

#include "jobs/ScheduleInput.h"
#include "support/StoreTime.h"

namespace zk40 {

struct CrontabEntry {
    int line = 0;      // from 1
    std::string text;  // the line as read
    // When the line becomes a job: its name and schedule, and the command
    // as /bin/sh -c is to get it (each "\%" already a plain "%").
    ScheduleInput schedule;
    std::string name;
    std::string command;
    // Empty when the line becomes a job; else why it cannot.
    std::string refusal;
};

// Every line that is neither blank nor a comment, in file order.
std::vector<CrontabEntry> ReadCrontab(const std::string& text);

// One line on its own; number is its line number (for the job's name).
CrontabEntry TranslateCrontabLine(const std::string& line, int number);

}  // namespace zk40

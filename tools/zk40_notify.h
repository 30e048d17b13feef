#pragma once
// zk40 notify: the application's message targets from the shell (show,
// set, test), the default a new job gets, and the notes a run's record
// carries about messages that could not be sent.
#include <memory>
#include <string>
#include <vector>

#include "jobs/ScheduleInput.h"
#include "notify/NotifyTarget.h"
#include "store/AppStore.h"

namespace zk40::cli {

// `zk40 notify ...` after the word "notify". Prints its own errors; exit
// status 0 done, 1 refused or a test that failed, 2 wrong usage.
int NotifyCommand(TAppStore& app, const std::vector<std::string>& words);
extern const char kNotifyHelp[];
// The lines `zk40 add` and `zk40 edit` add to their help.
extern const char kJobNotifyHelp[];

// A new job without --notify gets what base\Notify gives new jobs, when a
// default target is set.
void AddNewJobNotifyDefault(TAppStore& app, ScheduleInput& input);

// "on failure,recovery; mail to a@example.org; desktop on", or "never".
std::string JobNotifyText(const JobNotify& n);

// The notes on a run's record, one line each, indented for zk40 log.
void PrintRunNotes(TAppStore& app, int64_t runId);

}  // namespace zk40::cli

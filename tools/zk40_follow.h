#pragma once
// zk40 log NAME --follow: the output of a job's run in the running
// Zarkell'40 as the program writes it, ending with the run's result.
#include <functional>
#include <string>

namespace zk40::cli {

struct FollowHooks {
    std::string runtimeDir;
    std::string name;  // the job's name as the instance knows it
    // Prints the job's last recorded run (when none is going on).
    std::function<void()> printLastRun;
    // The result of a recorded run found by its name: 0 success, 1 failure,
    // -1 not (yet) recorded; *status gets its status line.
    std::function<int(const std::string& runUid, std::string* status)> recordedResult;
};

// Follows the run going on, or else shows the last one and waits for the
// next to start and follows that. Returns the exit status: 0 when the run
// succeeded, 1 when it failed or was cancelled (or the program went away).
int FollowJob(const FollowHooks& hooks);

}  // namespace zk40::cli

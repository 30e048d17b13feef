#pragma once
// What the running program knows of runs while they go: the output lines a
// job's programs write as they come (for `zk40 log --follow`), and the cost
// of each action's program until the run's record takes it. Any thread may
// use it; it holds no other lock while it works.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/RunHistory.h"
#include "support/StoreTime.h"

namespace zk40 {

// A new name for one run, unique beyond this process and this machine's
// store (32 hex digits from the kernel's random source).
std::string NewRunUid();

// One look at a job's output.
struct LiveOutput {
    bool known = false;    // the job has run (or runs) since the program started
    bool running = false;  // the run named by runUid is going on
    std::string runUid;    // the current run, or the last one that ended
    StoreTime start = 0;
    // Sequence numbers count every line the job's runs wrote since the
    // program started; lines holds those from `from` on that are still
    // kept, the first of them numbered `first`. next is the number the
    // next line will get: ask again from there.
    uint64_t first = 0, next = 0;
    std::vector<std::string> lines;
    // Of the run that ended (running false).
    uint32_t result = 0;  // 0 success, 1 failure
    bool cancelled = false;
    std::string status;
};

class TRunWatch {
public:
    // Lines kept per job; a follower that falls further behind misses the
    // oldest and is told how many.
    static constexpr size_t kKeptLines = 2000;

    // Whether runs' starts and results go to the journal as well.
    void SetJournal(bool on) { journal_ = on; }
    bool Journal() const { return journal_; }

    // ---- costs, by action handle ----
    void SetCost(uint32_t handle, const RunCost& cost);
    // The cost recorded for the action since its last take, if any.
    std::optional<RunCost> TakeCost(uint32_t handle);

    // ---- output, by job ----
    void BeginRun(uint32_t jobId, const std::string& runUid, StoreTime start);
    // A line of the current run; ignored when the job is not running.
    void AddLine(uint32_t jobId, const std::string& line);
    void EndRun(uint32_t jobId, uint32_t result, bool cancelled, const std::string& status);
    LiveOutput Read(uint32_t jobId, uint64_t from) const;
    void Forget(uint32_t jobId);

private:
    struct JobOutput {
        LiveOutput state;  // lines unused here
        std::deque<std::string> lines;
        uint64_t firstSeq = 0, nextSeq = 0;
    };
    std::atomic<bool> journal_{false};
    mutable std::mutex mutex_;
    std::map<uint32_t, RunCost> costs_;
    std::map<uint32_t, JobOutput> jobs_;
};

}  // namespace zk40

// Running on when the store cannot be written: a full disk (or a read-only
// or failing one) holds the starts of jobs, whose runs could be neither
// recorded nor told apart from runs still due, until writing works again.
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "base/Client.h"
#include "jobs/ClientView.h"
#include "jobs/JobDisplay.h"
#include "store/AppStore.h"

namespace zk40 {

namespace {

// The pause between tries grows to this: a disk that was freed is noticed
// within it, and a disk that stays full costs a few system calls a try.
constexpr int64_t kFirstPauseMs = 1000;
constexpr int64_t kLongestPauseMs = 8000;
// A disk that filled up must have this much room again before starts are
// let through: a run's records take some, and a disk with a few bytes free
// would take one start and fail on the next.
constexpr unsigned long long kRoomToResume = 512 * 1024;

int64_t MonotonicMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool DiskFullReason(const std::string& reason) {
    return reason.rfind("no space left", 0) == 0 || reason.rfind("the disk quota", 0) == 0;
}

unsigned long long FreeBytes(const std::string& storePath) {
    const size_t slash = storePath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : storePath.substr(0, slash);
    struct statvfs st {};
    if (statvfs(folder.c_str(), &st) != 0) return ~0ULL;  // unknown: let the write decide
    // The blocks kept for root are ours too when we run as root.
    const unsigned long long blocks = geteuid() == 0 ? st.f_bfree : st.f_bavail;
    return blocks * st.f_frsize;
}

}  // namespace

uint64_t TZarkellClient::StoreFailures() const {
    return app_.Store() ? app_.Store()->WriteFailures() : 0;
}

bool TZarkellClient::StoreFailedSince(uint64_t failures) {
    if (StoreFailures() == failures) return false;
    CheckStoreWrites();
    return storeTrouble_.active;
}

std::string TZarkellClient::StoreProblem() const {
    if (!storeTrouble_.active) return {};
    return "the store cannot be written since " + FormatStoreTime(storeTrouble_.since) + ": " +
           storeTrouble_.reason;
}

void TZarkellClient::NoteStoreTrouble(const std::string& reason) {
    if (storeTrouble_.active) {
        storeTrouble_.reason = reason;
        return;
    }
    storeTrouble_.active = true;
    storeTrouble_.reason = reason;
    storeTrouble_.since = clock_.Now();
    storeTrouble_.pauseMs = kFirstPauseMs;
    storeTrouble_.nextTryMs = MonotonicMs() + kFirstPauseMs;
    ShowStatus("Store:  Cannot write the store: " + reason +
               "; no job starts until its run can be recorded (tried again every few seconds)");
    // A program asleep until the next due run wakes for the tries instead.
    CheckSleep();
}

void TZarkellClient::CheckStoreWrites() {
    TStore* store = app_.Store();
    if (!store) return;
    const uint64_t failures = store->WriteFailures();
    if (failures != seenWriteFailures_) {
        seenWriteFailures_ = failures;
        const std::string why = store->WriteProblem();
        if (!why.empty()) NoteStoreTrouble(why);
    }
    if (!storeTrouble_.active || MonotonicMs() < storeTrouble_.nextTryMs) return;
    if (TryStoreAgain()) {
        const StoreTime since = storeTrouble_.since;
        storeTrouble_ = {};
        seenWriteFailures_ = store->WriteFailures();
        const StoreTime now = clock_.Now();
        ShowStatus("Store:  Writing works again (it failed for " +
                   std::to_string(now >= since ? now - since : 0) +
                   " s); jobs run on their schedule again");
        CheckSleep();
        return;
    }
    storeTrouble_.pauseMs = std::min(storeTrouble_.pauseMs * 2, kLongestPauseMs);
    storeTrouble_.nextTryMs = MonotonicMs() + storeTrouble_.pauseMs;
    const std::string why = store->WriteProblem();
    if (!why.empty()) storeTrouble_.reason = why;
}

bool TZarkellClient::TryStoreAgain() {
    TStore* store = app_.Store();
    if (DiskFullReason(storeTrouble_.reason) && FreeBytes(store->Path()) < kRoomToResume)
        return false;
    if (!store->CheckWritable()) return false;
    // What the scheduler went on with while the file could not follow (when
    // each job ran, when it runs next) is written now, so that other
    // programs and the next start read what this one acts on.
    // A running job's own thread writes these as it goes (holding the job's
    // lock while it waits for the store's), so only idle jobs are written
    // here, and no job's lock is taken under the store's.
    struct RunState {
        TJob* job;
        StoreTime lastRun, nextRun;
        uint32_t state, lastStat;
    };
    std::unordered_set<const TJob*> running;
    for (const auto& t : threads_) running.insert(&t->Job());
    std::vector<RunState> idle;
    idle.reserve(jobs_.Owned().size());
    for (const auto& owned : jobs_.Owned()) {
        TJob& job = *owned;
        if (running.count(&job)) continue;
        TSync::TLock lock(job);
        idle.push_back({&job, job.LastRun.Get(), job.NextRun.Get(), job.State.Get(),
                        job.LastStat.Get()});
    }
    return store->Transaction([&] {
        for (const RunState& s : idle) {
            if (s.job->LastRun.Set(s.lastRun) != kRegOk ||
                s.job->NextRun.Set(s.nextRun) != kRegOk || s.job->State.Set(s.state) != kRegOk ||
                s.job->LastStat.Set(s.lastStat) != kRegOk)
                return false;
        }
        return true;
    });
}

void TZarkellClient::UndoStart(TJob& job, StoreTime lastRun) {
    {
        TSync::TLock lock(job);
        job.LastRun = lastRun;
        job.State = +JobState::Completed;
    }
    // Still due: it starts once its start can be recorded.
    queue_.Insert(&job);
    view_.JobChanged(job.Id());
}

}  // namespace zk40

#pragma once
// The notification queue: what a run's end calls for, kept in the store
// (tables beside the run history) until a target has delivered it, so a
// message waiting for a mail server that is down survives a restart.
//
// The main thread only hands over a run's end (RunEnded: a copy into a
// list and a wake-up). A worker thread of the queue does the rest: it
// decides the event (failure, success, recovery) from the job's previous
// final result, applies the rate limit per job, stores one delivery per
// target and sends them, trying again with growing delays. A delivery that
// still fails after kMaxTries tries or a day is dropped, and why is noted on
// the run's record in the history.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jobs/Notify.h"
#include "notify/NotifyTarget.h"

namespace zk40 {

class TStore;

// The event a final result calls for, given the job's choice and its
// previous final result; 0 for none. A recovery is told as one (not also
// as a success) when the job asks for either.
uint32_t NotifyEventFor(uint32_t when, bool failed, bool previousFailed);

// The end of a run, as the main thread knows it when the run is final
// (after its retries; a run the user aborted is neither and is not handed
// over).
struct RunEnd {
    uint32_t JobId = 0;
    std::string JobName;
    StoreTime Start = 0, End = 0;
    bool Failed = false;
    std::string Status;  // the job's status line, when the history has none
    JobNotify Notify;    // the job's own choice, as it was at the end
};

// One message for one target.
struct NotifyDelivery {
    int64_t Id = 0;      // its row; 0 when it could not be stored
    std::string Target;  // Kind() of the target
    std::string To;
    Notification Message;
    uint32_t Tries = 0;
    int64_t Created = 0;  // Unix seconds
    int64_t NextTry = 0;  // Unix seconds
    std::string LastError;
};

// What the history says about a finished run: the run's record and the
// parts of it a message carries.
struct RunFacts {
    int64_t RunId = 0;
    std::string Status;
    int ExitCode = -1;
    std::vector<std::string> LastLines;
    bool Found = false;
};

// The notes the queue wrote on a run's record (why a message was given up).
std::vector<std::string> RunNotes(TStore& store, int64_t runId);
// The deliveries the store keeps (waiting to be sent), oldest first.
std::vector<NotifyDelivery> StoredDeliveries(TStore& store);

class TNotifyQueue {
public:
    // Unix seconds; tests give their own so backoff needs no waiting.
    using Clock = std::function<int64_t()>;
    // Status lines for the program's status output ("Notify:  ...").
    using StatusFn = std::function<void(const std::string&)>;

    static constexpr uint32_t kMaxTries = 20;
    static constexpr int64_t kGiveUpAfterS = 24 * 3600;
    static constexpr size_t kLastLines = 20;
    // The delay before try n + 1 after n failed ones.
    static int64_t RetryDelay(uint32_t tries);

    // store may be null (no store could be opened): the queue then works
    // in memory only. settings gives the application's targets as they are
    // now; it is called on the worker.
    TNotifyQueue(TStore* store, std::function<NotifyTargets()> settings, Clock clock = {});
    ~TNotifyQueue();
    TNotifyQueue(const TNotifyQueue&) = delete;
    TNotifyQueue& operator=(const TNotifyQueue&) = delete;

    // Registers a target for its Kind(); a later one of the same kind
    // replaces it. Any thread.
    void AddTarget(std::unique_ptr<INotifyTarget> target);
    void SetStatus(StatusFn status) { status_ = std::move(status); }

    // Takes in what the store kept (every kept delivery is tried at once)
    // and starts the worker.
    void Start();
    // Ends the worker after the send in progress (bounded by the targets'
    // time-outs). What was not sent stays in the store.
    void Stop();

    // Main thread, cheap: hands a final result to the worker.
    void RunEnded(RunEnd end);
    // Wakes the worker (after a fake clock moved, or the targets changed).
    void Wake();

    // Without a worker (tests, zk40): loads what the store kept when not
    // done yet, takes in the run ends handed over and sends what is due
    // now, on the calling thread.
    void RunOnce();

    // The deliveries waiting, oldest first (a copy).
    std::vector<NotifyDelivery> Pending() const;
    // Deliveries made and given up since the start, for tests and status.
    uint64_t Delivered() const;
    uint64_t GivenUp() const;

private:
    struct JobState {
        bool Known = false;
        bool LastFailed = false;
        int64_t LastSent = 0;
        uint32_t Suppressed = 0;
    };
    void Loop();
    void LoadOnce();
    void TakeInRunEnds();
    void HandleRunEnd(const RunEnd& e, const NotifyTargets& t);
    void SendDue();
    RunFacts ReadRun(uint32_t jobId, StoreTime start);
    bool PreviousFailed(uint32_t jobId, int64_t runId);
    JobState& StateOf(uint32_t jobId);
    void SaveState(uint32_t jobId, const JobState& s);
    void StoreDelivery(NotifyDelivery& d);
    void UpdateDelivery(const NotifyDelivery& d);
    void DropDelivery(const NotifyDelivery& d);
    void NoteOnRun(int64_t runId, const std::string& note);
    void Status(const std::string& text);
    int64_t Now() const { return clock_(); }

    TStore* store_;
    std::function<NotifyTargets()> settings_;
    Clock clock_;
    StatusFn status_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<RunEnd> inbox_;
    std::vector<NotifyDelivery> pending_;
    std::map<std::string, std::shared_ptr<INotifyTarget>> targets_;
    std::map<uint32_t, JobState> jobs_;
    bool loaded_ = false;
    bool woken_ = false;
    bool stop_ = false;
    std::atomic<bool> cancel_{false};
    uint64_t delivered_ = 0, givenUp_ = 0;
    std::thread worker_;
};

}  // namespace zk40

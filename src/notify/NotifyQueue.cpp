/*
 * Keeps a durable queue of job-end messages and sends them on one worker thread with retries.
 * RunEnded drops a RunEnd into an in-memory inbox. Loop, or RunOnce when there is no worker,
 * passes each inbox entry to HandleRunEnd. HandleRunEnd reads the run's record from the history,
 * picks the event from the job's settings and its last failure state, applies the rate limit, and
 * stores one delivery per target in notify_queue. SendDue then sends each due delivery outside the
 * lock and either drops it or reschedules it with a growing delay. mutex_ guards the in-memory
 * lists, and the store's recursive mutex guards each use of SQL.
 */
#include "notify/NotifyQueue.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "store/RunHistory.h"
#include "store/Store.h"

namespace zk40 {

namespace {

// Every reader and writer passes this to ExecOnce before using the tables, so they exist whichever
// use comes first; IF NOT EXISTS makes a repeat harmless. notify_queue holds one row per delivery,
// and notify_jobs holds one row per job for the failure and rate-limit state.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS notify_queue("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, target TEXT NOT NULL, dest TEXT NOT NULL,"
    " job INTEGER NOT NULL, job_name TEXT NOT NULL, run INTEGER NOT NULL,"
    " event INTEGER NOT NULL, start INTEGER NOT NULL, end INTEGER NOT NULL,"
    " result INTEGER NOT NULL, status TEXT NOT NULL, exit_code INTEGER NOT NULL,"
    " last_lines TEXT NOT NULL, suppressed INTEGER NOT NULL, tries INTEGER NOT NULL,"
    " created INTEGER NOT NULL, next_try INTEGER NOT NULL, last_error TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS notify_jobs("
    " job INTEGER PRIMARY KEY, last_failed INTEGER NOT NULL, last_sent INTEGER NOT NULL,"
    " suppressed INTEGER NOT NULL);"
    // Notes go with their run: the history dropping a run drops them too.
    "CREATE TABLE IF NOT EXISTS run_history_notes("
    " run INTEGER NOT NULL REFERENCES run_history(id) ON DELETE CASCADE,"
    " at INTEGER NOT NULL, text TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS run_history_notes_by_run ON run_history_notes(run);";

// Owns one prepared statement. A null db or a failed prepare leaves it empty; Row and Done then
// return false, so a caller simply sees no rows or no success.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) {
        if (db) sqlite3_prepare_v2(db, sql, -1, &s_, nullptr);
    }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    explicit operator bool() const { return s_ != nullptr; }
    sqlite3_stmt* get() const { return s_; }
    void Int(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
    void Text(int i, const std::string& t) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be passed and die
        // before the step.
        sqlite3_bind_text(s_, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    }
    int64_t ColInt(int i) { return sqlite3_column_int64(s_, i); }
    std::string ColText(int i) {
        const unsigned char* t = sqlite3_column_text(s_, i);
        // A NULL column reads as an empty string. The length comes from column_bytes, so embedded
        // zero bytes are kept.
        return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s_, i))
                 : std::string();
    }
    bool Done() { return s_ && sqlite3_step(s_) == SQLITE_DONE; }
    bool Row() { return s_ && sqlite3_step(s_) == SQLITE_ROW; }

private:
    sqlite3_stmt* s_ = nullptr;
};

// The Run Program action ends its status with "exit code N".
int ExitCodeOf(const std::string& status) {
    // The last occurrence counts, so earlier text that happens to say "exit code" is skipped. "...
    // exit code 3" gives 3, while "exit code x" or "exit code 300" gives -1.
    const std::string key = "exit code ";
    size_t at = status.rfind(key);
    if (at == std::string::npos) return -1;
    const char* p = status.c_str() + at + key.size();
    char* end = nullptr;
    long v = strtol(p, &end, 10);
    return end != p && v >= 0 && v <= 255 ? static_cast<int>(v) : -1;
}

std::string Duration(int64_t s) {
    // Whole units, rounded down: 90 gives "90 s", 150 gives "2 min", and 7300 gives "2 h".
    if (s < 120) return std::to_string(s) + " s";
    if (s < 7200) return std::to_string(s / 60) + " min";
    return std::to_string(s / 3600) + " h";
}

int64_t SystemUnixNow() { return static_cast<int64_t>(time(nullptr)); }

// Set on the worker thread to that queue's cancel_ flag. The libcurl progress callback, which has
// no way to reach the queue, can then see that Stop was called.
thread_local const std::atomic<bool>* tCancel = nullptr;

}  // namespace

// False on any thread that is not a queue worker, for example the caller of RunOnce.
bool NotifySendCancelled() { return tCancel && tCancel->load(); }

uint32_t NotifyEventFor(uint32_t when, bool failed, bool previousFailed) {
    // A failure notifies only when failures are asked for and never falls back to success or
    // recovery; with When holding only kNotifySuccess, a failed run gives 0.
    if (failed) return (when & kNotifyFailure) ? uint32_t{kNotifyFailure} : 0u;
    // Recovery wins over success when both are asked for and the previous run failed. If only
    // success is asked for, a recovery is reported as a success.
    if (previousFailed && (when & kNotifyRecovery)) return kNotifyRecovery;
    if (when & kNotifySuccess) return kNotifySuccess;
    return 0;
}

int64_t TNotifyQueue::RetryDelay(uint32_t tries) {
    static const int64_t kDelays[] = {30, 60, 120, 300, 600, 1800};
    if (tries == 0) return 0;
    // Tries 1 gives 30 s and tries 6 gives 1800 s; tries 7 and more give 3600 s.
    if (tries <= std::size(kDelays)) return kDelays[tries - 1];
    return 3600;
}

std::vector<std::string> RunNotes(TStore& store, int64_t runId) {
    std::lock_guard<std::recursive_mutex> lock(store.Mutex());
    std::vector<std::string> out;
    if (!store.ExecOnce(kSchema)) return out;
    // Notes come back in the order they were added.
    Stmt q(store.Handle(), "SELECT text FROM run_history_notes WHERE run = ? ORDER BY rowid");
    q.Int(1, runId);
    while (q.Row()) out.push_back(q.ColText(0));
    return out;
}

// Reads every queued delivery in id order and rebuilds each Notification, whose Id mirrors the row
// id.
std::vector<NotifyDelivery> StoredDeliveries(TStore& store) {
    std::lock_guard<std::recursive_mutex> lock(store.Mutex());
    std::vector<NotifyDelivery> kept;
    if (!store.ExecOnce(kSchema)) return kept;
    Stmt q(store.Handle(),
           "SELECT id, target, dest, job, job_name, run, event, start, end, result, status,"
           " exit_code, last_lines, suppressed, tries, created, next_try, last_error"
           " FROM notify_queue ORDER BY id");
    while (q.Row()) {
        NotifyDelivery d;
        d.Id = q.ColInt(0);
        d.Target = q.ColText(1);
        d.To = q.ColText(2);
        Notification& n = d.Message;
        n.Id = d.Id;
        n.JobId = static_cast<uint32_t>(q.ColInt(3));
        n.JobName = q.ColText(4);
        n.RunId = q.ColInt(5);
        n.Event = static_cast<uint32_t>(q.ColInt(6));
        n.Start = static_cast<StoreTime>(q.ColInt(7));
        n.End = static_cast<StoreTime>(q.ColInt(8));
        n.Result = static_cast<uint32_t>(q.ColInt(9));
        n.Status = q.ColText(10);
        n.ExitCode = static_cast<int>(q.ColInt(11));
        // Stored joined by JoinOutputLines in StoreDelivery and split back here.
        n.LastLines = SplitOutputLines(q.ColText(12));
        n.Suppressed = static_cast<uint32_t>(q.ColInt(13));
        d.Tries = static_cast<uint32_t>(q.ColInt(14));
        d.Created = q.ColInt(15);
        d.NextTry = q.ColInt(16);
        d.LastError = q.ColText(17);
        kept.push_back(std::move(d));
    }
    return kept;
}

// Without a clock, the queue uses wall time from time().
TNotifyQueue::TNotifyQueue(TStore* store, std::function<NotifyTargets()> settings, Clock clock)
    : store_(store),
      settings_(std::move(settings)),
      clock_(clock ? std::move(clock) : &SystemUnixNow) {}

TNotifyQueue::~TNotifyQueue() { Stop(); }

void TNotifyQueue::AddTarget(std::unique_ptr<INotifyTarget> target) {
    if (!target) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string kind = target->Kind();
    // One target per Kind, so adding a second target of the same kind replaces the first. The
    // shared_ptr lets SendDue keep using a target outside the lock even if it is replaced
    // meanwhile.
    targets_[kind] = std::shared_ptr<INotifyTarget>(std::move(target));
}

void TNotifyQueue::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second Start while the worker runs changes nothing.
    if (worker_.joinable()) return;
    stop_ = false;
    cancel_ = false;
    worker_ = std::thread([this] {
        tCancel = &cancel_;
        Loop();
    });
}

void TNotifyQueue::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    // cancel_ is atomic and set outside the lock. It makes a send in progress stop through
    // NotifySendCancelled, and SendDue then does not count that attempt as a try.
    cancel_ = true;
    wake_.notify_all();
    if (!worker_.joinable()) return;
    worker_.join();
    // Run ends handed over as the worker ended are stored, to be sent after
    // the next start.
    TakeInRunEnds();
}

void TNotifyQueue::RunEnded(RunEnd end) {
    bool stopped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inbox_.push_back(std::move(end));
        woken_ = true;
        // Read under the same lock as the push, so a RunEnd racing Stop is either taken in by the
        // worker before it ends or handled here.
        stopped = stop_;
    }
    // After Stop, no worker will take the end in, so it is stored right away on this thread and
    // sent after the next Start.
    if (stopped)
        TakeInRunEnds();
    else
        wake_.notify_all();
}

// Forces one more pass of the loop, so due deliveries are sent without waiting out the timer.
void TNotifyQueue::Wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

void TNotifyQueue::RunOnce() {
    LoadOnce();
    TakeInRunEnds();
    SendDue();
}

std::vector<NotifyDelivery> TNotifyQueue::Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
}

uint64_t TNotifyQueue::Delivered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
}

uint64_t TNotifyQueue::GivenUp() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return givenUp_;
}

void TNotifyQueue::Loop() {
    LoadOnce();
    for (;;) {
        // Run ends are taken in before sending, so a new message can go out in the same pass.
        TakeInRunEnds();
        SendDue();
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_) return;
        if (!woken_ && inbox_.empty()) {
            // Until the next delivery is due by the queue's clock; looked at
            // again at least every minute, so a clock set forward is noticed.
            int64_t wait = 60;
            const int64_t now = Now();
            // Waits for the soonest NextTry, capped at 60 s. If a delivery is due in 10 s the wait
            // is 10; if one is already overdue the wait is not positive, so the loop goes round at
            // once.
            for (const NotifyDelivery& d : pending_) wait = std::min(wait, d.NextTry - now);
            if (wait > 0)
                wake_.wait_for(lock, std::chrono::seconds(wait),
                               [this] { return stop_ || woken_ || !inbox_.empty(); });
        }
        // A Wake that arrives during sending leaves woken_ set, which skips the wait above;
        // clearing it here makes that wake count for exactly one more pass.
        woken_ = false;
        if (stop_) return;
    }
}

// loaded_ is set before the load, so a store that cannot hold the schema is not tried again and
// the queue stays memory-only.
void TNotifyQueue::LoadOnce() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (loaded_) return;
        loaded_ = true;
    }
    if (!store_) return;
    {
        std::lock_guard<std::recursive_mutex> lock(store_->Mutex());
        if (!store_->ExecOnce(kSchema)) {
            Status("Notify:  the queue of messages cannot be kept in the store (" +
                   std::string(sqlite3_errmsg(store_->Handle())) +
                   "); messages are kept in memory until sent");
            return;
        }
    }
    std::vector<NotifyDelivery> kept = StoredDeliveries(*store_);
    // A start is a good moment to try again: whatever kept them from going
    // (a server down, no network yet) may have passed meanwhile.
    const int64_t now = Now();
    // Stored deliveries all become due now, never later than they were.
    for (NotifyDelivery& d : kept) d.NextTry = std::min(d.NextTry, now);
    std::lock_guard<std::mutex> lock(mutex_);
    // Put in front of anything queued meanwhile, so older messages stay first.
    pending_.insert(pending_.begin(), kept.begin(), kept.end());
}

void TNotifyQueue::TakeInRunEnds() {
    std::deque<RunEnd> ends;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapped out under the lock, so HandleRunEnd can read the store and settings without
        // holding mutex_; the settings are read once per batch.
        ends.swap(inbox_);
    }
    if (ends.empty()) return;
    const NotifyTargets t = settings_ ? settings_() : NotifyTargets{};
    for (const RunEnd& e : ends) HandleRunEnd(e, t);
}

RunFacts TNotifyQueue::ReadRun(uint32_t jobId, StoreTime start) {
    RunFacts f;
    if (!store_) return f;
    auto history = TRunHistory::Open(*store_);
    if (!history) return f;
    // Only the newest record is asked for.
    std::vector<RunRecord> runs = history->Runs(jobId, 1);
    // The run's record is written on the main thread before its end is
    // handed over; a newest record that ended before this run began is
    // an older run's (this one's could not be written).
    if (runs.empty() || runs[0].End < start) return f;
    const RunRecord& r = runs[0];
    f.Found = true;
    f.RunId = r.Id;
    f.Status = r.Status;
    std::vector<std::string> lines;
    for (const ActionRunRecord& a : r.Actions) {
        // The module's own record of how the program ended, where it kept
        // one; older modules only say it in their status text.
        if (a.Cost.Known && a.Cost.EndKind == RunCost::Exited)
            f.ExitCode = a.Cost.Code;
        else if (int code = ExitCodeOf(a.Status); code >= 0)
            f.ExitCode = code;
        lines.insert(lines.end(), a.Output.begin(), a.Output.end());
    }
    // Keeps the last kLastLines lines taken across all actions together.
    if (lines.size() > kLastLines) lines.erase(lines.begin(), lines.end() - kLastLines);
    f.LastLines = std::move(lines);
    return f;
}

bool TNotifyQueue::PreviousFailed(uint32_t jobId, int64_t runId) {
    JobState& s = StateOf(jobId);
    if (s.Known) return s.LastFailed;
    // Never seen here (the first message of the job, or a store from before
    // messages): the run before this one in the history tells.
    if (!store_) return false;
    auto history = TRunHistory::Open(*store_);
    if (!history) return false;
    for (const RunRecord& r : history->Runs(jobId, 2))
        if (runId == 0 || r.Id < runId) return r.Result != 0;
    return false;
}

// Cached in jobs_. On a miss the state is read from notify_jobs, and a job with no row is cached
// with Known false.
TNotifyQueue::JobState& TNotifyQueue::StateOf(uint32_t jobId) {
    auto it = jobs_.find(jobId);
    if (it != jobs_.end()) return it->second;
    JobState s;
    if (store_) {
        std::lock_guard<std::recursive_mutex> lock(store_->Mutex());
        if (store_->ExecOnce(kSchema)) {
            Stmt q(store_->Handle(),
                   "SELECT last_failed, last_sent, suppressed FROM notify_jobs WHERE job = ?");
            q.Int(1, jobId);
            if (q.Row()) {
                s.Known = true;
                s.LastFailed = q.ColInt(0) != 0;
                s.LastSent = q.ColInt(1);
                s.Suppressed = static_cast<uint32_t>(q.ColInt(2));
            }
        }
    }
    return jobs_[jobId] = s;
}

void TNotifyQueue::SaveState(uint32_t jobId, const JobState& s) {
    if (!store_) return;
    std::lock_guard<std::recursive_mutex> lock(store_->Mutex());
    if (!store_->ExecOnce(kSchema)) return;
    Stmt q(store_->Handle(),
           "INSERT OR REPLACE INTO notify_jobs(job, last_failed, last_sent, suppressed)"
           " VALUES(?,?,?,?)");
    q.Int(1, jobId);
    q.Int(2, s.LastFailed ? 1 : 0);
    q.Int(3, s.LastSent);
    q.Int(4, s.Suppressed);
    q.Done();
}

void TNotifyQueue::HandleRunEnd(const RunEnd& e, const NotifyTargets& t) {
    const RunFacts facts = ReadRun(e.JobId, e.Start);
    // Must come before s.LastFailed is overwritten below, because PreviousFailed reads that cached
    // state.
    const bool previousFailed = PreviousFailed(e.JobId, facts.RunId);
    JobState& s = StateOf(e.JobId);
    s.Known = true;
    s.LastFailed = e.Failed;
    const uint32_t event = NotifyEventFor(e.Notify.When, e.Failed, previousFailed);

    // The targets this job's message goes to.
    std::vector<std::pair<std::string, std::string>> uses;
    bool haveDesktop;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Desktop messages go out only if a desktop target was added to this queue.
        haveDesktop = targets_.count("desktop") > 0;
    }
    if (event) {
        // The job's own setting overrides the global one; Default defers to t.Desktop.
        const bool desktop = e.Notify.Desktop == kNotifyDesktopOn ||
                             (e.Notify.Desktop == kNotifyDesktopDefault && t.Desktop);
        if (desktop && haveDesktop) uses.emplace_back("desktop", "");
        const std::string mailTo = e.Notify.MailTo.empty() ? t.MailTo : e.Notify.MailTo;
        // Mail needs an address and a way to send it, either an SMTP host or sendmail.
        if (!mailTo.empty() && (!t.SmtpHost.empty() || t.UseSendmail))
            uses.emplace_back("mail", mailTo);
        const std::string hook = e.Notify.Webhook.empty() ? t.Webhook : e.Notify.Webhook;
        if (!hook.empty()) uses.emplace_back("webhook", hook);
    }
    const int64_t now = Now();
    // With no event or no target, the failure state is still saved so that the next success can be
    // recognised as a recovery.
    if (uses.empty()) {
        SaveState(e.JobId, s);
        return;
    }
    // With RateMinutes 10, LastSent 1000 and now 1300, 300 < 600, so the message is held back and
    // counted. A clock that went back (now < LastSent) holds nothing back.
    if (t.RateMinutes && s.LastSent && now >= s.LastSent &&
        now - s.LastSent < static_cast<int64_t>(t.RateMinutes) * 60) {
        ++s.Suppressed;
        SaveState(e.JobId, s);
        return;
    }
    Notification n;
    n.JobId = e.JobId;
    n.JobName = e.JobName;
    n.RunId = facts.RunId;
    n.Event = event;
    n.Start = e.Start;
    n.End = e.End;
    n.Result = e.Failed ? 1 : 0;
    n.Status = facts.Found ? facts.Status : e.Status;
    n.ExitCode = facts.ExitCode;
    n.LastLines = facts.LastLines;
    // The held-back count travels in this message and then restarts at zero.
    n.Suppressed = s.Suppressed;
    s.Suppressed = 0;
    s.LastSent = now;
    SaveState(e.JobId, s);
    for (const auto& [kind, to] : uses) {
        NotifyDelivery d;
        d.Target = kind;
        d.To = to;
        d.Message = n;
        d.Created = now;
        d.NextTry = now;
        // Stored before it joins pending_, so it carries its row id (or a negative memory id)
        // there.
        StoreDelivery(d);
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(std::move(d));
    }
}

void TNotifyQueue::StoreDelivery(NotifyDelivery& d) {
    static std::atomic<int64_t> memoryIds{0};
    if (store_) {
        std::lock_guard<std::recursive_mutex> lock(store_->Mutex());
        if (store_->ExecOnce(kSchema)) {
            Stmt q(store_->Handle(),
                   "INSERT INTO notify_queue(target, dest, job, job_name, run, event, start, end,"
                   " result, status, exit_code, last_lines, suppressed, tries, created, next_try,"
                   " last_error) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
            const Notification& n = d.Message;
            q.Text(1, d.Target);
            q.Text(2, d.To);
            q.Int(3, n.JobId);
            q.Text(4, n.JobName);
            q.Int(5, n.RunId);
            q.Int(6, n.Event);
            q.Int(7, static_cast<int64_t>(n.Start));
            q.Int(8, static_cast<int64_t>(n.End));
            q.Int(9, n.Result);
            q.Text(10, n.Status);
            q.Int(11, n.ExitCode);
            q.Text(12, JoinOutputLines(n.LastLines));
            q.Int(13, n.Suppressed);
            q.Int(14, d.Tries);
            q.Int(15, d.Created);
            q.Int(16, d.NextTry);
            q.Text(17, d.LastError);
            if (q.Done()) {
                d.Id = d.Message.Id = sqlite3_last_insert_rowid(store_->Handle());
                return;
            }
            Status("Notify:  a message for \"" + n.JobName + "\" could not be kept in the store (" +
                   sqlite3_errmsg(store_->Handle()) +
                   "); it is sent all the same, but lost if the program ends first");
        }
    }
    // Kept in memory only; negative numbers never meet a row's.
    d.Id = d.Message.Id = --memoryIds;
}

void TNotifyQueue::UpdateDelivery(const NotifyDelivery& d) {
    // A delivery with an id of 0 or below has no row to change.
    if (!store_ || d.Id <= 0) return;
    std::lock_guard<std::recursive_mutex> lock(store_->Mutex());
    Stmt q(store_->Handle(),
           "UPDATE notify_queue SET tries = ?, next_try = ?, last_error = ? WHERE id = ?");
    q.Int(1, d.Tries);
    q.Int(2, d.NextTry);
    q.Text(3, d.LastError);
    q.Int(4, d.Id);
    q.Done();
}

void TNotifyQueue::DropDelivery(const NotifyDelivery& d) {
    if (!store_ || d.Id <= 0) return;
    std::lock_guard<std::recursive_mutex> lock(store_->Mutex());
    Stmt q(store_->Handle(), "DELETE FROM notify_queue WHERE id = ?");
    q.Int(1, d.Id);
    q.Done();
}

void TNotifyQueue::NoteOnRun(int64_t runId, const std::string& note) {
    if (!store_ || runId <= 0) return;
    std::lock_guard<std::recursive_mutex> lock(store_->Mutex());
    if (!store_->ExecOnce(kSchema)) return;
    Stmt q(store_->Handle(), "INSERT INTO run_history_notes(run, at, text) VALUES(?,?,?)");
    q.Int(1, runId);
    q.Int(2, Now());
    q.Text(3, note);
    // A run the history has dropped meanwhile takes no note.
    q.Done();
}

void TNotifyQueue::Status(const std::string& text) {
    if (status_) status_(text);
}

void TNotifyQueue::SendDue() {
    for (;;) {
        NotifyDelivery d;
        std::shared_ptr<INotifyTarget> target;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Once Stop has been called on a worker-run queue, no further message is started; a
            // queue without a worker, driven through RunOnce, keeps sending.
            if (stop_ && worker_.joinable()) return;
            const int64_t now = Now();
            auto it = std::find_if(pending_.begin(), pending_.end(),
                                   [now](const NotifyDelivery& x) { return x.NextTry <= now; });
            if (it == pending_.end()) return;
            // A copy, because the send happens outside the lock and must not block RunEnded or
            // Pending.
            d = *it;
            auto t = targets_.find(d.Target);
            if (t != targets_.end()) target = t->second;
        }
        std::string error;
        bool ok = false;
        if (target)
            ok = target->Send(d.Message, d.To, &error);
        else
            error = "no " + d.Target + " target is available in this program";
        // Cut short by the program's end: not a try; the next start sends it.
        if (!ok && NotifySendCancelled()) return;
        const int64_t now = Now();
        ++d.Tries;
        bool giveUp = false;
        if (!ok) {
            d.LastError = error;
            // Gives up after kMaxTries tries or kGiveUpAfterS seconds since Created, whichever
            // comes first.
            giveUp = d.Tries >= kMaxTries || now - d.Created >= kGiveUpAfterS;
            d.NextTry = now + RetryDelay(d.Tries);
        }
        if (ok || giveUp)
            DropDelivery(d);
        else
            UpdateDelivery(d);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Found again by id, since pending_ may have changed while the send ran without the
            // lock.
            auto it = std::find_if(pending_.begin(), pending_.end(),
                                   [&](const NotifyDelivery& x) { return x.Id == d.Id; });
            if (ok || giveUp) {
                if (it != pending_.end()) pending_.erase(it);
                ++(ok ? delivered_ : givenUp_);
            } else if (it != pending_.end()) {
                *it = d;
            }
        }
        const std::string what = d.Target + (d.To.empty() ? "" : " to " + d.To);
        const std::string about = "\"" + d.Message.JobName + "\"";
        // A given-up message leaves a note on its run in the history as well as a status line; a
        // failure that will be retried only reports its status.
        if (giveUp) {
            const std::string note = "Message by " + what + " not sent: " + error +
                                     " (gave up after " + std::to_string(d.Tries) + " tries in " +
                                     Duration(now - d.Created) + ")";
            NoteOnRun(d.Message.RunId, note);
            Status("Notify:  " + about + ": " + note);
        } else if (!ok) {
            Status("Notify:  " + about + ": message by " + what + " not sent (try " +
                   std::to_string(d.Tries) + "): " + error + "; next try in " +
                   Duration(RetryDelay(d.Tries)));
        }
    }
}

}  // namespace zk40

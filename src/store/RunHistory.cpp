/*
 * Records each finished run of a job, with one row per action, in two SQLite tables and reads them
 * back. Open either opens its own connection to a store file or shares a TStore's connection and
 * recursive mutex; both paths create the tables and then run Migrate, which adds later columns and
 * sets hasCosts_. That flag picks the column list of every insert and select. Add writes the run
 * row, its action rows by position, then trims the job's older runs, inside a transaction. Query
 * turns rows back into records, Runs and LastRuns supply its SQL, and action output lines are
 * joined with newlines for storage and split again on reading.
 */
#include "store/RunHistory.h"

#include <sqlite3.h>

#include <cinttypes>
#include <cstdio>

#include "store/Store.h"

namespace zk40 {

namespace {

// Every statement uses IF NOT EXISTS, so running the schema again on an existing store changes
// nothing. Action rows are keyed by (run, pos) to keep their order, and go with their run through
// ON DELETE CASCADE while foreign keys are on. The (job, id) index serves the per-job selects and
// the trim.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS run_history("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, job INTEGER NOT NULL, job_name TEXT NOT NULL,"
    " start INTEGER NOT NULL, end INTEGER NOT NULL, result INTEGER NOT NULL,"
    " status TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS run_history_by_job ON run_history(job, id);"
    "CREATE TABLE IF NOT EXISTS run_history_actions("
    " run INTEGER NOT NULL REFERENCES run_history(id) ON DELETE CASCADE,"
    " pos INTEGER NOT NULL, name TEXT NOT NULL, vendor TEXT NOT NULL, module TEXT NOT NULL,"
    " action TEXT NOT NULL, result INTEGER NOT NULL, status TEXT NOT NULL,"
    " status2 TEXT NOT NULL, output TEXT NOT NULL, PRIMARY KEY(run, pos));";

// Columns added after the first version of the tables; a store an older
// build wrote gains them when it is next opened, and its runs read as
// having no name and no cost.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* type;
};
// Migrate checks each entry in turn. run_uid defaults to '' so rows written before it existed read
// as having no name, and the cost columns take NULL, which Query reads as no cost.
constexpr AddedColumn kAddedColumns[] = {
    {"run_history", "run_uid", "TEXT NOT NULL DEFAULT ''"},
    {"run_history_actions", "cost_end", "INTEGER"},  // NULL: no cost known
    {"run_history_actions", "cost_code", "INTEGER"},
    {"run_history_actions", "cost_limit", "INTEGER"},
    {"run_history_actions", "cost_wall_us", "INTEGER"},
    {"run_history_actions", "cost_user_us", "INTEGER"},
    {"run_history_actions", "cost_sys_us", "INTEGER"},
    {"run_history_actions", "cost_peak_kib", "INTEGER"},
};

// Column 1 of each table_info row is the column's name, compared without case as SQLite compares
// names. A failed prepare also gives false, so Migrate then tries the ALTER.
bool HasColumn(sqlite3* db, const char* table, const char* column) {
    sqlite3_stmt* q = nullptr;
    const std::string sql = std::string("PRAGMA table_info(") + table + ")";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) return false;
    bool found = false;
    while (!found && sqlite3_step(q) == SQLITE_ROW) {
        const unsigned char* name = sqlite3_column_text(q, 1);
        found = name && sqlite3_stricmp(reinterpret_cast<const char*>(name), column) == 0;
    }
    sqlite3_finalize(q);
    return found;
}

// Two decimals: 1234567 microseconds gives "1.23".
std::string Seconds(uint64_t micros) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", static_cast<double>(micros) / 1e6);
    return buf;
}

// A NULL column gives an empty string; the length comes from sqlite3_column_bytes, fetched after
// the text, so embedded NULs are kept.
std::string Column(sqlite3_stmt* s, int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s, i))
             : std::string();
}

// SQLITE_TRANSIENT makes SQLite copy the text at once, which the temporary from JoinOutputLines
// needs, since it is gone before the statement is stepped.
void BindText(sqlite3_stmt* s, int i, const std::string& t) {
    sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}

// Owns one prepared statement. A failed prepare leaves s_ null, so callers test it with operator
// bool before binding.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    sqlite3_stmt* get() const { return s_; }
    explicit operator bool() const { return s_ != nullptr; }

private:
    sqlite3_stmt* s_ = nullptr;
};

}  // namespace

// {"a", "b"} gives "a\nb"; an empty vector gives "".
std::string JoinOutputLines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Undoes JoinOutputLines except at the empty edge: "" gives no lines, so a single empty line does
// not survive the round trip; "a\n" gives {"a", ""}.
std::vector<std::string> SplitOutputLines(const std::string& text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    size_t pos = 0;
    for (;;) {
        size_t nl = text.find('\n', pos);
        out.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

// An unknown cost gives an empty string. Wall 1500000, user 250000, sys 0, peak 2048 KiB, exited
// with 0 gives "1.50 s, cpu 0.25 s user 0.00 s sys, 2.0 MB, exit 0".
std::string DescribeRunCost(const RunCost& c) {
    if (!c.Known) return {};
    char mem[48];
    // Megabytes of 2^20 bytes, as the limits are given. A peak the module
    // could not tell from its own size is 0.
    if (c.PeakRssKiB)
        snprintf(mem, sizeof mem, "%.1f MB", static_cast<double>(c.PeakRssKiB) / 1024.0);
    else
        snprintf(mem, sizeof mem, "peak memory not measured");
    // Any end kind other than Exited or Signalled reads as "did not run".
    std::string end = c.EndKind == RunCost::Exited      ? "exit " + std::to_string(c.Code)
                      : c.EndKind == RunCost::Signalled ? "signal " + std::to_string(c.Code)
                                                        : "did not run";
    return Seconds(c.WallMicros) + " s, cpu " + Seconds(c.UserMicros) + " s user " +
           Seconds(c.SystemMicros) + " s sys, " + mem + ", " + end;
}

// Seconds are printed from integer division and remainder, so there is no floating rounding:
// 1500000 gives "1.500000". The peak is given in bytes and is null when 0; exit_code and signal
// are null unless the end kind matches.
std::string RunCostJson(const RunCost& c) {
    if (!c.Known) return "null";
    auto secs = [](uint64_t us) {
        char buf[40];
        snprintf(buf, sizeof buf, "%" PRIu64 ".%06" PRIu64, us / 1000000, us % 1000000);
        return std::string(buf);
    };
    // Any other EndLimit value gives JSON null.
    const char* limit = c.EndLimit == RunCost::CpuLimit      ? "\"cpu\""
                        : c.EndLimit == RunCost::MemoryLimit ? "\"memory\""
                        : c.EndLimit == RunCost::TimeLimit   ? "\"time\""
                                                             : "null";
    return "{\"wall_seconds\": " + secs(c.WallMicros) +
           ", \"user_seconds\": " + secs(c.UserMicros) +
           ", \"system_seconds\": " + secs(c.SystemMicros) +
           ", \"peak_rss_bytes\": " +
           (c.PeakRssKiB ? std::to_string(c.PeakRssKiB * 1024) : std::string("null")) +
           ", \"exit_code\": " +
           (c.EndKind == RunCost::Exited ? std::to_string(c.Code) : std::string("null")) +
           ", \"signal\": " +
           (c.EndKind == RunCost::Signalled ? std::to_string(c.Code) : std::string("null")) +
           ", \"ended_by_limit\": " + limit + "}";
}

// A setting of 0 reads as 1, so the run just added is never trimmed away at once; Insert treats
// keep the same way.
uint32_t HistoryRunsSetting(const TRegKey& base) {
    uint32_t n = base.GetDword("RunHistoryRuns", kDefaultHistoryRuns);
    return n == 0 ? 1 : n;
}

// Opens an existing file only, since SQLITE_OPEN_CREATE is not passed. On any early return the
// history is destroyed, and its destructor closes db_, which sqlite3_open_v2 may have set even on
// failure.
std::unique_ptr<TRunHistory> TRunHistory::Open(const std::string& storePath, std::string* error) {
    std::unique_ptr<TRunHistory> h(new TRunHistory);
    int rc = sqlite3_open_v2(storePath.c_str(), &h->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        if (error) *error = storePath + ": " + (h->db_ ? sqlite3_errmsg(h->db_) : sqlite3_errstr(rc));
        return nullptr;
    }
    // Waits up to ten seconds for another connection's lock before a statement gives up as busy.
    sqlite3_busy_timeout(h->db_, 10000);
    // Foreign keys are off by default per connection; without them, trimming or forgetting runs
    // would leave their action rows behind.
    if (!h->Exec("PRAGMA foreign_keys=ON")) {
        if (error) *error = storePath + ": " + sqlite3_errmsg(h->db_);
        return nullptr;
    }
    // A failed schema does not fail Open: the history is still returned, and error is filled only
    // when run_history cannot even be read, so a caller may get both a history and an error.
    if (!h->Exec(kSchema)) {
        // Making the tables is a write, which a full disk refuses; what is
        // there can still be read, and a history never made is an empty one.
        const std::string why = sqlite3_errmsg(h->db_);
        sqlite3_stmt* q = nullptr;
        const bool made =
            sqlite3_prepare_v2(h->db_, "SELECT 1 FROM run_history LIMIT 1", -1, &q, nullptr) ==
            SQLITE_OK;
        sqlite3_finalize(q);
        if (!made && error) *error = "no run could be recorded: the run history cannot be made (" + why + ")";
    }
    h->Migrate();
    return h;
}

// Shares the store's connection; the lock is held through the schema and Migrate. The schema goes
// through ExecOnce, whose record Add clears with ForgetOnce after a failed write.
std::unique_ptr<TRunHistory> TRunHistory::Open(TStore& store, std::string* error) {
    std::unique_ptr<TRunHistory> h(new TRunHistory);
    h->store_ = &store;
    h->db_ = store.Handle();
    auto lock = h->Lock();
    if (!h->db_ || !store.ExecOnce(kSchema)) {
        if (error) *error = store.Path() + ": " + (h->db_ ? sqlite3_errmsg(h->db_) : "not open");
        return nullptr;
    }
    h->Migrate();
    return h;
}

// Only a connection this history opened is closed; a shared one stays with its store.
TRunHistory::~TRunHistory() {
    if (!store_) sqlite3_close_v2(db_);
}

// With no store this returns a lock that owns nothing, so a history on its own connection takes no
// lock. The mutex is recursive, so Add's lock nests with the store's own locking on the same
// thread.
std::unique_lock<std::recursive_mutex> TRunHistory::Lock() {
    return store_ ? std::unique_lock<std::recursive_mutex>(store_->Mutex())
                  : std::unique_lock<std::recursive_mutex>();
}

// hasCosts_ starts true and drops to false if any added column is still missing afterwards; then
// every insert and select uses the old column lists, leaving run_uid aside as well.
void TRunHistory::Migrate() {
    hasCosts_ = true;
    for (const AddedColumn& c : kAddedColumns) {
        if (HasColumn(db_, c.table, c.column)) continue;
        const std::string sql =
            std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.column + " " + c.type;
        // Another process may have added it meanwhile; what counts is that
        // it is there now. A store that cannot be written (a full disk)
        // keeps its old layout and is read as such.
        if (!Exec(sql.c_str()) && !HasColumn(db_, c.table, c.column)) hasCosts_ = false;
    }
}

// The error text is dropped here; callers read sqlite3_errmsg right after.
bool TRunHistory::Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// On its own connection, BEGIN IMMEDIATE takes the write lock before any insert, so waiting on
// another writer happens at the start. The error is read before ROLLBACK, which would replace it.
bool TRunHistory::Add(RunRecord& run, uint32_t keep, std::string* error) {
    auto lock = Lock();
    bool ok;
    if (store_) {
        // Nested in whatever transaction the store has open on this thread.
        ok = store_->Transaction([&] { return Insert(run, keep); });
    } else {
        ok = Exec("BEGIN IMMEDIATE") && Insert(run, keep) && Exec("COMMIT");
        if (!ok && error) *error = sqlite3_errmsg(db_);
        if (!ok) Exec("ROLLBACK");
    }
    // Fills error on the store path too, only when nothing has been put there yet.
    if (!ok && error && error->empty()) *error = sqlite3_errmsg(db_);
    // Its tables may have gone from under us (a store put back from a copy):
    // the next one made on this connection sets them up again.
    if (!ok && store_) store_->ForgetOnce(kSchema);
    return ok;
}

// run.Id is set as soon as the run row is in, before the action rows and the trim.
bool TRunHistory::Insert(RunRecord& run, uint32_t keep) {
    Stmt ins(db_, hasCosts_ ? "INSERT INTO run_history(job, job_name, start, end, result, status,"
                              " run_uid) VALUES(?,?,?,?,?,?,?)"
                            : "INSERT INTO run_history(job, job_name, start, end, result, status)"
                              " VALUES(?,?,?,?,?,?)");
    if (!ins) return false;
    if (hasCosts_) BindText(ins.get(), 7, run.RunUid);
    sqlite3_bind_int64(ins.get(), 1, run.JobId);
    BindText(ins.get(), 2, run.JobName);
    sqlite3_bind_int64(ins.get(), 3, run.Start);
    sqlite3_bind_int64(ins.get(), 4, run.End);
    sqlite3_bind_int64(ins.get(), 5, run.Result);
    BindText(ins.get(), 6, run.Status);
    if (sqlite3_step(ins.get()) != SQLITE_DONE) return false;
    run.Id = sqlite3_last_insert_rowid(db_);
    Stmt act(db_, hasCosts_
                      ? "INSERT INTO run_history_actions(run, pos, name, vendor, module, action,"
                        " result, status, status2, output, cost_end, cost_code, cost_limit,"
                        " cost_wall_us, cost_user_us, cost_sys_us, cost_peak_kib)"
                        " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"
                      : "INSERT INTO run_history_actions(run, pos, name, vendor, module, action,"
                        " result, status, status2, output) VALUES(?,?,?,?,?,?,?,?,?,?)");
    if (!act) return false;
    for (size_t i = 0; i < run.Actions.size(); ++i) {
        const ActionRunRecord& a = run.Actions[i];
        // Reset before each row so the statement can step again; every parameter is bound anew on
        // each row.
        sqlite3_reset(act.get());
        sqlite3_bind_int64(act.get(), 1, run.Id);
        sqlite3_bind_int64(act.get(), 2, static_cast<int64_t>(i));
        BindText(act.get(), 3, a.Name);
        BindText(act.get(), 4, a.VendorID);
        BindText(act.get(), 5, a.ModuleID);
        BindText(act.get(), 6, a.ActionID);
        sqlite3_bind_int64(act.get(), 7, a.Result);
        BindText(act.get(), 8, a.Status);
        BindText(act.get(), 9, a.Status2);
        BindText(act.get(), 10, JoinOutputLines(a.Output));
        if (hasCosts_) {
            if (a.Cost.Known) {
                sqlite3_bind_int64(act.get(), 11, a.Cost.EndKind);
                sqlite3_bind_int64(act.get(), 12, a.Cost.Code);
                sqlite3_bind_int64(act.get(), 13, a.Cost.EndLimit);
                sqlite3_bind_int64(act.get(), 14, static_cast<int64_t>(a.Cost.WallMicros));
                sqlite3_bind_int64(act.get(), 15, static_cast<int64_t>(a.Cost.UserMicros));
                sqlite3_bind_int64(act.get(), 16, static_cast<int64_t>(a.Cost.SystemMicros));
                sqlite3_bind_int64(act.get(), 17, static_cast<int64_t>(a.Cost.PeakRssKiB));
            } else {
                // All seven cost columns NULL; Query takes a NULL cost_end to mean no cost.
                for (int i = 11; i <= 17; ++i) sqlite3_bind_null(act.get(), i);
            }
        }
        if (sqlite3_step(act.get()) != SQLITE_DONE) return false;
    }
    // Keeps this job's newest keep ids and deletes the rest: with keep 3 and ids 1 to 5, ids 1 and
    // 2 go, and their actions go by the cascade.
    Stmt trim(db_,
              "DELETE FROM run_history WHERE job = ?1 AND id NOT IN"
              " (SELECT id FROM run_history WHERE job = ?1 ORDER BY id DESC LIMIT ?2)");
    if (!trim) return false;
    sqlite3_bind_int64(trim.get(), 1, run.JobId);
    sqlite3_bind_int64(trim.get(), 2, keep == 0 ? 1 : keep);
    return sqlite3_step(trim.get()) == SQLITE_DONE;
}

// sql must take two parameters and return id, job, job_name, start, end, result, status, then
// run_uid when hasCosts_. The run statement is finalized in its own block before the action
// statement is prepared, which then runs once for each run read.
std::vector<RunRecord> TRunHistory::Query(const char* sql, int64_t a, int64_t b, bool withActions) {
    auto lock = Lock();
    std::vector<RunRecord> out;
    {
        Stmt q(db_, sql);
        if (!q) return out;
        sqlite3_bind_int64(q.get(), 1, a);
        sqlite3_bind_int64(q.get(), 2, b);
        while (sqlite3_step(q.get()) == SQLITE_ROW) {
            RunRecord r;
            r.Id = sqlite3_column_int64(q.get(), 0);
            r.JobId = static_cast<uint32_t>(sqlite3_column_int64(q.get(), 1));
            r.JobName = Column(q.get(), 2);
            r.Start = static_cast<StoreTime>(sqlite3_column_int64(q.get(), 3));
            r.End = static_cast<StoreTime>(sqlite3_column_int64(q.get(), 4));
            r.Result = static_cast<uint32_t>(sqlite3_column_int64(q.get(), 5));
            r.Status = Column(q.get(), 6);
            if (hasCosts_) r.RunUid = Column(q.get(), 7);
            out.push_back(std::move(r));
        }
    }
    if (!withActions) return out;
    Stmt act(db_, hasCosts_
                      ? "SELECT name, vendor, module, action, result, status, status2, output,"
                        " cost_end, cost_code, cost_limit, cost_wall_us, cost_user_us,"
                        " cost_sys_us, cost_peak_kib FROM run_history_actions WHERE run = ?"
                        " ORDER BY pos"
                      : "SELECT name, vendor, module, action, result, status, status2, output"
                        " FROM run_history_actions WHERE run = ? ORDER BY pos");
    if (!act) return out;
    for (RunRecord& r : out) {
        sqlite3_reset(act.get());
        sqlite3_bind_int64(act.get(), 1, r.Id);
        while (sqlite3_step(act.get()) == SQLITE_ROW) {
            ActionRunRecord a;
            a.Name = Column(act.get(), 0);
            a.VendorID = Column(act.get(), 1);
            a.ModuleID = Column(act.get(), 2);
            a.ActionID = Column(act.get(), 3);
            a.Result = static_cast<uint32_t>(sqlite3_column_int64(act.get(), 4));
            a.Status = Column(act.get(), 5);
            a.Status2 = Column(act.get(), 6);
            a.Output = SplitOutputLines(Column(act.get(), 7));
            // Cost is taken as known exactly when cost_end is not NULL.
            if (hasCosts_ && sqlite3_column_type(act.get(), 8) != SQLITE_NULL) {
                sqlite3_stmt* st = act.get();
                a.Cost.Known = true;
                a.Cost.EndKind = static_cast<uint32_t>(sqlite3_column_int64(st, 8));
                a.Cost.Code = static_cast<int32_t>(sqlite3_column_int64(st, 9));
                a.Cost.EndLimit = static_cast<uint32_t>(sqlite3_column_int64(st, 10));
                a.Cost.WallMicros = static_cast<uint64_t>(sqlite3_column_int64(st, 11));
                a.Cost.UserMicros = static_cast<uint64_t>(sqlite3_column_int64(st, 12));
                a.Cost.SystemMicros = static_cast<uint64_t>(sqlite3_column_int64(st, 13));
                a.Cost.PeakRssKiB = static_cast<uint64_t>(sqlite3_column_int64(st, 14));
            }
            r.Actions.push_back(std::move(a));
        }
    }
    return out;
}

// Newest first, at most limit runs, each with its actions.
std::vector<RunRecord> TRunHistory::Runs(uint32_t jobId, uint32_t limit) {
    return Query(hasCosts_ ? "SELECT id, job, job_name, start, end, result, status, run_uid"
                             " FROM run_history WHERE job = ?1 ORDER BY id DESC LIMIT ?2"
                           : "SELECT id, job, job_name, start, end, result, status"
                             " FROM run_history WHERE job = ?1 ORDER BY id DESC LIMIT ?2",
                 jobId, limit, true);
}

// The newest run of every job. "?1 = ?2" with 0 and 0 is always true and only gives Query's two
// binds parameters to fill.
std::vector<RunRecord> TRunHistory::LastRuns(bool withActions) {
    return Query(hasCosts_ ? "SELECT id, job, job_name, start, end, result, status, run_uid"
                             " FROM run_history WHERE id IN (SELECT MAX(id) FROM run_history"
                             " GROUP BY job) AND ?1 = ?2"
                           : "SELECT id, job, job_name, start, end, result, status"
                             " FROM run_history WHERE id IN (SELECT MAX(id) FROM run_history"
                             " GROUP BY job) AND ?1 = ?2",
                 0, 0, withActions);
}

// Deletes every run of the job in one statement; its action rows follow by the cascade when
// foreign keys are on.
bool TRunHistory::ForgetJob(uint32_t jobId) {
    auto lock = Lock();
    Stmt del(db_, "DELETE FROM run_history WHERE job = ?");
    if (!del) return false;
    sqlite3_bind_int64(del.get(), 1, jobId);
    return sqlite3_step(del.get()) == SQLITE_DONE;
}

}  // namespace zk40

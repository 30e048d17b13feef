// The cost of runs in the run history (and a history file an older build
// wrote), and the job's limits as settings kept in the store.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "TestEnv.h"
#include "jobs/Job.h"
#include "jobs/JobOps.h"
#include "jobs/JobSettings.h"
#include "scheduler/RunWatch.h"
#include "store/RunHistory.h"
#include "store/Store.h"

using namespace zk40;
using zk40test::TempDir;

namespace {

// The tables exactly as the first build with a run history made them.
const char kOldSchema[] =
    "CREATE TABLE run_history("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, job INTEGER NOT NULL, job_name TEXT NOT NULL,"
    " start INTEGER NOT NULL, end INTEGER NOT NULL, result INTEGER NOT NULL,"
    " status TEXT NOT NULL);"
    "CREATE INDEX run_history_by_job ON run_history(job, id);"
    "CREATE TABLE run_history_actions("
    " run INTEGER NOT NULL REFERENCES run_history(id) ON DELETE CASCADE,"
    " pos INTEGER NOT NULL, name TEXT NOT NULL, vendor TEXT NOT NULL, module TEXT NOT NULL,"
    " action TEXT NOT NULL, result INTEGER NOT NULL, status TEXT NOT NULL,"
    " status2 TEXT NOT NULL, output TEXT NOT NULL, PRIMARY KEY(run, pos));"
    "INSERT INTO run_history VALUES(1, 7, 'nightly', 100, 160, 1, 'Failed at action 1');"
    "INSERT INTO run_history_actions VALUES(1, 0, 'copy', 'V', 'M', 'A', 1, 'Failed: exit code "
    "2', '', 'first\nsecond');";

std::vector<std::string> Columns(const std::string& path, const char* table) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* q = nullptr;
    std::vector<std::string> out;
    sqlite3_prepare_v2(db, (std::string("PRAGMA table_info(") + table + ")").c_str(), -1, &q,
                       nullptr);
    // A failed prepare leaves q null, so the loop is skipped and the result is empty; column 1 of
    // table_info is the column name.
    while (q && sqlite3_step(q) == SQLITE_ROW)
        out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 1)));
    sqlite3_finalize(q);
    sqlite3_close(db);
    return out;
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Values are picked so the text rounds visibly: 1234567 us shows as 1.23 s, 1000001 us as 1.00 s,
// and 12595 KiB as 12.3 MB (12595 / 1024 = 12.299) but as 12897280 bytes (12595 * 1024) in the
// JSON.
RunCost SomeCost() {
    RunCost c;
    c.Known = true;
    c.EndKind = RunCost::Signalled;
    c.Code = 24;
    c.EndLimit = RunCost::CpuLimit;
    c.WallMicros = 1234567;
    c.UserMicros = 1000001;
    c.SystemMicros = 20000;
    c.PeakRssKiB = 12595;
    return c;
}

// A history an older build wrote opens, keeps its runs (without a cost),
// gains the columns, and from then on keeps costs beside them.
TEST(RunHistoryCost, AnOlderHistoryOpensAndGainsTheCostColumns) {
    // The old tables are written with raw sqlite before TRunHistory ever opens the file, so Open
    // meets the old layout.
    TempDir dir;
    const std::string path = dir / "store.db";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, kOldSchema, nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    // Without this check, finding the columns later would not show that Open added them.
    ASSERT_FALSE(Has(Columns(path, "run_history_actions"), "cost_wall_us"));
    std::string error;
    auto h = TRunHistory::Open(path, &error);
    ASSERT_TRUE(h) << error;
    // Upgrading the old layout is not reported as an error.
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_TRUE(Has(Columns(path, "run_history"), "run_uid"));
    for (const char* c : {"cost_end", "cost_code", "cost_limit", "cost_wall_us", "cost_user_us",
                          "cost_sys_us", "cost_peak_kib"})
        EXPECT_TRUE(Has(Columns(path, "run_history_actions"), c)) << c;

    std::vector<RunRecord> runs = h->Runs(7, 10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Status, "Failed at action 1");
    // Runs written before the run uid column existed read back with an empty uid.
    EXPECT_EQ(runs[0].RunUid, "");
    ASSERT_EQ(runs[0].Actions.size(), 1u);
    // The old output text 'first\nsecond' is split into one entry per line.
    EXPECT_EQ(runs[0].Actions[0].Output, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(runs[0].Actions[0].Cost.Known);

    RunRecord run;
    run.JobId = 7;
    run.JobName = "nightly";
    run.RunUid = NewRunUid();
    run.Actions.resize(2);
    // Actions[1] keeps a default RunCost, whose Known is false, so a row without a cost is written
    // next to one with a cost.
    run.Actions[0].Cost = SomeCost();  // the second measured nothing
    ASSERT_TRUE(h->Add(run, 10, &error)) << error;
    // Closing the history here makes the next Open start on a file that already has the new
    // columns.
    h.reset();
    // Opened again (the columns are there now) by a second connection.
    h = TRunHistory::Open(path, &error);
    ASSERT_TRUE(h) << error;
    runs = h->Runs(7, 10);
    // Runs come newest first: runs[0] is the run just added and runs[1] is the old one.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].RunUid, run.RunUid);
    EXPECT_EQ(runs[0].Actions[0].Cost, SomeCost());
    EXPECT_FALSE(runs[0].Actions[1].Cost.Known);
    EXPECT_FALSE(runs[1].Actions[0].Cost.Known);
    // Job 7 is the only job, so one latest run comes back, and it carries the stored cost.
    std::vector<RunRecord> last = h->LastRuns(true);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].Actions[0].Cost, SomeCost());
}

TEST(RunHistoryCost, CostTextAndJson) {
    RunCost exited = SomeCost();
    exited.EndKind = RunCost::Exited;
    exited.Code = 0;
    exited.EndLimit = RunCost::NoLimit;
    // A normal exit ends the text with "exit <code>", and a signal ends it with "signal <code>". A
    // cost that is not Known gives an empty string.
    EXPECT_EQ(DescribeRunCost(exited), "1.23 s, cpu 1.00 s user 0.02 s sys, 12.3 MB, exit 0");
    EXPECT_EQ(DescribeRunCost(SomeCost()),
              "1.23 s, cpu 1.00 s user 0.02 s sys, 12.3 MB, signal 24");
    EXPECT_EQ(DescribeRunCost(RunCost{}), "");
    // Because the run was signalled, exit_code is null. CpuLimit is written as "cpu", and seconds
    // are given to six decimals.
    EXPECT_EQ(RunCostJson(SomeCost()),
              "{\"wall_seconds\": 1.234567, \"user_seconds\": 1.000001, \"system_seconds\": "
              "0.020000, \"peak_rss_bytes\": 12897280, \"exit_code\": null, \"signal\": 24, "
              "\"ended_by_limit\": \"cpu\"}");
    EXPECT_EQ(RunCostJson(RunCost{}), "null");
}

// The run watch hands each line of the run that goes on to whoever asks
// from where they left off, and a new run starts where the last one ended.
TEST(RunWatch, LinesOfTheRunGoingOnFromWhereTheAskerLeftOff) {
    TRunWatch w;
    // A job is not known to the watch until a run of it begins.
    EXPECT_FALSE(w.Read(1, 0).known);
    // This line is dropped, so the first Read returns only "one" and "two".
    w.AddLine(1, "before any run");  // not running: nowhere to go
    w.BeginRun(1, "run-a", 100);
    w.AddLine(1, "one");
    w.AddLine(1, "two");
    LiveOutput o = w.Read(1, 0);
    EXPECT_TRUE(o.running);
    EXPECT_EQ(o.runUid, "run-a");
    EXPECT_EQ(o.lines, (std::vector<std::string>{"one", "two"}));
    // next is the index after the last line returned, and lines of a run are counted from 0.
    EXPECT_EQ(o.next, 2u);
    w.AddLine(1, "three");
    w.EndRun(1, 1, false, "Failed");
    // After EndRun, lines not yet read can still be read, along with the result and status of the
    // run.
    o = w.Read(1, 2);
    EXPECT_FALSE(o.running);
    EXPECT_EQ(o.lines, (std::vector<std::string>{"three"}));
    EXPECT_EQ(o.result, 1u);
    EXPECT_EQ(o.status, "Failed");
    w.BeginRun(1, "run-b", 200);
    // run-b's indices go on from 3, where run-a stopped, so reading from 3 returns nothing yet.
    o = w.Read(1, 3);
    EXPECT_TRUE(o.running);
    EXPECT_EQ(o.runUid, "run-b");
    EXPECT_TRUE(o.lines.empty());
    // A follower far behind gets what is kept and sees what it missed.
    for (size_t i = 0; i < TRunWatch::kKeptLines + 5; ++i) w.AddLine(1, std::to_string(i));
    o = w.Read(1, 3);
    // kKeptLines + 5 lines were added from index 3, so the 5 oldest are gone. The first kept index
    // is 8, and the line there is "5".
    EXPECT_EQ(o.first, 3u + 5);
    EXPECT_EQ(o.lines.size(), TRunWatch::kKeptLines);
    EXPECT_EQ(o.lines.front(), "5");
    // Another job's runs are its own.
    EXPECT_FALSE(w.Read(2, 0).known);
    EXPECT_NE(NewRunUid(), NewRunUid());
}

TEST(JobLimits, ParsedCheckedAndKeptAsTheJobsValues) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    };
    // 604800 is accepted and 604801 is not, so that is the highest value. "none" is accepted with
    // any case and surrounding spaces, and a value too large for uint32_t is refused.
    const Case cases[] = {{"10", true, 10},     {"0", true, 0},           {"none", true, 0},
                          {" None ", true, 0},  {"-1", false, 0},         {"1.5", false, 0},
                          {"", false, 0},       {"10s", false, 0},        {"604800", true, 604800},
                          {"604801", false, 0}, {"99999999999", false, 0}};
    for (const Case& c : cases) {
        // v starts at 77, so the cases that yield 0 show the value was actually written.
        uint32_t v = 77;
        std::string why;
        EXPECT_EQ(ParseJobLimit(c.text, kMaxCpuLimitSeconds, "seconds", &v, &why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        } else {
            // The reason for a refusal names the unit that was passed in, here "seconds".
            EXPECT_NE(why.find("seconds"), std::string::npos) << why;
        }
    }

    JobSettings s;
    s.Name = "limited";
    s.Limits = {30, 2};
    // A memory limit of 2 is refused with a message asking for at least 4 MB, while 256 passes.
    EXPECT_NE(s.Validate().find("at least 4 MB"), std::string::npos);
    s.Limits = {30, 256};
    EXPECT_EQ(s.Validate(), "");

    TempDir dir;
    std::unique_ptr<TStore> store = TStore::Open(dir / "store.db");
    TRegKey jobs{store.get(), "Software\\DENTRAX-14\\Zarkell'40\\jobs"};
    TRegKey actions{store.get(), "Software\\DENTRAX-14\\Zarkell'40\\actions"};
    FixedClock clock{ToStoreTime(2024, 6, 3, 14, 0, 0)};
    std::unique_ptr<TJob> job;
    ASSERT_TRUE(jobops::NewJob(jobs, actions, s, std::vector<TJob*>{}, clock, &job).Ok());
    // A TJob built fresh from the store reads the limits back, which shows NewJob saved them.
    EXPECT_EQ(JobSettings::FromJob(TJob(jobs, actions, job->Id(), clock)).Limits,
              (JobLimits{30, 256}));
    // Limits of {0, 0} mean no limit, and ApplySettings then removes the values instead of storing
    // zeros.
    s.Limits = {0, 0};
    ASSERT_TRUE(jobops::ApplySettings(*job, s, std::vector<TJob*>{}, clock.Now()).Ok());
    // No limit is no value, as before limits existed.
    EXPECT_FALSE(job->Key().HasValue("CpuLimit"));
    EXPECT_FALSE(job->Key().HasValue("MemoryLimit"));
}

}  // namespace

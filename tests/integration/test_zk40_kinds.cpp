// What zk40 does with options a job's kind has no use for, with dates and
// programs that cannot run, and with command lines that are close to right:
// the real binary on a real store, as a user meets it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "Zk40Fixture.h"
#include "jobs/NextRun.h"

using namespace zk40;
using namespace zk40test;

namespace {

// The options each kind takes, written out here rather than taken from the
// program, so that a kind that drops an option silently shows up.
const std::map<std::string, std::set<std::string>> kTakes = {
    {"manually", {}},
    {"startup", {"window", "weekdays"}},
    {"once", {"at"}},
    {"hourly", {"at", "window", "weekdays"}},
    {"daily", {"at", "weekdays"}},
    {"weekly", {"at", "on", "weekdays"}},
    {"monthly", {"at", "on"}},
    {"yearly", {"at", "on"}},
    {"every", {"interval", "window", "weekdays"}},
};

// A value each option takes for the kind (weekly: --weekdays with one day).
std::string ValueFor(const std::string& kind, const std::string& option) {
    if (option == "at") return kind == "once" ? "2036-01-02 07:00" : "07:00";
    if (option == "on") return kind == "monthly" ? "15" : kind == "yearly" ? "03-15" : "sun";
    if (option == "interval") return "0:05";
    if (option == "window") return "08:00-18:00";
    if (option == "weekdays") return kind == "weekly" ? "sun" : "mon-fri";
    return "";
}

std::vector<std::string> WithOption(std::vector<std::string> args, const std::string& kind,
                                    const std::string& option) {
    args.push_back("--" + option);
    if (option != "no-window") args.push_back(ValueFor(kind, option));
    return args;
}

// Every kind against every schedule option, in add, next and edit: what the
// kind uses is taken, the rest is refused as wrong usage with what the kind
// does take, and a refused edit leaves the job as it was.
TEST_F(Zk40Fixture, EachKindTakesItsOwnOptionsAndRefusesTheRest) {
    std::string out;
    for (const auto& [kind, takes] : kTakes) {
        const std::string job = "job-" + kind;
        std::vector<std::string> add = {"add", job, "--kind", kind, "--", "/bin/true"};
        if (kind == "once") add.insert(add.begin() + 4, {"--at", ValueFor(kind, "at")});
        ASSERT_EQ(Zk40(add, &out), 0) << out;
        for (const std::string option :
             {"at", "on", "interval", "window", "weekdays", "no-window"}) {
            const bool used = takes.count(option == "no-window" ? "window" : option) > 0;
            SCOPED_TRACE(kind + " --" + option);
            std::vector<std::vector<std::string>> commands = {
                WithOption({"edit", job}, kind, option)};
            if (option != "no-window") {
                commands.push_back(WithOption({"add", kind + "-" + option, "--kind", kind}, kind,
                                              option));
                commands.back().insert(commands.back().end(), {"--", "/bin/true"});
                commands.push_back(WithOption({"next", "--kind", kind}, kind, option));
            }
            for (const std::vector<std::string>& args : commands) {
                const uint32_t jobs = JobCount();
                const uint32_t flags = Job(job).GetDword("Flags");
                const uint32_t start = TRegTime::Read(Job(job), "StartTime", 0);
                const int code = Zk40(args, &out);
                if (used) {
                    EXPECT_EQ(code, 0) << args[0] << ": " << out;
                    continue;
                }
                EXPECT_EQ(code, 2) << args[0] << ": " << out;
                EXPECT_NE(out.find("--" + option + " does not apply to"), std::string::npos)
                    << args[0] << ": " << out;
                EXPECT_NE(out.find("(--kind " + kind + "): it "), std::string::npos)
                    << args[0] << ": " << out;
                EXPECT_EQ(JobCount(), jobs) << args[0];
                EXPECT_EQ(Job(job).GetDword("Flags"), flags) << args[0];
                EXPECT_EQ(TRegTime::Read(Job(job), "StartTime", 0), start) << args[0];
            }
        }
    }
}

// The cases as they were met: a weekly job takes its day from --weekdays
// when that is one day, and refuses more; a weekly job's weekdays are not
// kept out of sight to come back when it becomes an "every" job; a change
// of kind is judged by the new kind.
TEST_F(Zk40Fixture, AWeeklyJobTakesOneDayAndAChangeOfKindIsJudgedByTheNewKind) {
    const uint32_t allDays = 0x1FCu;
    RunTable(*this, {
        {{"add", "t", "--kind", "weekly", "--at", "07:00", "--weekdays", "sun", "--", "/bin/true"},
         0, "weekly on Sunday at 07:00",
         [&](Zk40Fixture& f) { EXPECT_EQ(f.Job("t").GetDword("Flags") & allDays, 0u); }},
        {{"add", "t2", "--kind", "weekly", "--weekdays", "mon-fri", "--", "/bin/true"}, 2,
         "give the day with --on (such as --on mon), or --weekdays with exactly one day",
         [](Zk40Fixture& f) { EXPECT_EQ(f.KeysNamed("t2").size(), 0u); }},
        {{"add", "t2", "--kind", "weekly", "--on", "mon", "--weekdays", "sun", "--", "/bin/true"},
         2, "name different days", nullptr},
        {{"next", "--kind", "weekly", "--at", "07:00", "--weekdays", "sat", "--from",
          "2026-12-09 10:00", "--count", "1"},
         0, "Sat 2026-12-12 07:00:00", nullptr},
        {{"edit", "t", "--weekdays", "mon-fri"}, 2, "--weekdays mon-fri does not apply to a weekly",
         nullptr},
        {{"edit", "t", "--weekdays", "wed"}, 0, "weekly on Wednesday at 07:00",
         [&](Zk40Fixture& f) { EXPECT_EQ(f.Job("t").GetDword("Flags") & allDays, 0u); }},
        {{"edit", "t", "--kind", "every"}, 0, "Changed \"t\": every 1:00;", nullptr},
        {{"edit", "t", "--kind", "daily", "--window", "08:00-18:00"}, 2,
         "--window does not apply to a daily job (--kind daily): it takes --at and --weekdays",
         [](Zk40Fixture& f) { EXPECT_EQ(f.Job("t").GetDword("SchedType"), uint32_t(kSchedEvery)); }},
        {{"edit", "t", "--kind", "daily", "--at", "2030-01-01 09:00"}, 2,
         "--at for a daily job (--kind daily) takes a time of day (HH:MM), not a date", nullptr},
        {{"edit", "t", "--kind", "weekly", "--on", "fri"}, 0, "weekly on Friday", nullptr},
        {{"add", "m", "--kind", "manually", "--retry", "2", "--", "/bin/true"}, 0, "Added", nullptr},
        {{"edit", "m", "--at", "07:00"}, 2, "runs only by hand and takes no schedule options",
         nullptr},
    });
}

// What cannot run is said: a once job dated in the past, a program that is
// not there or cannot be started. The job is made all the same, with a
// warning on standard error; --strict refuses it and makes nothing.
TEST_F(Zk40Fixture, JobsThatCannotRunAreMadeWithAWarningOrRefusedWithStrict) {
    std::string out;
    ASSERT_EQ(Zk40({"add", "daily", "--kind", "daily", "--", "/bin/true"}, &out), 0) << out;
    WriteFile(dir / "plain.sh", "#!/bin/sh\n");
    chmod((dir / "plain.sh").c_str(), 0644);
    struct Case {
        std::vector<std::string> args;
        std::string warning;  // "" for none
    };
    const std::vector<Case> cases = {
        {{"add", "old", "--kind", "once", "--at", "2020-01-01 10:00", "--", "/bin/true"},
         "the date of this once job, 2020-01-01 10:00, is in the past: it will never run"},
        {{"add", "gone", "--kind", "daily", "--", "/nonexistent/backup", "--all"},
         "the program /nonexistent/backup does not exist"},
        {{"add", "plain", "--kind", "daily", "--", dir / "plain.sh"},
         "the program " + dir / "plain.sh" + " is not executable"},
        {{"add", "folder", "--kind", "daily", "--", dir.path()}, dir.path() + " is a folder, not a program"},
        {{"add", "bare", "--kind", "daily", "--", "no-such-program-zk40"},
         "there is no program \"no-such-program-zk40\" in PATH"},
        {{"action", "add", "daily", "--", "/nonexistent/second"},
         "the program /nonexistent/second does not exist"},
        {{"edit", "daily", "--kind", "once", "--at", "2021-03-04 05:06"},
         "the date of this once job, 2021-03-04 05:06, is in the past"},
        // What will run draws no warning: a name PATH has, a date to come,
        // a date code that is filled in when the job runs.
        {{"add", "fine", "--kind", "once", "--at", "2036-01-01 10:00", "--", "true"}, ""},
        {{"add", "coded", "--kind", "daily", "--", "/srv/$Y/run"}, ""},
        {{"edit", "fine", "--retry", "1"}, ""},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const uint32_t jobs = JobCount();
        const uint32_t actions = Job("daily").GetDword("NumActions");
        const uint32_t kind = Job("daily").GetDword("SchedType");
        if (!c.warning.empty()) {
            std::vector<std::string> strict = c.args;
            strict.insert(strict.begin() + (strict[0] == "action" ? 3 : 2), "--strict");
            EXPECT_EQ(Zk40(strict, &out), 2) << out;
            EXPECT_NE(out.find(c.warning), std::string::npos) << out;
            EXPECT_NE(out.find("--strict"), std::string::npos) << out;
            EXPECT_EQ(JobCount(), jobs);
            EXPECT_EQ(Job("daily").GetDword("NumActions"), actions);
            EXPECT_EQ(Job("daily").GetDword("SchedType"), kind);
        }
        EXPECT_EQ(Zk40(c.args, &out), 0) << out;
        if (c.warning.empty())
            EXPECT_EQ(out.find("warning"), std::string::npos) << out;
        else
            EXPECT_NE(out.find("zk40: warning: " + c.warning), std::string::npos) << out;
    }
    EXPECT_EQ(Job("daily").GetDword("SchedType"), uint32_t(kSchedOnce));
    EXPECT_EQ(Job("daily").GetDword("NumActions"), 2u);
    EXPECT_EQ(KeysNamed("old").size() + KeysNamed("gone").size() + KeysNamed("bare").size(), 3u);
}

// Each message names the mistake made: a day of the month out of range
// says the same range either side, and a program typed without "--" is
// named as that, with the command line put right.
TEST_F(Zk40Fixture, MessagesNameTheRealMistake) {
    auto none = [](Zk40Fixture& f) { EXPECT_EQ(f.JobCount(), 0u); };
    RunTable(*this, {
        {{"add", "m", "--kind", "monthly", "--on", "32", "--", "/bin/true"}, 2,
         "takes a day from 1 to 31, not \"32\"", none},
        {{"add", "m", "--kind", "monthly", "--on", "0", "--", "/bin/true"}, 2,
         "takes a day from 1 to 31, not \"0\"", none},
        {{"next", "--kind", "daily", "--count", "0"}, 2,
         "--count must be a whole number from 1 to 10000, not \"0\"", nullptr},
        {{"add", "t", "--kind", "daily", "/usr/bin/backup", "--all"}, 2,
         "the program to run must follow \"--\", or its words are taken for zk40's own: "
         "zk40 add t --kind daily -- /usr/bin/backup --all",
         none},
        {{"add", "t", "true", "--kind", "daily", "--at", "02:00"}, 2,
         "zk40 add t --kind daily --at 02:00 -- true", none},
        {{"add", "t", "--kind=daily", "./run.sh", "it's"}, 2,
         "zk40 add t --kind=daily -- ./run.sh 'it'\\''s'", none},
        // A name with blanks left unquoted is still that.
        {{"add", "my", "backup", "--kind", "daily", "--", "/bin/true"}, 2,
         "add takes one job name (quote a name with blanks)", none},
        {{"add", "t", "--kind", "daily", "--", "/bin/true"}, 0, "Added", nullptr},
        // Past the dates the program keeps: said so, not blamed on the form.
        {{"add", "far", "--kind", "once", "--at", "2200-01-01 10:00", "--", "/bin/true"}, 2,
         "--at: 2200-01-01 10:00 is outside the dates the scheduler keeps, from 1901-01-01 "
         "00:01 to 2199-12-31 23:59",
         [](Zk40Fixture& f) { EXPECT_EQ(f.KeysNamed("far").size(), 0u); }},
        // Past February 2037 (the store's first time form) is a date like
        // any other, kept so that older builds read the job as unscheduled.
        {{"add", "y", "--kind", "once", "--at", "2040-01-01 10:00", "--", "/bin/true"}, 0,
         "Added",
         [](Zk40Fixture& f) {
             const TRegKey job = f.Job("y");
             EXPECT_EQ(job.GetDword("Time", 0), kNeverTime32);
             EXPECT_EQ(TRegTime::Read(job, "Time", 0), ToStoreTime(2040, 1, 1, 10, 0));
             EXPECT_EQ(TRegTime::Read(job, "NextRun", 0), ToStoreTime(2040, 1, 1, 10, 0));
         }},
        {{"show", "y"}, 0, "2040-01-01 10:00", nullptr},
        {{"edit", "y", "--at", "2199-12-31 23:59"}, 0, "",
         [](Zk40Fixture& f) {
             EXPECT_EQ(TRegTime::Read(f.Job("y"), "Time", 0), ToStoreTime(2199, 12, 31, 23, 59));
         }},
        {{"action", "add", "t", "/bin/date", "+%F"}, 2,
         "zk40 action add t -- /bin/date +%F",
         [](Zk40Fixture& f) { EXPECT_EQ(f.Job("t").GetDword("NumActions"), 1u); }},
    });
}

}  // namespace

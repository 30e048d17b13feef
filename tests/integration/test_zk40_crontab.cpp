// `zk40 import-crontab` as a user runs it: crontab lines in, jobs out whose
// next runs (by `zk40 next`, the scheduler's own rules) are cron's times,
// and whose action runs the line's command through the shell.
#include <gtest/gtest.h>
#include <signal.h>

#include "Zk40Fixture.h"

using namespace zk40;
using namespace zk40test;

namespace {

// Cron's times for each line, counted from Sunday 2021-02-28 23:59 (the
// job made then: nothing before counts as missed).
TEST_F(Zk40Fixture, EachCrontabLineRunsAtCronsTimes) {
    // One crontab line with the times cron gives it, checked against what zk40 lists for the job
    // made from it.
    struct Line {
        std::string text;
        std::vector<std::string> times;  // what `zk40 next --count N` lists
    };
    const std::vector<Line> lines = {
        {"30 2 * * 1-5 /bin/true backup",
         {"Mon 2021-03-01 02:30", "Tue 2021-03-02 02:30", "Wed 2021-03-03 02:30",
          "Thu 2021-03-04 02:30", "Fri 2021-03-05 02:30", "Mon 2021-03-08 02:30"}},
        {"*/20 9-10 * * * /bin/true poll",
         {"Mon 2021-03-01 09:00", "Mon 2021-03-01 09:20", "Mon 2021-03-01 09:40",
          "Mon 2021-03-01 10:00", "Mon 2021-03-01 10:20", "Mon 2021-03-01 10:40",
          "Tue 2021-03-02 09:00"}},
        {"0 */8 * * * /bin/true eight",
         {"Mon 2021-03-01 00:00", "Mon 2021-03-01 08:00", "Mon 2021-03-01 16:00",
          "Tue 2021-03-02 00:00"}},
        {"15 22-23,0-1 * * sat,sun /bin/true night",
         {"Sat 2021-03-06 00:15", "Sat 2021-03-06 01:15", "Sat 2021-03-06 22:15",
          "Sat 2021-03-06 23:15", "Sun 2021-03-07 00:15", "Sun 2021-03-07 01:15",
          "Sun 2021-03-07 22:15", "Sun 2021-03-07 23:15", "Sat 2021-03-13 00:15"}},
        {"0 9 * * 7 /bin/true sunday", {"Sun 2021-03-07 09:00", "Sun 2021-03-14 09:00"}},
        {"@monthly /bin/true monthly",
         {"Mon 2021-03-01 00:00", "Thu 2021-04-01 00:00", "Sat 2021-05-01 00:00"}},
        {"45 23 31 * * /bin/true last",
         {"Wed 2021-03-31 23:45", "Mon 2021-05-31 23:45", "Sat 2021-07-31 23:45"}},
        {"0 12 29 feb * /bin/true leap", {"Thu 2024-02-29 12:00", "Tue 2028-02-29 12:00"}},
    };
    std::string text = "# made by hand\n\n";
    for (const Line& l : lines) text += l.text + "\n";
    WriteFile(dir / "crontab", text);
    std::string out;
    ASSERT_EQ(Zk40({"import-crontab", dir / "crontab"}, &out), 0) << out;
    EXPECT_EQ(JobCount(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        const Line& l = lines[i];
        // The name is "crontab", the line's number in the file and the command from "/bin/true"
        // on; for example, the first line gives "crontab 3: /bin/true backup".
        const std::string name =
            "crontab " + std::to_string(i + 3) + ": " + l.text.substr(l.text.find("/bin/true"));
        // Asking for exactly as many runs as there are expected times makes a missing or extra
        // time show up as a mismatch.
        ASSERT_EQ(Zk40({"next", name, "--from", "2021-02-28 23:59", "--count",
                        std::to_string(l.times.size())},
                       &out),
                  0)
            << out;
        std::string want;
        // Each expected time gains ":00" seconds and ends in "  (", for example "  Mon 2021-03-01
        // 02:30:00  (", to match how `got` is built.
        for (const std::string& t : l.times) want += "  " + t + ":00  (";
        // After each "\n  ", 25 characters are taken: the two spaces plus a 23-character "Www
        // YYYY-MM-DD HH:MM:SS". Adding "  (" again means the last time, which may have no "(in
        // ...)" tail, compares the same way as the others.
        std::string got;
        // The times without their "(in ...)" tails.
        for (size_t at = out.find("\n  "); at != std::string::npos; at = out.find("\n  ", at + 1))
            got += out.substr(at + 1, 25) + "  (";
        EXPECT_EQ(got, want) << l.text << "\n" << out;
    }
}

// A line no kind expresses is named with its reason and nothing is added;
// --partial adds the others, once.
TEST_F(Zk40Fixture, ImportCrontabIsAllOrNothingUnlessPartial) {
    const std::string file = dir / "crontab";
    WriteFile(file,
              "MAILTO=me@example.org\n"
              "*/5 * * * * /usr/bin/poll\n"
              "*/7 * * * * /usr/bin/seven\n"
              "0 1 * * * date +%F >> /tmp/log\n");
    // A refused import must leave the store with no jobs.
    auto none = [](Zk40Fixture& f) { EXPECT_EQ(f.JobCount(), 0u); };
    // The first four rows run the same import; each checks one part of its message, and the count
    // of 3 includes the MAILTO line.
    RunTable(*this, {
                        {{"import-crontab", file},
                         1,
                         "line 1: MAILTO=me@example.org\n  cannot be a job: it sets "
                         "MAILTO",
                         none},
                        {{"import-crontab", file},
                         1,
                         "line 3: */7 * * * * /usr/bin/seven\n  cannot be a job: "
                         "its minutes \"*/7\"",
                         none},
                        {{"import-crontab", file},
                         1,
                         "line 4: 0 1 * * * date +%F >> /tmp/log\n  cannot be a "
                         "job: its command has a bare %",
                         none},
                        {{"import-crontab", file},
                         1,
                         "3 of 4 line(s) cannot be a job; nothing was added "
                         "(--partial adds the others)",
                         none},
                        {{"import-crontab", file, "--partial"},
                         0,
                         "Added \"crontab 2: /usr/bin/poll\": every 0:05 on the clock",
                         [](Zk40Fixture& f) {
                             // The added job's first action runs /bin/sh with "-c" and the line's
                             // command, so the shell interprets the command as cron's shell would.
                             TRegKey rid(f.Job("crontab 2: /usr/bin/poll"), "A00000001\\RID",
                                         false);
                             EXPECT_EQ(rid.GetString("RID-0001"), "/bin/sh");
                             EXPECT_EQ(rid.GetString("RID-0002"), "-c /usr/bin/poll");
                         }},
                        {{"import-crontab", file, "--partial"},
                         1,
                         "already exists",
                         [](Zk40Fixture& f) { EXPECT_EQ(f.JobCount(), 1u); }},
                        {{"import-crontab", dir / "missing"}, 1, "missing", nullptr},
                        {{"import-crontab", "--help"}, 0, "--partial", nullptr},
                    });
}

// The job runs the line as cron's shell would: $ and $(...) are the
// shell's, \% is a plain %, and the crontab comes on standard input.
TEST_F(Zk40Fixture, AnImportedLineRunsItsCommandThroughTheShell) {
    // The command writes here, and the test reads the file back after the job has run.
    const std::string result = dir / "out.txt";
    // Through the shell, $((6*7)) becomes 42, \% becomes %, $(echo hi) becomes hi, and '$HOME'
    // stays as written, giving "42% hi $HOME".
    const std::string command = "echo \"$((6*7))\\%\" $(echo hi) '$HOME' > " + result;
    WriteFile(dir / "crontab", "@hourly " + command + "\n");
    std::string out;
    // The crontab reaches import-crontab on standard input through the shell's redirect; $0 is the
    // zk40 binary and $1 is the crontab's path.
    ASSERT_EQ(RunProcess({"/bin/sh", "-c", "\"$0\" import-crontab < \"$1\"", ZK40_CLI_BIN,
                          dir / "crontab"},
                         &out, 60000),
              0)
        << out;
    ChildProcess p = StartInstance();
    const std::string name = "crontab 1: echo \"$((6*7))%\" $(echo hi) '$HOME' > " + result;
    // The program started above carries out the run, and --wait holds until it ends, so the file
    // is written before it is read.
    ASSERT_EQ(Zk40({"run", name, "--wait"}, &out), 0) << out;
    EXPECT_EQ(ReadFile(result), "42% hi $HOME\n");
    // The program must stop on SIGTERM and exit with 0.
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30000), 0) << p.Output();
}

}  // namespace

/*
 * Tests the translation of crontab lines into job schedules: each line becomes either a refusal
 * text or schedule options with a job name and command. Outcome runs a line through the whole
 * path, from TranslateCrontabLine through ApplyScheduleInput and JobSettings::Validate to
 * DescribeSchedule, so each case checks the final description or the first step that rejected it.
 * The other tests check that the command and job name keep the line's shell text, and that
 * ReadCrontab skips comments and blank lines while numbering the lines that remain.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "jobs/Crontab.h"
#include "jobs/JobSettings.h"
#include "jobs/ScheduleInput.h"

using namespace zk40;

namespace {

// What the job made from the line says its schedule is, or the refusal.
std::string Outcome(const std::string& line) {
    // The number 7 only feeds the job name, which these cases do not compare.
    CrontabEntry e = TranslateCrontabLine(line, 7);
    if (!e.refusal.empty()) return "refused: " + e.refusal;
    JobSettings s;
    // A fixed current time, so anything the options derive from "now" is the same on every run.
    if (std::string why = ApplyScheduleInput(e.schedule, s, ToStoreTime(2026, 12, 9, 10, 0, 0));
        !why.empty())
        return "bad options: " + why;
    // Validation failures carry their own prefix apart from option failures, so a case shows which
    // step rejected the line.
    if (std::string why = s.Validate(); !why.empty()) return "invalid: " + why;
    return DescribeSchedule(s);
}

TEST(Crontab, LinesBecomeTheKindThatRunsAtTheirTimes) {
    const std::pair<const char*, const char*> cases[] = {
        {"30 2 * * * /usr/bin/backup", "daily at 02:30"},
        {"30 2 * * 1-5 cmd",
         "daily at 02:30, Mon\xE2\x80\x93"
         "Fri"},
        {"0 9 * * 0,6 cmd", "daily at 09:00, Sat, Sun"},
        {"0 9 * * 7 cmd", "weekly on Sunday at 09:00"},
        {"15 6 * * Tue cmd", "weekly on Tuesday at 06:15"},
        {"0 4 31 * * cmd", "monthly on day 31 at 04:00"},
        {"5 0 29 feb * cmd", "yearly on 29 February at 00:05"},
        {"15 * * * * cmd", "hourly at minute 15"},
        {"0 9-17 * * mon-fri cmd",
         "hourly at minute 00, Mon\xE2\x80\x93"
         "Fri 09:00\xE2\x80\x93"
         "17:00"},
        {"45 22-23,0-1 * * * cmd",
         "hourly at minute 45, 22:00\xE2\x80\x93"
         "01:45"},
        {"* * * * * cmd", "every 0:01 on the clock"},
        {"*/5 8-17 * * 1-5 cmd",
         "every 0:05 on the clock, Mon\xE2\x80\x93"
         "Fri 08:00\xE2\x80\x93"
         "17:55"},
        {"0,20,40 * * * * cmd", "every 0:20 on the clock"},
        {"*/15 9 * * * cmd",
         "every 0:15 on the clock, 09:00\xE2\x80\x93"
         "09:45"},
        {"0 */5 * * * cmd", "every 5:00 on the clock"},
        {"0 8-20/4 * * * cmd",
         "every 4:00 on the clock, 08:00\xE2\x80\x93"
         "20:00"},
        {"@daily cmd", "daily at 00:00"},
        {"@midnight cmd", "daily at 00:00"},
        {"@hourly cmd", "hourly at minute 00"},
        {"@weekly cmd", "weekly on Sunday at 00:00"},
        {"@monthly cmd", "monthly on day 1 at 00:00"},
        {"@annually cmd", "yearly on 1 January at 00:00"},
        {"@reboot cmd", "at start-up"},
        // Cannot be expressed, with the reason in the user's terms.
        {"*/7 * * * * cmd", "refused: its minutes \"*/7\" are not one minute nor an even step"},
        {"30 */2 * * * cmd", "refused: it runs at minute 30 of hours \"*/2\""},
        {"0 9,17 * * * cmd", "refused: its hours \"9,17\" are neither consecutive"},
        {"0 6-18/4 * * * cmd", "refused: its hours \"6-18/4\" are neither consecutive"},
        {"0 1-23/2 * * * cmd", "refused: its hours \"1-23/2\" are neither consecutive"},
        {"*/10 9,17 * * * cmd", "refused: it runs several minutes an hour at hours \"9,17\""},
        {"0 0 1,15 * * cmd", "refused: it runs on several days of the month"},
        {"0 0 13 * 5 cmd", "refused: it gives both days of the month (13) and weekdays (5)"},
        {"0 0 */1 * 5 cmd", "refused: it gives both days of the month"},
        {"0 0 1 1,7 * cmd", "refused: it runs only in some months"},
        {"0 0 * 1 * cmd", "refused: it runs only in some months"},
        {"0 0 31 4 * cmd", "refused: it never runs: month 4 has no day 31"},
        {"60 * * * * cmd", "refused: the minute field \"60\" goes outside 0-59"},
        {"5-1 * * * * cmd", "refused: the minute field \"5-1\" has a range that runs backwards"},
        {"5/10 * * * * cmd", "refused: the minute field \"5/10\" steps from a single value"},
        {"0 0 * * funday cmd", "refused: the weekday field \"funday\" is not understood"},
        {"1,,2 * * * * cmd", "refused: the minute field \"1,,2\" has an empty item"},
        {"0 0 * *", "refused: it has fewer than five time fields"},
        {"0 0 * * *", "refused: it has no command"},
        {"0 0 * * *   ", "refused: it has no command"},
        {"@fortnightly cmd", "refused: @fortnightly is no schedule cron knows"},
        {"MAILTO=me@example.org", "refused: it sets MAILTO for the lines below it"},
        {"PATH = /usr/bin:/bin", "refused: it sets PATH for the lines below it"},
        {"date +%H", "refused: it is no crontab line"},
        {"0 1 * * * date +%Y", "refused: its command has a bare %"},
    };
    for (const auto& [line, want] : cases) {
        const std::string got = Outcome(line);
        // Compares only the first strlen(want) bytes, so an outcome passes when it begins with the
        // expected text, and a refusal may go on past the part shown.
        EXPECT_EQ(got.compare(0, strlen(want), want), 0) << line << "\n  gave: " << got;
    }
}

TEST(Crontab, TheCommandAndNameKeepTheLinesShellText) {
    // Fields are split on a tab and spaces, the command keeps its trailing blank, and \% becomes
    // %, as in cron.
    CrontabEntry e =
        TranslateCrontabLine("0 1 * * *\t  tar czf /b/$(date +\\%F).tgz \"$HOME\" 2>&1 ", 3);
    ASSERT_EQ(e.refusal, "");
    EXPECT_EQ(e.command, "tar czf /b/$(date +%F).tgz \"$HOME\" 2>&1 ");
    // The name puts the line number first and drops the command's trailing blank.
    EXPECT_EQ(e.name, "crontab 3: tar czf /b/$(date +%F).tgz \"$HOME\" 2>&1");
    // The name is also set as the schedule's name option, so the job made from it carries the same
    // name.
    EXPECT_EQ(e.schedule.Get("name"), e.name);
    // A tab in the command is a blank in the name (no control characters),
    // and a long command is cut to what a name may hold.
    CrontabEntry tab = TranslateCrontabLine("@hourly a\tb", 4);
    EXPECT_EQ(tab.command, "a\tb");
    EXPECT_EQ(tab.name, "crontab 4: a b");
    // 400 bytes of command plus the prefix exceed the limit; the name is cut to exactly
    // kMaxJobNameBytes and still passes CheckJobName.
    CrontabEntry longOne = TranslateCrontabLine("@hourly " + std::string(400, 'x'), 5);
    EXPECT_EQ(longOne.name.size(), kMaxJobNameBytes);
    EXPECT_EQ(CheckJobName(longOne.name), "");
}

TEST(Crontab, ReadingSkipsCommentsAndBlankLinesAndNumbersTheRest) {
    const std::string text =
        "# m h dom mon dow command\n"
        "\n"
        "   \t\n"
        "MAILTO=\"\"\n"
        "  # indented comment\n"
        "*/5 * * * * /usr/bin/poll\r\n"
        "@reboot /usr/bin/start";
    std::vector<CrontabEntry> all = ReadCrontab(text);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].line, 4);
    EXPECT_NE(all[0].refusal, "");
    EXPECT_EQ(all[1].line, 6);
    EXPECT_EQ(all[1].refusal, "");
    EXPECT_EQ(all[1].command, "/usr/bin/poll");
    EXPECT_EQ(all[1].name, "crontab 6: /usr/bin/poll");
    EXPECT_EQ(all[2].line, 7);
    EXPECT_EQ(all[2].command, "/usr/bin/start");
}

}  // namespace

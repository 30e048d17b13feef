// Runs on the clock ("every" with --align) as a user meets them through
// zk40: stored, shown, listed by `next`, carried through export and
// import, and worked out the same way by the running program.
#include <gtest/gtest.h>
#include <signal.h>

#include "Zk40Fixture.h"
#include "jobs/NextRun.h"

using namespace zk40;
using namespace zk40test;

namespace {

TEST_F(Zk40Fixture, AlignPutsEveryRunsOnTheClockFromAddToImport) {
    const std::string file = dir / "aligned.reg";
    auto none = [](Zk40Fixture& f) { EXPECT_EQ(f.JobCount(), 1u); };
    RunTable(
        *this,
        {
            {{"add", "poll", "--kind", "every", "--interval", "0:05", "--window", "08:00-18:00",
              "--align", "--", "/bin/true"},
             0,
             "every 0:05 on the clock, 08:00\xE2\x80\x93"
             "18:00",
             [](Zk40Fixture& f) { EXPECT_EQ(f.Job("poll").GetDword("Align"), 1u); }},
            // Looked at from 08:02 (as after a start at 08:02): 08:05, not 08:07.
            {{"next", "poll", "--from", "2026-12-11 08:02", "--count", "3"},
             0,
             "Fri 2026-12-11 08:05:00  (in 3 min)\n  Fri 2026-12-11 08:10:00  (in 8 min)\n"
             "  Fri 2026-12-11 08:15:00",
             nullptr},
            {{"next", "poll", "--from", "2026-12-11 17:57", "--count", "2"},
             0,
             "Fri 2026-12-11 18:00:00  (in 3 min)\n  Sat 2026-12-12 08:00:00",
             nullptr},
            {{"next", "--kind", "every", "--interval", "0:07", "--align", "--from",
              "2026-12-11 23:50", "--count", "2"},
             0,
             "Fri 2026-12-11 23:55:00  (in 5 min)\n  Sat 2026-12-12 00:00:00",
             nullptr},
            {{"list"}, 0, "every 0:05 on the clock", nullptr},
            {{"add", "x", "--kind", "daily", "--at", "08:00", "--align", "--", "/bin/true"},
             2,
             "--align is for \"every\" jobs",
             none},
            {{"add", "x", "--kind", "every", "--interval", "25:00", "--align", "--", "/bin/true"},
             1,
             "at most 24:00",
             none},
            {{"edit", "poll", "--align", "--no-align"}, 2, "contradict", nullptr},
            {{"export", file}, 0, "Exported 1 job(s)", nullptr},
            {{"edit", "poll", "--no-align"},
             0,
             "Changed \"poll\": every 0:05, 08:00",
             [](Zk40Fixture& f) { EXPECT_FALSE(f.Job("poll").HasValue("Align")); }},
            {{"next", "poll", "--from", "2026-12-11 08:02", "--count", "1"},
             0,
             "Fri 2026-12-11 08:07:00",
             nullptr},
            {{"delete", "poll"}, 0, "Deleted", nullptr},
            {{"import", file},
             0,
             "Imported 1 job(s)",
             [](Zk40Fixture& f) { EXPECT_EQ(f.Job("poll").GetDword("Align"), 1u); }},
        });
}

// Through the running program: the edit reaches it over its socket, and the
// next run it stores is a slot of the interval.
TEST_F(Zk40Fixture, TheRunningProgramPutsAnAlignedJobOnItsSlots) {
    std::string out;
    ASSERT_EQ(
        Zk40({"add", "tick", "--kind", "every", "--interval", "0:07", "--", "/bin/true"}, &out), 0)
        << out;
    ChildProcess p = StartInstance();
    ASSERT_EQ(Zk40({"edit", "tick", "--align"}, &out), 0) << out;
    EXPECT_NE(out.find("every 0:07 on the clock"), std::string::npos) << out;
    const StoreTime next = TRegTime::Read(Job("tick"), "NextRun", 0);
    EXPECT_EQ(SecondsOfDay(next) % (7 * 60), 0u) << FormatStoreTime(next);
    EXPECT_EQ(Job("tick").GetDword("Align"), 1u);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30000), 0) << p.Output();
}

}  // namespace

// A module installed into the running program while jobs run: only the
// jobs that use it are waited for, and nothing else stops meanwhile.
#include <signal.h>

#include "Zk40Fixture.h"
#include "modules/ModuleFile.h"

using namespace zk40;
using namespace zk40test;

namespace {

TEST_F(Zk40Fixture, AModuleInUseIsReplacedWhenItsJobEndsWhileOtherJobsRun) {
    TestTypeInCatalogue();
    std::string out;
    ASSERT_EQ(Zk40({"module", "install", "--unsigned", ZK40_TESTMODULE_PATH}, &out), 0) << out;
    const std::string v2 = ModuleArchive(ZK40_TESTMODULE_V2_PATH, "testmod-v2.zkz");
    const std::string started = dir / "started", go = dir / "go";
    ChildProcess p = StartInstance();
    RunTable(*this, {
        // A job that uses the module, held in its first action.
        {{"add", "busy", "--kind", "manually", "--", "/bin/sh", "-c",
          "touch " + started + "; while [ ! -e " + go + " ]; do sleep 0.05; done"},
         0, "Added", nullptr},
        {{"action", "add", "busy", "--type", "ZKTEST:TESTMOD:TESTACT"}, 0, "", nullptr},
        {{"add", "other", "--kind", "manually", "--", "/bin/true"}, 0, "Added", nullptr},
        {{"add", "tester", "--kind", "manually", "--", "/bin/true"}, 0, "Added", nullptr},
        {{"action", "add", "tester", "--type", "ZKTEST:TESTMOD:TESTACT"}, 0, "", nullptr},
        {{"run", "busy"}, 0, "Started", nullptr},
    });
    ASSERT_TRUE(WaitFor([&] { return FileExists(started); }, 30000)) << p.Output();
    const auto version = [&] {
        return TRegKey(app->product, "actions\\ZKTEST\\TESTMOD", false).GetDword("VERSION");
    };
    RunTable(*this, {
        // Answered at once, naming the job it waits for.
        {{"module", "install", "--unsigned", v2}, 0, "is installed as soon as the job \"busy\"", nullptr},
        // Jobs of other modules go on meanwhile.
        {{"run", "other", "--wait"}, 0, "Completed", nullptr},
        // One of the module waits for the new version.
        {{"run", "tester"}, 0, "Queued \"tester\": a module it uses is being replaced", nullptr},
    });
    EXPECT_EQ(version(), 1u);
    WriteFile(go, "");
    ASSERT_TRUE(WaitFor([&] { return version() == 2; }, 30000)) << p.Output();
    EXPECT_NE(p.Output().find("SysUpd:  Installed ZKTEST:TESTMOD version 2"), std::string::npos)
        << p.Output();
    // The job that waited ran, on the new module.
    ASSERT_TRUE(WaitFor([&] { return Zk40({"log", "tester"}, &out) == 0 &&
                                     out.find("ok") != std::string::npos; },
                        30000))
        << out << p.Output();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(30000), 0) << p.Output();
}

TEST_F(Zk40Fixture, AModuleThatDoesNotLoadIsNamedByTheUsersFile) {
    TestTypeInCatalogue();
    // A signed file that is no library: it passes the trailer check and
    // fails to load.
    const std::string junk = dir / "junk-module.dll";
    WriteFile(junk, std::string(4096, 'j'));
    std::string error;
    ASSERT_TRUE(SignModuleFile(junk, &error)) << error;
    const std::string archive = ModuleArchive(junk, "junk.zkz");
    for (const std::string& file : {junk, archive}) {
        std::string out;
        EXPECT_EQ(Zk40({"module", "install", "--unsigned", file}, &out), 1) << out;
        EXPECT_NE(out.find(file), std::string::npos) << out;
        // Not the program's own copies of it.
        EXPECT_EQ(out.find("ZKTT"), std::string::npos) << out;
        EXPECT_EQ(out.find("probe.dll"), std::string::npos) << out;
    }
}

}  // namespace

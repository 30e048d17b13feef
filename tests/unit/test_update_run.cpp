// Whole update runs of the client core against a real HTTP server on
// 127.0.0.1: configuration with an include, a module archive that replaces
// a loaded module while a job runs in it, and action data.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <filesystem>

#include "Catalogue.h"
#include "ClientFixture.h"
#include "Process.h"
#include "update/ConfigParser.h"

using namespace zk40;
using namespace zk40test;

namespace {

using UpdateRunFixture = UpdateClientFixture;

// A version 1 module is installed and a job that sleeps 1500 ms is made to run in it. The
// configuration then names a signed include that offers version 2 of that module and version 3 of
// its action data. The run has to finish both the job and the module replacement.
TEST_F(UpdateRunFixture, FullRunInstallsModuleWaitsForJobAndParsesData) {
    InstallTestModule();
    MakeTestJob(app->jobs, actions, "Long", {{.mode = 2, .sleepMs = 1500}}, 9, CurrentStoreTime());
    std::string base = ServerUrl();
    // The main configuration uses LF line ends and the include below uses CRLF, so one run parses
    // both forms.
    ServeConfig(
        "# configuration\n"
        "AVAILVER: 29\n"
        "NEXT-UPDATE: 01/01/2030 12:00\n"
        "VENDORID: ZKTEST\n"
        "VENDOR: Test Vendor\n"
        "INCLUDE: " +
        base + "/testmod.cfg\n");
    // The last argument is the version the content is signed as. The archive and the data below
    // are signed as 2 and 3, matching the AVAILVER and ACTDATAVER lines that name them.
    signer.ServeSigned(server, "/testmod.cfg",
                       "MODULEID: TESTMOD\r\nAVAILVER: 2\r\nURL: " + base +
                           "/testmod.zkz\r\nACTIONID: TESTACT\r\nDESC: Test action\r\n"
                           "ACTDATAVER: 3\r\nACTDATAURL: " +
                           base + "/testact.dat\r\n",
                       0);
    // The archive holds a single entry, ACTION.DLL, which is the version 2 build of the test
    // module.
    signer.ServeSigned(server, "/testmod.zkz",
                       ZipBytes({{"ACTION.DLL", ReadFile(ZK40_TESTMODULE_V2_PATH)}}), 2);
    // The SUBKEY line sends the value after it into a child key. The checks further down find
    // Colour under ACTDATA and Small under ACTDATA\Sizes.
    signer.ServeSigned(server, "/testact.dat",
                       "VERSION: 3\nColour: blue\nSUBKEY: Sizes\nSmall: 1\n", 3);

    StartClient();
    // The loaded module reports version 1 before any update, so the later check for version 2
    // shows the archive really replaced it.
    ASSERT_EQ(client->Modules().FindModule("ZKTEST", "TESTMOD")->Version(), 1u);
    // Setting NextUpdate to the current time makes the update due at the next scheduling pass.
    app->base.SetDword("NextUpdate", CurrentStoreTime());
    // The job starts at the first scheduling pass; the update comes with it.
    ASSERT_TRUE(TickUntil([&] {
        // All three conditions are needed: a finished update alone would not show that the long
        // job, which runs in the old module, has also ended.
        return !client->UpdateRunning() && view.Saw("SysUpd:  Action Loaded.") &&
               !client->AnyJobRunning();
    })) << view.statuses.back();

    // The configuration path is asked for exactly once; the include is fetched under its own path.
    EXPECT_EQ(server.RequestCount(kConfigPath), 1);
    TRegKey mk(actions, "ZKTEST\\TESTMOD");
    EXPECT_EQ(TRegKey(actions, "ZKTEST").GetString("VENDOR"), "Test Vendor");
    EXPECT_EQ(mk.GetString("AVAILVER"), "2");
    EXPECT_EQ(mk.GetDword("VERSION"), 2u);
    // An empty TEMPFILE after a successful install means the kept download is cleared. Compare the
    // damaged-archive test, where it stays.
    EXPECT_EQ(mk.GetString("TEMPFILE"), "");
    EXPECT_EQ(client->Modules().FindModule("ZKTEST", "TESTMOD")->Version(), 2u);
    // The job that ran in the old module ended normally first.
    EXPECT_EQ(client->FindJobByName("Long")->ActionAt(0)->LastStat.Get(), 0u);
    TRegKey ak(mk, "TESTACT");
    EXPECT_EQ(ak.GetString("ADVERSION"), "3");
    EXPECT_EQ(TRegKey(ak, "ACTDATA").GetString("Colour"), "blue");
    EXPECT_EQ(TRegKey(ak, "ACTDATA\\Sizes").GetString("Small"), "1");
    // The expected time is worked out from the served NEXT-UPDATE line and the current time, and
    // must match both the stored value and the closing status text.
    StoreTime expected = NextUpdateFrom("01/01/2030 12:00", CurrentStoreTime());
    EXPECT_EQ(app->base.GetDword("NextUpdate"), expected);
    EXPECT_TRUE(view.Saw("SysUpd:  Completed.  Next Update = " + FormatStoreTime(expected)));
    // Each stage of the run must have added its own branch text to the view.
    for (const char* text :
         {"[SYSTEM UPDATE] System Configuration File", "[SYSTEM UPDATE] ZKTEST",
          "[ACTION] Test Vendor:Test action", "[ACTION-DATA] Test Vendor:Test action"})
        EXPECT_NE(std::find(view.branch.begin(), view.branch.end(), text), view.branch.end())
            << text;
}

// A 404 for the configuration makes the run abort and reschedule itself.
TEST_F(UpdateRunFixture, FailedConfigurationRetriesInAnHourAndOffLineDelays) {
    server.ServeStatus(kConfigPath, 404, "Not Found");
    StartClient();
    StoreTime now = CurrentStoreTime();
    app->base.SetDword("NextUpdate", now);
    ASSERT_TRUE(TickUntil([&] { return view.Saw("SysUpd:  Aborted.  Next Update = "); }));
    ASSERT_TRUE(TickUntil([&] { return !client->UpdateRunning(); }));
    StoreTime next = app->base.GetDword("NextUpdate");
    // The retry lands on a whole minute about an hour ahead. For example, with now = 1000 it must
    // be a multiple of 60 between 4540 and the current time plus 3600.
    EXPECT_EQ(next % 60, 0u);
    EXPECT_GE(next, now + 3600 - 60);
    EXPECT_LE(next, CurrentStoreTime() + 3600);

    // Dial-up with no connection up: a due update waits 30 s at a time.
    app->base.SetDword("ConnType", 1);
    // With ConnType 1 and no connection up, a due update is pushed back rather than run.
    app->base.SetDword("NextUpdate", CurrentStoreTime());
    ASSERT_TRUE(
        TickUntil([&] { return view.Saw("SysUpd:  Connection Not Available, Delaying..."); }));
    // Allowing 29 rather than 30 seconds leaves room for the clock to move between the delay being
    // set and this read.
    EXPECT_GE(app->base.GetDword("NextUpdate"), CurrentStoreTime() + 29);
    // Still one request, so the delayed run never contacted the server.
    EXPECT_EQ(server.RequestCount(kConfigPath), 1);
}

// ConnType 0 means no connection. Queued requests and a local configuration must still be handled,
// while the server's configuration is not fetched.
TEST_F(UpdateRunFixture, NoConnectionStillSendsPendingAndLocalUpdates) {
    app->base.SetDword("ConnType", 0);
    std::string local = dir / "local.cfg";
    WriteFile(local, "VENDORID: LOCALV\nVENDOR: From a local file\n");
    StartClient();
    // LocalUpdate is set after start-up and must be emptied once it has been read (checked below),
    // so the local file is applied a single time.
    app->base.SetString("LocalUpdate", "file://" + local);
    client->Updates().QueueRequest(TQueueURL::MakeCrashReport(ServerUrl() + "/crash?x=1"));
    ASSERT_TRUE(TickUntil([&] {
        return !client->UpdateRunning() && server.RequestCount("/crash?x=1") == 1 &&
               TRegKey(actions, "LOCALV").GetString("VENDOR") == "From a local file";
    }));
    EXPECT_EQ(app->base.GetString("LocalUpdate"), "");
    EXPECT_EQ(server.RequestCount(kConfigPath), 0);
}

TEST_F(UpdateRunFixture, NewerBuildIsDownloadedAndStartedOncePerHour) {
    std::string marker = dir / "upgrade-ran";
    std::string base = ServerUrl();
    ServeConfig("AVAILVER: 30\nURL: " + base + "/upgrade\n");
    // The served program is a shell script that writes a marker file, which proves it was started.
    signer.ServeSigned(server, "/upgrade", "#!/bin/sh\necho started > '" + marker + "'\n", 30);
    StartClient();
    app->base.SetDword("NextUpdate", CurrentStoreTime());
    ASSERT_TRUE(TickUntil([&] { return !client->UpdateRunning() && FileExists(marker); }))
        << view.statuses.back();
    EXPECT_TRUE(view.Saw("SysUpd:  Base Upgrade Completed."));
    TRegKey config(app->product, "config");
    std::string program = config.GetString("TEMPFILE");
    EXPECT_EQ(program.substr(program.size() - 3), "EXE");
    // The version of the started upgrade is recorded; this guards against starting it again within
    // the hour.
    EXPECT_EQ(app->base.GetDword("LastBaseUpdateVer"), 30u);

    // The next configuration run within the hour queues no second upgrade.
    app->base.SetDword("NextUpdate", CurrentStoreTime());
    // The updating state is cleared by hand so that a second configuration run can happen.
    client->SetUpdating(false);
    ASSERT_TRUE(TickUntil(
        [&] { return server.RequestCount(kConfigPath) == 2 && !client->UpdateRunning(); }));
    // A single download of /upgrade shows the second run queued no further upgrade.
    EXPECT_EQ(server.RequestCount("/upgrade"), 1);
}

TEST_F(UpdateRunFixture, UpgradeThatCannotStartLeavesTheSchedulerRunning) {
    std::string base = ServerUrl();
    ServeConfig("AVAILVER: 30\nURL: " + base + "/upgrade\n");
    // The content is properly signed, so it passes verification; it fails only when started,
    // because it begins like an ELF file but is not one.
    signer.ServeSigned(server, "/upgrade",
                       std::string("\x7f"
                                   "ELF but not really a program",
                                   30),
                       30);
    StartClient();
    app->base.SetDword("NextUpdate", CurrentStoreTime());
    ASSERT_TRUE(TickUntil([&] { return view.Saw("SysUpd:  Error Installing Update..."); }));
    // After a failed start the client is no longer in its updating state, and the scheduler keeps
    // reporting status.
    EXPECT_FALSE(client->Updating());
    EXPECT_TRUE(view.Saw("System Initialization:  "));
    EXPECT_FALSE(view.Saw("SysUpd:  Base Upgrade Completed."));
}

TEST_F(UpdateRunFixture, ArchiveWithDamagedModuleKeepsTheOldOneServing) {
    InstallTestModule();
    std::string bad = ReadFile(ZK40_TESTMODULE_V2_PATH);
    bad[bad.size() - 5] ^= 0x55;  // the checksum in the trailer
    std::string base = ServerUrl();
    ServeConfig("VENDORID: ZKTEST\nMODULEID: TESTMOD\nAVAILVER: 2\nURL: " + base +
                "/testmod.zkz\n");
    signer.ServeSigned(server, "/testmod.zkz", ZipBytes({{"ACTION.DLL", bad}}), 2);
    StartClient();
    app->base.SetDword("NextUpdate", CurrentStoreTime());
    ASSERT_TRUE(TickUntil(
        [&] { return !client->UpdateRunning() && view.Saw("SysUpd:  Error Loading Action..."); }));
    TRegKey mk(actions, "ZKTEST\\TESTMOD");
    // The installed version stays at 1 when the new module in the archive fails to load.
    EXPECT_EQ(mk.GetDword("VERSION"), 1u);
    // The download stays for the next attempt; the installed module still works.
    std::string temp = mk.GetString("TEMPFILE");
    EXPECT_TRUE(!temp.empty() && FileExists(temp));
    auto module = client->Modules().FindModule("ZKTEST", "TESTMOD");
    ASSERT_TRUE(module);
    // The old module still loads, so jobs that use it keep working.
    EXPECT_TRUE(module->Load());
    EXPECT_EQ(module->Version(), 1u);
    EXPECT_FALSE(view.Saw("SysUpd:  Next Update = "))
        << "a failed install decides the closing text";
}

// A forced update bypasses both the one-minute wait of a fresh installation and the hour that
// guards against repeating an upgrade.
TEST_F(UpdateRunFixture, ForceUpdateFetchesAtTheNextPassAndAllowsAnUpgradeAgain) {
    ServeConfig("NEXT-UPDATE: 01/01/2030 12:00\n");
    app->base.SetDword("LastBaseUpdate", CurrentStoreTime());
    app->base.SetDword("LastBaseUpdateVer", 30);
    StartClient();
    // A fresh installation would wait a minute; a forced update does not.
    client->Updates().ForceUpdate();
    // Forcing resets LastBaseUpdate to 1, the first-open default, and LastBaseUpdateVer to 0,
    // which allows the same upgrade again.
    EXPECT_EQ(app->base.GetDword("LastBaseUpdate"), 1u);
    EXPECT_EQ(app->base.GetDword("LastBaseUpdateVer"), 0u);
    EXPECT_TRUE(view.Saw("SysUpd:  Next Update = "));
    ASSERT_TRUE(TickUntil(
        [&] { return server.RequestCount(kConfigPath) == 1 && !client->UpdateRunning(); }));
    EXPECT_EQ(app->base.GetDword("NextUpdate"),
              NextUpdateFrom("01/01/2030 12:00", CurrentStoreTime()));
}

}  // namespace

// The store's disk fills up under the running program: a small filesystem
// of its own (a tmpfs in a mount namespace of the test's own), filled to
// the last byte while jobs run, then freed.
#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "Zk40Fixture.h"

using namespace zk40;
using namespace zk40test;

namespace {

struct StoreFullFixture : Zk40Fixture {
    bool mounted = false;

    void SetUp() override {
        // Root may make a mount namespace of its own; anyone else may make
        // one inside a user namespace of their own.
        if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            GTEST_SKIP() << "no mount namespace can be made here: " << strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        ASSERT_EQ(system(("mkdir -p '" + paths.dataDir + "'").c_str()), 0);
        ASSERT_EQ(mount("tmpfs", paths.dataDir.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0)
            << strerror(errno);
        mounted = true;
        Zk40Fixture::SetUp();
    }
    void TearDown() override {
        app.reset();
        if (mounted) umount2(paths.dataDir.c_str(), MNT_DETACH);
    }

    // Writes a file until the disk takes no more. The store's write-ahead
    // log is emptied first, as it is whenever the program has been quiet a
    // while: else the room the log already has would take the next writes.
    void FillDisk() {
        ASSERT_EQ(sqlite3_exec(app->Store()->Handle(), "PRAGMA wal_checkpoint(TRUNCATE)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        const int fd = open((paths.dataDir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        static const char block[64 * 1024] = {};
        size_t chunk = sizeof block;
        while (chunk > 0) {
            if (write(fd, block, chunk) < 0) chunk /= 2;
        }
        close(fd);
    }
    void FreeDisk() { ASSERT_EQ(unlink((paths.dataDir + "/filler").c_str()), 0); }
    size_t Lines(const std::string& file) { return Count(ReadFile(file), "\n"); }
};

TEST_F(StoreFullFixture, AFullDiskHoldsRunsUntilItIsFreedAndSaysWhy) {
    // A job that holds its run until told to end, so that the disk fills
    // while it runs and its end cannot be written.
    const std::string count = dir / "hold.count", go = dir / "go", man = dir / "man.count";
    std::string out;
    ASSERT_EQ(Zk40({"add", "hold", "--kind", "manually", "--", "/bin/sh", "-c",
                    "echo run >> " + count + "; while [ ! -e " + go + " ]; do sleep 0.05; done"},
                   &out),
              0)
        << out;
    ASSERT_EQ(Zk40({"add", "man", "--kind", "manually", "--", "/bin/sh", "-c",
                    "echo run >> " + man},
                   &out),
              0)
        << out;
    ChildProcess p = StartInstance();
    ASSERT_EQ(Zk40({"run", "hold"}, &out), 0) << out;
    ASSERT_TRUE(WaitFor([&] { return Lines(count) == 1; }, 30000)) << p.Output();

    FillDisk();
    WriteFile(go, "");
    // The end of the run cannot be written: the program says so, once, and
    // in its status.
    const std::string why = "no space left on the store's disk";
    ASSERT_TRUE(WaitFor([&] { return Zk40({"status"}, &out) == 1; }, 30000)) << out << p.Output();
    EXPECT_NE(out.find(why), std::string::npos) << out;
    EXPECT_NE(out.find(paths.dataDir), std::string::npos) << out;
    // A run that cannot be recorded is refused, not claimed.
    EXPECT_EQ(Zk40({"run", "man"}, &out), 1) << out;
    EXPECT_NE(out.find("could not be recorded"), std::string::npos) << out;
    EXPECT_NE(out.find(why), std::string::npos) << out;
    // A change that cannot be stored names the disk, not a damaged store.
    EXPECT_EQ(Zk40({"add", "more", "--kind", "manually", "--", "/bin/true"}, &out), 1) << out;
    EXPECT_NE(out.find(why), std::string::npos) << out;
    // The job whose new state was lost is not taken for due again: a few
    // scheduling passes go by and it has run once.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(Lines(count), 1u) << p.Output();
    EXPECT_EQ(Count(p.Output(), "Cannot write the store: " + why), 1u) << p.Output();

    FreeDisk();
    // Without a restart: writing is tried again, the trouble is over, and
    // both jobs run when asked.
    ASSERT_TRUE(WaitFor([&] { return Zk40({"status"}, &out) == 0; }, 60000)) << out << p.Output();
    EXPECT_NE(p.Output().find("Store:  Writing works again"), std::string::npos) << p.Output();
    ASSERT_EQ(Zk40({"run", "man"}, &out), 0) << out;
    ASSERT_TRUE(WaitFor([&] { return Lines(man) == 1; }, 30000)) << p.Output();
    ASSERT_EQ(Zk40({"run", "hold"}, &out), 0) << out;
    ASSERT_TRUE(WaitFor([&] { return Lines(count) == 2; }, 30000)) << p.Output();
    // What the program went on with while the disk was full reached the
    // store: the held job is known to run never again by itself.
    ASSERT_TRUE(WaitFor([&] { return Zk40({"list"}, &out) == 0 && Count(out, "never") >= 2; },
                        30000))
        << out;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(60000), 0) << p.Output();
}

TEST_F(StoreFullFixture, ToolsNameAFullDiskAsTheCause) {
    // With no program running: the history of a store whose tables could
    // not be made reads as empty, and writes name the disk.
    FillDisk();
    std::string out;
    EXPECT_EQ(Zk40({"add", "x", "--kind", "manually", "--", "/bin/true"}, &out), 1) << out;
    EXPECT_NE(out.find("no space left on the store's disk"), std::string::npos) << out;
    std::vector<std::string> reg{ZK40_REG_BIN, "add", "HKCU\\Software\\Filler", "/v", "x", "/t",
                                 "REG_SZ",     "/d",  std::string(100000, 'x'), "/f"};
    EXPECT_EQ(RunProcess(reg, &out, 60000), 1) << out;
    EXPECT_EQ(out.find("corrupt"), std::string::npos) << out;
    EXPECT_NE(out.find("space"), std::string::npos) << out;
}

}  // namespace

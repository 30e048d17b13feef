/*
 * Tests the connection monitor, the PPP connection and phonebook listings, and the first-run
 * choice and commands that store a connection type. Each fixture builds a fake network folder
 * under a temporary directory, with one subfolder per interface holding type, operstate and flags
 * files, plus a peers folder, and passes both through PppPaths to the code under test. Poll cases
 * are tables of steps run against one monitor: each step rebuilds the network, polls with a
 * connection type, and checks the texts announced, whether updates are allowed and the state text.
 * The store tests seed login values into a real application store, then check what the first-run
 * choice and the commands write back and report. The last test works in a private network
 * namespace and is skipped where one cannot be made.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "store/AppStore.h"
#include "store/Store.h"
#include "support/StoreTime.h"
#include "update/Connection.h"
#include "update/UpdateProgress.h"

using namespace zk40;
using zk40test::TempDir;
using zk40test::WriteFile;
namespace fs = std::filesystem;

namespace {

// One interface as the fake folder holds it; AddInterface writes each text field verbatim, with a
// trailing newline, to the file of the same name.
struct Iface {
    const char* name;
    const char* type;
    const char* operstate;
    const char* flags;
};

// The interfaces of /sys/class/net that matter here. Flags are the kernel's
// hex text: 0x1 up, 0x40 running; 0x10d1 is a working PPP link.
const Iface kEth0{"eth0", "1", "up", "0x1003"};
// Loopback, not PPP, so NoPpp has interfaces present but no link to find.
const Iface kLo{"lo", "772", "unknown", "0x9"};
const Iface kPppUp{"ppp0", "512", "unknown", "0x10d1"};
// These flags lack 0x1, so the link is down by its flags as well as by its operstate.
const Iface kPppDown{"ppp0", "512", "down", "0x1090"};
// 0x1091 has 0x1 but lacks 0x40, so the link is up but not running.
const Iface kPppUpNotRunning{"ppp0", "512", "unknown", "0x1091"};
// The flags are those of a working link and only operstate says down;
// DialUpFlagsUpButOperStateDown expects off-line, so flags alone are not enough.
const Iface kPppOperDown{"ppp0", "512", "down", "0x10d1"};
// SecondPppUp lists this after a down ppp0, to show that one down link does not hide a working
// one.
const Iface kPpp1Up{"ppp1", "512", "up", "0x10d1"};
// Named like a PPP link, up and running, but of another type.
const Iface kFakePpp{"ppp9", "5120", "unknown", "0x10d1"};

// Each value names one layout of the fake folder; Missing means no net folder at all, so listing
// it fails.
enum class Net { Missing, NoPpp, PppUp, PppDown, PppNotRunning, PppOperDown, SecondPppUp, FakePpp };

// Maps a layout to its interfaces; Missing yields an empty list, and MakeNet returns before using
// it anyway.
std::vector<Iface> InterfacesOf(Net net) {
    switch (net) {
        case Net::Missing:
            return {};
        case Net::NoPpp:
            return {kEth0, kLo};
        case Net::PppUp:
            return {kEth0, kPppUp};
        case Net::PppDown:
            return {kEth0, kPppDown};
        case Net::PppNotRunning:
            return {kPppUpNotRunning};
        case Net::PppOperDown:
            return {kPppOperDown};
        case Net::SecondPppUp:
            return {kPppDown, kPpp1Up};
        case Net::FakePpp:
            return {kEth0, kFakePpp};
    }
    // Reached only for a value outside the enum, after the switch falls through.
    return {};
}

// Members are built in declaration order, so dir exists before paths is formed from it; gtest
// makes a new fixture, and so a new directory, for each test.
class ConnectionTest : public ::testing::Test {
protected:
    TempDir dir;
    // Neither folder is created here; tests make them as needed, so an absent folder is a case of
    // its own.
    PppPaths paths{dir / "peers", dir / "net"};

    // Removes the whole net folder first, so interfaces from an earlier step never carry over into
    // the next.
    void MakeNet(Net net) {
        fs::remove_all(paths.netDir);
        if (net == Net::Missing) return;
        fs::create_directories(paths.netDir);
        for (const Iface& i : InterfacesOf(net)) AddInterface(i);
    }
    // Adds to whatever the folder already holds, which lets a test mix a layout with extra
    // interfaces.
    void AddInterface(const Iface& i) {
        std::string d = paths.netDir + "/" + i.name;
        fs::create_directories(d);
        WriteFile(d + "/type", std::string(i.type) + "\n");
        WriteFile(d + "/operstate", std::string(i.operstate) + "\n");
        WriteFile(d + "/flags", std::string(i.flags) + "\n");
    }
};

// ---------------------------------------------------------------------------
// Polling

struct PollStep {
    // net is the layout before the poll, connType goes to Poll, reported is what the callback must
    // receive during that poll only, and allowed is the expected UpdatesAllowed afterwards.
    Net net;
    uint32_t connType;
    std::vector<std::string> reported;
    bool allowed;
};

// The steps of one case share a single monitor, so state carries from one poll to the next.
struct PollCase {
    const char* name;
    std::vector<PollStep> steps;
};

// Read with the layouts: type 2 goes on-line whatever the network, 1 follows a running PPP-typed
// link, 0 goes off-line, and 3 or 7 leave the state as it was. A poll announces a text only when
// the state changes, except that each failed listing under type 1 announces Unknown again.
const std::vector<PollCase> kPollCases = {
    {"DedicatedGoesOnLineOnceAndStays",
     {{Net::Missing, 2, {"On-Line"}, true},
      {Net::Missing, 2, {}, true},
      {Net::Missing, 2, {}, true}}},
    {"NoneLeavesDoubtfulStartOffLine",
     {{Net::PppUp, 0, {"Off-Line"}, false}, {Net::PppUp, 0, {}, false}}},
    {"NoneAfterOnLine",
     {{Net::Missing, 2, {"On-Line"}, true}, {Net::Missing, 0, {"Off-Line"}, false}}},
    {"DialUpWithoutPppFromDoubtful",
     {{Net::NoPpp, 1, {"Off-Line"}, false}, {Net::NoPpp, 1, {}, false}}},
    {"DialUpWithoutPppAfterOnLine",
     {{Net::NoPpp, 2, {"On-Line"}, true}, {Net::NoPpp, 1, {"Off-Line"}, false}}},
    {"DialUpWithPppUp", {{Net::PppUp, 1, {"On-Line"}, true}, {Net::PppUp, 1, {}, true}}},
    {"DialUpLinkDropsAndReturns",
     {{Net::PppUp, 1, {"On-Line"}, true},
      {Net::PppDown, 1, {"Off-Line"}, false},
      {Net::PppUp, 1, {"On-Line"}, true}}},
    {"DialUpUpButNotRunning", {{Net::PppNotRunning, 1, {"Off-Line"}, false}}},
    {"DialUpFlagsUpButOperStateDown", {{Net::PppOperDown, 1, {"Off-Line"}, false}}},
    {"DialUpLooksPastADownLink", {{Net::SecondPppUp, 1, {"On-Line"}, true}}},
    {"DialUpGoesByTypeNotName", {{Net::FakePpp, 1, {"Off-Line"}, false}}},
    {"DialUpListingFailsEveryPoll",
     {{Net::Missing, 1, {"Unknown"}, false},
      {Net::Missing, 1, {"Unknown"}, false},
      {Net::NoPpp, 1, {"Off-Line"}, false}}},
    // On-line stays set while the listing fails, yet updates are held back
    // and the next good look must announce the state again.
    {"DialUpListingFailsWhileOnLine",
     {{Net::PppUp, 1, {"On-Line"}, true},
      {Net::Missing, 1, {"Unknown"}, false},
      {Net::PppUp, 1, {"On-Line"}, true}}},
    {"OtherValuesChangeNothing",
     {{Net::PppUp, 3, {}, false}, {Net::PppUp, 2, {"On-Line"}, true}, {Net::Missing, 7, {}, true}}},
};

// A fresh monitor per case starts as Unknown with updates held back.
TEST_F(ConnectionTest, PollingFollowsConnTypeAndReportsOnlyChanges) {
    for (const PollCase& c : kPollCases) {
        SCOPED_TRACE(c.name);
        // Collects every text the monitor announces through its callback.
        std::vector<std::string> reported;
        TConnectionMonitor monitor(paths, [&](const std::string& t) { reported.push_back(t); });
        EXPECT_EQ(monitor.StateText(), "Unknown");
        EXPECT_FALSE(monitor.UpdatesAllowed());
        // The last text announced; when a poll announces nothing, StateText must still equal the
        // earlier one.
        std::string shown = "Unknown";
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const PollStep& s = c.steps[i];
            SCOPED_TRACE("poll " + std::to_string(i + 1));
            MakeNet(s.net);
            // Cleared before each poll so that only this poll's announcements are compared.
            reported.clear();
            monitor.Poll(s.connType);
            EXPECT_EQ(reported, s.reported);
            EXPECT_EQ(monitor.UpdatesAllowed(), s.allowed);
            if (!s.reported.empty()) shown = s.reported.back();
            EXPECT_EQ(monitor.StateText(), shown);
        }
    }
}

// After an on-line dial-up poll, a failed listing leaves OnLine true but sets Doubtful, and in
// that state UpdatesAllowed is false.
TEST_F(ConnectionTest, FailedListingKeepsOnLineButMakesDoubtful) {
    TConnectionMonitor monitor(paths);
    MakeNet(Net::PppUp);
    monitor.Poll(kConnDialUp);
    MakeNet(Net::Missing);
    monitor.Poll(kConnDialUp);
    EXPECT_TRUE(monitor.OnLine());
    EXPECT_TRUE(monitor.Doubtful());
    EXPECT_FALSE(monitor.UpdatesAllowed());
}

// ---------------------------------------------------------------------------
// The PPP layer itself

TEST_F(ConnectionTest, ConnectionsAreThePppInterfacesSorted) {
    // The folder ends up with eth0, lo, ppp1, a down ppp0, ppp9 of another type and bond0 with no
    // files; only the two PPP-typed entries are expected, in name order although ppp1 was made
    // first.
    MakeNet(Net::NoPpp);
    AddInterface(kPpp1Up);
    AddInterface(kPppDown);
    AddInterface(kFakePpp);
    fs::create_directories(paths.netDir + "/bond0");  // no type file: skipped
    // Pre-filled so the test shows the list is replaced rather than appended to.
    std::vector<std::string> list{"stale"};
    ASSERT_EQ(_ZK40_RasEnumConnections(paths, &list), 0);
    EXPECT_EQ(list, (std::vector<std::string>{"ppp0", "ppp1"}));

    uint32_t state = 0;
    // Status is read from the folder at call time: ppp1 runs and is connected, ppp0 is down and
    // disconnected, and a name with no folder is an error.
    ASSERT_EQ(_ZK40_RasGetConnectStatus(paths, "ppp1", &state), 0);
    EXPECT_EQ(state, kRasConnected);
    ASSERT_EQ(_ZK40_RasGetConnectStatus(paths, "ppp0", &state), 0);
    EXPECT_EQ(state, kRasDisconnected);
    EXPECT_NE(_ZK40_RasGetConnectStatus(paths, "ppp5", &state), 0);  // gone since the listing
    // A name carrying a path is refused even though it leads to an existing link.
    EXPECT_NE(_ZK40_RasGetConnectStatus(paths, "../net/ppp1", &state), 0);

    // With no net folder the listing fails and leaves the list empty rather than holding the
    // earlier names.
    MakeNet(Net::Missing);
    EXPECT_NE(_ZK40_RasEnumConnections(paths, &list), 0);
    EXPECT_TRUE(list.empty());
}

// chatscripts is a folder, not an entry; dot files and names ending in ~ are skipped, and the rest
// sort by byte value, which puts Alpha before isp.
TEST_F(ConnectionTest, PhonebookListsPeerFilesSortedSkippingHiddenAndBackups) {
    fs::create_directories(paths.peersDir + "/chatscripts");
    for (const char* name : {"work", "isp", "Alpha", ".hidden", "isp~", "provider-2"})
        WriteFile(paths.peersDir + "/" + name, "noauth\n");
    std::vector<std::string> want{"Alpha", "isp", "provider-2", "work"};

    std::vector<std::string> entries;
    ASSERT_EQ(_ZK40_RasEnumEntries(paths, &entries), 0);
    EXPECT_EQ(entries, want);
    // PhonebookEntries gives the same list as the enumeration, without a status code.
    EXPECT_EQ(PhonebookEntries(paths), want);

    // Without a peers folder the enumeration returns an error while PhonebookEntries just yields
    // nothing.
    fs::remove_all(paths.peersDir);
    EXPECT_NE(_ZK40_RasEnumEntries(paths, &entries), 0);
    EXPECT_TRUE(PhonebookEntries(paths).empty());
}

// ---------------------------------------------------------------------------
// First run and the commands, on a real store

const StoreTime kNextUpdate = ToStoreTime(2026, 12, 10, 4, 18, 20);
// Expected progress texts: this one after a type that leads to scheduled updates, showing the
// seeded NextUpdate, the next when no connection is set.
const char kNextUpdateText[] = "SysUpd:  Next Update = 2026-12-10 04:18:20.";
const char kLocalText[] = "SysUpd:  Local Update Mode.";

// Adds a real application store in the same temporary directory and a progress sink that records
// every text.
class ConnectionStoreTest : public ConnectionTest {
protected:
    TAppStore app{TStore::Open(dir / "store.db")};
    // A reference into app, valid as long as the fixture's app lives.
    const TRegKey& base = app.base;
    TRecordingProgress progress;

    void SetUp() override {
        ASSERT_TRUE(base.IsValid());
        Seed();
    }
    // Called again for each table case, so each case starts from the same login values and
    // NextUpdate.
    void Seed() {
        base.SetString("DunEntry", "isp");
        base.SetString("DunUsername", "me");
        base.SetString("DunPassword", "secret");
        base.SetDword("NextUpdate", kNextUpdate);
    }
    // ConnType is read with default 99, so a missing value fails the comparison instead of
    // matching by chance.
    void ExpectStored(uint32_t connType, const char* entry, const char* user, const char* pass) {
        EXPECT_EQ(base.GetDword("ConnType", 99), connType);
        EXPECT_EQ(base.GetString("DunEntry"), entry);
        EXPECT_EQ(base.GetString("DunUsername"), user);
        EXPECT_EQ(base.GetString("DunPassword"), pass);
    }
};

// One first-run case: whether it runs headless, whether a dialog callback exists, the dialog's
// answer, whether the dialog must be called once, and the type, login and texts expected
// afterwards.
struct FirstRunCase {
    const char* name;
    bool headless;
    bool dialogGiven;
    std::optional<ConnectionSettings> answer;  // nullopt: Cancel
    bool expectAsked;
    uint32_t connType;
    const char *entry, *user, *pass;
    std::vector<std::string> texts;
};

// Headless runs, runs without a dialog and Cancel all store type 0 and keep the seeded login; an
// accepted answer is stored whole, empty username and password included, and types 1 and 2 show
// the next update while 0 shows local mode.
const std::vector<FirstRunCase> kFirstRunCases = {
    {"HeadlessSettlesOnNoConnection",
     true,
     true,
     ConnectionSettings{2, "x", "y", "z"},
     false,
     0,
     "isp",
     "me",
     "secret",
     {kLocalText}},
    {"NoDialogSettlesOnNoConnection",
     false,
     false,
     std::nullopt,
     false,
     0,
     "isp",
     "me",
     "secret",
     {kLocalText}},
    {"CancelStoresNoConnection",
     false,
     true,
     std::nullopt,
     true,
     0,
     "isp",
     "me",
     "secret",
     {kLocalText}},
    {"DedicatedWithDefaultLogin",
     false,
     true,
     ConnectionSettings{2, "work", "", ""},
     true,
     2,
     "work",
     "",
     "",
     {kNextUpdateText}},
    {"DialUpKeepsTheLogin",
     false,
     true,
     ConnectionSettings{1, "work", "bob", "pw"},
     true,
     1,
     "work",
     "bob",
     "pw",
     {kNextUpdateText}},
    {"NoConnectionChosen",
     false,
     true,
     ConnectionSettings{0, "isp", "", ""},
     true,
     0,
     "isp",
     "",
     "",
     {kLocalText}},
};

// The route file holds one eth0 line with destination 00000000, a default route, which is what
// makes the dialog find the dedicated line preselected.
TEST_F(ConnectionStoreTest, FirstRunAsksOnceAndStoresTheAnswer) {
    const RouteFiles routes{dir / "route", dir / "ipv6_route"};
    WriteFile(routes.ipv4,
              "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
              "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\n");
    for (const FirstRunCase& c : kFirstRunCases) {
        SCOPED_TRACE(c.name);
        Seed();
        // Reset to not chosen for each case, since the previous case stored a choice and a stored
        // choice makes first run do nothing.
        base.SetDword("ConnType", kConnNotChosen);
        progress.all.clear();

        int asked = 0;
        // Left empty when dialogGiven is false, so FirstRunConnectionChoice has no dialog to call.
        ConnectionDialog dialog;
        if (c.dialogGiven) {
            dialog = [&](ConnectionSettings& s) {
                ++asked;
                // The dedicated line is preselected (the machine has a
                // default route), the stored login is offered, and the
                // choice is already on record while the dialog is open.
                EXPECT_EQ(s.connType, kConnDedicated);
                EXPECT_EQ(s.dunEntry, "isp");
                EXPECT_EQ(s.dunUsername, "me");
                EXPECT_EQ(s.dunPassword, "secret");
                EXPECT_EQ(base.GetDword("ConnType"), kConnDedicated);
                // A missing answer stands for Cancel: the dialog returns false and leaves s as
                // offered.
                if (!c.answer) return false;
                s = *c.answer;
                return true;
            };
        }
        // The first case passes headless together with a dialog, and expects no call, so headless
        // takes precedence.
        FirstRunConnectionChoice(base, progress, c.headless, dialog, routes);
        EXPECT_EQ(asked, c.expectAsked ? 1 : 0);
        ExpectStored(c.connType, c.entry, c.user, c.pass);
        EXPECT_EQ(progress.all, c.texts);
    }
}

// With dedicated already stored, first run neither asks, reports, nor changes the login.
TEST_F(ConnectionStoreTest, FirstRunDoesNothingOnceAChoiceIsStored) {
    base.SetDword("ConnType", kConnDedicated);
    bool asked = false;
    FirstRunConnectionChoice(base, progress, false, [&](ConnectionSettings&) {
        asked = true;
        return false;
    });
    EXPECT_FALSE(asked);
    EXPECT_TRUE(progress.all.empty());
    ExpectStored(kConnDedicated, "isp", "me", "secret");
}

// Relies on the store's default instead of writing ConnType, so it covers a fresh store, where a
// headless first run settles on no connection.
TEST_F(ConnectionStoreTest, FirstRunOnAFreshStoreTakesTheDefaultOfNotChosen) {
    // The application store binds ConnType to 3 when it first opens.
    ASSERT_EQ(base.GetDword("ConnType", 99), kConnNotChosen);
    FirstRunConnectionChoice(base, progress, true);
    EXPECT_EQ(base.GetDword("ConnType", 99), kConnNone);
    EXPECT_EQ(progress.last, kLocalText);
}

// A command under test, with the type it must store and the one text it must report.
struct CommandCase {
    const char* name;
    void (*command)(const TRegKey&, IUpdateProgress&);
    uint32_t connType;
    const char* text;
};

TEST_F(ConnectionStoreTest, CommandsStoreTheTypeAndShowTheUpdateMode) {
    const CommandCase cases[] = {
        {"DialUp", SetConnectionDialUp, kConnDialUp, kNextUpdateText},
        {"Dedicated", SetConnectionDedicated, kConnDedicated, kNextUpdateText},
        {"None", SetConnectionNone, kConnNone, kLocalText},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        base.SetDword("ConnType", kConnNotChosen);
        progress.all.clear();
        // Set to a nonzero value so the test sees each command reset the progress to 0.
        progress.progress = 55;
        c.command(base, progress);
        ExpectStored(c.connType, "isp", "me", "secret");
        EXPECT_EQ(progress.all, std::vector<std::string>{c.text});
        EXPECT_EQ(progress.progress, 0);
    }
}

}  // namespace

// A link that changes state is heard through netlink without polling. The
// change is made in a network namespace of a thread of our own (root only),
// so nothing outside the test sees it.
TEST(ConnectionWatch, HearsALinkComingUpInItsNamespace) {
    // Results leave the thread as strings and are acted on after join, since GTEST_SKIP only skips
    // when it runs in the test body.
    std::string skip, failure;
    // unshare affects the calling thread, so a thread of its own keeps the test's main thread
    // outside the new namespace.
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            skip = "cannot make a network namespace here (needs root)";
            return;
        }
        // Made inside the namespace, so its netlink socket hears only this namespace's links.
        TConnectionMonitor monitor;
        if (!monitor.Watch()) {
            failure = "no netlink socket";
            return;
        }
        // A new namespace holds only lo, still down, so nothing should be pending before the flag
        // change.
        if (monitor.DrainLinkEvents()) failure = "an event before anything changed";
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        // Reads the current flags first, so adding IFF_UP keeps the others.
        ioctl(s, SIOCGIFFLAGS, &ifr);
        ifr.ifr_flags |= IFF_UP;
        if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) failure = "cannot bring lo up";
        close(s);
        pollfd p{monitor.WatchFd(), POLLIN, 0};
        // Waits up to ten seconds for the socket to become readable; then the drain must find a
        // link event among what arrived.
        if (poll(&p, 1, 10000) != 1) failure = "no notification";
        else if (!monitor.DrainLinkEvents()) failure = "the notification was not a link change";
    });
    t.join();
    // Skips only when the namespace could not be made; any other problem counts as a failure.
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(failure, "");
}

// The connection choice: its enable rules, what OK leaves, and the first
// windowed start that asks through it.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <filesystem>
#include <optional>

#include "DialogTest.h"
#include "dialogs/ConnectionDialog.h"

using namespace zk40;
using namespace zk40::dialogs;
using namespace zk40test;

namespace {

struct ConnectionDialogTest : DialogFixture {
    PppPaths ppp;
    void SetUp() override {
        DialogFixture::SetUp();
        ppp.peersDir = dir / "peers";
        ppp.netDir = dir / "net";
        std::filesystem::create_directories(ppp.peersDir);
        std::filesystem::create_directories(ppp.netDir);
        // The peer files are written empty because only their names become phonebook entries. They
        // are written in the order work, isp, backup, which is not sorted.
        for (const char* peer : {"work", "isp", "backup"}) WriteFile(ppp.peersDir + "/" + peer, "");
    }
};

TEST_F(ConnectionDialogTest, EnableRulesFollowTheChosenTypeTheEntryAndTheDefaultLogin) {
    // The dialog starts as dial-up on "isp", which exists in the phonebook, so the entry combo can
    // select it when it opens.
    TConnTypeDlg dlg(nullptr, {kConnDialUp, "isp", "", ""}, PhonebookEntries(ppp));
    EXPECT_EQ(dlg.windowTitle(), "Select Your Connection Type");
    auto* entry = Find<QComboBox>(&dlg, 21805);
    EXPECT_EQ(entry->currentText(), "isp");
    // PhonebookEntries returns the names sorted, so "backup" comes first even though it was
    // written last.
    EXPECT_EQ(entry->itemText(0), "backup") << "sorted";
    // Looks up a control by id and reports whether it is enabled. Id 1 is the OK button.
    auto enabled = [&](int id) { return Find<QWidget>(&dlg, id)->isEnabled(); };
    // {radio clicked, then: entry, default login, username, OK}
    struct Case {
        int radio;
        bool entry, login, user, ok;
    };
    // The cases share one dialog and each click carries over to the next, so their order matters.
    // Dial-up (21803) comes last, and because default login (21806) is still checked, the user
    // name and password fields (21807, 21808) stay disabled.
    const Case cases[] = {{21802, false, false, false, true},
                          {21804, false, false, false, true},
                          {21803, true, true, false, true}};
    for (const Case& c : cases) {
        Click(&dlg, c.radio);
        EXPECT_EQ(enabled(21805), c.entry) << c.radio;
        EXPECT_EQ(enabled(21806), c.login) << c.radio;
        EXPECT_EQ(enabled(21807), c.user) << c.radio;
        // The password field follows the same expectation as the user name field, c.user.
        EXPECT_EQ(enabled(21808), c.user) << c.radio;
        EXPECT_EQ(enabled(1), c.ok) << c.radio;
    }
    // This clears the default-login box, so the dialog now asks for the user's own name and
    // password.
    Click(&dlg, 21806);  // own login
    EXPECT_TRUE(enabled(21807));
    EXPECT_TRUE(enabled(21808));
    // Index -1 leaves the combo with no entry selected, and while dial-up is chosen that must
    // disable OK.
    entry->setCurrentIndex(-1);
    EXPECT_FALSE(enabled(1)) << "dial-up without an entry";
}

TEST_F(ConnectionDialogTest, OkLeavesTheChoiceAndTheDefaultLoginEmptiesTheStoredOne) {
    // {clicks, stored before, what OK leaves}
    struct Case {
        std::vector<int> clicks;
        ConnectionSettings start, want;
    };
    // Case traces. The second case stores an empty entry and the fourth stores "gone", which is
    // not in the phonebook; both come back from OK with the first sorted entry, "backup". The
    // third case shows that clicking default login (21806) wipes a stored user name and password.
    const Case cases[] = {
        {{21804}, {kConnDialUp, "isp", "me", "pw"}, {kConnDedicated, "isp", "me", "pw"}},
        {{21802}, {kConnDedicated, "", "", ""}, {kConnNone, "backup", "", ""}},
        {{21806}, {kConnDialUp, "work", "me", "pw"}, {kConnDialUp, "work", "", ""}},
        {{}, {kConnDialUp, "gone", "", ""}, {kConnDialUp, "backup", "", ""}},
    };
    for (const Case& c : cases) {
        // Each case starts from its own copy, because ChooseConnection writes into s.
        ConnectionSettings s = c.start;
        // The clicks are queued to run once ChooseConnection's dialog is modal. OK (id 1) closes
        // the dialog, so ChooseConnection returns true.
        WhenModal([&](QWidget* dlg) {
            for (int id : c.clicks) Click(dlg, id);
            Click(dlg, 1);
        });
        ASSERT_TRUE(ChooseConnection(nullptr, s, ppp));
        EXPECT_EQ(s.connType, c.want.connType);
        EXPECT_EQ(s.dunEntry, c.want.dunEntry);
        EXPECT_EQ(s.dunUsername, c.want.dunUsername);
        EXPECT_EQ(s.dunPassword, c.want.dunPassword);
    }
}

TEST_F(ConnectionDialogTest, EmptyPhonebookKeepsOkDisabledForDialUp) {
    // With the peers directory gone, PhonebookEntries has no names to list.
    std::filesystem::remove_all(ppp.peersDir);
    TConnTypeDlg dlg(nullptr, {kConnDialUp, "isp", "", ""}, PhonebookEntries(ppp));
    EXPECT_FALSE(Find<QPushButton>(&dlg, 1)->isEnabled());
    // Choosing 21802 needs no phonebook entry, so OK becomes enabled again.
    Click(&dlg, 21802);
    EXPECT_TRUE(Find<QPushButton>(&dlg, 1)->isEnabled());
}

// The kernel's tables as /proc shows them: a heading and one line per route.
constexpr char kIpv4Heading[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
constexpr char kIpv4Default[] = "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
constexpr char kIpv4Subnet[] = "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
constexpr char kIpv6Default[] =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fd000000000000000000000000000001 00000400 00000003 00000000 00000003     eth0\n";
// What a machine without IPv6 connectivity lists: an unreachable default
// on the loopback interface.
constexpr char kIpv6Unreachable[] =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
constexpr char kIpv6Local[] =
    "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000002 00000000 00000001     eth0\n";

TEST_F(ConnectionDialogTest, FirstStartPreselectsDedicatedOnlyWithADefaultRoute) {
    // {IPv4 table, IPv6 table (none: no such file), radio preselected}
    struct Case {
        std::string ipv4;
        std::optional<std::string> ipv6;
        int radio;
    };
    // A default route in either table preselects dedicated (21804). A subnet-only IPv4 table, the
    // unreachable loopback default, a default that is not up, and an empty file each preselect
    // 21802. The last two cases have no IPv6 file at all.
    const Case cases[] = {
        {std::string(kIpv4Heading) + kIpv4Subnet + kIpv4Default, kIpv6Local, 21804},
        {std::string(kIpv4Heading) + kIpv4Subnet, kIpv6Unreachable, 21802},
        {kIpv4Heading, std::string(kIpv6Local) + kIpv6Default, 21804},
        {std::string(kIpv4Heading) + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\n",
         std::nullopt, 21802},  // not up
        {"", std::nullopt, 21802},
    };
    for (const Case& c : cases) {
        // RouteFiles tells FirstRunConnectionChoice which tables to read, so each case controls
        // exactly what it sees.
        RouteFiles routes{dir / "route", dir / "ipv6_route"};
        WriteFile(routes.ipv4, c.ipv4);
        // An earlier case may have written an IPv6 file, so it is removed before this case decides
        // whether to write one.
        std::filesystem::remove(routes.ipv6);
        if (c.ipv6) WriteFile(routes.ipv6, *c.ipv6);
        // The previous round's OK stored a choice, so the choice is reset before each round.
        app->base.SetDword("ConnType", kConnNotChosen);
        TRecordingProgress progress;
        WhenModal([&](QWidget* dlg) {
            for (int radio : {21802, 21803, 21804})
                EXPECT_EQ(Find<QRadioButton>(dlg, radio)->isChecked(), radio == c.radio)
                    << c.ipv4 << " radio " << radio;
            // Neither preselected radio needs a phonebook entry, so OK is open in every case.
            EXPECT_TRUE(Find<QPushButton>(dlg, 1)->isEnabled());
            Click(dlg, 1);
        });
        FirstRunConnectionChoice(app->base, progress, false, ConnectionDialogFor(nullptr, ppp),
                                 routes);
        // Accepting the preselection stores dedicated for 21804 and no connection for 21802.
        EXPECT_EQ(app->base.GetDword("ConnType"),
                  c.radio == 21804 ? kConnDedicated : kConnNone);
    }
}

TEST_F(ConnectionDialogTest, FirstStartCancelMeansNoConnection) {
    RouteFiles routes{dir / "route", dir / "ipv6_route"};
    // A default route is present, so Cancel is tested against a machine that would otherwise be
    // offered dedicated.
    WriteFile(routes.ipv4, std::string(kIpv4Heading) + kIpv4Default);
    TRecordingProgress progress;
    WhenModal([](QWidget* dlg) { Click(dlg, 2); });
    FirstRunConnectionChoice(app->base, progress, false, ConnectionDialogFor(nullptr, ppp),
                             routes);
    EXPECT_EQ(app->base.GetDword("ConnType"), kConnNone);
    // Compare the OK path below, whose last progress line names the next update instead.
    EXPECT_EQ(progress.last, "SysUpd:  Local Update Mode.");
}

TEST_F(ConnectionDialogTest, TheDialogIsWideEnoughForItsTitle) {
    TConnTypeDlg dlg(nullptr, {kConnNone, "", "", ""}, PhonebookEntries(ppp));
    dlg.show();
    QApplication::processEvents();
    // The title width is measured with a bold copy of the dialog's font.
    QFont bold = dlg.font();
    bold.setBold(true);
    // The title beside the window's icon and its close, maximise and
    // minimise buttons.
    const int bar = dlg.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &dlg);
    // Four title-bar heights leave room for the icon and the three buttons the comment above
    // names. Each is allowed one bar height of width.
    EXPECT_GE(dlg.width(), QFontMetrics(bold).horizontalAdvance(dlg.windowTitle()) + 4 * bar);
}

TEST_F(ConnectionDialogTest, FirstStartOkStoresTheChoiceAndItsLogin) {
    TRecordingProgress progress;
    WhenModal([](QWidget* dlg) {
        Click(dlg, 21803);
        // setCurrentText selects the existing "work" entry in the combo.
        Find<QComboBox>(dlg, 21805)->setCurrentText("work");
        Click(dlg, 21806);
        Find<QLineEdit>(dlg, 21807)->setText("alice");
        Find<QLineEdit>(dlg, 21808)->setText("secret");
        Click(dlg, 1);
    });
    FirstRunConnectionChoice(app->base, progress, false, ConnectionDialogFor(nullptr, ppp),
                             {dir / "route", dir / "ipv6_route"});
    EXPECT_EQ(app->base.GetDword("ConnType"), kConnDialUp);
    EXPECT_EQ(app->base.GetString("DunEntry"), "work");
    EXPECT_EQ(app->base.GetString("DunUsername"), "alice");
    EXPECT_EQ(app->base.GetString("DunPassword"), "secret");
    // rfind with position 0 tests that the line starts with this prefix; the time that follows is
    // not checked.
    EXPECT_EQ(progress.last.rfind("SysUpd:  Next Update = ", 0), 0u) << progress.last;
}

}  // namespace

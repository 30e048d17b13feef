// Loading, unloading and choosing action types through the real module host.
#include <QPushButton>
#include <QTreeWidget>

#include "ModuleClientFixture.h"
#include "dialogs/ActionTypeDialogs.h"

using namespace zk40;
using namespace zk40::dialogs;
using namespace zk40test;

namespace {

// Adds a second vendor, ACME, with two modules: MAILER, whose file is not on disk and which asks
// for build 20, and FUTURE, which asks for build 99. StartClient runs last, after these store
// entries are written.
struct ActionTypesTest : ModuleClientFixture {
    void SetUp() override {
        ModuleClientFixture::SetUp();
        // A second vendor whose module is not on disk, and a module that
        // needs a newer program.
        TRegKey(actions, "ACME").SetString("VENDOR", "Acme Tools");
        TRegKey mk(actions, "ACME\\MAILER");
        mk.SetString("NAME", "Mailer");
        mk.SetString("LONGNAME", "Mail Sender");
        mk.SetString("AVAILVER", "3");
        mk.SetString("MINBASE", "20");
        mk.SetString("URL", "http://127.0.0.1:9/mailer.zkz");
        TRegKey(mk, "SENDMAIL").SetString("DESC", "Sends mail");
        TRegKey future(actions, "ACME\\FUTURE");
        future.SetString("LONGNAME", "From the future");
        future.SetString("MINBASE", "99");
        TRegKey(future, "ANY").SetString("DESC", "Not for this build");
        StartClient();
    }
    // Returns the first item, in the tree's iteration order, whose first column starts with
    // prefix, or null if none matches. Prefixes spare the tests the version suffixes.
    static QTreeWidgetItem* Node(QTreeWidget* tree, const QString& prefix) {
        for (QTreeWidgetItemIterator it(tree); *it; ++it)
            if ((*it)->text(0).startsWith(prefix)) return *it;
        return nullptr;
    }
    // In these tests, 1 marks a module, 2 a release note, 3 an unchosen action and 4 a chosen or
    // loaded action.
    static int Image(QTreeWidgetItem* item) { return item->data(0, kImageRole).toInt(); }
};

// Run Program is loaded first, so its action shows as loaded (4) while Mailer's stays unchosen
// (3). FUTURE must not appear because its build 99 is above this build.
TEST_F(ActionTypesTest, TreeShowsVendorsModulesTypesAndNotesOfThisBuild) {
    LoadRunProgram();
    TActionTypesDlg dlg(nullptr, *types);
    EXPECT_EQ(dlg.windowTitle(), "Load/Unload Action Types");
    auto* tree = Find<QTreeWidget>(&dlg, 21602);
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), ".Dentrax-14") << "our own vendor sorts first";
    EXPECT_EQ(tree->topLevelItem(1)->text(0), "Acme Tools");
    // {text, image}
    const std::pair<QString, int> nodes[] = {
        {"Program Runner (Run Program) [Latest Version: v1]", 1},
        {"Runs a program [Loaded Version: v1]", 4},
        {"[Rel 1] First release.", 2},
        {"[Rel 2] Time limits.", 2},
        {"Mail Sender (Mailer) [Latest Version: v3]", 1},
        {"Sends mail", 3},
    };
    for (const auto& [text, image] : nodes) {
        QTreeWidgetItem* item = Node(tree, text);
        // The lambda is called at once and lists every node's text. That list is printed only when
        // the item is missing.
        ASSERT_NE(item, nullptr) << text.toStdString() << " in " << [&] {
            std::string all;
            for (QTreeWidgetItemIterator it(tree); *it; ++it)
                all += (*it)->text(0).toStdString() + " | ";
            return all;
        }();
        EXPECT_EQ(item->text(0), text);
        EXPECT_EQ(Image(item), image) << text.toStdString();
    }
    EXPECT_EQ(Node(tree, "From the future"), nullptr) << "needs build 99";
    // The module whose action is loaded is shown expanded.
    EXPECT_TRUE(Node(tree, "Program Runner")->isExpanded());
}

// Toggle leaves vendor, module and release-note nodes unchanged and selects only action nodes.
// Unchecking the box directly also resets the image, so the check state drives it.
TEST_F(ActionTypesTest, OnlyActionNodesToggle) {
    TActionTypesDlg dlg(nullptr, *types);
    auto* tree = Find<QTreeWidget>(&dlg, 21602);
    for (const char* prefix : {".Dentrax-14", "Program Runner", "[Rel 1]"}) {
        QTreeWidgetItem* item = Node(tree, prefix);
        int before = Image(item);
        dlg.Toggle(item);
        EXPECT_EQ(Image(item), before) << prefix;
    }
    QTreeWidgetItem* action = Node(tree, "Runs a program");
    dlg.Toggle(action);
    EXPECT_EQ(Image(action), 4);
    action->setCheckState(0, Qt::Unchecked);  // a click on the box
    EXPECT_EQ(Image(action), 3);
}

// The hook runs once LoadActionTypes shows its dialog. It chooses the on-disk Run Program and the
// absent Mailer, then presses OK (button 1). The first is loaded in place and the second becomes
// the one pending download.
TEST_F(ActionTypesTest, OkLoadsWhatIsOnDiskQueuesWhatIsNotAndSaysSo) {
    WhenModal([](QWidget* dlg) {
        auto* tree = Find<QTreeWidget>(dlg, 21602);
        auto* self = static_cast<TActionTypesDlg*>(dlg);
        self->Toggle(Node(tree, "Runs a program"));
        self->Toggle(Node(tree, "Sends mail"));
        Click(dlg, 1);
    });
    ASSERT_TRUE(LoadActionTypes(nullptr, *types));
    EXPECT_NE(client->Modules().FindModule("DNTRX-14", "RUNPROG"), nullptr) << "loaded at once";
    EXPECT_EQ(TRegKey(actions, "DNTRX-14\\RUNPROG\\RUNPROGRAM").GetDword("LOADED"), 1u);
    ASSERT_EQ(client->Updates().Pending().size(), 1u);
    EXPECT_TRUE(QString::fromStdString(client->Updates().Pending()[0].Text).endsWith("Acme Tools:Sends mail"))
        << client->Updates().Pending()[0].Text;
    // A queued type is marked LOADED and given a FILENAME before its download ends.
    // APendingTypeCannotBeChosen relies on such a type showing as Pending.
    EXPECT_EQ(TRegKey(actions, "ACME\\MAILER\\SENDMAIL").GetDword("LOADED"), 1u);
    EXPECT_FALSE(TRegKey(actions, "ACME\\MAILER").GetString("FILENAME").empty());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].toStdString(),
              "The actions you have selected are now being loaded.  You will not be able to add "
              "them to a job until they finish downloading.");
}

// Newer action data of a type whose module is loaded is fetched as well,
// and that is a download the user is told of like any other.
TEST_F(ActionTypesTest, OkSaysSoWhenOnlyTheActionDataIsQueued) {
    // With the module loaded and the data version stored (1) below the announced one (2), OK
    // alone, with nothing toggled, queues one download for the action data.
    LoadRunProgram();
    TRegKey type(actions, "DNTRX-14\\RUNPROG\\RUNPROGRAM");
    type.SetString("ADVERSION", "1");
    type.SetString("ACTDATAVER", "2");
    type.SetString("ACTDATAURL", "http://127.0.0.1:9/runprog.dat");
    WhenModal([](QWidget* dlg) { Click(dlg, 1); });
    ASSERT_TRUE(LoadActionTypes(nullptr, *types));
    ASSERT_EQ(client->Updates().Pending().size(), 1u);
    EXPECT_NE(client->Modules().FindModule("DNTRX-14", "RUNPROG"), nullptr);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].startsWith("The actions you have selected are now being loaded."));
}

// Run Program starts loaded, so Toggle unchooses it. OK then unloads the module and clears LOADED.
// With no download queued, no message is shown.
TEST_F(ActionTypesTest, UnselectingALoadedTypeUnloadsItsModule) {
    LoadRunProgram();
    WhenModal([](QWidget* dlg) {
        static_cast<TActionTypesDlg*>(dlg)->Toggle(
            Node(Find<QTreeWidget>(dlg, 21602), "Runs a program"));
        Click(dlg, 1);
    });
    ASSERT_TRUE(LoadActionTypes(nullptr, *types));
    EXPECT_EQ(client->Modules().FindModule("DNTRX-14", "RUNPROG"), nullptr);
    EXPECT_EQ(TRegKey(actions, "DNTRX-14\\RUNPROG\\RUNPROGRAM").GetDword("LOADED"), 0u);
    EXPECT_TRUE(messages.empty()) << "nothing was queued";
}

// Button 2 cancels the dialog. The store export must match the one taken before it, byte for byte.
TEST_F(ActionTypesTest, CancelWritesNothingAndLoadsNothing) {
    const std::string before = StoreExport(*app);
    WhenModal([](QWidget* dlg) {
        auto* tree = Find<QTreeWidget>(dlg, 21602);
        auto* self = static_cast<TActionTypesDlg*>(dlg);
        self->Toggle(Node(tree, "Runs a program"));
        self->Toggle(Node(tree, "Sends mail"));
        Click(dlg, 2);
    });
    EXPECT_FALSE(LoadActionTypes(nullptr, *types));
    EXPECT_EQ(StoreExport(*app), before);
    EXPECT_EQ(client->Modules().ModuleCount(), 0u);
    EXPECT_TRUE(client->Updates().Pending().empty());
}

// The inner hook is registered from inside the outer one. It therefore handles the next modal, the
// select dialog that SelectActionType opens after the types dialog's OK.
TEST_F(ActionTypesTest, InsertActionSendsTheUserToLoadATypeFirstThenReturnsTheChosenOne) {
    WhenModal([](QWidget* types) {
        EXPECT_EQ(types->windowTitle(), "Load/Unload Action Types");
        static_cast<TActionTypesDlg*>(types)->Toggle(
            Node(Find<QTreeWidget>(types, 21602), "Runs a program"));
        WhenModal([](QWidget* select) {
            EXPECT_EQ(select->windowTitle(), "Select Action Type To Add To Job");
            auto* list = Find<QTreeWidget>(select, 21701);
            ASSERT_EQ(list->topLevelItemCount(), 1);
            EXPECT_EQ(list->topLevelItem(0)->text(0), "Loaded");
            EXPECT_EQ(list->topLevelItem(0)->text(1), "Dentrax-14");
            EXPECT_EQ(list->topLevelItem(0)->text(2), "Run Program");
            // OK stays disabled until a line is current.
            EXPECT_FALSE(Find<QPushButton>(select, 1)->isEnabled()) << "nothing selected yet";
            list->setCurrentItem(list->topLevelItem(0));
            EXPECT_TRUE(Find<QPushButton>(select, 1)->isEnabled());
            Click(select, 1);
        });
        Click(types, 1);
    });
    std::optional<ActionTypeId> chosen = SelectActionType(nullptr, *types);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, (ActionTypeId{"DNTRX-14", "RUNPROG", "RUNPROGRAM"}));
    ASSERT_EQ(messages.size(), 1u);
    // Only the opening notice is recorded. Loading Run Program from disk queued nothing, so no
    // "being loaded" message follows.
    EXPECT_TRUE(messages[0].startsWith("You currently have no available actions loaded."));
}

TEST_F(ActionTypesTest, APendingTypeCannotBeChosen) {
    LoadRunProgram();
    // LOADED set with no module present is how a type still downloading is stored.
    TRegKey(actions, "ACME\\MAILER\\SENDMAIL").SetDword("LOADED", 1);  // downloading
    TRegKey(actions, "ACME\\MAILER\\SENDMAIL").SetString("NAME", "Send Mail");
    TSelActionDlg dlg(nullptr, *types);
    auto* list = Find<QTreeWidget>(&dlg, 21701);
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->topLevelItem(0)->text(0), "Loaded") << "lines sorted by text";
    EXPECT_EQ(list->topLevelItem(1)->text(0), "Pending");
    // A Pending line keeps OK disabled, while the Loaded line enables it.
    list->setCurrentItem(list->topLevelItem(1));
    EXPECT_FALSE(Find<QPushButton>(&dlg, 1)->isEnabled());
    list->setCurrentItem(list->topLevelItem(0));
    EXPECT_TRUE(Find<QPushButton>(&dlg, 1)->isEnabled());
}

}  // namespace

// The window's commands with the real dialogs behind them, as the program
// installs them: each command opens its dialog, OK goes through and Cancel
// leaves the store as it was.
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTreeWidget>
#include <QWizard>
#include <cstdlib>

#include "../dialogs/DialogTest.h"
#include "WindowFixture.h"
#include "dialogs/ActionTypeDialogs.h"
#include "dialogs/JobPropertiesDialog.h"
#include "dialogs/JobWizard.h"
#include "jobs/JobDisplay.h"
#include "ui/Commands.h"
#include "ui/DialogWiring.h"

namespace zk40test {
namespace {

using namespace zk40;
using namespace zk40::ui;

struct DialogWiringTest : WindowFixture {
    void StartWithDialogs() {
        window = std::make_unique<TMainWindow>();
        InstallDialogs(window->Dialogs());
        client = std::make_unique<TZarkellClient>(*app, paths, clock, *window, nullptr);
        client->SetTickAlignment(false);
        window->Attach(*client, *app);
        client->SetupWindow();
        window->Started();
    }
    void TearDown() override {
        WindowFixture::TearDown();
        dialogs::SetMessageHook(nullptr);
        EXPECT_TRUE(NoDriverLeft()) << "a dialog the test drives never came up";
    }
};

TEST_F(DialogWiringTest, NewJobAndPropertiesGoThroughTheDialogsAndCancelWritesNothing) {
    app->SetFlagBit(kFlagUseWizard, false);
    app->SaveFlagBits();
    StartWithDialogs();
    // The first tick's own writes come before the comparisons (its timer
    // would otherwise fire inside a dialog).
    FirstTick();
    SchedulingPass();

    // Cancel in the form: no job, nothing stored.
    const std::string before = StoreExport(*app);
    WhenModal([](QWidget* form) {
        EXPECT_EQ(form->windowTitle(), "Job Properties");
        Click(form, 2);
    });
    window->Run(kCmdNewJob);
    EXPECT_TRUE(client->Jobs().empty());
    EXPECT_EQ(StoreExport(*app), before);

    // OK: the job is made, listed and stored, and its name is open for
    // editing as after the form.
    WhenModal([](QWidget* form) { Click(form, 1); });
    window->Run(kCmdNewJob);
    ASSERT_EQ(client->Jobs().size(), 1u);
    TJob& job = *client->Jobs()[0];
    QTreeWidgetItem* item = window->JobItem(job.Id());
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(window->Tree()->currentItem(), item);
    TRegKey stored(app->jobs, std::string(job.KeyName()));
    EXPECT_EQ(stored.GetString("Name"), "(untitled)");

    // Properties of the selected job: Cancel writes nothing, OK applies.
    const std::string made = StoreExport(*app);
    WhenModal([](QWidget* form) { Click(form, 2); });
    window->Run(kCmdProperties);
    EXPECT_EQ(StoreExport(*app), made);
    WhenModal([](QWidget* form) {
        zk40test::Find<QTabBar>(form, 21506)
            ->setCurrentIndex(dialogs::TabOfSchedType(kSchedOnStartup));
        Click(form, 1);
    });
    window->Run(kCmdProperties);
    EXPECT_EQ(stored.GetDword("SchedType"), static_cast<uint32_t>(kSchedOnStartup));
}

// The action type dialogs reach the program's catalogue, module host and
// update coordinator through the window's wiring.
TEST_F(DialogWiringTest, LoadActionTypesAndInsertActionWorkOnTheProgramsCatalogue) {
    InstallTestModule();
    TRegKey second(actions, "ZKTEST\\TESTMOD\\TESTACT2");
    second.SetDword("LOADED", 0);
    second.SetString("DESC", "Second test action");
    const uint32_t id = AddJob("backup");
    StartWithDialogs();
    FirstTick();

    WhenModal([](QWidget* dlg) {
        auto* tree = zk40test::Find<QTreeWidget>(dlg, 21602);
        for (QTreeWidgetItemIterator it(tree); *it; ++it)
            if ((*it)->text(0) == "Second test action")
                static_cast<dialogs::TActionTypesDlg*>(dlg)->Toggle(*it);
        Click(dlg, 1);
    });
    window->Run(kCmdLoadTypes);
    EXPECT_EQ(second.GetDword("LOADED"), 1u);

    Select(window->JobItem(id));
    WhenModal([](QWidget* dlg) {
        EXPECT_EQ(dlg->windowTitle(), "Select Action Type To Add To Job");
        auto* list = zk40test::Find<QTreeWidget>(dlg, 21701);
        ASSERT_EQ(list->topLevelItemCount(), 2);
        QTreeWidgetItem* line = list->topLevelItem(1);
        EXPECT_EQ(line->text(0), "Loaded") << "its module is loaded";
        list->setCurrentItem(line);
        Click(dlg, 1);
    });
    window->Run(kCmdInsertAction);
    ASSERT_EQ(Job(id)->NumActions.Get(), 1u);
    EXPECT_EQ(Job(id)->ActionAt(0)->Identity().action, "TESTACT2");
}

// A new job has no action and would run nothing: after the wizard's Finish
// or the form's OK comes Insert Action with Run Program chosen, then its
// settings, so the first job made does something.
TEST_F(DialogWiringTest, ANewJobGoesOnToInsertARunProgramActionAndItsSettings) {
    setenv("ZK40_MODULE_LIBDIR", ZK40_RUNPROGRAM_DIALOG_DIR, 1);
    InstallModule(actions, paths.actionsDir, ZK40_RUNPROGRAM_PATH, "ZKA00010.dll", "DNTRX-14",
                  "RUNPROG", {"RUNPROGRAM"});
    // Another loaded type lists first, so the choice is the window's, not the list's.
    InstallTestModule();
    TRegKey(actions, "DNTRX-14\\RUNPROG\\RUNPROGRAM").SetString("NAME", "Run Program");
    StartWithDialogs();
    FirstTick();
    SchedulingPass();
    // {made with the wizard, job name}
    const std::pair<bool, const char*> cases[] = {{true, "nightly echo"}, {false, "(untitled)"}};
    for (const auto& [wizard, name] : cases) {
        app->SetFlagBit(kFlagUseWizard, wizard);
        app->SaveFlagBits();
        QString offered;
        auto settings = [](QWidget* dlg) {
            dlg->findChild<QLineEdit*>("program")->setText("/bin/echo");
            dlg->findChild<QLineEdit*>("arguments")->setText("hello");
            dlg->findChild<QPushButton*>("1")->click();
        };
        auto insert = [&offered, settings](QWidget* dlg) {
            EXPECT_EQ(dlg->windowTitle(), "Select Action Type To Add To Job");
            QTreeWidgetItem* line = zk40test::Find<QTreeWidget>(dlg, 21701)->currentItem();
            offered = line ? line->text(3) : QString();
            WhenModal(settings);
            Click(dlg, 1);
        };
        WhenModal([&, wizard = wizard, name = name](QWidget* dlg) {
            WhenModal(insert);
            if (!wizard) return Click(dlg, 1);
            auto* w = qobject_cast<QWizard*>(dlg);
            ASSERT_NE(w, nullptr);
            if (w->currentId() == dialogs::kPageIntro) w->next();
            zk40test::Find<QLineEdit>(w, 20301)->setText(name);
            while (w->currentId() != dialogs::kPageKind) w->next();
            Click(w, 20603);  // manually
            w->next();
            ASSERT_EQ(w->currentId(), dialogs::kPageFinished);
            w->button(QWizard::FinishButton)->click();
        });
        const size_t before = client->Jobs().size();
        window->Run(kCmdNewJob);
        ASSERT_EQ(client->Jobs().size(), before + 1) << name;
        TJob& job = *client->Jobs().back();
        EXPECT_EQ(offered, "DNTRX-14:RUNPROG:RUNPROGRAM") << name;
        ASSERT_EQ(job.ActionCount(), 1u) << name;
        TAction* a = job.ActionAt(0);
        EXPECT_EQ(a->Identity().action, "RUNPROGRAM") << name;
        EXPECT_EQ(a->Name.Get(), "Run /bin/echo hello") << name;
        QTreeWidgetItem* item = window->ActionItem(a->Handle());
        ASSERT_NE(item, nullptr) << name;
        EXPECT_EQ(item->text(0), "Run /bin/echo hello") << "the tree shows the label";
    }
}

TEST_F(DialogWiringTest, PropertiesOfAJobStoredWithoutANameTakeANameAndOk) {
    const uint32_t id = AddJob("nameless");
    TRegKey stored(app->jobs, TJob::KeyNameOf(id));
    stored.DeleteValue("Name");
    StartWithDialogs();
    FirstTick();
    Select(window->JobItem(id));
    WhenModal([](QWidget* form) {
        auto* name = zk40test::Find<QLineEdit>(form, 21537);
        if (!name) return Click(form, 2);
        name->setText("nightly");
        Click(form, 1);
    });
    window->Run(kCmdProperties);
    EXPECT_EQ(stored.GetString("Name"), "nightly");
    EXPECT_EQ(window->JobItem(id)->text(0), "nightly");
}

TEST_F(DialogWiringTest, TheFirstWindowedStartAsksHowTheMachineIsConnected) {
    app->base.DeleteValue("ConnType");
    WhenModal([](QWidget* dlg) {
        EXPECT_EQ(dlg->objectName(), "21800");
        Click(dlg, 21804);
        Click(dlg, 1);
    });
    StartWithDialogs();
    EXPECT_EQ(app->base.GetDword("ConnType"), kConnDedicated);
}

TEST_F(DialogWiringTest, InformationCommandsShowTheirDialogs) {
    StartWithDialogs();
    for (int command : {kCmdAbout, kCmdReleaseNotes}) {
        QString title;
        WhenModal([&title](QWidget* dlg) {
            title = dlg->windowTitle();
            static_cast<QDialog*>(dlg)->reject();
        });
        window->Run(command);
        EXPECT_FALSE(title.isEmpty()) << command;
    }
}

// Unloading a type that jobs use says which and asks first; the answer No
// keeps the dialog open and the type loaded. Every way of loading or
// unloading a type (Tools, or the load dialog reached from Insert Action)
// brings the tree's action images up to date at once.
TEST_F(DialogWiringTest, UnloadingAUsedTypeAsksAndEveryLoadOrUnloadRefreshesTheTree) {
    InstallTestModule();
    const uint32_t id = AddJob("backup", {TestAction{}});
    AddJob("archive", {TestAction{"TESTACT2"}, TestAction{}});
    AddJob("other", {TestAction{"TESTACT2"}});
    StartWithDialogs();
    FirstTick();
    QTreeWidgetItem* action = window->ActionItem(Job(id)->ActionAt(0)->Handle());
    ASSERT_NE(action, nullptr);
    ASSERT_EQ(Image(action), kImgActionOk);
    TRegKey type(actions, "ZKTEST\\TESTMOD\\TESTACT");
    type.SetString("DESC", "Test action");
    type.SetString("NAME", "Test Action");
    auto untick = [](QWidget* dlg, bool* stillOpen) {
        auto* tree = zk40test::Find<QTreeWidget>(dlg, 21602);
        for (QTreeWidgetItemIterator it(tree); *it; ++it)
            if ((*it)->text(0).startsWith("Test action [Loaded"))
                static_cast<dialogs::TActionTypesDlg*>(dlg)->Toggle(*it);
        Click(dlg, 1);
        *stillOpen = dlg->isVisible();
        if (*stillOpen) Click(dlg, 2);
    };
    PromptAnswers::Arm();
    // No: nothing unloaded, the dialog was still open after OK.
    bool stillOpen = false;
    PromptAnswers::Button(QMessageBox::No);
    WhenModal([&](QWidget* dlg) { untick(dlg, &stillOpen); });
    window->Run(kCmdLoadTypes);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(type.GetDword("LOADED"), 1u);
    ASSERT_EQ(Shown().size(), 1u);
    const QString asked = Shown()[0];
    EXPECT_TRUE(asked.contains("Test Action: used by \"archive\", \"backup\"\n"))
        << asked.toStdString();
    EXPECT_EQ(Image(action), kImgActionOk);
    // Yes: unloaded, and the action shows it without another command.
    PromptAnswers::Clear();
    PromptAnswers::Button(QMessageBox::Yes);
    WhenModal([&](QWidget* dlg) { untick(dlg, &stillOpen); });
    window->Run(kCmdLoadTypes);
    EXPECT_FALSE(stillOpen);
    EXPECT_EQ(type.GetDword("LOADED"), 0u);
    EXPECT_EQ(Image(action), kImgActionOkNoModule);

    // Loaded again from Insert Action's way to the load dialog: the tree
    // follows before a type is even chosen.
    Select(window->JobItem(id));
    int imageAfterLoad = -1;
    WhenModal([&](QWidget* select) {
        WhenModal([&](QWidget* load) {
            auto* tree = zk40test::Find<QTreeWidget>(load, 21602);
            for (QTreeWidgetItemIterator it(tree); *it; ++it)
                if ((*it)->text(0) == "Test action")
                    static_cast<dialogs::TActionTypesDlg*>(load)->Toggle(*it);
            Click(load, 1);
        });
        zk40test::Find<QPushButton>(select, 21703)->click();
        imageAfterLoad = Image(action);
        Click(select, 2);
    });
    window->Run(kCmdInsertAction);
    EXPECT_EQ(type.GetDword("LOADED"), 1u);
    EXPECT_EQ(imageAfterLoad, kImgActionOk);
    EXPECT_EQ(Image(action), kImgActionOk);
    PromptAnswers::Disarm();
}

}  // namespace
}  // namespace zk40test

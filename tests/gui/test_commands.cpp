// The window's commands on the real client: enable rules over the kinds of
// node, the refusals, and what each command leaves in the store.
#include <QMenu>
#include <QTreeWidget>
#include <filesystem>

#include "WindowFixture.h"
#include "jobs/ActionHandle.h"
#include "jobs/JobDisplay.h"
#include "store/RegFile.h"
#include "ui/Commands.h"

using namespace zk40;
using namespace zk40::ui;
using namespace zk40test;

namespace {

// A job that runs until stopped, and an idle one, with their actions.
struct CommandFixture : WindowFixture {
    // Job ids set by StartWithJobs; they stay 0 until it runs.
    uint32_t busy = 0, idle = 0;
    void StartWithJobs() {
        InstallTestModule();
        // Busy's first action is the one RunBusy waits on; its second is a default TestAction.
        busy = AddJob("Busy", {{"TESTACT", 2, 0}, {}});
        // Idle's second action is of the second type, so each job holds two actions at positions 0
        // and 1.
        idle = AddJob("Idle", {{}, {"TESTACT2"}});
        Start();
        // The first tick's work is done here, so it does not land inside a test's checks.
        FirstTick();
    }
    // Runs Busy and waits until its first action runs.
    void RunBusy() {
        Select(window->JobItem(busy));
        // Run Now only queues the job; the scheduling pass is what starts it.
        window->Run(kCmdRunNow);
        SchedulingPass();
        // A fatal assertion in this helper returns only from the helper, so a test that calls it
        // goes on even if Busy never started.
        ASSERT_TRUE(WaitFor([&] {
            uint32_t h = Job(busy)->ActionAt(0)->Handle();
            ActionSnapshot a;
            return SnapshotAction(h, &a) && a.running;
        }));
    }
    // Looks the tree item up by the action's handle; pos is the action's index within the job.
    QTreeWidgetItem* ActionNode(uint32_t job, size_t pos) {
        return window->ActionItem(Job(job)->ActionAt(pos)->Handle());
    }
};

// Kinds of tree node, in the same order as the columns of the enable table below.
enum class Node { Queue, QueueStatus, IdleJob, IdleJobStatus, IdleAction, RunningJob,
                  RunningAction, NoModuleAction };

TEST_F(CommandFixture, EachCommandIsEnabledByItsRuleOverEveryKindOfNode) {
    StartWithJobs();
    // An action whose module is not installed.
    uint32_t orphan = AddJob("Orphan", {});
    (void)orphan;
    // A third action, at index 2, whose vendor, module and action are not installed;
    // ActionsChanged makes the tree show it.
    Job(idle)->AddAction("NOVENDOR", "NOMOD", "NOACT");
    window->ActionsChanged(idle);
    RunBusy();

    // The status rows are the first child of the queue node and of a job node.
    auto item = [&](Node n) -> QTreeWidgetItem* {
        switch (n) {
            case Node::Queue: return window->QueueItem();
            case Node::QueueStatus: return window->QueueItem()->child(0);
            case Node::IdleJob: return window->JobItem(idle);
            case Node::IdleJobStatus: return window->JobItem(idle)->child(0);
            case Node::IdleAction: return ActionNode(idle, 0);
            case Node::RunningJob: return window->JobItem(busy);
            case Node::RunningAction: return ActionNode(busy, 0);
            case Node::NoModuleAction: return ActionNode(idle, 2);
        }
        return nullptr;
    };
    const std::vector<Node> nodes = {Node::Queue, Node::QueueStatus, Node::IdleJob,
                                     Node::IdleJobStatus, Node::IdleAction, Node::RunningJob,
                                     Node::RunningAction, Node::NoModuleAction};
    // One row per command, one column per node above.
    struct Row {
        int id;
        std::vector<bool> enabled;
    };
    // Read down a column for one node; for example kCmdAbort is on only for the running job and
    // its running action, and kCmdDelete is off on both of those.
    const std::vector<Row> rows = {
        {kCmdInsertAction, {0, 0, 1, 1, 0, 1, 0, 0}},
        {kCmdDelete, {0, 0, 1, 1, 1, 0, 0, 1}},
        {kCmdRename, {0, 0, 1, 1, 0, 1, 0, 0}},
        {kCmdProperties, {0, 0, 1, 1, 1, 1, 0, 0}},
        {kCmdRunNow, {0, 0, 1, 1, 0, 0, 0, 0}},
        {kCmdAbort, {0, 0, 0, 0, 0, 1, 1, 0}},
        {kCmdEnableJob, {0, 0, 1, 1, 0, 1, 0, 0}},
        {kCmdNewJob, {1, 1, 1, 1, 1, 1, 1, 1}},
        {kCmdEnableScheduler, {1, 1, 1, 1, 1, 1, 1, 1}},
        {kCmdImport, {1, 1, 1, 1, 1, 1, 1, 1}},
        {kCmdForceUpdate, {1, 1, 1, 1, 1, 1, 1, 1}},
    };
    // UpdateCommands after each selection, since the enable states are computed from the current
    // node.
    for (size_t c = 0; c < nodes.size(); ++c) {
        Select(item(nodes[c]));
        window->UpdateCommands();
        for (const Row& r : rows)
            EXPECT_EQ(window->Command(r.id)->isEnabled(), r.enabled[c])
                << "command " << r.id << " on node " << c;
    }
    // Busy would otherwise run past the end of the test; waiting for no running job leaves the
    // client idle.
    client->AbortJob(busy);
    ASSERT_TRUE(WaitFor([&] { return !client->AnyJobRunning(); }));
}

TEST_F(CommandFixture, PopupMenusFollowTheNodeKind) {
    StartWithJobs();
    // Lists the entries of the node's pop-up menu, with "-" for each separator, or nothing when no
    // menu is made.
    auto ids = [&](QTreeWidgetItem* item) {
        std::vector<QString> out;
        std::unique_ptr<QMenu> menu = window->PopupMenu(item);
        if (!menu) return out;
        for (QAction* a : menu->actions()) out.push_back(a->isSeparator() ? "-" : a->text());
        return out;
    };
    EXPECT_EQ(ids(window->JobItem(idle)),
              (std::vector<QString>{"&Enable Scheduler", "&Manually Run Job",
                                    "&Abort Running Action", "Disa&ble Job", "-",
                                    "&Insert Action...", "&Delete", "-", "&Rename",
                                    "&Properties..."}));
    EXPECT_EQ(ids(ActionNode(idle, 0)),
              (std::vector<QString>{"&Enable Scheduler", "-", "&Delete", "&Properties..."}));
    EXPECT_EQ(ids(window->QueueItem()), std::vector<QString>{"&Enable Scheduler"});
    // A job's status row has no menu, or an empty one.
    EXPECT_TRUE(ids(window->JobItem(idle)->child(0)).empty());
}

TEST_F(CommandFixture, AbortOnTheRunningActionStopsItButNotOnTheJobsOtherAction) {
    StartWithJobs();
    RunBusy();
    // Only action 0 of Busy is running, so Abort stays off on action 1.
    Select(ActionNode(busy, 1));
    window->UpdateCommands();
    EXPECT_FALSE(window->Command(kCmdAbort)->isEnabled());
    Select(ActionNode(busy, 0));
    window->UpdateCommands();
    ASSERT_TRUE(window->Command(kCmdAbort)->isEnabled());
    // It would run until stopped.
    const uint32_t running = Job(busy)->ActionAt(0)->Handle();
    // The running action stops while the job itself is still aborted separately afterwards.
    window->Command(kCmdAbort)->trigger();
    EXPECT_TRUE(WaitFor([&] {
        ActionSnapshot a;
        return SnapshotAction(running, &a) && !a.running;
    }));
    client->AbortJob(busy);
    ASSERT_TRUE(WaitFor([&] { return !client->AnyJobRunning(); }));
}

TEST_F(CommandFixture, TheJobsPopupMenuDisablesAndEnablesItAsZk40DisableDoes) {
    StartWithJobs();
    TRegKey key(app->jobs, TJob::KeyNameOf(idle), false);
    // A fresh menu is built on each call, so the entry's text follows the job's current state; a
    // missing entry is recorded as a failure.
    auto choose = [&](const QString& text) {
        std::unique_ptr<QMenu> menu = window->PopupMenu(window->JobItem(idle));
        for (QAction* a : menu->actions())
            if (a->text() == text) return a->trigger();
        ADD_FAILURE() << "no entry " << text.toStdString();
    };
    choose("Disa&ble Job");
    EXPECT_FALSE(Job(idle)->Enabled());
    EXPECT_EQ(key.GetDword("Disabled", 0), 1u);
    // A disabled job's next run is pushed to NeverTime or later.
    EXPECT_GE(Job(idle)->NextRun.Get(), TJob::NeverTime);
    // The other job is left alone.
    EXPECT_TRUE(Job(busy)->Enabled());
    choose("Ena&ble Job");
    EXPECT_TRUE(Job(idle)->Enabled());
    // Enabling removes the Disabled value instead of writing it as 0.
    EXPECT_FALSE(key.HasValue("Disabled"));
    // Enabled again, the menu offers to disable it.
    choose("Disa&ble Job");
    EXPECT_FALSE(Job(idle)->Enabled());
}

TEST_F(CommandFixture, DeletingRunningWorkIsRefusedWithItsMessageAndChangesNothing) {
    StartWithJobs();
    RunBusy();
    // Kept so the action's tree item can still be checked after the refusals.
    const uint32_t running = Job(busy)->ActionAt(0)->Handle();
    // The menu rule hides these commands; they come through when the job
    // started after the menu was shown, and then refuse.
    struct Case {
        QTreeWidgetItem* node;
        int command;
        const char* text;
    };
    const Case cases[] = {
        {window->JobItem(busy), kCmdDelete, "You cannot delete a job while it is running!"},
        {ActionNode(busy, 0), kCmdDelete, "You cannot delete an action while it is running!"},
        {ActionNode(busy, 0), kCmdProperties,
         "You cannot edit the properties for an action while it is running!"},
    };
    for (const Case& c : cases) {
        // Clearing before each case leaves only that case's message, shown as the title, a bar and
        // the text.
        PromptAnswers::Clear();
        Select(c.node);
        window->Run(c.command);
        EXPECT_EQ(Shown(), std::vector<QString>{QString("Zarkell'40|") + c.text});
    }
    // A refusal changes nothing: both nodes stay in the tree, the job's key is still there and it
    // keeps both actions.
    EXPECT_NE(window->JobItem(busy), nullptr);
    EXPECT_NE(window->ActionItem(running), nullptr);
    EXPECT_TRUE(TRegKey(app->jobs, TJob::KeyNameOf(busy), false).IsValid());
    EXPECT_EQ(Job(busy)->ActionCount(), 2u);
    client->AbortJob(busy);
    ASSERT_TRUE(WaitFor([&] { return !client->AnyJobRunning(); }));
}

}  // namespace

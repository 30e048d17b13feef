// The tray icon's menu and closing the window, on the real window and
// client: what the menu lists and does, and when closing ends the program.
#include <QAbstractButton>
#include <QCheckBox>
#include <QPushButton>
#include <QMenu>
#include <QSystemTrayIcon>

#include "WindowFixture.h"
#include "jobs/JobSettings.h"
#include "jobs/Snapshot.h"
#include "ui/Commands.h"

// Readable failures of the menu's texts.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

using namespace zk40;
using namespace zk40::ui;
using namespace zk40test;

namespace {

struct TrayFixture : WindowFixture {
    int exits = 0;
    QAction missing;  // what a lookup that failed hands back, so the test goes on

    void TearDown() override {
        WindowFixture::TearDown();
        TMainWindow::TrayAvailable = nullptr;
    }
    void StartCountingExits() {
        Start();
        QObject::connect(window.get(), &TMainWindow::exitRequested, [this] { ++exits; });
        PromptAnswers::Clear();  // the offer of a first job, when there is none
    }
    void SetQuickList(uint32_t id, bool on) {
        JobSettings s = JobSettings::FromJob(*Job(id));
        s.QuickList = on;
        ASSERT_TRUE(client->ApplySettings(id, s).Ok());
    }
    // The menu as a user reads it; "-" for a separator, "(off)" after an
    // entry that cannot be chosen.
    std::vector<QString> TrayTexts() {
        std::vector<QString> out;
        for (QAction* a : window->TrayMenu()->actions())
            out.push_back(a->isSeparator() ? "-" : a->text() + (a->isEnabled() ? "" : " (off)"));
        return out;
    }
    QAction* TrayEntry(const QString& text) {
        for (QAction* a : window->TrayMenu()->actions())
            if (a->text() == text) return a;
        ADD_FAILURE() << "no tray entry " << text.toStdString();
        return &missing;
    }
};

TEST_F(TrayFixture, TheTrayMenuListsTheQuickListJobsAndRunsThemAsRunNowDoes) {
    InstallTestModule();
    const uint32_t backup = AddJob("backup", {{}});
    const uint32_t tools = AddJob("Tools & Co", {{}});
    const uint32_t hidden = AddJob("Hidden", {{}});
    const uint32_t busy = AddJob("Busy", {{"TESTACT", 2, 0}});
    for (uint32_t id : {backup, tools, hidden, busy})
        TRegKey(app->jobs, TJob::KeyNameOf(id), false).SetDword("Flags", id == hidden ? 0 : 1);
    Start();
    FirstTick();
    const std::vector<QString> tail = {"-", "&Open", "&Enable Scheduler", "-", "E&xit"};
    auto with = [&](std::vector<QString> jobs) {
        jobs.insert(jobs.end(), tail.begin(), tail.end());
        return jobs;
    };
    // Sorted as the tree sorts, an ampersand shown as itself.
    EXPECT_EQ(TrayTexts(), with({"backup", "Busy", "Tools && Co"}));

    // The menu follows the jobs' settings.
    SetQuickList(hidden, true);
    SetQuickList(backup, false);
    EXPECT_EQ(TrayTexts(), with({"Busy", "Hidden", "Tools && Co"}));

    // Choosing a job runs it now: the run the window's Run Now makes.
    TrayEntry("Hidden")->trigger();
    EXPECT_TRUE(client->RunRequested(hidden));
    EXPECT_EQ(Job(hidden)->NextRun.Get(), clock.Now());
    SchedulingPass();
    // A tick inside the wait may reap the run already: wait for its end,
    // not for its thread.
    ASSERT_TRUE(WaitFor([&] {
        return !client->AnyJobRunning() && Job(hidden)->LastRun.Get() == clock.Now();
    }));
    SchedulingPass();
    EXPECT_EQ(Job(hidden)->LastRun.Get(), clock.Now());
    EXPECT_TRUE(window->JobItem(hidden)->child(0)->text(0).startsWith("COMPLETED"));
    EXPECT_TRUE(Shown().empty());

    // A job that runs already cannot be chosen again.
    TrayEntry("Busy")->trigger();
    SchedulingPass();
    ASSERT_TRUE(WaitFor([&] {
        ActionSnapshot a;
        return SnapshotAction(Job(busy)->ActionAt(0)->Handle(), &a) && a.running;
    }));
    EXPECT_EQ(TrayTexts(), with({"Busy (off)", "Hidden", "Tools && Co"}));
    client->AbortJob(busy);
    ASSERT_TRUE(WaitFor([&] { return !client->AnyJobRunning(); }));
    SchedulingPass();
    EXPECT_EQ(TrayTexts(), with({"Busy", "Hidden", "Tools && Co"}));

    // No Quick List job at all: the menu says so.
    for (uint32_t id : {tools, hidden, busy}) SetQuickList(id, false);
    EXPECT_EQ(TrayTexts(), with({"(No Quick List jobs) (off)"}));
}

TEST_F(TrayFixture, TheTrayMenusSchedulerTickIsTheSchedulersAndOpenBringsTheWindowBack) {
    StartCountingExits();
    QAction* scheduler = TrayEntry("&Enable Scheduler");
    ASSERT_TRUE(scheduler->isCheckable());
    ASSERT_TRUE(client->SchedulerEnabled());
    EXPECT_TRUE(scheduler->isChecked());
    scheduler->trigger();
    EXPECT_FALSE(client->SchedulerEnabled());
    EXPECT_FALSE(TrayEntry("&Enable Scheduler")->isChecked());
    // Turned on again from the window, the tray's tick follows.
    window->Run(kCmdEnableScheduler);
    EXPECT_TRUE(client->SchedulerEnabled());
    EXPECT_TRUE(TrayEntry("&Enable Scheduler")->isChecked());

    window->hide();
    TrayEntry("&Open")->trigger();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    EXPECT_EQ(exits, 0);
}

TEST_F(TrayFixture, ClosingWithTheTrayIconOnHidesTheWindowAndExitStillQuits) {
    // The offscreen platform has no notification area; this stands in for
    // the desktop's.
    TMainWindow::TrayAvailable = [] { return true; };
    app->SetFlagBit(kFlagUseTrayIcon, true);
    app->SaveFlagBits();
    AddJob("Daily");
    StartCountingExits();
    ASSERT_NE(window->Tray(), nullptr);
    EXPECT_EQ(window->Tray()->contextMenu(), window->TrayMenu());
    ASSERT_TRUE(window->isVisible());

    EXPECT_FALSE(window->close());
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(exits, 0);
    EXPECT_TRUE(Shown().empty());
    EXPECT_TRUE(client->SchedulerEnabled());

    // Exit from the tray ends the program without a question.
    TrayEntry("E&xit")->trigger();
    EXPECT_EQ(exits, 1);
    EXPECT_TRUE(Shown().empty());
}

TEST_F(TrayFixture, ClosingWithoutTheTrayIconAsksOnceAndRemembersOnlyAYes) {
    AddJob("Daily");
    StartCountingExits();
    auto answer = [](QMessageBox::StandardButton button, bool dontAsk) {
        PromptAnswers::Dialog([=](QDialog& d) {
            auto& box = static_cast<QMessageBox&>(d);
            EXPECT_EQ(static_cast<QAbstractButton*>(box.defaultButton()), box.button(QMessageBox::No));
            box.checkBox()->setChecked(dontAsk);
            return int(button);
        });
    };
    struct Case {
        QMessageBox::StandardButton button;
        bool dontAsk;
        bool closes;
        uint32_t askOnClose;  // stored afterwards; 1 when nothing is stored
    };
    const Case cases[] = {
        {QMessageBox::No, true, false, 1},  // a remembered "no" would trap the window
        {QMessageBox::No, false, false, 1},
        {QMessageBox::Yes, false, true, 1},
        {QMessageBox::Yes, true, true, 0},
    };
    int expectedExits = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.button << " dontAsk " << c.dontAsk);
        PromptAnswers::Clear();
        window->show();
        answer(c.button, c.dontAsk);
        EXPECT_EQ(window->close(), c.closes);
        EXPECT_EQ(window->isVisible(), !c.closes);
        ASSERT_EQ(PromptAnswers::Shown().size(), 1u);
        EXPECT_EQ(PromptAnswers::Shown()[0].text, "confirmClose");
        expectedExits += c.closes;
        EXPECT_EQ(exits, expectedExits);
        EXPECT_EQ(app->base.GetDword("AskOnClose", 1), c.askOnClose);
    }
    // Told not to ask again: the next close ends the program unasked.
    PromptAnswers::Clear();
    window->show();
    EXPECT_TRUE(window->close());
    EXPECT_TRUE(Shown().empty());
    EXPECT_EQ(exits, expectedExits + 1);
}

TEST_F(TrayFixture, ExitFromTheMenuQuitsWithoutTheQuestion) {
    StartCountingExits();
    window->Run(kCmdExit);
    EXPECT_EQ(exits, 1);
    EXPECT_TRUE(Shown().empty());
    EXPECT_FALSE(window->isVisible());
}

}  // namespace

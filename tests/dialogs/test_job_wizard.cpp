// The new-job wizard: its pages, their buttons, where Next and Back lead,
// the summary, and what Finish creates.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabBar>
#include <map>

#include "DialogTest.h"
#include "dialogs/JobPropertiesDialog.h"
#include "dialogs/JobWizard.h"
#include "jobs/Job.h"
#include "jobs/JobOps.h"
#include "jobs/NextRun.h"

using namespace zk40;
using namespace zk40::dialogs;
using namespace zk40test;

namespace {

// What the window's New Job does: the settings the dialogs give back, made
// into a job through the job operations (whose refusal the user sees).
std::unique_ptr<TJob> NewJobCommand(QWidget* parent, TAppStore& app, const TRegKey& actionsKey,
                                    const std::vector<TJob*>& jobs, const IClock& clock) {
    // AskNewJob is given the names of the jobs that already exist, so the wizard can refuse a
    // duplicate name while it is still open, as ADuplicateNameIsRefusedAtFinish expects. The
    // clock's current time is where the schedule pages take their dates from.
    std::optional<JobSettings> s =
        AskNewJob(parent, app, jobops::OtherNames(jobs, nullptr), clock.Now());
    // A cancelled dialog gives no settings, so nothing is created and the caller gets null. The
    // Cancel tests rely on this when they compare the store before and after.
    if (!s) return nullptr;
    std::unique_ptr<TJob> job;
    // NewJob writes the job under the jobs key and hands it back through the last argument. The
    // tests read the stored values back through job->KeyName().
    jobops::Result r = jobops::NewJob(app.jobs, actionsKey, *s, jobs, clock, &job);
    // The job is returned whether or not it was made, so callers only test it for null.
    if (!r) ShowMessage(parent, QString::fromStdString(r.Error));
    return job;
}

// Every test gets the fixture's application store, a clock fixed at one moment, and the actions
// key that new jobs are made with.
struct JobWizardTest : DialogFixture {
    // A Wednesday.
    FixedClock clock{ToStoreTime(2026, 12, 9, 9, 30, 0)};
    // The actions key hangs off the fixture's product key, so it can only be built in SetUp, after
    // DialogFixture::SetUp.
    TRegKey actions;

    void SetUp() override {
        DialogFixture::SetUp();
        actions = TRegKey(app->product, "actions");
        // With this value the tests expect the wizard to be used and to open on its introduction.
        // It is loaded into the flag bits next, and single tests then clear one bit with
        // SetFlagBit.
        app->Flags = 15;
        app->LoadFlagBits();
    }
    // The wizard starts from the given settings and the fixed time. It is shown so that the
    // visibility checks on buttons and fields mean something, and it is destroyed with the
    // returned pointer.
    std::unique_ptr<TNewJobWizard> Open(JobSettings s = {}) {
        auto w = std::make_unique<TNewJobWizard>(nullptr, *app, s, clock.Now());
        w->show();
        return w;
    }
    // QWizard hides buttons that do not apply to a page, so a button counts as usable only when it
    // is both visible and enabled.
    static bool Enabled(QWizard* w, QWizard::WizardButton b) {
        return w->button(b)->isVisible() && w->button(b)->isEnabled();
    }
    // Fills the steps up to the kind page and chooses kind radio `radio`.
    static void UpToKind(QWizard* w, int radio) {
        // The introduction page exists only while its option is on, so Next is pressed here only
        // when the wizard stands on it.
        if (w->currentId() == kPageIntro) w->next();
        // A real name is required, because Next stays disabled for an empty description or the
        // placeholder.
        Find<QLineEdit>(w, 20301)->setText("nightly backup");
        // These three Nexts pass the description, options and password pages with their defaults,
        // which always let Next through.
        w->next();
        w->next();
        w->next();
        // An ASSERT inside a helper only leaves the helper, so a caller carries on with the wizard
        // on whatever page it reached.
        ASSERT_EQ(w->currentId(), kPageKind);
        // 20603 is clicked on its own. Every other kind radio stays disabled until 20602 is
        // clicked, as KindPageRadiosFollowTheStoredKindAndTheScheduleChoice shows for 20605.
        if (radio == 20603) {
            Click(w, 20603);
        } else {
            Click(w, 20602);
            Click(w, radio);
        }
    }
};

// Each kind leads from the kind page to its own page, and the two kinds with no page of their own
// lead straight to the last page. Back retraces the same path in reverse.
TEST_F(JobWizardTest, NextAndBackFollowTheChosenKind) {
    // {radio on the kind page, page after it}
    const std::pair<int, int> cases[] = {
        {20603, kPageFinished}, {20612, kPageFinished}, {20605, kPageOnce},
        {20606, kPageMonthly},  {20607, kPageWeekly},   {20608, kPageDaily},
        {20609, kPageHourly},   {20610, kPageEvery},    {20611, kPageYearly},
    };
    // Every case opens a new wizard, so no choice from an earlier case carries over.
    for (const auto& [radio, page] : cases) {
        auto w = Open();
        EXPECT_EQ(w->currentId(), kPageIntro);
        UpToKind(w.get(), radio);
        w->next();
        EXPECT_EQ(w->currentId(), page) << radio;
        // Only a kind with its own page takes a second Next to reach the last page.
        if (page != kPageFinished) {
            EXPECT_TRUE(Enabled(w.get(), QWizard::BackButton));
            w->next();
        }
        EXPECT_EQ(w->currentId(), kPageFinished) << radio;
        EXPECT_TRUE(Enabled(w.get(), QWizard::FinishButton)) << radio;
        w->back();
        // Back from the last page returns to the kind's own page, or to the kind page itself when
        // no page came in between.
        EXPECT_EQ(w->currentId(), page == kPageFinished ? static_cast<int>(kPageKind) : page)
            << radio;
        if (page != kPageFinished) {
            w->back();
            EXPECT_EQ(w->currentId(), kPageKind) << radio;
        }
    }
}

// Every page has its side picture, and the pages of one kind share one:
// the schedule pages the calendar, the others each their own.
TEST_F(JobWizardTest, EveryPageHasItsPicture) {
    auto w = Open();
    std::map<int, QImage> shown;
    // pageIds lists only the pages added to the wizard, so the size check below also counts those
    // pages.
    for (int id : w->pageIds()) {
        const QPixmap picture = w->page(id)->pixmap(QWizard::WatermarkPixmap);
        ASSERT_FALSE(picture.isNull()) << "page " << id;
        EXPECT_EQ(picture.size(), QSize(120, 280)) << "page " << id;
        shown[id] = picture.toImage();
    }
    // The count of 13 includes the introduction, because the fixture's flags keep it.
    EXPECT_EQ(shown.size(), 13u);
    // The Once and Every pages show the same picture as the kind page, as every schedule page
    // does.
    EXPECT_EQ(shown[kPageOnce], shown[kPageKind]);
    EXPECT_EQ(shown[kPageEvery], shown[kPageKind]);
    // Each unordered pair of the six non-schedule pages is compared once: a < b skips a page
    // against itself and the repeated pairs.
    for (int a : {kPageIntro, kPageDescription, kPageOptions, kPagePassword, kPageKind,
                  kPageFinished})
        for (int b : {kPageIntro, kPageDescription, kPageOptions, kPagePassword, kPageKind,
                      kPageFinished})
            if (a < b) {
                EXPECT_NE(shown[a], shown[b]) << a << " and " << b;
            }
}

TEST_F(JobWizardTest, WithoutTheIntroductionTheWizardStartsAtTheDescriptionWithBackOff) {
    app->SetFlagBit(kFlagWizardOption, false);
    auto w = Open();
    EXPECT_EQ(w->currentId(), kPageDescription);
    EXPECT_FALSE(w->button(QWizard::BackButton)->isEnabled());
    // page() returns null for an id that has no page, so the introduction is not added at all
    // rather than skipped.
    EXPECT_EQ(w->page(kPageIntro), nullptr);
}

// The placeholder name is selected whenever the field gets focus, so typing
// replaces it; a name the user typed is left as it is.
TEST_F(JobWizardTest, TheDescriptionSelectsThePlaceholderNameWhenItGetsFocus) {
    JobSettings s;
    s.Name = "(untitled)";
    auto w = Open(s);
    // The window is activated so that setFocus on the field produces real focus-in events.
    w->activateWindow();
    QApplication::processEvents();
    w->next();
    ASSERT_EQ(w->currentId(), kPageDescription);
    auto* name = Find<QLineEdit>(w.get(), 20301);
    // {focus reason, text before, selected after}
    const std::tuple<Qt::FocusReason, const char*, const char*> cases[] = {
        {Qt::MouseFocusReason, "(untitled)", "(untitled)"},
        {Qt::OtherFocusReason, "(untitled)", "(untitled)"},
        {Qt::MouseFocusReason, "backup", ""},
    };
    for (const auto& [reason, text, selected] : cases) {
        // Focus is moved away first, so each setFocus causes a new focus-in event.
        w->button(QWizard::CancelButton)->setFocus();
        name->setText(text);
        // Deselecting first means any selection seen afterwards was made in response to the focus
        // event.
        name->deselect();
        name->setFocus(reason);
        // The focus event, then the selection it queues.
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        ASSERT_TRUE(name->hasFocus());
        // In the third case a name the user typed stays unselected, even when focus comes from the
        // mouse.
        EXPECT_EQ(name->selectedText(), selected) << text << " " << reason;
    }
}

TEST_F(JobWizardTest, NextWaitsForADescriptionAndAMatchingPassword) {
    auto w = Open();
    w->next();
    // {description, Next enabled}
    for (const auto& [text, enabled] : {std::pair{"", false}, {"(untitled)", false}, {"x", true}}) {
        Find<QLineEdit>(w.get(), 20301)->setText(text);
        EXPECT_EQ(Enabled(w.get(), QWizard::NextButton), enabled) << text;
    }
    EXPECT_TRUE(Enabled(w.get(), QWizard::BackButton));
    w->next();
    w->next();
    ASSERT_EQ(w->currentId(), kPagePassword);
    // {radio, password, retype, Next enabled}
    const std::tuple<int, const char*, const char*, bool> cases[] = {
        {20502, "", "", true},       {20501, "", "", false},      {20501, "abc", "abd", false},
        {20501, "abc", "abc", true}, {20502, "abc", "abd", true},
    };
    // With 20502 chosen the password edits are disabled and their contents do not matter, so even
    // a mismatch allows Next. With 20501 both edits must be non-empty and match: "abc" against
    // "abd" keeps Next off.
    for (const auto& [radio, pass, retype, enabled] : cases) {
        Click(w.get(), radio);
        Find<QLineEdit>(w.get(), 20503)->setText(pass);
        Find<QLineEdit>(w.get(), 20504)->setText(retype);
        EXPECT_EQ(Enabled(w.get(), QWizard::NextButton), enabled) << radio << pass << retype;
        EXPECT_EQ(Find<QLineEdit>(w.get(), 20503)->isEnabled(), radio == 20501);
    }
    Click(w.get(), 20502);
    EXPECT_EQ(Find<QLineEdit>(w.get(), 20503)->text(), "") << "No empties both edits";
}

TEST_F(JobWizardTest, KindPageRadiosFollowTheStoredKindAndTheScheduleChoice) {
    JobSettings manual;
    manual.SchedType = kSchedManually;
    auto w = Open(manual);
    // A job that runs manually opens with 20603 and 20612 checked, and the schedule kinds
    // disabled.
    EXPECT_TRUE(Find<QRadioButton>(w.get(), 20603)->isChecked());
    EXPECT_TRUE(Find<QRadioButton>(w.get(), 20612)->isChecked());
    EXPECT_FALSE(Find<QRadioButton>(w.get(), 20605)->isEnabled());
    Click(w.get(), 20602);
    EXPECT_TRUE(Find<QRadioButton>(w.get(), 20605)->isEnabled());
    JobSettings yearly;
    yearly.SchedType = kSchedYearly;
    // Assigning the new wizard destroys the first one. A stored schedule kind opens with 20602 and
    // that kind's own radio checked.
    w = Open(yearly);
    EXPECT_TRUE(Find<QRadioButton>(w.get(), 20602)->isChecked());
    EXPECT_TRUE(Find<QRadioButton>(w.get(), 20611)->isChecked());
}

TEST_F(JobWizardTest, SummaryTextsOfEachKind) {
    // {settings, summary}
    auto make = [](uint32_t kind, StoreTime t, uint32_t h = 0, uint32_t m = 0) {
        JobSettings s;
        s.SchedType = kind;
        s.Time = t;
        s.Hour = h;
        s.Minute = m;
        return s;
    };
    const std::pair<JobSettings, QString> cases[] = {
        {make(kSchedManually, 0), "You have scheduled this job to run manually, on demand."},
        {make(kSchedOnStartup, 0),
         "You have scheduled this job to run once, whenever Zarkell'40 is started up."},
        {make(kSchedOnce, ToStoreTime(2027, 3, 4, 0, 30, 0)),
         "You have scheduled this job to run once, on March 4, 2027 at 12:30 AM."},
        {make(kSchedMonthly, ToStoreTime(2026, 12, 15, 12, 0, 0)),
         "You have scheduled this job to run monthly, on day 15 of each month at 12:00 PM."},
        {make(kSchedWeekly, ToStoreTime(2026, 12, 13, 23, 45, 0)),
         "You have scheduled this job to run weekly, on Sunday of each week at 11:45 PM."},
        {make(kSchedDaily, ToStoreTime(2026, 12, 9, 14, 5, 0)),
         "You have scheduled this job to run daily, at 2:05 PM."},
        {make(kSchedHourly, ToStoreTime(2026, 12, 9, 0, 20, 0)),
         "You have scheduled this job to run hourly, at 20 minutes after the hour."},
        {make(kSchedEvery, 0, 2, 30),
         "You have scheduled this job to run every 2 hours and 30 minutes."},
        {make(kSchedYearly, ToStoreTime(2026, 7, 4, 9, 0, 0)),
         "You have scheduled this job to run yearly, on July 4 at 9:00 AM."},
        {make(0, 0), ""},
    };
    // Summary is static and reads only the settings. The kind 0 case shows that an unknown kind
    // gives an empty text.
    for (const auto& [s, text] : cases) EXPECT_EQ(TNewJobWizard::Summary(s), text) << s.SchedType;
}

TEST_F(JobWizardTest, WeeklyOnSundayChosenOnAWednesdayStoresTheComingSunday) {
    auto w = Open();
    UpToKind(w.get(), 20607);
    w->next();
    ASSERT_EQ(w->currentId(), kPageWeekly);
    Find<QComboBox>(w.get(), 20901)->setCurrentIndex(6);  // Sunday
    // Index 18 is hour 18, so the summary reads 6:15 PM.
    Find<QComboBox>(w.get(), 20902)->setCurrentIndex(18);
    Find<QComboBox>(w.get(), 20903)->setEditText("15");
    w->next();
    EXPECT_EQ(Find<QLabel>(w.get(), 21401)->text(),
              "You have scheduled this job to run weekly, on Sunday of each week at 6:15 PM.");
    // The coming Sunday after Wednesday 2026-12-09 is 2026-12-13, four days later, so that date at
    // 18:15 is stored.
    EXPECT_EQ(w->Result().Time, ToStoreTime(2026, 12, 13, 18, 15, 0));
}

TEST_F(JobWizardTest, OnlyTheLastChosenKindsPageReachesTheTime) {
    auto w = Open();
    UpToKind(w.get(), 20606);
    w->next();
    // The monthly choices are made and then abandoned by going back to the kind page.
    Find<QComboBox>(w.get(), 20801)->setCurrentIndex(19);  // day 20
    Find<QComboBox>(w.get(), 20802)->setCurrentIndex(3);
    w->back();
    Click(w.get(), 20608);
    w->next();
    ASSERT_EQ(w->currentId(), kPageDaily);
    // Index 0 is hour 0, which the summary shows as 12:30 AM.
    Find<QComboBox>(w.get(), 21001)->setCurrentIndex(0);
    Find<QComboBox>(w.get(), 21002)->setEditText("30");
    w->next();
    EXPECT_EQ(Find<QLabel>(w.get(), 21401)->text(),
              "You have scheduled this job to run daily, at 12:30 AM.");
    // The result holds the daily kind at 00:30 on today's date, even though 00:30 is earlier than
    // the clock's 09:30. Nothing from the abandoned monthly page is carried over.
    JobSettings s = w->Result();
    EXPECT_EQ(s.SchedType, kSchedDaily);
    EXPECT_EQ(s.Time, ToStoreTime(2026, 12, 9, 0, 30, 0));
}

// The wizard stores what the form and zk40 would store for the same date,
// and says what it changed as the form does.
TEST_F(JobWizardTest, DatesThatDoNotExistAreStoredAsTheNearestOneAndSaidSo) {
    // {kind radio, {list id, index} in page order, stored, note begins}
    struct Case {
        // The kind radio clicked on the kind page.
        int radio;
        // The (list id, index) picks, made in page order. An index of -1 leaves a list with
        // nothing chosen.
        std::vector<std::pair<int, int>> picks;
        // The date and time expected in the job's stored Time value.
        StoreTime stored;
        // The text the one message must begin with.
        const char* note;
    };
    // The first case picks April 31 in 2027 and expects April 30 to be stored. The second chooses
    // no year and expects June 3 of 2026, the clock's year. The yearly case picks February 29 from
    // 2026 and expects it stored in 2028.
    const Case cases[] = {
        {20605,
         {{20701, 3}, {20702, 30}, {20703, 1}, {20704, 8}},
         ToStoreTime(2027, 4, 30, 8, 0, 0),
         "April 31 does not exist in 2027, so the job was stored with "},
        {20605,
         {{20701, 5}, {20702, 2}, {20703, -1}, {20704, 8}},
         ToStoreTime(2026, 6, 3, 8, 0, 0),
         "No year was chosen, so 2026 was taken."},
        {20611,
         {{21301, 1}, {21302, 28}, {21303, 8}},
         ToStoreTime(2028, 2, 29, 8, 0, 0),
         "February 29 does not exist in 2026, so the job was stored with "},
    };
    for (const Case& c : cases) {
        // messages is cleared for each case, so the size check counts only this case's note.
        messages.clear();
        // The lambda drives the wizard that NewJobCommand opens below.
        WhenModal([&](QWidget* dlg) {
            auto* w = static_cast<QWizard*>(dlg);
            UpToKind(w, c.radio);
            w->next();
            for (auto [id, index] : c.picks) Find<QComboBox>(w, id)->setCurrentIndex(index);
            w->next();
            w->button(QWizard::FinishButton)->click();
        });
        std::unique_ptr<TJob> job = NewJobCommand(nullptr, *app, actions, {}, clock);
        ASSERT_TRUE(job) << c.note;
        // The value is read back from the job's stored key. Both sides are formatted so that a
        // failure prints readable dates.
        EXPECT_EQ(FormatStoreTime(TRegTime::Read(TRegKey(app->jobs, std::string(job->KeyName())), "Time", 0)),
                  FormatStoreTime(c.stored))
            << c.note;
        ASSERT_EQ(messages.size(), 1u) << c.note;
        EXPECT_TRUE(messages[0].startsWith(c.note)) << messages[0].toStdString();
    }
}

TEST_F(JobWizardTest, FinishCreatesTheJobWithEveryStepsChoice) {
    WhenModal([](QWidget* dlg) {
        auto* w = static_cast<QWizard*>(dlg);
        EXPECT_EQ(w->windowTitle(), "New Job Wizard");
        w->next();
        Find<QLineEdit>(w, 20301)->setText("nightly backup");
        w->next();
        Click(w, 20403);  // not on the quick list
        Click(w, 20405);  // stop on error
        w->next();
        Click(w, 20501);
        Find<QLineEdit>(w, 20503)->setText("pw");
        Find<QLineEdit>(w, 20504)->setText("pw");
        w->next();
        Click(w, 20602);
        Click(w, 20610);
        w->next();
        Find<QLineEdit>(w, 21201)->setText("6");
        Find<QLineEdit>(w, 21202)->setText("15");
        w->next();
        EXPECT_EQ(Find<QLabel>(w, 21401)->text(),
                  "You have scheduled this job to run every 6 hours and 15 minutes.");
        w->button(QWizard::FinishButton)->click();
    });
    std::unique_ptr<TJob> job = NewJobCommand(nullptr, *app, actions, {}, clock);
    ASSERT_TRUE(job);
    TRegKey stored(app->jobs, std::string(job->KeyName()));
    EXPECT_EQ(stored.GetString("Name"), "nightly backup");
    // Only the two low bits of the stored Flags are compared here.
    EXPECT_EQ(stored.GetDword("Flags") & 3u, 2u);
    EXPECT_EQ(stored.GetString("Password"), "pw");
    EXPECT_EQ(stored.GetDword("SchedType"), kSchedEvery);
    EXPECT_EQ(stored.GetDword("Hour"), 6u);
    EXPECT_EQ(stored.GetDword("Minute"), 15u);
    EXPECT_EQ(stored.GetDword("State"), 2u);
}

// Made at 09:30, every 0:25 on the clock runs at 09:35 (09:10 + 0:25), not
// at 09:55 (made + 0:25); the box also says so on the last page.
TEST_F(JobWizardTest, TheEveryPageCanPutTheRunsOnTheClock) {
    WhenModal([](QWidget* dlg) {
        auto* w = static_cast<QWizard*>(dlg);
        UpToKind(w, 20610);
        w->next();
        Find<QLineEdit>(w, 21201)->setText("0");
        Find<QLineEdit>(w, 21202)->setText("25");
        // Clicking 21203 ticks the on-the-clock box, which the summary then mentions.
        Click(w, 21203);
        w->next();
        EXPECT_EQ(Find<QLabel>(w, 21401)->text(),
                  "You have scheduled this job to run every 0 hours and 25 minutes, on the clock "
                  "(multiples of the interval from midnight).");
        w->button(QWizard::FinishButton)->click();
    });
    std::unique_ptr<TJob> job = NewJobCommand(nullptr, *app, actions, {}, clock);
    ASSERT_TRUE(job);
    TRegKey stored(app->jobs, std::string(job->KeyName()));
    EXPECT_EQ(stored.GetDword("Align"), 1u);
    // With 25-minute steps from midnight, the step at or before 09:30 is 09:10 (22 × 25 = 550
    // minutes). The next one is 575 minutes, which is 09:35.
    EXPECT_EQ(FormatStoreTime(TRegTime::Read(stored, "NextRun", 0)), "2026-12-09 09:35:00");
}

TEST_F(JobWizardTest, ADuplicateNameIsRefusedAtFinish) {
    TJob other(app->jobs, actions, clock);
    other.Name = "nightly backup";
    std::vector<TJob*> jobs{&other};
    // The snapshot is taken after the other job exists, so only the wizard could change the store
    // afterwards.
    const std::string before = StoreExport(*app);
    WhenModal([&](QWidget* dlg) {
        auto* w = static_cast<QWizard*>(dlg);
        UpToKind(w, 20603);
        w->next();
        // Finish is refused while the name matches an existing job. The wizard stays on its last
        // page with one message shown.
        w->button(QWizard::FinishButton)->click();
        EXPECT_EQ(w->currentId(), kPageFinished) << "still open";
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], "A job named \"nightly backup\" already exists.");
        // Cancel then ends the wizard without settings, so NewJobCommand returns null.
        w->button(QWizard::CancelButton)->click();
    });
    EXPECT_FALSE(NewJobCommand(nullptr, *app, actions, jobs, clock));
    EXPECT_EQ(StoreExport(*app), before) << "cancel writes nothing";
}

TEST_F(JobWizardTest, TurningTheWizardOffOnItsFirstPageHandsOverToTheForm) {
    WhenModal([this](QWidget* dlg) {
        auto* w = static_cast<QWizard*>(dlg);
        // 20202 on the introduction page turns the wizard off, and Finish takes the place of Next.
        Click(w, 20202);
        EXPECT_TRUE(Enabled(w, QWizard::FinishButton));
        EXPECT_FALSE(Enabled(w, QWizard::NextButton));
        // This inner handler drives the properties form that Finish opens. Clicking 1 accepts the
        // form after it has been switched away from its first tab.
        WhenModal([](QWidget* form) {
            EXPECT_EQ(form->windowTitle(), "Job Properties");
            EXPECT_EQ(Find<QTabBar>(form, 21506)->currentIndex(), 0);
            Find<QTabBar>(form, 21506)->setCurrentIndex(8);
            Click(form, 1);
        });
        w->button(QWizard::FinishButton)->click();
        // The use-wizard bit is already cleared in memory once Finish hands over to the form.
        EXPECT_FALSE(app->FlagBit(kFlagUseWizard));
    });
    std::unique_ptr<TJob> job = NewJobCommand(nullptr, *app, actions, {}, clock);
    ASSERT_TRUE(job);
    TRegKey stored(app->jobs, std::string(job->KeyName()));
    // The job carries the form's defaults: the placeholder name and the on-startup kind.
    EXPECT_EQ(stored.GetString("Name"), "(untitled)");
    EXPECT_EQ(stored.GetDword("SchedType"), kSchedOnStartup);
    EXPECT_EQ(app->base.GetDword("Flags") & 3u, 1u) << "the cleared flag is stored on OK";
}

TEST_F(JobWizardTest, TheFormIsUsedWhenTheWizardIsOffAndCancelCreatesNothing) {
    app->SetFlagBit(kFlagUseWizard, false);
    const std::string before = StoreExport(*app);
    WhenModal([](QWidget* form) {
        EXPECT_EQ(form->windowTitle(), "Job Properties");
        // Clicking 2 cancels the form, so no job is made and the store is unchanged.
        Click(form, 2);
    });
    EXPECT_FALSE(NewJobCommand(nullptr, *app, actions, {}, clock));
    EXPECT_EQ(StoreExport(*app), before);
}


}  // namespace

// The single-form job editor on a real job in a real store.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>

#include "DialogTest.h"
#include "dialogs/JobPropertiesDialog.h"
#include "jobs/Job.h"
#include "jobs/JobOps.h"
#include "jobs/NextRun.h"

using namespace zk40;
using namespace zk40::dialogs;
using namespace zk40test;

namespace {

// What the window's Properties does: the edited settings applied through the
// job operations.
bool EditJobProperties(QWidget* parent, TJob& job, const std::vector<TJob*>& jobs,
                       const IClock& clock) {
    // On Cancel, AskJobProperties returns nothing and the job is left alone. On OK, the settings
    // go through ApplySettings, whose error is shown as a message and makes this return false.
    std::optional<JobSettings> s = AskJobProperties(parent, JobSettings::FromJob(job), clock.Now());
    if (!s) return false;
    jobops::Result r = jobops::ApplySettings(job, *s, jobs, clock.Now());
    if (!r) ShowMessage(parent, QString::fromStdString(r.Error));
    return r.Ok();
}

struct JobPropertiesTest : DialogFixture {
    // A Tuesday.
    FixedClock clock{ToStoreTime(2026, 12, 8, 9, 30, 0)};
    TRegKey actions;
    std::unique_ptr<TJob> job;

    // Each test gets a job named "backup" in the real store, built on the fixture's fixed clock.
    void SetUp() override {
        DialogFixture::SetUp();
        actions = TRegKey(app->product, "actions");
        job = std::make_unique<TJob>(app->jobs, actions, clock);
        job->Name = "backup";
    }
    // What the store holds now, read afresh.
    uint32_t Stored(const char* name) {
        // Opens a new key on the job's key name, so tests see what ApplySettings wrote rather than
        // the TJob fields.
        return TRegKey(app->jobs, std::string(job->KeyName())).GetDword(name);
    }
    std::string StoredText(const char* name) {
        return TRegKey(app->jobs, std::string(job->KeyName())).GetString(name);
    }
    StoreTime Today(int h, int m, int s) { return ToStoreTime(2026, 12, 8, h, m, s); }
    // Builds the form from the job's current fields. Tests set those fields before calling it.
    std::unique_ptr<TNewJobDlg> Open() {
        auto dlg = std::make_unique<TNewJobDlg>(nullptr, JobSettings::FromJob(*job), clock.Now());
        return dlg;
    }
    // Returns which of a fixed list of schedule controls are not hidden. isHidden is used because
    // the dialog is never shown, so isVisible would be false for every control.
    static std::vector<int> Shown(QWidget* dlg) {
        std::vector<int> out;
        for (int id : {21512, 21521, 21516, 21522, 21517, 21518, 21513, 21519, 21514, 21520, 21515,
                       21523, 21524, 21533, 21534, 21535, 21536, 21525, 21531, 21539})
            if (!Find<QWidget>(dlg, id)->isHidden()) out.push_back(id);
        return out;
    }
    // Presses OK on dlg expecting a refusal, and returns it.
    QString Refusal(QWidget* dlg) {
        // Clears earlier messages so that only this press's refusal is returned; if there is none,
        // the result is an empty string.
        messages.clear();
        Click(dlg, 1);
        EXPECT_TRUE(dlg->isVisible()) << "a refusal keeps the form open";
        return messages.empty() ? QString() : messages.back();
    }
};

TEST_F(JobPropertiesTest, EachKindOpensOnItsTabShowingOnlyItsControls) {
    // {SchedType, tab, heading id, controls shown (of a fixed list)}
    struct Case {
        uint32_t kind;
        int tab, heading;
        std::vector<int> shown;
    };
    const std::vector<int> days{21525, 21531};
    // An unknown SchedType such as 42 falls back to the first tab, with its heading and no
    // schedule controls.
    const Case cases[] = {
        {kSchedManually, 0, 21510, {}},
        {kSchedOnce,
         1,
         21511,
         {21512, 21521, 21516, 21522, 21517, 21518, 21513, 21519, 21514, 21520, 21515}},
        {kSchedMonthly, 2, 21593, {21512, 21521, 21516, 21522, 21517, 21519, 21514}},
        {kSchedWeekly, 3, 21594, {21512, 21521, 21516, 21522, 21517}},
        {kSchedDaily, 4, 21595, {21512, 21521, 21516, 21522, 21517, 21525, 21531}},
        {kSchedHourly, 5, 21596, {21522, 21517, 21533, 21534, 21535, 21536, 21525, 21531}},
        {kSchedEvery,
         6,
         21597,
         {21512, 21521, 21522, 21523, 21524, 21533, 21534, 21535, 21536, 21525, 21531, 21539}},
        {kSchedYearly, 7, 21598, {21512, 21521, 21516, 21522, 21517, 21518, 21513, 21519, 21514}},
        {kSchedOnStartup, 8, 21599, {21533, 21534, 21535, 21536, 21525, 21531}},
        {42, 0, 21510, {}},
    };
    for (const Case& c : cases) {
        job->SchedType = c.kind;
        // A fresh dialog per case, since the tab is chosen when the form opens.
        auto dlg = Open();
        EXPECT_EQ(dlg->windowTitle(), "Job Properties");
        EXPECT_EQ(Find<QTabBar>(dlg.get(), 21506)->currentIndex(), c.tab) << c.kind;
        EXPECT_EQ(dlg->ShownTab(), c.tab);
        std::vector<int> want = c.shown;
        std::sort(want.begin(), want.end());
        std::vector<int> got = Shown(dlg.get());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << "kind " << c.kind;
        // Exactly one of the headings is shown: the one belonging to the case's tab.
        for (int h : {21510, 21511, 21593, 21594, 21595, 21596, 21597, 21598, 21599})
            EXPECT_EQ(!Find<QWidget>(dlg.get(), h)->isHidden(), h == c.heading)
                << c.kind << "/" << h;
        EXPECT_TRUE(Find<QWidget>(dlg.get(), 21505)->isHidden()) << "never shown";
    }
}

TEST_F(JobPropertiesTest, ListsStartFromTheStoredValues) {
    // Minute 7 of Time is not among 00, 15, 30 and 45, so the minute list gains "07" in order.
    // Minute 20 likewise adds "20" to the interval minutes (21524). Hour 3 shows as "3" in the
    // interval hours (21523), while Time's 15h shows as "3 PM".
    job->Time = ToStoreTime(2027, 2, 14, 15, 7, 0);
    job->Hour = 3;
    job->Minute = 20;
    job->StartTime = Today(0, 0, 0);
    job->StopTime = Today(23, 59, 59);
    auto dlg = Open();
    auto items = [](QComboBox* box) {
        QStringList out;
        for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
        return out;
    };
    auto* minute = Find<QComboBox>(dlg.get(), 21517);
    EXPECT_EQ(items(minute), (QStringList{"00", "07", "15", "30", "45"}));
    EXPECT_EQ(minute->currentText(), "07");
    auto* hour = Find<QComboBox>(dlg.get(), 21516);
    EXPECT_EQ(hour->itemText(0), "12 AM");
    EXPECT_EQ(hour->itemText(12), "12 PM");
    EXPECT_EQ(hour->itemText(23), "11 PM");
    EXPECT_EQ(hour->currentText(), "3 PM");
    EXPECT_EQ(Find<QComboBox>(dlg.get(), 21536)->currentText(), "11:59 PM");
    EXPECT_EQ(Find<QComboBox>(dlg.get(), 21534)->currentText(), "12 AM");
    EXPECT_EQ(Find<QComboBox>(dlg.get(), 21513)->currentText(), "February");
    // February 2027 has 28 days, so the day list shrinks from January's 31.
    EXPECT_EQ(Find<QComboBox>(dlg.get(), 21514)->count(), 28) << "days of February 2027";
    EXPECT_EQ(Find<QComboBox>(dlg.get(), 21514)->currentText(), "14");
    // The year list starts at the clock's year, 2026, and runs five years, which includes the
    // job's 2027.
    EXPECT_EQ(items(Find<QComboBox>(dlg.get(), 21515)),
              (QStringList{"2026", "2027", "2028", "2029", "2030"}));
    EXPECT_EQ(Find<QComboBox>(dlg.get(), 21515)->currentText(), "2027");
    EXPECT_EQ(Find<QComboBox>(dlg.get(), 21523)->currentText(), "3");
    EXPECT_EQ(items(Find<QComboBox>(dlg.get(), 21524)),
              (QStringList{"00", "15", "20", "30", "45"}));
}

TEST_F(JobPropertiesTest, ANewJobOpensOnJanuaryFirstWithNoYearAndRetryOff) {
    auto dlg = std::make_unique<TNewJobDlg>(nullptr, JobSettings{}, clock.Now());
    EXPECT_EQ(Find<QComboBox>(dlg.get(), 21513)->currentText(), "January");
    EXPECT_EQ(Find<QComboBox>(dlg.get(), 21514)->currentText(), "1");
    // Index -1 means no year is chosen. OK then takes the clock's year, as the date test below
    // expects.
    EXPECT_EQ(Find<QComboBox>(dlg.get(), 21515)->currentIndex(), -1);
    EXPECT_FALSE(Find<QCheckBox>(dlg.get(), 21507)->isChecked());
    EXPECT_FALSE(Find<QLineEdit>(dlg.get(), 21508)->isEnabled());
    EXPECT_FALSE(Find<QLineEdit>(dlg.get(), 21509)->isEnabled());
    Click(dlg.get(), 21507);
    EXPECT_TRUE(Find<QLineEdit>(dlg.get(), 21508)->isEnabled());
}

TEST_F(JobPropertiesTest, OkRuleFollowsThePasswordAndItsConfirmation) {
    auto dlg = Open();
    auto* ok = Find<QPushButton>(dlg.get(), 1);
    EXPECT_FALSE(Find<QLineEdit>(dlg.get(), 21502)->isEnabled());
    // {protect, password, confirmation, OK enabled}
    const std::tuple<bool, const char*, const char*, bool> cases[] = {
        {true, "abc", "abc", true}, {true, "abc", "ABC", false}, {true, "abc", "", false},
        {true, "", "", true},       {false, "abc", "x", true},
    };
    for (const auto& [protect, pass, confirm, enabled] : cases) {
        // Sets the opposite state and then clicks, so each case reaches the protect state through
        // a real click. Empty matching passwords are accepted. With protection off, a mismatched
        // confirmation is ignored and its field is disabled.
        Find<QCheckBox>(dlg.get(), 21501)->setChecked(!protect);
        Click(dlg.get(), 21501);
        Find<QLineEdit>(dlg.get(), 21502)->setText(pass);
        Find<QLineEdit>(dlg.get(), 21503)->setText(confirm);
        EXPECT_EQ(ok->isEnabled(), enabled) << pass << "/" << confirm;
        EXPECT_EQ(Find<QLineEdit>(dlg.get(), 21503)->isEnabled(), protect);
    }
}

TEST_F(JobPropertiesTest, OkStoresEachControlInItsJobValue) {
    job->RetryCount = 0;
    job->RetryDelay = 0;
    job->Flags = 3;
    // {control id, input, stored value name, stored value}
    struct Case {
        int id;
        std::function<void(QWidget*)> input;
        const char* value;
        uint64_t stored;
    };
    auto pick = [](int id, int index) {
        return [id, index](QWidget* d) { Find<QComboBox>(d, id)->setCurrentIndex(index); };
    };
    auto type = [](int id, const char* text) {
        return [id, text](QWidget* d) {
            if (auto* e = ControlAs<QLineEdit>(d, id))
                e->setText(text);
            else
                Find<QComboBox>(d, id)->setEditText(text);
        };
    };
    auto click = [](int id) { return [id](QWidget* d) { Click(d, id); }; };
    // All inputs go into one dialog, in order. Retry's click and the typed "3" both give
    // RetryCount 3. Tab index 4 gives daily. Hour index 14 and minute "05" combine into one Time
    // of 14:05 on the clock's date, so two cases expect the same stored value.
    const Case cases[] = {
        {21504, click(21504), "Flags", 3u & ~1u},  // quick list off, stop-on-error kept
        {21507, click(21507), "RetryCount", 3},
        {21508, type(21508, "3"), "RetryCount", 3},
        {21509, type(21509, "120"), "RetryDelay", 120},
        {21534, pick(21534, 0), "StartTime", ToStoreTime(2026, 12, 8, 0, 0, 0)},
        {21536, pick(21536, 23), "StopTime", ToStoreTime(2026, 12, 8, 23, 59, 59)},
        {21506, [](QWidget* d) { Find<QTabBar>(d, 21506)->setCurrentIndex(4); }, "SchedType",
         kSchedDaily},
        {21516, pick(21516, 14), "Time", ToStoreTime(2026, 12, 8, 14, 5, 0)},
        {21517, type(21517, "05"), "Time", ToStoreTime(2026, 12, 8, 14, 5, 0)},
    };
    WhenModal([&](QWidget* dlg) {
        for (const Case& c : cases) c.input(dlg);
        Click(dlg, 1);
    });
    // An empty job list goes to ApplySettings, so no other job takes part.
    ASSERT_TRUE(EditJobProperties(nullptr, *job, {}, clock));
    for (const Case& c : cases) EXPECT_EQ(Stored(c.value), c.stored) << c.id << " -> " << c.value;
    // Protection was never turned on, so no password is stored.
    EXPECT_EQ(StoredText("Password"), "");
}

TEST_F(JobPropertiesTest, AJobWithoutANameGetsOneOnTheFormAndOkStoresIt) {
    // A named job keeps its name off the form.
    {
        auto named = Open();
        auto* name = Find<QLineEdit>(named.get(), 21537);
        EXPECT_TRUE(name && name->isHidden());
    }

    // Opened again as the program opens its jobs at start.
    TRegKey(app->jobs, std::string(job->KeyName())).DeleteValue("Name");
    // Reloading the job by its Id, after its Name value was deleted, gives a stored job with no
    // name.
    job = std::make_unique<TJob>(app->jobs, actions, job->Id(), clock);
    ASSERT_EQ(job->Name.Get(), "");
    WhenModal([&](QWidget* dlg) {
        auto* name = Find<QLineEdit>(dlg, 21537);
        // If there is no name field, the form is cancelled, which makes the ASSERT below fail.
        if (!name) return Click(dlg, 2);
        EXPECT_FALSE(name->isHidden());
        EXPECT_EQ(name->text(), "");
        EXPECT_EQ(Refusal(dlg), "A job needs a name.");
        // Surrounding spaces are trimmed when the name is stored, as the expected "weekly report"
        // shows.
        name->setText("  weekly report ");
        Click(dlg, 1);
    });
    ASSERT_TRUE(EditJobProperties(nullptr, *job, {}, clock));
    EXPECT_EQ(StoredText("Name"), "weekly report");
}

TEST_F(JobPropertiesTest, OkStoresPasswordWeekdaysAndTheEveryInterval) {
    job->SchedType = kSchedEvery;
    job->Flags = 3;
    WhenModal([&](QWidget* dlg) {
        Click(dlg, 21501);
        Find<QLineEdit>(dlg, 21502)->setText("s3cret");
        Find<QLineEdit>(dlg, 21503)->setText("s3cret");
        Click(dlg, 21525);  // Sunday off
        Click(dlg, 21531);  // Saturday off
        // Index 2 of the interval hours is stored as Hour 2.
        Find<QComboBox>(dlg, 21523)->setCurrentIndex(2);
        Find<QComboBox>(dlg, 21524)->setEditText("10");
        Click(dlg, 1);
    });
    ASSERT_TRUE(EditJobProperties(nullptr, *job, {}, clock));
    EXPECT_EQ(StoredText("Password"), "s3cret");
    // Starting from 3, excluding Sunday sets bit 2 and excluding Saturday sets bit 8: 3 | 4 | 256
    // = 263.
    EXPECT_EQ(Stored("Flags"), 3u | (1u << 2) | (1u << 8));
    EXPECT_EQ(Stored("Hour"), 2u);
    EXPECT_EQ(Stored("Minute"), 10u);
    EXPECT_EQ(Stored("SchedType"), kSchedEvery);
    EXPECT_NE(Stored("NextRun"), 0u) << "the next run is worked out";
}

// The box shows what is stored and OK stores what it shows, both ways: at
// 09:30, after a run at 09:25, every 0:20 on the clock is next due at
// 09:40, and counted from the run at 09:45.
TEST_F(JobPropertiesTest, TheEveryTabPutsTheRunsOnTheClockAndBack) {
    job->SchedType = kSchedEvery;
    job->Hour = 0;
    job->Minute = 20;
    job->LastRun = Today(9, 25, 0);
    // Two rounds toggle the on-the-clock box. Round one opens it cleared; the click stores Align
    // 1, and runs fall on 09:00, 09:20, 09:40, so the next after 09:30 is 09:40. Round two opens
    // it checked; the click stores Align 0, and the next run is 09:25 + 0:20 = 09:45.
    for (bool was : {false, true}) {
        // shown starts as the opposite of the expected value, so a modal handler that never ran
        // fails the check.
        bool shown = !was;
        WhenModal([&](QWidget* dlg) {
            auto* box = Find<QCheckBox>(dlg, 21539);
            shown = box->isChecked();
            Click(dlg, 21539);
            Click(dlg, 1);
        });
        ASSERT_TRUE(EditJobProperties(nullptr, *job, {}, clock));
        EXPECT_EQ(shown, was);
        EXPECT_EQ(Stored("Align"), was ? 0u : 1u);
        EXPECT_EQ(FormatStoreTime(Stored("NextRun")),
                  was ? "2026-12-08 09:45:00" : "2026-12-08 09:40:00");
    }
}

TEST_F(JobPropertiesTest, WeeklyStoresTheDayItWasConfirmedAndKeepsTheWeekdayBits) {
    job->SchedType = kSchedDaily;
    job->Flags = 3 | (1u << 3);  // Monday excluded
    WhenModal([&](QWidget* dlg) {
        Click(dlg, 21526);  // Monday back on: ignored, since the form leaves Daily
        Find<QTabBar>(dlg, 21506)->setCurrentIndex(3);
        // Index 9 is 9 AM. Weekly stores the form's date, this Tuesday, at 09:00.
        Find<QComboBox>(dlg, 21516)->setCurrentIndex(9);
        Click(dlg, 1);
    });
    ASSERT_TRUE(EditJobProperties(nullptr, *job, {}, clock));
    EXPECT_EQ(Stored("SchedType"), kSchedWeekly);
    EXPECT_EQ(Stored("Time"), ToStoreTime(2026, 12, 8, 9, 0, 0)) << "this Tuesday";
    EXPECT_EQ(Weekday(Stored("Time")), 2);
    // The Monday exclusion bit survives even though its box was clicked on the Daily tab.
    EXPECT_EQ(Stored("Flags"), 3u | (1u << 3));
}

TEST_F(JobPropertiesTest, DatesThatDoNotExistAreStoredAsTheNearestOneAndSaidSo) {
    // {kind, day, month index, year index (-1 none), stored date, note begins}
    struct Case {
        uint32_t kind;
        int day, month, year;
        StoreTime stored;
        const char* note;
    };
    // Traces: February 31, 2027 is stored as February 28. With no year chosen, June 3 falls in
    // 2026. A monthly November 31 in 2026 is stored as December 31. A yearly February 29 in 2027
    // is stored as February 29, 2028.
    const Case cases[] = {
        {kSchedOnce, 31, 1, 1, ToStoreTime(2027, 2, 28, 8, 0, 0),
         "February 31 does not exist in 2027"},
        {kSchedOnce, 3, 5, -1, ToStoreTime(2026, 6, 3, 8, 0, 0),
         "No year was chosen, so 2026 was taken."},
        {kSchedMonthly, 31, 10, 0, ToStoreTime(2026, 12, 31, 8, 0, 0),
         "November 31 does not exist"},
        {kSchedYearly, 29, 1, 1, ToStoreTime(2028, 2, 29, 8, 0, 0),
         "February 29 does not exist in 2027"},
    };
    for (const Case& c : cases) {
        job->SchedType = c.kind;
        // Resetting Time to January lists 31 days, so any day can be picked before the month
        // changes.
        job->Time = ToStoreTime(2026, 1, 1, 8, 0, 0);  // January: 31 days listed
        messages.clear();
        WhenModal([&](QWidget* dlg) {
            // The day is picked while January's days are listed; the month and year then change
            // beneath it.
            Find<QComboBox>(dlg, 21514)->setCurrentIndex(c.day - 1);
            Find<QComboBox>(dlg, 21513)->setCurrentIndex(c.month);
            Find<QComboBox>(dlg, 21515)->setCurrentIndex(c.year);
            Click(dlg, 1);
        });
        ASSERT_TRUE(EditJobProperties(nullptr, *job, {}, clock));
        EXPECT_EQ(FormatStoreTime(Stored("Time")), FormatStoreTime(c.stored)) << c.note;
        // Each case must raise exactly one message, and it must be the note.
        ASSERT_EQ(messages.size(), 1u) << c.note;
        EXPECT_TRUE(messages[0].startsWith(c.note)) << messages[0].toStdString();
    }
}

// The year list is hidden on these tabs, so an old anchor year (one zk40
// stored, or a new job's) must not bring up a note about a year not chosen.
TEST_F(JobPropertiesTest, ARepeatingJobIsToldNothingOfAYearItsTabDoesNotShow) {
    for (uint32_t kind : {kSchedMonthly, kSchedYearly}) {
        job->SchedType = kind;
        // An anchor year of 2024 is moved to the clock's year: January 31, 2026 at 23:59, with no
        // note.
        job->Time = ToStoreTime(2024, 1, 31, 23, 59, 0);
        messages.clear();
        WhenModal([](QWidget* dlg) { Click(dlg, 1); });
        ASSERT_TRUE(EditJobProperties(nullptr, *job, {}, clock));
        EXPECT_TRUE(messages.empty()) << kind << ": " << messages[0].toStdString();
        EXPECT_EQ(FormatStoreTime(Stored("Time")),
                  FormatStoreTime(ToStoreTime(2026, 1, 31, 23, 59, 0)))
            << kind;
    }
}

TEST_F(JobPropertiesTest, RefusalsKeepTheFormOpenAndCancelWritesNothing) {
    job->SchedType = kSchedEvery;
    job->Hour = 1;
    // A snapshot of the store; Cancel must leave it unchanged.
    const std::string before = StoreExport(*app);
    // {input, refusal}
    const std::pair<std::function<void(QWidget*)>, QString> cases[] = {
        {[](QWidget* d) {
             Find<QComboBox>(d, 21523)->setCurrentIndex(0);
             Find<QComboBox>(d, 21524)->setCurrentIndex(0);
         },
         "The interval of an \"Every\" job must be at least one minute."},
        {[](QWidget* d) { Find<QComboBox>(d, 21524)->setEditText("75"); },
         "The minutes of an \"Every\" interval must be 0 to 59."},
        {[](QWidget* d) {
             Find<QComboBox>(d, 21524)->setEditText("5");
             Find<QTabBar>(d, 21506)->setCurrentIndex(4);
             // Ids 21525 to 21531 are the seven weekday boxes, Sunday through Saturday.
             for (int id = 21525; id <= 21531; ++id) Find<QCheckBox>(d, id)->setChecked(false);
         },
         "Every weekday is excluded, so the job would never run."},
        {[](QWidget* d) {
             Find<QCheckBox>(d, 21525)->setChecked(true);
             Find<QComboBox>(d, 21517)->setEditText("75");
         },
         "The minute must be a number from 0 to 59."},
    };
    WhenModal([&](QWidget* dlg) {
        for (const auto& [input, refusal] : cases) {
            input(dlg);
            EXPECT_EQ(Refusal(dlg), refusal);
        }
        // After every refusal the form is cancelled, so EditJobProperties returns false.
        Click(dlg, 2);
    });
    EXPECT_FALSE(EditJobProperties(nullptr, *job, {}, clock));
    EXPECT_EQ(StoreExport(*app), before);
}

}  // namespace

// Dates past February 2037 are shown, chosen and stored whole: the store
// keeps them beside a "never" that older builds read safely.
TEST_F(JobPropertiesTest, YearsPast2037AreListedChosenAndStoredWhole) {
    // A clock late in 2036 makes the five-year year list run 2036 to 2040.
    FixedClock late{ToStoreTime(2036, 12, 1, 9, 0, 0)};
    auto items = [](QComboBox* box) {
        QStringList out;
        for (int i = 0; i < box->count(); ++i) out << box->itemText(i);
        return out;
    };
    auto storedTime = [&] {
        // Reads the whole time through TRegTime. Stored reads only the plain dword, which holds
        // kNeverTime32 for these years.
        return TRegTime::Read(TRegKey(app->jobs, std::string(job->KeyName())), "Time", 0);
    };
    job->SchedType = kSchedOnce;

    // A job set far ahead (as zk40 may) keeps its year on the form.
    job->Time = ToStoreTime(2150, 6, 1, 10, 0, 0);
    WhenModal([&](QWidget* dlg) {
        auto* year = Find<QComboBox>(dlg, 21515);
        // 2150 is appended after the five-year range, so the stored year stays selectable.
        EXPECT_EQ(items(year), (QStringList{"2036", "2037", "2038", "2039", "2040", "2150"}));
        EXPECT_EQ(year->currentText(), "2150");
        Click(dlg, 1);
    });
    ASSERT_TRUE(EditJobProperties(nullptr, *job, {}, late));
    EXPECT_EQ(FormatStoreTime(storedTime()), "2150-06-01 10:00:00");
    EXPECT_EQ(Stored("Time"), kNeverTime32) << "what an older build reads";

    // Picked on the form, past the old limit.
    WhenModal([&](QWidget* dlg) {
        Find<QComboBox>(dlg, 21515)->setCurrentIndex(4);  // 2040
        // January and day 1 give January 1, 2040, and the stored NextRun is that same moment.
        Find<QComboBox>(dlg, 21513)->setCurrentIndex(0);
        Find<QComboBox>(dlg, 21514)->setCurrentIndex(0);
        Click(dlg, 1);
    });
    ASSERT_TRUE(EditJobProperties(nullptr, *job, {}, late));
    EXPECT_EQ(FormatStoreTime(storedTime()), "2040-01-01 10:00:00");
    EXPECT_EQ(FormatStoreTime(TRegTime::Read(TRegKey(app->jobs, std::string(job->KeyName())),
                                             "NextRun", 0)),
              "2040-01-01 10:00:00");

    // Back inside the old range: the plain value alone holds it again.
    WhenModal([&](QWidget* dlg) {
        Find<QComboBox>(dlg, 21515)->setCurrentIndex(0);  // 2036
        // Index 11 is December and day index 24 is the 25th.
        Find<QComboBox>(dlg, 21513)->setCurrentIndex(11);
        Find<QComboBox>(dlg, 21514)->setCurrentIndex(24);
        Click(dlg, 1);
    });
    ASSERT_TRUE(EditJobProperties(nullptr, *job, {}, late));
    // Inside the old range, the plain dword alone reads back the full date.
    EXPECT_EQ(FormatStoreTime(Stored("Time")), "2036-12-25 10:00:00");
}

// Who is told of a job's runs: the Notifications page of the job form and
// the one of the program's properties, on a real store.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>

#include "DialogTest.h"
#include "dialogs/JobPropertiesDialog.h"
#include "dialogs/JobWizard.h"
#include "dialogs/SettingsDialogs.h"
#include "jobs/Job.h"
#include "jobs/JobOps.h"
#include "jobs/NextRun.h"
#include "jobs/Notify.h"

using namespace zk40;
using namespace zk40::dialogs;
using namespace zk40test;

namespace {

// Control ids of the job form's Notifications page.
enum {
    // The tab widget of the job form, with tab 0 for the schedule and tab 1 for Notifications.
    kSections = 21540,
    kOnFailure = 21541,
    kOnSuccess = 21542,
    kOnRecovery = 21543,
    kDesktop = 21544,
    kMailTo = 21545,
    kWebhook = 21546,
    // The label that describes the program-wide targets this job falls back on.
    kDefaultsNote = 21547,
};

// The fixture gives every test an unsaved-looking job named backup, built on the application's
// jobs key, with a fixed clock.
struct JobNotifyPageTest : DialogFixture {
    FixedClock clock{ToStoreTime(2026, 12, 8, 9, 30, 0)};
    TRegKey actions;
    std::unique_ptr<TJob> job;

    void SetUp() override {
        DialogFixture::SetUp();
        actions = TRegKey(app->product, "actions");
        job = std::make_unique<TJob>(app->jobs, actions, clock);
        job->Name = "backup";
    }
    // The window's Properties: the form with the program's targets, its
    // answer applied through the job operations.
    bool EditJob() {
        // The form starts from the job's current settings, and the program's targets are loaded
        // from the base key so the page can show the defaults.
        std::optional<JobSettings> s = AskJobProperties(nullptr, JobSettings::FromJob(*job),
                                                        clock.Now(), LoadNotifyTargets(app->base));
        // Cancel returns false with nothing applied. A refusal by ApplySettings also returns false
        // and fails the test.
        if (!s) return false;
        jobops::Result r = jobops::ApplySettings(*job, *s, std::vector<TJob*>{}, clock.Now());
        EXPECT_TRUE(r.Ok()) << r.Error;
        return r.Ok();
    }
    // Reading back from the store, not the in-memory job, shows what was actually written.
    JobNotify Stored() { return ReadJobNotify(TRegKey(app->jobs, std::string(job->KeyName()))); }
};

TEST_F(JobNotifyPageTest, ShowsTheJobsChoiceTheDefaultsAndStoresWhatWasEdited) {
    NotifyTargets targets;
    targets.Desktop = true;
    targets.SmtpHost = "mail.example.org";
    targets.MailTo = "ops@example.org";
    // The program-wide targets enable the desktop and set a recipient, so the defaults note names
    // both and says nothing of a webhook.
    ASSERT_EQ(SaveNotifyTargets(app->base, targets), kRegOk);
    JobSettings start = JobSettings::FromJob(*job);
    // The job's own choice is failure and recovery, its own recipient, no webhook, and desktop
    // off.
    start.Notify = {kNotifyFailure | kNotifyRecovery, "me@example.org", "", kNotifyDesktopOff};
    ASSERT_TRUE(jobops::ApplySettings(*job, start, std::vector<TJob*>{}, clock.Now()).Ok());

    WhenModal([&](QWidget* dlg) {
        auto* sections = Find<QTabWidget>(dlg, kSections);
        EXPECT_EQ(sections->currentIndex(), 0) << "the form opens on the schedule";
        EXPECT_EQ(sections->tabText(1), "Notifications");
        EXPECT_TRUE(Find<QCheckBox>(dlg, kOnFailure)->isChecked());
        EXPECT_FALSE(Find<QCheckBox>(dlg, kOnSuccess)->isChecked());
        EXPECT_TRUE(Find<QCheckBox>(dlg, kOnRecovery)->isChecked());
        EXPECT_EQ(Find<QComboBox>(dlg, kDesktop)->currentText(), "Off");
        EXPECT_EQ(Find<QLineEdit>(dlg, kMailTo)->text(), "me@example.org");
        EXPECT_EQ(Find<QLineEdit>(dlg, kWebhook)->text(), "");
        const QString note = Find<QLabel>(dlg, kDefaultsNote)->text();
        EXPECT_TRUE(note.contains("the desktop")) << note.toStdString();
        EXPECT_TRUE(note.contains("mail to ops@example.org")) << note.toStdString();
        EXPECT_FALSE(note.contains("webhook")) << note.toStdString();

        Find<QCheckBox>(dlg, kOnFailure)->setChecked(false);
        Find<QCheckBox>(dlg, kOnSuccess)->setChecked(true);
        Find<QComboBox>(dlg, kDesktop)->setCurrentText("On");
        // The stored list drops the leading and trailing blanks, as the expected value below
        // shows.
        Find<QLineEdit>(dlg, kMailTo)->setText("  a@example.org, b@example.org ");
        Find<QLineEdit>(dlg, kWebhook)->setText("https://hooks.example.org/zk40");
        Click(dlg, 1);
    });
    ASSERT_TRUE(EditJob());
    const JobNotify want{kNotifySuccess | kNotifyRecovery, "a@example.org, b@example.org",
                         "https://hooks.example.org/zk40", kNotifyDesktopOn};
    EXPECT_EQ(Stored(), want);
    EXPECT_TRUE(messages.empty());

    // Back to the defaults: blank fields and Default store no values at all.
    WhenModal([&](QWidget* dlg) {
        // Once every box is cleared, Default is chosen and both edits are emptied, the job reads
        // back as a default-constructed JobNotify.
        for (int id : {kOnSuccess, kOnRecovery}) Find<QCheckBox>(dlg, id)->setChecked(false);
        Find<QComboBox>(dlg, kDesktop)->setCurrentText("Default");
        Find<QLineEdit>(dlg, kMailTo)->clear();
        Find<QLineEdit>(dlg, kWebhook)->clear();
        Click(dlg, 1);
    });
    ASSERT_TRUE(EditJob());
    EXPECT_EQ(Stored(), JobNotify{});
}

TEST_F(JobNotifyPageTest, AWrongAddressIsRefusedOnItsPageAndNothingIsStored) {
    // {field, text typed, what the refusal says}
    struct Case {
        int field;
        const char* text;
        const char* said;
    };
    // In the second case the doubled comma leaves an empty address between the two, and the
    // refusal quotes it as "".
    const Case cases[] = {
        {kMailTo, "ops at example.org", "\"ops at example.org\" is not a mail address"},
        {kMailTo, "a@example.org,,b@example.org", "\"\" is not a mail address"},
        {kWebhook, "ftp://hooks.example.org", "is not a webhook address"},
        {kWebhook, "https:///path", "is not a webhook address"},
    };
    for (const Case& c : cases) {
        // Failures are labelled with the typed text of the case.
        SCOPED_TRACE(c.text);
        const std::string before = StoreExport(*app);
        messages.clear();
        WhenModal([&](QWidget* dlg) {
            Find<QCheckBox>(dlg, kOnFailure)->setChecked(true);
            Find<QLineEdit>(dlg, c.field)->setText(c.text);
            Click(dlg, 1);
            // After the refused OK the form is still open and shows tab 1. Clicking 2 then cancels
            // it.
            EXPECT_TRUE(dlg->isVisible()) << "a refusal keeps the form open";
            EXPECT_EQ(Find<QTabWidget>(dlg, kSections)->currentIndex(), 1)
                << "the refusal shows the page of the address";
            Click(dlg, 2);
        });
        // EditJob fails because the form was cancelled, so ApplySettings is never reached.
        EXPECT_FALSE(EditJob());
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0].contains(c.said)) << messages[0].toStdString();
        // The store export is unchanged, so the refused edit wrote nothing.
        EXPECT_EQ(StoreExport(*app), before);
    }
}

TEST_F(JobNotifyPageTest, ThePageSaysWhereTheJobsMessagesGoAsItIsEdited) {
    NotifyTargets targets;  // a webhook only: no desktop, no way to mail
    // There is a recipient but no mail host and no sendmail, so mail has no way out.
    targets.Webhook = "http://127.0.0.1:9/hook";
    targets.MailTo = "ops@example.org";
    // The form is built directly instead of being run modally, so its label updates at once as the
    // controls change.
    TNewJobDlg dlg(nullptr, JobSettings::FromJob(*job), clock.Now(), targets);
    auto* where = Find<QLabel>(&dlg, 21551);
    // While no event is ticked, no message is sent.
    EXPECT_EQ(where->text(), "No message is sent for this job.");
    Find<QCheckBox>(&dlg, kOnFailure)->setChecked(true);
    // Ticking failure makes the program's webhook the destination.
    EXPECT_EQ(where->text(), "This job's messages go to the webhook http://127.0.0.1:9/hook.");
    Find<QComboBox>(&dlg, kDesktop)->setCurrentText("On");
    Find<QLineEdit>(&dlg, kWebhook)->setText("https://hooks.example.org/b");
    // The job's own webhook replaces the program's, and desktop On adds the desktop, listed first.
    EXPECT_EQ(where->text(),
              "This job's messages go to the desktop, the webhook https://hooks.example.org/b.");
    // Recipients without a server to send through reach no one.
    targets.Webhook.clear();
    TNewJobDlg noWay(nullptr, JobSettings::FromJob(*job), clock.Now(), targets);
    Find<QCheckBox>(&noWay, kOnSuccess)->setChecked(true);
    Find<QLineEdit>(&noWay, kMailTo)->setText("me@example.org");
    // A job recipient with no mail host and no sendmail reaches no one, and the defaults note says
    // a mail server is needed.
    EXPECT_EQ(Find<QLabel>(&noWay, 21551)->text(), "With these choices no message reaches anyone.");
    EXPECT_TRUE(Find<QLabel>(&noWay, kDefaultsNote)->text().contains("once a mail server"));
}

TEST_F(JobNotifyPageTest, EachPageOfTheFormShowsItsControlsAtTheirSize) {
    // The schedule's kinds and fields now sit on a page of their own; a page
    // laid out before its contents were there squeezes them to nothing.
    job->SchedType = kSchedDaily;
    // A daily job makes sure the schedule page has its time fields to show.
    TNewJobDlg dlg(nullptr, JobSettings::FromJob(*job), clock.Now(), LoadNotifyTargets(app->base));
    dlg.show();
    // {page, controls that must be on show}
    const std::pair<TNewJobDlg::Section, std::vector<int>> pages[] = {
        {TNewJobDlg::kScheduleSection, {21506, 21595, 21516, 21517, 21525, 21531}},
        {TNewJobDlg::kNotifySection,
         {kOnFailure, kOnSuccess, kOnRecovery, kDesktop, kMailTo, kWebhook, kDefaultsNote}},
    };
    for (const auto& [section, ids] : pages) {
        // processEvents lets the layout run on the new page before the sizes are read.
        dlg.ShowSection(section);
        QApplication::processEvents();
        for (int id : ids) {
            QWidget* w = Find<QWidget>(&dlg, id);
            EXPECT_TRUE(w->isVisible()) << id;
            // A control squeezed by a layout made before it existed would be smaller than its own
            // size hint.
            EXPECT_GE(w->height(), w->minimumSizeHint().height()) << id;
            EXPECT_GT(w->height(), 0) << id;
        }
    }
}

TEST_F(JobNotifyPageTest, ANewJobNotifiesAsTheProgramSaysOnceADefaultTargetIsSet) {
    // The form is used so that the Notifications boxes of a new job can be read directly.
    app->Flags = 15 & ~(1u << kFlagUseWizard);  // the form, not the wizard
    app->LoadFlagBits();
    // {targets, what the new job's form shows and the job gets}
    struct Case {
        const char* what;
        NotifyTargets targets;
        uint32_t when;
    };
    NotifyTargets none;
    // NewJobWhen is what a new job is notified of, but only when some program target can deliver a
    // message.
    none.NewJobWhen = kNotifyFailure | kNotifyRecovery;
    NotifyTargets desktop = none;
    desktop.Desktop = true;
    NotifyTargets mailWithoutServer = none;
    mailWithoutServer.MailTo = "ops@example.org";
    NotifyTargets webhook = none;
    webhook.Webhook = "http://127.0.0.1:8080/hook";
    // Sendmail gives the recipients a way to be mailed. NewJobWhen is narrowed to failure so the
    // test shows that this value is what gets copied.
    NotifyTargets sendmail = mailWithoutServer;
    sendmail.UseSendmail = true;
    sendmail.NewJobWhen = kNotifyFailure;
    const Case cases[] = {
        {"no target", none, 0},
        {"desktop", desktop, kNotifyFailure | kNotifyRecovery},
        {"recipients but no way to mail them", mailWithoutServer, 0},
        {"webhook", webhook, kNotifyFailure | kNotifyRecovery},
        {"sendmail", sendmail, kNotifyFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case saves its targets over those of the case before.
        ASSERT_EQ(SaveNotifyTargets(app->base, c.targets), kRegOk);
        WhenModal([&](QWidget* dlg) {
            EXPECT_EQ(Find<QCheckBox>(dlg, kOnFailure)->isChecked(),
                      (c.when & kNotifyFailure) != 0);
            EXPECT_EQ(Find<QCheckBox>(dlg, kOnRecovery)->isChecked(),
                      (c.when & kNotifyRecovery) != 0);
            Click(dlg, 1);
        });
        // No other job names are passed, so the default name is never refused here.
        std::optional<JobSettings> s = AskNewJob(nullptr, *app, {}, clock.Now());
        ASSERT_TRUE(s);
        EXPECT_EQ(s->Notify.When, c.when);
    }
}

// Control ids of the program's Notifications page.
enum {
    // The tab widget of the program's properties, with Notifications on tab 1.
    kPages = 19809,
    kShowDesktop = 19810,
    kSmtpHost = 19811,
    kSmtpPort = 19812,
    kSecurity = 19813,
    kSmtpUser = 19814,
    kSmtpPassword = 19815,
    kSendmail = 19816,
    kMailFrom = 19817,
    kDefaultMailTo = 19818,
    kDefaultWebhook = 19819,
    kWebhookSecret = 19820,
    kRate = 19821,
    kNewOnFailure = 19822,
    kNewOnSuccess = 19823,
    kNewOnRecovery = 19824,
};

using AppNotifyPageTest = DialogFixture;

TEST_F(AppNotifyPageTest, ShowsTheTargetsAndSavesWhatWasEdited) {
    NotifyTargets t;
    t.Desktop = true;
    t.SmtpHost = "mail.example.org";
    t.SmtpPort = 2525;
    t.SmtpSecurity = kSmtpTls;
    t.SmtpUser = "zk";
    // The blanks around the password are kept as typed; the edit shows them unchanged below.
    t.SmtpPassword = " secret with blanks ";
    t.MailFrom = "zk40@example.org";
    t.MailTo = "ops@example.org";
    t.Webhook = "https://hooks.example.org/a";
    t.WebhookSecret = "s3";
    t.RateMinutes = 30;
    t.NewJobWhen = kNotifyFailure | kNotifyRecovery;
    ASSERT_EQ(SaveNotifyTargets(app->base, t), kRegOk);

    WhenModal([&](QWidget* dlg) {
        EXPECT_EQ(Find<QTabWidget>(dlg, kPages)->tabText(1), "Notifications");
        EXPECT_TRUE(Find<QCheckBox>(dlg, kShowDesktop)->isChecked());
        EXPECT_EQ(Find<QLineEdit>(dlg, kSmtpHost)->text(), "mail.example.org");
        EXPECT_EQ(Find<QLineEdit>(dlg, kSmtpPort)->text(), "2525");
        EXPECT_EQ(Find<QComboBox>(dlg, kSecurity)->currentText(), "TLS");
        EXPECT_EQ(Find<QLineEdit>(dlg, kSmtpUser)->text(), "zk");
        auto* password = Find<QLineEdit>(dlg, kSmtpPassword);
        EXPECT_EQ(password->text(), " secret with blanks ");
        // Both the SMTP password and the webhook secret are masked.
        EXPECT_EQ(password->echoMode(), QLineEdit::Password);
        EXPECT_EQ(Find<QLineEdit>(dlg, kWebhookSecret)->echoMode(), QLineEdit::Password);
        EXPECT_FALSE(Find<QCheckBox>(dlg, kSendmail)->isChecked());
        EXPECT_EQ(Find<QLineEdit>(dlg, kMailFrom)->text(), "zk40@example.org");
        EXPECT_EQ(Find<QLineEdit>(dlg, kDefaultMailTo)->text(), "ops@example.org");
        EXPECT_EQ(Find<QLineEdit>(dlg, kDefaultWebhook)->text(), "https://hooks.example.org/a");
        EXPECT_EQ(Find<QLineEdit>(dlg, kWebhookSecret)->text(), "s3");
        EXPECT_EQ(Find<QLineEdit>(dlg, kRate)->text(), "30");
        EXPECT_TRUE(Find<QCheckBox>(dlg, kNewOnFailure)->isChecked());
        EXPECT_FALSE(Find<QCheckBox>(dlg, kNewOnSuccess)->isChecked());
        EXPECT_TRUE(Find<QCheckBox>(dlg, kNewOnRecovery)->isChecked());

        Find<QCheckBox>(dlg, kShowDesktop)->setChecked(false);
        Find<QLineEdit>(dlg, kSmtpHost)->clear();
        Find<QLineEdit>(dlg, kSmtpPort)->clear();
        Find<QComboBox>(dlg, kSecurity)->setCurrentText("STARTTLS");
        // With the port blank, STARTTLS shows 587 as the placeholder.
        EXPECT_EQ(Find<QLineEdit>(dlg, kSmtpPort)->placeholderText(), "587")
            << "a blank port is the usual one of the security";
        Find<QLineEdit>(dlg, kSmtpPassword)->setText("new");
        Find<QCheckBox>(dlg, kSendmail)->setChecked(true);
        Find<QLineEdit>(dlg, kDefaultMailTo)->setText("a@example.org, b@example.org");
        Find<QLineEdit>(dlg, kDefaultWebhook)->clear();
        Find<QLineEdit>(dlg, kRate)->setText("0");
        Find<QCheckBox>(dlg, kNewOnSuccess)->setChecked(true);
        Click(dlg, 1);
    });
    ASSERT_TRUE(EditAppProperties(nullptr, *app));
    NotifyTargets want = t;
    want.Desktop = false;
    want.SmtpHost.clear();
    // A blank port is stored as 0.
    want.SmtpPort = 0;
    want.SmtpSecurity = kSmtpStartTls;
    want.SmtpPassword = "new";
    want.UseSendmail = true;
    want.MailTo = "a@example.org, b@example.org";
    want.Webhook.clear();
    want.RateMinutes = 0;
    // Ticking success on top of failure and recovery gives kNotifyAll.
    want.NewJobWhen = kNotifyAll;
    EXPECT_EQ(LoadNotifyTargets(app->base), want);
    EXPECT_TRUE(messages.empty());
}

TEST_F(AppNotifyPageTest, OkIsRefusedWithTheReasonWhileATargetIsWrong) {
    // {field, text typed, what the refusal says}
    struct Case {
        int field;
        const char* text;
        const char* said;
    };
    // The cases refuse a mail address with no @, two sender addresses, a webhook with no scheme,
    // and a host name with a blank in it.
    const Case cases[] = {
        {kDefaultMailTo, "ops", "\"ops\" is not a mail address"},
        {kMailFrom, "a@example.org, b@example.org", "Mail is sent from one address."},
        {kDefaultWebhook, "hooks.example.org", "is not a webhook address"},
        {kSmtpHost, "mail example.org", "is not a host name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string before = StoreExport(*app);
        messages.clear();
        WhenModal([&](QWidget* dlg) {
            Find<QLineEdit>(dlg, c.field)->setText(c.text);
            Click(dlg, 1);
            EXPECT_TRUE(dlg->isVisible());
            // Every refusal switches the properties window to its Notifications tab.
            EXPECT_EQ(Find<QTabWidget>(dlg, kPages)->currentIndex(), 1);
            Click(dlg, 2);
        });
        // The dialog was cancelled after the refusal, so EditAppProperties reports false and the
        // store export is unchanged.
        EXPECT_FALSE(EditAppProperties(nullptr, *app));
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0].contains(c.said)) << messages[0].toStdString();
        EXPECT_EQ(StoreExport(*app), before);
    }
}

TEST_F(AppNotifyPageTest, OkWithTheTargetsUntouchedWritesNoneOfThem) {
    WhenModal([](QWidget* dlg) {
        Click(dlg, 19803);  // a window option only
        Click(dlg, 1);
    });
    ASSERT_TRUE(EditAppProperties(nullptr, *app));
    // The Notify key is not valid, which shows that no target values were written.
    EXPECT_FALSE(TRegKey(app->base, "Notify", false).IsValid());
    // The window option that was clicked is still saved on OK.
    EXPECT_TRUE(app->FlagBit(kFlagStartMinimized));
}

}  // namespace

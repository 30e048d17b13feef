/*
 * Runs the step-by-step New Job wizard and the new-job command that picks between it and the
 * single-form editor. The constructor builds every page up front, each a TWizardPage whose
 * completeness and successor are lambdas over the controls held in Pages; the schedule-kind page
 * routes to one kind page, and each kind page leads to Finished. Each time Next or Finish is
 * pressed, validateCurrentPage calls LeavePage, which stores the intro's flags and rebuilds
 * working_ through Result, so the Finished page's summary follows the choices made. Result rereads
 * all the controls on top of the settings the wizard was given, and turns a kind page's lists into
 * a stored time through AnchorOfChoice. AskNewJob seeds a new job, runs the wizard or the form as
 * the application's flag says, hands over to the form when the first page turns the wizard off,
 * and saves the flags on the accepted path.
 */
#include "dialogs/JobWizard.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWizardPage>
#include <functional>

#include "dialogs/DialogCommon.h"
#include "dialogs/JobPropertiesDialog.h"
#include "jobs/NextRun.h"
#include "store/AppStore.h"

namespace zk40::dialogs {

namespace {

// The placeholder name is there to be typed over: focus selects it all,
// after the click or tab that brought the focus has had its say.
class SelectPlaceholder : public QObject {
public:
    using QObject::QObject;
    // Only a focus-in on an edit still holding the placeholder is acted on, so a name the user has
    // already typed is not selected again; returning false lets every event, this one included,
    // reach the edit as usual.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* edit = qobject_cast<QLineEdit*>(watched);
        if (edit && event->type() == QEvent::FocusIn &&
            edit->text() == QStringLiteral("(untitled)"))
            QTimer::singleShot(0, edit, [edit] { edit->selectAll(); });
        return false;
    }
};

}  // namespace

namespace {

// A page whose completeness and successor the wizard decides.
class TWizardPage : public QWizardPage {
public:
    // Set by the constructor per page; left empty, the page counts as complete and QWizard picks
    // the successor by its own id order.
    std::function<bool()> complete;
    std::function<int()> next;
    bool isComplete() const override { return complete ? complete() : true; }
    int nextId() const override { return next ? next() : QWizardPage::nextId(); }
    // Emits completeChanged so the wizard asks isComplete again and enables or disables Next and
    // Finish; the name edit, the password edits and radios, and the intro's checkbox all call it.
    void Changed() { emit completeChanged(); }
};

// Labels are made without a parent; the layout they are added to reparents them to its page.
QLabel* Text(const char* text) {
    auto* l = new QLabel(QString::fromUtf8(text));
    l->setWordWrap(true);
    return l;
}

// Kind pages and the schedule kinds they stand for.
constexpr std::pair<int, uint32_t> kKindPages[] = {
    {kPageOnce, kSchedOnce},     {kPageMonthly, kSchedMonthly}, {kPageWeekly, kSchedWeekly},
    {kPageDaily, kSchedDaily},   {kPageHourly, kSchedHourly},   {kPageEvery, kSchedEvery},
    {kPageYearly, kSchedYearly},
};
// Linear search of kKindPages: kSchedOnStartup, and any kind not listed there, gives -1, which the
// kind page's next lambda turns into the Finished page.
int PageOfKind(uint32_t kind) {
    for (auto [page, k] : kKindPages)
        if (k == kind) return page;
    return -1;
}

// The eight kind radios in their order on the page.
struct KindRadio {
    // Control id handed to SetControlIds, and the key Result uses to test the radios in its own
    // order.
    int id;
    const char* caption;
    uint32_t kind;
};
// Index 0 is the startup radio, which the constructor also checks for a manual job so that a kind
// is already chosen if the user switches to Scheduled.
constexpr KindRadio kKindRadios[8] = {
    {20612, "Run at startup of Zarkell", kSchedOnStartup},
    {20605, "Run once at a specific time", kSchedOnce},
    {20611, "Run once every year...", kSchedYearly},
    {20606, "Run once every month...", kSchedMonthly},
    {20607, "Run once every week...", kSchedWeekly},
    {20608, "Run once every day...", kSchedDaily},
    {20609, "Run once every hour...", kSchedHourly},
    {20610, "Run once every ?? hours/minutes...", kSchedEvery},
};

// Editable lists take NoInsert so a typed value stays as the current text without becoming an
// item; the readers in Result parse currentText, not the index.
QComboBox* List(bool editable = false) {
    auto* box = new QComboBox;
    box->setEditable(editable);
    if (editable) box->setInsertPolicy(QComboBox::NoInsert);
    return box;
}

// The count follows t's year and month: with t in February 2024, DaysInMonth gives 29 items and
// day 29 sits at index 28.
void FillDays(QComboBox* box, const CivilTime& t) {
    for (int d = 1; d <= DaysInMonth(t.year, t.month); ++d) box->addItem(QString::number(d));
    box->setCurrentIndex(t.day - 1);
}
void FillMonths(QComboBox* box, const CivilTime& t) {
    for (int m = 1; m <= 12; ++m) box->addItem(MonthName(m));
    box->setCurrentIndex(t.month - 1);
}
// Reads the leading number of whatever is shown or typed and clamps it to 0..59, so a typed 75 is
// read as 59.
int Minute(const QComboBox* box) {
    return static_cast<int>(std::clamp(LeadingInt(box->currentText()), 0L, 59L));
}

}  // namespace

// Pointers to the wizard's controls; the widgets belong to their pages through Qt parenting, and
// this struct only lets the constructor, the lambdas and Result reach them.
struct TNewJobWizard::Pages {
    TWizardPage *intro = nullptr, *description = nullptr, *options = nullptr, *password = nullptr,
                *kind = nullptr, *finished = nullptr;
    QCheckBox *useWizard = nullptr, *skipIntro = nullptr;
    QLineEdit* name = nullptr;
    QRadioButton *quickYes = nullptr, *quickNo = nullptr, *stopYes = nullptr, *stopNo = nullptr;
    QRadioButton *passYes = nullptr, *passNo = nullptr;
    QLineEdit *pass = nullptr, *retype = nullptr;
    QRadioButton *scheduled = nullptr, *manual = nullptr;
    QRadioButton* kinds[8] = {};
    // Kind pages' lists.
    QComboBox *onceMonth, *onceDay, *onceYear, *onceHour, *onceMinute;
    QComboBox *monthlyDay, *monthlyHour, *monthlyMinute;
    QComboBox *weekday, *weeklyHour, *weeklyMinute;
    QComboBox *dailyHour, *dailyMinute;
    QComboBox* hourlyMinute;
    QLineEdit *everyHours, *everyMinutes;
    QCheckBox* everyAlign;
    QComboBox *yearlyMonth, *yearlyDay, *yearlyHour, *yearlyMinute;
    QLabel* summary = nullptr;
};

// settings_ stays the baseline every Result starts from, working_ is the copy the summary reads,
// and t, the stored time in civil form, seeds the date and time lists.
TNewJobWizard::TNewJobWizard(QWidget* parent, TAppStore& app, const JobSettings& settings,
                             StoreTime now, std::vector<std::string> otherNames)
    : QWizard(parent),
      app_(app),
      settings_(settings),
      working_(settings),
      now_(now),
      otherNames_(std::move(otherNames)),
      p_(std::make_unique<Pages>()) {
    setWindowTitle(QStringLiteral("New Job Wizard"));
    setWizardStyle(QWizard::ClassicStyle);
    setOption(QWizard::HaveHelpButton);
    connect(this, &QWizard::helpRequested, this, [this] { OpenHelp(this, "job-wizard"); });
    Pages& p = *p_;
    const JobSettings& s = settings_;
    const CivilTime t = ToCivil(s.Time);

    // Registers the page under its id so the next lambdas can route by id; the object name carries
    // the id as well.
    auto page = [this](int id, const char* title) {
        auto* pg = new TWizardPage;
        pg->setTitle(QString::fromUtf8(title));
        pg->setObjectName(QString::number(id));
        // The side picture says what the page is about; every schedule
        // page shares the calendar.
        const char* picture = id == kPageIntro         ? "wizard-intro"
                              : id == kPageDescription ? "wizard-name"
                              : id == kPageOptions     ? "wizard-options"
                              : id == kPagePassword    ? "wizard-password"
                              : id == kPageFinished    ? "wizard-finished"
                                                       : "wizard-schedule";
        pg->setPixmap(QWizard::WatermarkPixmap, Picture(picture, QSize(120, 280)));
        setPage(id, pg);
        return pg;
    };

    // 1: introduction, only while the user wants to see it.
    if (app_.FlagBit(kFlagWizardOption)) {
        p.intro = page(kPageIntro, "Job Wizard -- Introduction");
        p.useWizard =
            new QCheckBox(QStringLiteral("Continue to use the job wizard for future jobs?"));
        p.skipIntro = new QCheckBox(QStringLiteral("Skip this introduction page next time?"));
        p.useWizard->setChecked(app_.FlagBit(kFlagUseWizard));
        // The page exists only while kFlagWizardOption is set, so this box always starts cleared;
        // LeavePage writes its inverse back into that flag.
        p.skipIntro->setChecked(!app_.FlagBit(kFlagWizardOption));
        SetControlIds({{20202, p.useWizard}, {20201, p.skipIntro}});
        auto* l = new QVBoxLayout(p.intro);
        l->addWidget(Text(
            "This Wizard will guide you through the steps you need to take to create (or edit) and "
            "schedule a job.  (Clear the checkbox below if you would rather use the single-form "
            "for jobs instead of the wizard)."));
        l->addWidget(p.useWizard);
        l->addWidget(p.skipIntro);
        // Cleared, the wizard ends here and the single form takes over.
        p.intro->next = [this] { return p_->useWizard->isChecked() ? kPageDescription : -1; };
        // Marked final so that the wizard shows Finish in place of Next.
        connect(p.useWizard, &QCheckBox::toggled, p.intro, [this](bool on) {
            p_->intro->setFinalPage(!on);
            // Refreshing completeness makes QWizard redraw its buttons, so the swap between Next
            // and Finish shows at once.
            p_->intro->Changed();
        });
    }

    // 2: description.
    p.description = page(kPageDescription, "Job Wizard -- Step 1");
    // Starts from the job's name, which for a new job is the placeholder that SelectPlaceholder
    // and the completeness rule below look for.
    p.name = new QLineEdit(QString::fromStdString(s.Name));
    p.name->setMaxLength(40);
    SetControlIds({{20301, p.name}});
    // The filter is parented to the edit and so is deleted with it.
    p.name->installEventFilter(new SelectPlaceholder(p.name));
    {
        auto* l = new QVBoxLayout(p.description);
        l->addWidget(Text("Enter a string in the blank below which describes your new job..."));
        auto* f = new QFormLayout;
        f->addRow(QStringLiteral("Job Description:"), p.name);
        l->addLayout(f);
    }
    // Next stays disabled for an empty name or the untouched placeholder; the textChanged
    // connection below re-runs this on each keystroke.
    p.description->complete = [this] {
        const QString n = p_->name->text();
        return !n.isEmpty() && n != QStringLiteral("(untitled)");
    };
    connect(p.name, &QLineEdit::textChanged, p.description, &TWizardPage::Changed);

    // 3: options.
    p.options = page(kPageOptions, "Job Wizard -- Step 2");
    {
        auto* l = new QVBoxLayout(p.options);
        // A "Yes" alone says nothing to a screen reader: the group and its
        // answers carry the question.
        auto yesNo = [&](int groupId, int yesId, int noId, bool yes, QRadioButton** y,
                         QRadioButton** n, const char* question) {
            // Radios that share this box as parent exclude each other through Qt's
            // auto-exclusivity, so each question's Yes and No exclude only one another.
            auto* box = new QGroupBox;
            box->setAccessibleName(QString::fromUtf8(question));
            *y = new QRadioButton(QStringLiteral("Yes"));
            *n = new QRadioButton(QStringLiteral("No"));
            for (QRadioButton* r : {*y, *n}) r->setAccessibleDescription(QString::fromUtf8(question));
            (yes ? *y : *n)->setChecked(true);
            auto* bl = new QHBoxLayout(box);
            bl->addWidget(*y);
            bl->addWidget(*n);
            SetControlIds({{groupId, box}, {yesId, *y}, {noId, *n}});
            return box;
        };
        l->addWidget(Text(
            "Zarkell'40 has a 'Quick-List' of jobs which are accessed by using the System-Tray "
            "icon menu.  Would you like to add this job to the 'Quick-List'?"));
        // Starts on the job's current QuickList value; Result reads only the Yes radio of each
        // pair.
        l->addWidget(yesNo(20401, 20402, 20403, s.QuickList, &p.quickYes, &p.quickNo,
                           "Add this job to the Quick List of the tray menu?"));
        l->addWidget(Text(
            "When this job is running, if an error occurs, do you want to job to stop immediately "
            "without executing the rest of the actions in this job?"));
        l->addWidget(yesNo(20404, 20405, 20406, s.StopOnError, &p.stopYes, &p.stopNo,
                           "Stop the job at the first action that fails?"));
    }

    // 4: password.
    p.password = page(kPagePassword, "Job Wizard -- Step 3");
    p.passYes = new QRadioButton(QStringLiteral("Yes"));
    p.passNo = new QRadioButton(QStringLiteral("No"));
    (s.Password.empty() ? p.passNo : p.passYes)->setChecked(true);
    // Both edits start with the stored password, so an unchanged protected job passes the match
    // test at once.
    p.pass = new QLineEdit(QString::fromStdString(s.Password));
    p.retype = new QLineEdit(QString::fromStdString(s.Password));
    for (QLineEdit* e : {p.pass, p.retype}) {
        e->setMaxLength(16);
        e->setEchoMode(QLineEdit::Password);
        // The enabled state follows the radio checked at this point; passwordRule keeps it in step
        // afterwards.
        e->setEnabled(p.passYes->isChecked());
        connect(e, &QLineEdit::textChanged, p.password, &TWizardPage::Changed);
    }
    SetControlIds({{20501, p.passYes}, {20502, p.passNo}, {20503, p.pass}, {20504, p.retype}});
    for (QRadioButton* r : {p.passYes, p.passNo})
        r->setAccessibleDescription(QStringLiteral("Protect this job with a password?"));
    {
        auto* l = new QVBoxLayout(p.password);
        l->addWidget(Text(
            "Do you want to password protect this job?  (This will cause Zarkell'40 to prompt you "
            "with a password anytime you try to modify/change this job or any of its actions.)"));
        auto* radios = new QHBoxLayout;
        radios->addWidget(p.passYes);
        radios->addWidget(p.passNo);
        l->addLayout(radios);
        auto* f = new QFormLayout;
        f->addRow(QStringLiteral("Password:"), p.pass);
        f->addRow(QStringLiteral("Retype Password to confirm:"), p.retype);
        l->addLayout(f);
    }
    // Complete when No is chosen, or when a non-empty password equals its retype; with Yes and an
    // empty or different retype, Next stays disabled.
    p.password->complete = [this] {
        return p_->passNo->isChecked() ||
               (!p_->pass->text().isEmpty() && p_->pass->text() == p_->retype->text());
    };
    // Yes and No are exclusive, so Yes toggles whichever way the choice was
    // made; pressing No again still empties the edits.
    auto passwordRule = [this] {
        const bool yes = p_->passYes->isChecked();
        p_->pass->setEnabled(yes);
        p_->retype->setEnabled(yes);
        if (!yes) {
            p_->pass->clear();
            p_->retype->clear();
        }
        p_->password->Changed();
    };
    connect(p.passYes, &QRadioButton::toggled, p.password, passwordRule);
    connect(p.passNo, &QRadioButton::clicked, p.password, passwordRule);

    // 5: schedule kind.
    p.kind = page(kPageKind, "Job Wizard -- Step 4");
    p.scheduled = new QRadioButton(QStringLiteral("Schedule this job to run..."));
    p.manual = new QRadioButton(QStringLiteral("Only run this job manually..."));
    // The run choice and the eight kinds get separate button groups, so checking a kind never
    // clears Scheduled or Manual.
    auto* runGroup = new QButtonGroup(p.kind);
    runGroup->addButton(p.scheduled);
    runGroup->addButton(p.manual);
    auto* kindBox = new QGroupBox;
    auto* kindGroup = new QButtonGroup(p.kind);
    auto* kindLayout = new QVBoxLayout(kindBox);
    // Radio i pairs with kKindRadios[i]; Result and the next lambda both rely on that index match.
    for (int i = 0; i < 8; ++i) {
        p.kinds[i] = new QRadioButton(QString::fromUtf8(kKindRadios[i].caption));
        kindGroup->addButton(p.kinds[i]);
        kindLayout->addWidget(p.kinds[i]);
        SetControlIds({{kKindRadios[i].id, p.kinds[i]}});
    }
    auto* runBox = new QGroupBox;
    auto* runLayout = new QVBoxLayout(runBox);
    runLayout->addWidget(p.scheduled);
    runLayout->addWidget(p.manual);
    SetControlIds({{20601, runBox}, {20602, p.scheduled}, {20603, p.manual}, {20604, kindBox}});
    {
        auto* l = new QVBoxLayout(p.kind);
        l->addWidget(
            Text("Do you want to schedule this job to run or do you want it only to run "
                 "when started manually?"));
        l->addWidget(runBox);
        l->addWidget(
            Text("You can setup this job to run once, at a specific time, or "
                 "periodically.  How would you like it to run?"));
        l->addWidget(kindBox);
    }
    // A manual job presets the startup radio; any other kind checks Scheduled and its own radio,
    // and a kind matching no radio leaves both groups unchecked.
    if (s.SchedType == kSchedManually) {
        p.manual->setChecked(true);
        p.kinds[0]->setChecked(true);
    } else {
        for (int i = 0; i < 8; ++i)
            if (kKindRadios[i].kind == s.SchedType) {
                p.scheduled->setChecked(true);
                p.kinds[i]->setChecked(true);
            }
    }
    // Kinds are disabled, not cleared, under Manual, so the earlier choice returns if Scheduled is
    // picked again.
    auto enableKinds = [this] {
        for (QRadioButton* r : p_->kinds) r->setEnabled(p_->scheduled->isChecked());
    };
    enableKinds();
    connect(p.scheduled, &QRadioButton::toggled, p.kind, enableKinds);
    // Manual goes straight to Finished; so does a kind without its own page: for startup
    // PageOfKind gives -1, which fails the page > 0 test.
    p.kind->next = [this] {
        if (p_->manual->isChecked()) return static_cast<int>(kPageFinished);
        for (int i = 0; i < 8; ++i)
            if (p_->kinds[i]->isChecked()) {
                int page = PageOfKind(kKindRadios[i].kind);
                return page > 0 ? page : static_cast<int>(kPageFinished);
            }
        return static_cast<int>(kPageFinished);
    };

    // 6 to 12: the kind pages.
    const char* dateText = "Now, we need to know what date to run your new job on...";
    const char* timeText = "Also, specify what time of day you want to run your job...";
    // rows and ids are paired in order, so ids must hold at least as many entries as rows.
    auto kindPage = [&](int id, const char* title, bool asksDate,
                        std::initializer_list<std::pair<const char*, QWidget*>> rows,
                        std::initializer_list<int> ids) {
        TWizardPage* pg = page(id, title);
        // Every kind page leads to Finished, whatever its id, so the kind pages never chain into
        // each other.
        pg->next = [] { return static_cast<int>(kPageFinished); };
        auto* l = new QVBoxLayout(pg);
        if (asksDate) l->addWidget(Text(dateText));
        l->addWidget(Text(timeText));
        auto* f = new QFormLayout;
        auto idIt = ids.begin();
        for (auto [label, w] : rows) {
            f->addRow(QString::fromUtf8(label), w);
            SetControlIds({{*idIt++, w}});
        }
        l->addLayout(f);
    };
    // Copied so the minutes lambda works from a plain int; every list here passes false as
    // FillMinutes's last argument.
    const int minute = t.minute;
    auto hours = [&](QComboBox* box) { FillHours(box, t.hour); };
    auto minutes = [&](QComboBox* box) { FillMinutes(box, minute, false); };

    p.onceMonth = List();
    FillMonths(p.onceMonth, t);
    p.onceDay = List();
    FillDays(p.onceDay, t);
    p.onceYear = List();
    // FillYears gets the current year from now_ and the job's own year from t.
    const int thisYear = ToCivil(now_).year;
    FillYears(p.onceYear, thisYear, t.year, false);
    hours(p.onceHour = List());
    // Minute lists are editable, so any minute can be typed; Minute clamps it when Result reads
    // it.
    minutes(p.onceMinute = List(true));
    kindPage(kPageOnce, "Job Wizard -- Step 5 (Run Once)", true,
             {{"Month:", p.onceMonth},
              {"Day:", p.onceDay},
              {"Year:", p.onceYear},
              {"Hour:", p.onceHour},
              {"Minute:", p.onceMinute}},
             {20701, 20702, 20703, 20704, 20705});

    p.monthlyDay = List();
    FillDays(p.monthlyDay, t);
    hours(p.monthlyHour = List());
    minutes(p.monthlyMinute = List(true));
    kindPage(kPageMonthly, "Job Wizard -- Step 5 (Run Monthly)", true,
             {{"Day:", p.monthlyDay}, {"Hour:", p.monthlyHour}, {"Minute:", p.monthlyMinute}},
             {20801, 20802, 20803});

    p.weekday = List();
    for (int d = 1; d <= 7; ++d) p.weekday->addItem(WeekdayName(d));
    // Weekday's result is used as 1..7, the same numbering the list was filled with through
    // WeekdayName.
    p.weekday->setCurrentIndex(Weekday(s.Time) - 1);
    hours(p.weeklyHour = List());
    minutes(p.weeklyMinute = List(true));
    kindPage(kPageWeekly, "Job Wizard -- Step 5 (Run Weekly)", true,
             {{"Day Of Week:", p.weekday}, {"Hour:", p.weeklyHour}, {"Minute:", p.weeklyMinute}},
             {20901, 20902, 20903});

    hours(p.dailyHour = List());
    minutes(p.dailyMinute = List(true));
    kindPage(kPageDaily, "Job Wizard -- Step 5 (Run Daily)", false,
             {{"Hour:", p.dailyHour}, {"Minute:", p.dailyMinute}}, {21001, 21002});

    minutes(p.hourlyMinute = List(true));
    kindPage(kPageHourly, "Job Wizard -- Step 5 (Run Hourly)", false, {{"Minute:", p.hourlyMinute}},
             {21101});

    // Every keeps its interval in Hour and Minute rather than in Time; the validators hold typing
    // to 0..999 hours and 0..99 minutes.
    p.everyHours = new QLineEdit(QString::number(s.Hour));
    p.everyHours->setMaxLength(3);
    p.everyHours->setValidator(new QIntValidator(0, 999, p.everyHours));
    p.everyMinutes = new QLineEdit(QString::number(s.Minute));
    p.everyMinutes->setMaxLength(2);
    p.everyMinutes->setValidator(new QIntValidator(0, 99, p.everyMinutes));
    p.everyAlign = new QCheckBox(
        QStringLiteral("On the clock: at multiples of the interval from midnight"));
    p.everyAlign->setChecked(s.Align);
    kindPage(kPageEvery, "Job Wizard -- Step 5 (Run Every...)", false,
             {{"Hours:", p.everyHours}, {"Minutes:", p.everyMinutes}, {"", p.everyAlign}},
             {21201, 21202, 21203});

    p.yearlyMonth = List();
    FillMonths(p.yearlyMonth, t);
    p.yearlyDay = List();
    FillDays(p.yearlyDay, t);
    hours(p.yearlyHour = List());
    minutes(p.yearlyMinute = List(true));
    kindPage(kPageYearly, "Job Wizard -- Step 5 (Run Yearly)", true,
             {{"Month:", p.yearlyMonth},
              {"Day:", p.yearlyDay},
              {"Hour:", p.yearlyHour},
              {"Minute:", p.yearlyMinute}},
             {21301, 21302, 21303, 21304});

    // 99: finished.
    p.finished = page(kPageFinished, "Job Wizard -- Finished");
    // Placeholder text, replaced by Summary each time the page is entered; an empty summary leaves
    // the earlier text.
    p.summary = new QLabel(QStringLiteral("[SCHEDULE]"));
    p.summary->setWordWrap(true);
    SetControlIds({{21401, p.summary}});
    {
        auto* l = new QVBoxLayout(p.finished);
        l->addWidget(
            Text("We are now ready to create and schedule your new job according to the "
                 "options you specified."));
        l->addWidget(p.summary);
    }
    // Returning -1 makes this the last page, so the wizard offers Finish here.
    p.finished->next = [] { return -1; };

    // Without the intro page the wizard opens on the description page.
    setStartId(p.intro ? kPageIntro : kPageDescription);
    NameFieldsFromLabels(this);
    // currentIdChanged arrives after validateCurrentPage has run LeavePage, so working_ already
    // holds the choices of the page just left.
    connect(this, &QWizard::currentIdChanged, this, [this](int id) {
        if (id != kPageFinished) return;
        QString text = Summary(working_);
        if (!text.isEmpty()) p_->summary->setText(text);
    });
}

TNewJobWizard::~TNewJobWizard() = default;

// Defers to QWizard, which asks the current page's nextId and so the next lambdas set in the
// constructor.
int TNewJobWizard::nextId() const { return QWizard::nextId(); }

// Only the Finish step is checked against the job rules, with the other jobs' names; a non-empty
// reason is shown and keeps the wizard on the page.
bool TNewJobWizard::validateCurrentPage() {
    const int id = currentId();
    if (id == kPageFinished) {
        // Refuse what the job operations would refuse while the choices
        // can still be changed.
        std::string why = Result().Validate(otherNames_);
        if (!why.empty()) {
            ShowMessage(this, QString::fromStdString(why));
            return false;
        }
    }
    // LeavePage runs before QWizard's own check, so the intro flags and working_ are updated even
    // if that check returns false.
    LeavePage(id);
    return QWizard::validateCurrentPage();
}

// The intro checkboxes go into app_'s flags at once; AskNewJob calls SaveFlagBits only on its
// accepted path.
void TNewJobWizard::LeavePage(int id) {
    Pages& p = *p_;
    if (id == kPageIntro) {
        app_.SetFlagBit(kFlagUseWizard, p.useWizard->isChecked());
        app_.SetFlagBit(kFlagWizardOption, !p.skipIntro->isChecked());
    }
    // The working copy follows the pages left so far; the summary shows it.
    working_ = Result();
}

// Builds from settings_, not from working_, and reads every page's controls whether or not the
// page was visited, so unvisited pages give their starting values.
JobSettings TNewJobWizard::Result(QString* note) const {
    const Pages& p = *p_;
    JobSettings s = settings_;
    s.Name = p.name->text().toStdString();
    s.QuickList = p.quickYes->isChecked();
    s.StopOnError = p.stopYes->isChecked();
    // Choosing No stores an empty password, whatever the edits held.
    s.Password = p.passYes->isChecked() ? p.pass->text().toStdString() : std::string();
    if (p.manual->isChecked()) {
        s.SchedType = kSchedManually;
    } else {
        // In the order the kinds are tested: startup first, yearly last.
        for (int id : {20612, 20605, 20606, 20607, 20608, 20609, 20610, 20611})
            for (int i = 0; i < 8; ++i)
                if (kKindRadios[i].id == id && p.kinds[i]->isChecked()) {
                    s.SchedType = kKindRadios[i].kind;
                    // The goto leaves both loops at the first checked radio in the id order above.
                    goto chosen;
                }
    chosen:;
    }
    // The choices of the kind's page; the date and time they stand for are
    // worked out as the form and zk40 work out theirs.
    ScheduleChoice c;
    c.kind = s.SchedType;
    auto number = [](const QComboBox* box) {
        return static_cast<int>(LeadingInt(box->currentText()));
    };
    auto clock = [&c](const QComboBox* hour, const QComboBox* minute) {
        c.hour = SelectedHour(hour);
        c.minute = Minute(minute);
    };
    // anchored marks kinds whose date and time come from a kind page; Every, startup and manual
    // keep settings_.Time as it was.
    bool anchored = true;
    switch (s.SchedType) {
        case kSchedOnce:
            // An empty year list passes year 0 on to AnchorOfChoice.
            c.year = p.onceYear->currentIndex() >= 0 ? number(p.onceYear) : 0;
            // Months were added 1..12 in order, so the index plus one is the month number.
            c.month = p.onceMonth->currentIndex() + 1;
            c.day = number(p.onceDay);
            clock(p.onceHour, p.onceMinute);
            break;
        case kSchedMonthly:
            c.day = number(p.monthlyDay);
            clock(p.monthlyHour, p.monthlyMinute);
            break;
        case kSchedWeekly:
            // Weekdays were added 1..7 in order, so the index plus one matches WeekdayName's
            // numbering.
            c.weekday = p.weekday->currentIndex() + 1;
            clock(p.weeklyHour, p.weeklyMinute);
            break;
        case kSchedDaily:
            clock(p.dailyHour, p.dailyMinute);
            break;
        case kSchedHourly:
            c.minute = Minute(p.hourlyMinute);
            break;
        case kSchedYearly:
            c.month = p.yearlyMonth->currentIndex() + 1;
            c.day = number(p.yearlyDay);
            clock(p.yearlyHour, p.yearlyMinute);
            break;
        case kSchedEvery:
            // A negative leading number is raised to 0 before the unsigned cast, so it cannot wrap
            // to a huge interval.
            s.Hour = static_cast<uint32_t>(std::max(0L, LeadingInt(p.everyHours->text())));
            s.Minute = static_cast<uint32_t>(std::max(0L, LeadingInt(p.everyMinutes->text())));
            s.Align = p.everyAlign->isChecked();
            anchored = false;
            break;
        default:
            anchored = false;
            break;
    }
    QString said;
    if (anchored) {
        // AnchorOfChoice turns the choice into a stored time relative to now_; AnchorNote gives
        // the note passed back through note, which AskNewJob shows when non-empty.
        const ScheduleAnchor a = AnchorOfChoice(c, now_);
        s.Time = a.time;
        said = AnchorNote(a);
    }
    // For kinds that are not anchored the note is set empty.
    if (note) *note = said;
    return s;
}

// Everything but Every's interval is read back from s.Time, so the sentence describes the time
// Result stored, not the raw list text.
QString TNewJobWizard::Summary(const JobSettings& s) {
    const CivilTime t = ToCivil(s.Time);
    const QString clock = ClockText(t.hour, t.minute);
    switch (s.SchedType) {
        case kSchedManually:
            return QStringLiteral("You have scheduled this job to run manually, on demand.");
        case kSchedOnStartup:
            return QStringLiteral(
                "You have scheduled this job to run once, whenever Zarkell'40 is started up.");
        case kSchedOnce:
            return QStringLiteral("You have scheduled this job to run once, on %1 %2, %3 at %4.")
                .arg(MonthName(t.month))
                .arg(t.day)
                .arg(t.year)
                .arg(clock);
        case kSchedMonthly:
            return QStringLiteral(
                       "You have scheduled this job to run monthly, on day %1 of each month at %2.")
                .arg(t.day)
                .arg(clock);
        case kSchedWeekly:
            return QStringLiteral(
                       "You have scheduled this job to run weekly, on %1 of each week at %2.")
                .arg(WeekdayName(Weekday(s.Time)), clock);
        case kSchedDaily:
            return QStringLiteral("You have scheduled this job to run daily, at %1.").arg(clock);
        case kSchedHourly:
            return QStringLiteral(
                       "You have scheduled this job to run hourly, at %1 minutes after the hour.")
                .arg(t.minute);
        case kSchedEvery:
            return QStringLiteral(
                       "You have scheduled this job to run every %1 hours and %2 minutes%3.")
                .arg(s.Hour)
                .arg(s.Minute)
                .arg(s.Align ? QStringLiteral(", on the clock (multiples of the interval from "
                                              "midnight)")
                             : QString());
        case kSchedYearly:
            return QStringLiteral("You have scheduled this job to run yearly, on %1 %2 at %3.")
                .arg(MonthName(t.month))
                .arg(t.day)
                .arg(clock);
        default:
            // Any other kind gives an empty text, which the currentIdChanged handler ignores.
            return {};
    }
}

// Returns the placeholder if free, else the first of "(untitled) 2", "(untitled) 3", and so on not
// in otherNames; with "(untitled)" and "(untitled) 2" taken it returns "(untitled) 3".
std::string UntitledName(const std::vector<std::string>& otherNames) {
    auto taken = [&](const std::string& n) {
        return std::find(otherNames.begin(), otherNames.end(), n) != otherNames.end();
    };
    std::string name = "(untitled)";
    for (int i = 2; taken(name); ++i) name = "(untitled) " + std::to_string(i);
    return name;
}

std::optional<JobSettings> AskNewJob(QWidget* parent, TAppStore& app,
                                     const std::vector<std::string>& others, StoreTime now,
                                     bool* usedForm) {
    // The new job starts from default settings under the placeholder name, which the wizard's
    // description page refuses until it is changed.
    JobSettings s;
    s.Name = "(untitled)";
    // A new job is told of its failures once the program has somewhere to
    // send them; before that, a choice would only mislead.
    const NotifyTargets targets = LoadNotifyTargets(app.base);
    // NewJobWhen is applied only when some default target exists; otherwise When keeps its
    // default.
    if (targets.AnyDefaultTarget()) s.Notify.When = targets.NewJobWhen;
    QString note;
    // The wizard runs unless kFlagUseWizard is cleared.
    bool form = !app.FlagBit(kFlagUseWizard);
    if (!form) {
        TNewJobWizard wizard(parent, app, s, now, others);
        // A cancel anywhere, the intro included, returns nothing and skips SaveFlagBits.
        if (wizard.exec() != QDialog::Accepted) return std::nullopt;
        // Even when the intro turned the wizard off, s takes the wizard's reading, so the form
        // opens with those values.
        s = wizard.Result(&note);
        // The first page turned the wizard off: the form takes over at once
        // and its answer replaces the wizard's.
        form = !app.FlagBit(kFlagUseWizard);
    }
    // usedForm reports whether the form ran; the wizard may have run before it.
    if (usedForm) *usedForm = form;
    if (form) {
        // The form gets a placeholder no other job holds, for example "(untitled) 2" when
        // "(untitled)" is taken.
        if (s.Name == "(untitled)") s.Name = UntitledName(others);
        TNewJobDlg dlg(parent, s, now, targets);
        if (dlg.exec() != QDialog::Accepted) return std::nullopt;
        // The form's note replaces any note the wizard produced.
        s = dlg.Result(&note);
    }
    // Flag changes made on the intro page are saved only here, after an accepted run.
    app.SaveFlagBits();
    // Shown once both dialogs are closed, telling what date was stored where it differs from the
    // choice.
    if (!note.isEmpty()) ShowMessage(parent, note);
    return s;
}

}  // namespace zk40::dialogs

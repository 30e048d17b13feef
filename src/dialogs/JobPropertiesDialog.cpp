/*
 * Edits one job's settings in a modal dialog: name, password, quick list, retries, a schedule
 * chosen on a bar of nine tabs, and the job's notifications. All tabs share one grid of date,
 * time, weekday and window controls. SwitchTab hides and disables every control the selected kind
 * does not use, following the lists TabControls gives. Build creates and lays out the controls,
 * and Load fills them from settings_ and then connects the tab bar. Result builds a new
 * JobSettings from settings_ and the controls, turning a date and time choice into a stored time
 * through AnchorOfChoice. accept checks the minute, the addresses and the whole result before the
 * dialog closes.
 */
#include "dialogs/JobPropertiesDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <tuple>

#include "dialogs/DialogCommon.h"
#include "jobs/NextRun.h"

namespace zk40::dialogs {

namespace {
// Tabs in their order on the form, with the kind each stands for.
struct TabInfo {
    const char* caption;
    // The schedule kind stored when this tab is current.
    uint32_t schedType;
    const char* heading;
    // Control id given to this tab's heading label.
    int headingId;
};
// The array index is the tab index. TabOfSchedType and SchedTypeOfTab translate through it, so
// reordering the entries reorders the tabs and changes the kind each tab saves.
constexpr TabInfo kTabs[9] = {
    {"Manually", kSchedManually, "Schedule This Job To Run Manually...", 21510},
    {"Once", kSchedOnce, "Schedule This Job To Run Once At:", 21511},
    {"Monthly", kSchedMonthly, "Schedule This Job To Run Monthly At:", 21593},
    {"Weekly", kSchedWeekly, "Schedule This Job To Run Weekly At:", 21594},
    {"Daily", kSchedDaily, "Schedule This Job To Run Daily At:", 21595},
    {"Hourly", kSchedHourly, "Schedule This Job To Run Hourly At:", 21596},
    {"Every", kSchedEvery, "Schedule This Job To Run Every:", 21597},
    {"Yearly", kSchedYearly, "Schedule This Job To Run Yearly At:", 21598},
    {"On Startup", kSchedOnStartup, "Schedule This Job To Run On Startup...", 21599},
};
// Indexed from Sunday, matching the order of the weekday check boxes.
constexpr const char* kWeekdayCaptions[7] = {"Sun", "Mon", "Tues", "Wed", "Thur", "Fri", "Sat"};

// Sunday first, as the check boxes stand, to the job's 1 = Monday ... 7 = Sunday.
int WeekdayOfBox(int box) { return box == 0 ? 7 : box; }

// Editable boxes get NoInsert, so a typed value stays as edit text, read through currentText, and
// never joins the list.
QComboBox* DropDown(bool editable = false) {
    auto* box = new QComboBox;
    box->setEditable(editable);
    if (editable) box->setInsertPolicy(QComboBox::NoInsert);
    return box;
}
}  // namespace

// Linear search over the nine tabs; gives -1 for a kind no tab stands for.
int TabOfSchedType(uint32_t schedType) {
    for (int i = 0; i < 9; ++i)
        if (kTabs[i].schedType == schedType) return i;
    return -1;
}

// An out-of-range tab, such as -1 when the bar has no current tab, gives 0.
uint32_t SchedTypeOfTab(int tab) { return tab >= 0 && tab < 9 ? kTabs[tab].schedType : 0; }

TNewJobDlg::TNewJobDlg(QWidget* parent, const JobSettings& settings, StoreTime now,
                       const NotifyTargets& defaults)
    : QDialog(parent), settings_(settings), now_(now), defaults_(defaults) {
    setWindowTitle(QStringLiteral("Job Properties"));
    setObjectName(QStringLiteral("21500"));
    // Build must come first: Load fills the lists Build created, and it connects the tab bar only
    // after setting the first tab.
    Build();
    Load();
}

void TNewJobDlg::Build() {
    nameLabel_ = new QLabel(QStringLiteral("Job Name:"));
    name_ = new QLineEdit;
    name_->setMaxLength(static_cast<int>(kMaxJobNameBytes));
    password_ = new QCheckBox(QStringLiteral("Password Protect?"));
    passwordEdit_ = new QLineEdit;
    confirmEdit_ = new QLineEdit;
    for (QLineEdit* e : {passwordEdit_, confirmEdit_}) e->setEchoMode(QLineEdit::Password);
    quickList_ = new QCheckBox(QStringLiteral("Quick List?"));
    stopOnError_ = new QCheckBox(QStringLiteral("Stop On Error?"));
    retry_ = new QCheckBox(QStringLiteral("Retry Job On Failure?"));
    retryCount_ = new QLineEdit;
    retryCount_->setMaxLength(2);
    // The validators allow only 0–99 retries and 0–9999 seconds. An emptied field is allowed while
    // typing and reads as 0 through LeadingInt.
    retryCount_->setValidator(new QIntValidator(0, 99, retryCount_));
    retryDelay_ = new QLineEdit;
    retryDelay_->setMaxLength(4);
    retryDelay_->setValidator(new QIntValidator(0, 9999, retryDelay_));
    tabs_ = new QTabBar;
    // The tabs are there before the form is laid out, which sizes the page
    // that holds them by them.
    for (const TabInfo& t : kTabs) tabs_->addTab(QString::fromUtf8(t.caption));
    // One heading per tab. All nine share the top cell of the page grid, and SwitchTab leaves only
    // the current one visible.
    for (int i = 0; i < 9; ++i) headings_[i] = new QLabel(QString::fromUtf8(kTabs[i].heading));
    colon_ = new QLabel(QStringLiteral(":"));
    hourLabel_ = new QLabel(QStringLiteral("Hour:"));
    minuteLabel_ = new QLabel(QStringLiteral("Minute:"));
    monthLabel_ = new QLabel(QStringLiteral("Month:"));
    dayLabel_ = new QLabel(QStringLiteral("Day:"));
    yearLabel_ = new QLabel(QStringLiteral("Year:"));
    startLabel_ = new QLabel(QStringLiteral("Start Time:"));
    stopLabel_ = new QLabel(QStringLiteral("Stop Time:"));
    hour_ = DropDown();
    // Editable so that a minute outside the quarter-hour list can be typed.
    minute_ = DropDown(true);
    month_ = DropDown();
    day_ = DropDown();
    year_ = DropDown();
    // Editable so that an interval beyond the lists, 24 hours or more or 60 minutes or more, can
    // be typed.
    everyHours_ = DropDown(true);
    everyMinutes_ = DropDown(true);
    align_ =
        new QCheckBox(QStringLiteral("On the clock: at multiples of the interval from midnight"));
    align_->setToolTip(QStringLiteral(
        "Every 0:05 then runs at :00, :05, :10 ... whenever the job was made or Zarkell'40 "
        "started; a time missed while it was not running is skipped."));
    startHour_ = DropDown();
    stopHour_ = DropDown();
    for (int d = 0; d < 7; ++d)
        weekdays_[d] = new QCheckBox(QString::fromUtf8(kWeekdayCaptions[d]));
    ok_ = new QPushButton(QStringLiteral("OK"));
    cancel_ = new QPushButton(QStringLiteral("Cancel"));
    help_ = new QPushButton(QStringLiteral("Help"));
    ok_->setDefault(true);

    // These object names are the control ids Control() looks up; the headings and weekday boxes
    // get theirs in the loops below.
    SetControlIds({{21537, name_},
                   {21538, nameLabel_},
                   {21501, password_},
                   {21502, passwordEdit_},
                   {21503, confirmEdit_},
                   {21504, quickList_},
                   {21505, stopOnError_},
                   {21507, retry_},
                   {21508, retryCount_},
                   {21509, retryDelay_},
                   {21506, tabs_},
                   {21512, colon_},
                   {21516, hour_},
                   {21521, hourLabel_},
                   {21517, minute_},
                   {21522, minuteLabel_},
                   {21513, month_},
                   {21518, monthLabel_},
                   {21514, day_},
                   {21519, dayLabel_},
                   {21515, year_},
                   {21520, yearLabel_},
                   {21523, everyHours_},
                   {21524, everyMinutes_},
                   {21539, align_},
                   {21534, startHour_},
                   {21533, startLabel_},
                   {21536, stopHour_},
                   {21535, stopLabel_},
                   {1, ok_},
                   {2, cancel_},
                   {9, help_}});
    for (int i = 0; i < 9; ++i) SetControlIds({{kTabs[i].headingId, headings_[i]}});
    // Box d gets id 21525 + d, so Sunday is 21525 and Saturday 21531.
    for (int d = 0; d < 7; ++d) SetControlIds({{21525 + d, weekdays_[d]}});
    // The labels beside these are laid out in a grid, not tied to them, so
    // a screen reader would read the fields by their values alone.
    const std::pair<QWidget*, const char*> spoken[] = {
        {name_, "Job Name"},
        {passwordEdit_, "Password"},
        {confirmEdit_, "Confirm password"},
        {retryCount_, "Retries"},
        {retryDelay_, "Seconds between retries"},
        {tabs_, "Schedule"},
        {hour_, "Hour"},
        {minute_, "Minute"},
        {month_, "Month"},
        {day_, "Day"},
        {year_, "Year"},
        {everyHours_, "Every: hours"},
        {everyMinutes_, "Every: minutes"},
        {startHour_, "Start Time"},
        {stopHour_, "Stop Time"},
    };
    for (const auto& [widget, name] : spoken) widget->setAccessibleName(QString::fromUtf8(name));
    // A combo box is read by its value, and by the label whose buddy it is
    // (the hour and minute labels follow the tab, see SwitchTab).
    for (auto [label, field] : {std::pair<QLabel*, QWidget*>{nameLabel_, name_},
                                {monthLabel_, month_},
                                {dayLabel_, day_},
                                {yearLabel_, year_},
                                {startLabel_, startHour_},
                                {stopLabel_, stopHour_}})
        label->setBuddy(field);

    auto* options = new QGridLayout;
    options->addWidget(password_, 0, 0);
    options->addWidget(new QLabel(QStringLiteral("Password:")), 0, 1);
    options->addWidget(passwordEdit_, 0, 2);
    options->addWidget(new QLabel(QStringLiteral("Confirm:")), 0, 3);
    options->addWidget(confirmEdit_, 0, 4);
    options->addWidget(quickList_, 1, 0);
    options->addWidget(stopOnError_, 1, 1);
    options->addWidget(retry_, 2, 0);
    auto* retryRow = new QHBoxLayout;
    retryRow->addWidget(retryCount_);
    retryRow->addWidget(new QLabel(QStringLiteral("times every")));
    retryRow->addWidget(retryDelay_);
    retryRow->addWidget(new QLabel(QStringLiteral("secs.")));
    retryRow->addStretch();
    options->addLayout(retryRow, 2, 1, 1, 4);
    // Created hidden and never shown: the option is kept as loaded.
    stopOnError_->setVisible(false);

    // hour_ and everyHours_ share cell (2, 1), and minute_ and everyMinutes_ share (2, 4).
    // TabControls never lists both boxes of a pair, so only one of each is visible.
    auto* page = new QGridLayout;
    for (QLabel* h : headings_) page->addWidget(h, 0, 0, 1, 6);
    page->addWidget(monthLabel_, 1, 0);
    page->addWidget(month_, 1, 1);
    page->addWidget(dayLabel_, 1, 2);
    page->addWidget(day_, 1, 3);
    page->addWidget(yearLabel_, 1, 4);
    page->addWidget(year_, 1, 5);
    page->addWidget(hourLabel_, 2, 0);
    page->addWidget(hour_, 2, 1);
    page->addWidget(everyHours_, 2, 1);
    page->addWidget(colon_, 2, 2);
    page->addWidget(minuteLabel_, 2, 3);
    page->addWidget(minute_, 2, 4);
    page->addWidget(everyMinutes_, 2, 4);
    page->addWidget(startLabel_, 3, 0);
    page->addWidget(startHour_, 3, 1);
    page->addWidget(stopLabel_, 3, 3);
    page->addWidget(stopHour_, 3, 4);
    auto* days = new QHBoxLayout;
    for (QCheckBox* c : weekdays_) days->addWidget(c);
    page->addLayout(days, 4, 0, 1, 6);
    page->addWidget(align_, 5, 0, 1, 6);
    // The stretch row below all controls keeps them at the top when the page is taller than they
    // need.
    page->setRowStretch(6, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    buttons->addWidget(help_);

    auto* nameRow = new QHBoxLayout;
    nameRow->addWidget(nameLabel_);
    nameRow->addWidget(name_, 1);

    // The schedule and the notifications each on a page of their own: the
    // nine schedule tabs stand for the kind, so no other page may join them.
    auto* schedulePage = new QWidget;
    auto* scheduleLayout = new QVBoxLayout(schedulePage);
    scheduleLayout->addWidget(tabs_);
    scheduleLayout->addLayout(page);
    sections_ = new QTabWidget;
    sections_->addTab(schedulePage, QStringLiteral("Schedule"));
    sections_->addTab(BuildNotifyPage(), QStringLiteral("Notifications"));
    sections_->setAccessibleName(QStringLiteral("Job settings pages"));
    // Its tab bar takes the focus; the widget itself would be a second stop
    // at the same place.
    sections_->setFocusPolicy(Qt::NoFocus);
    // All nine kinds in sight: scroll arrows would hide some.
    tabs_->setUsesScrollButtons(false);
    SetControlIds({{21540, sections_}});

    auto* top = new QVBoxLayout(this);
    top->addLayout(nameRow);
    top->addLayout(options);
    top->addWidget(sections_);
    top->addLayout(buttons);

    // The box's state, not its click: keyboard and assistive tools toggle it too.
    connect(password_, &QCheckBox::toggled, this, [this] {
        passwordEdit_->setEnabled(password_->isChecked());
        confirmEdit_->setEnabled(password_->isChecked());
        ApplyOkRule();
    });
    connect(passwordEdit_, &QLineEdit::textChanged, this, &TNewJobDlg::ApplyOkRule);
    connect(confirmEdit_, &QLineEdit::textChanged, this, &TNewJobDlg::ApplyOkRule);
    connect(retry_, &QCheckBox::toggled, this, &TNewJobDlg::EnableRetry);
    // Connected to the class's own accept, which validates before closing; Cancel goes straight to
    // reject.
    connect(ok_, &QPushButton::clicked, this, &TNewJobDlg::accept);
    connect(cancel_, &QPushButton::clicked, this, &TNewJobDlg::reject);
    connect(help_, &QPushButton::clicked, this, [this] { OpenHelp(this, "job-properties"); });
}

void TNewJobDlg::Load() {
    const JobSettings& s = settings_;
    // A job that already has a name keeps it: the name row is hidden, and Result reads the name
    // from the field only while it is shown.
    const bool unnamed = QString::fromStdString(s.Name).trimmed().isEmpty();
    nameLabel_->setVisible(unnamed);
    name_->setVisible(unnamed);
    name_->setText(QString::fromStdString(s.Name));
    password_->setChecked(!s.Password.empty());
    // Both fields start with the stored password, so they match and OK is enabled until either is
    // edited.
    passwordEdit_->setText(QString::fromStdString(s.Password));
    confirmEdit_->setText(QString::fromStdString(s.Password));
    quickList_->setChecked(s.QuickList);
    stopOnError_->setChecked(s.StopOnError);
    // Retrying is checked when RetryCount is above 0; the count and delay texts are filled either
    // way.
    retry_->setChecked(s.RetryCount > 0);
    retryCount_->setText(QString::number(s.RetryCount));
    retryDelay_->setText(QString::number(s.RetryDelay));

    const CivilTime t = ToCivil(s.Time);
    for (int m = 1; m <= 12; ++m) month_->addItem(MonthName(m), m);
    month_->setCurrentIndex(t.month - 1);
    // The day list holds the days of the job's own month, such as 29 for February 2028, and each
    // day's index is day - 1.
    for (int d = 1; d <= DaysInMonth(t.year, t.month); ++d) day_->addItem(QString::number(d), d);
    day_->setCurrentIndex(t.day - 1);
    const int thisYear = ToCivil(now_).year;
    // A job year the list does not hold leaves no selection, which Result turns into year 0.
    FillYears(year_, thisYear, t.year, true);
    FillHours(hour_, t.hour);
    FillMinutes(minute_, t.minute, true);
    for (int h = 0; h < 24; ++h) everyHours_->addItem(QString::number(h));
    // Items 0 to 23 make the index equal the hour. A stored interval of 24 hours or more selects
    // nothing and is shown as edit text; for example, 36 shows "36".
    everyHours_->setCurrentIndex(s.Hour < 24 ? static_cast<int>(s.Hour) : -1);
    if (s.Hour >= 24) everyHours_->setEditText(QString::number(s.Hour));
    // The list gets the minute modulo 60, so it selects an existing entry, and a larger stored
    // value then replaces the text. For example, 90 first selects "30", then the edit text becomes
    // "90", which is what Result reads.
    FillMinutes(everyMinutes_, static_cast<int>(s.Minute % 60), true);
    if (s.Minute >= 60) everyMinutes_->setEditText(QString::number(s.Minute));
    align_->setChecked(s.Align);
    // Window bounds are seconds of the day, read as whole hours: a start of 30600 (8:30) selects
    // 8, and a stop of 61199 selects "16:59". Result writes back hour × 3600 and hour × 3600 +
    // 3599, so the 8:30 start returns as 8:00.
    FillHours(startHour_, static_cast<int>(s.WindowStart / 3600 % 24));
    FillHours(stopHour_, static_cast<int>(s.WindowStop / 3600 % 24), true);
    // A box is checked when its weekday is not excluded. Box 0 (Sun) maps to weekday 7, box 1
    // (Mon) to 1, and box 6 (Sat) to 6.
    for (int d = 0; d < 7; ++d) weekdays_[d]->setChecked(!s.DayExcluded(WeekdayOfBox(d)));

    // Set here because the toggled signals fire only on a change: a password box that stays
    // unchecked would otherwise leave the edits enabled.
    passwordEdit_->setEnabled(password_->isChecked());
    confirmEdit_->setEnabled(password_->isChecked());
    ApplyOkRule();
    EnableRetry();

    // The tab is set before SwitchTab is connected, and SwitchTab is then run once by hand, so the
    // starting tab's controls are shown once.
    int tab = TabOfSchedType(s.SchedType);
    // An unknown kind selects nothing, so the first tab stays current.
    tabs_->setCurrentIndex(tab >= 0 ? tab : 0);
    connect(tabs_, &QTabBar::currentChanged, this, &TNewJobDlg::SwitchTab);
    SwitchTab();
    // Notifications load last; their own signals are connected inside LoadNotify after the values
    // are set.
    LoadNotify();
}

// Builds only the widgets and layout of the notifications page; LoadNotify fills it later. The
// desktop choice carries its stored value as item data, which NotifyResult reads back.
QWidget* TNewJobDlg::BuildNotifyPage() {
    auto* pageWidget = new QWidget;
    auto* heading = new QLabel(QStringLiteral("Tell me when this job's run ends:"));
    onFailure_ = new QCheckBox(QStringLiteral("On failure"));
    onFailure_->setToolTip(
        QStringLiteral("When the run's final result is a failure, after its retries."));
    onSuccess_ = new QCheckBox(QStringLiteral("On success"));
    onRecovery_ = new QCheckBox(QStringLiteral("On recovery"));
    onRecovery_->setToolTip(QStringLiteral("The first success after a failure."));
    auto* desktopLabel = new QLabel(QStringLiteral("Desktop:"));
    desktop_ = new QComboBox;
    desktop_->addItem(QStringLiteral("Default"), kNotifyDesktopDefault);
    desktop_->addItem(QStringLiteral("On"), kNotifyDesktopOn);
    desktop_->addItem(QStringLiteral("Off"), kNotifyDesktopOff);
    auto* mailLabel = new QLabel(QStringLiteral("Mail to:"));
    mailTo_ = new QLineEdit;
    mailTo_->setPlaceholderText(QStringLiteral("the default recipients"));
    mailTo_->setToolTip(QStringLiteral("Addresses separated by commas; blank for the default."));
    auto* webhookLabel = new QLabel(QStringLiteral("Webhook:"));
    webhook_ = new QLineEdit;
    webhook_->setPlaceholderText(QStringLiteral("the default address"));
    defaultsNote_ = new QLabel;
    defaultsNote_->setWordWrap(true);
    // The defaults note is plain text that cannot be selected.
    defaultsNote_->setTextInteractionFlags(Qt::NoTextInteraction);
    whereNote_ = new QLabel;
    whereNote_->setWordWrap(true);

    SetControlIds({{21541, onFailure_},
                   {21542, onSuccess_},
                   {21543, onRecovery_},
                   {21544, desktop_},
                   {21545, mailTo_},
                   {21546, webhook_},
                   {21547, defaultsNote_},
                   {21551, whereNote_},
                   {21548, desktopLabel},
                   {21549, mailLabel},
                   {21550, webhookLabel}});
    // Each label becomes the buddy of its field and each field gets a spoken name, since the grid
    // does not tie them together.
    for (auto [label, field, name] : {std::tuple<QLabel*, QWidget*, const char*>{
                                          desktopLabel, desktop_, "Desktop notification"},
                                      {mailLabel, mailTo_, "Mail to"},
                                      {webhookLabel, webhook_, "Webhook"}}) {
        label->setBuddy(field);
        field->setAccessibleName(QString::fromUtf8(name));
    }

    auto* when = new QHBoxLayout;
    when->addWidget(onFailure_);
    when->addWidget(onSuccess_);
    when->addWidget(onRecovery_);
    when->addStretch();
    auto* where = new QGridLayout;
    where->addWidget(desktopLabel, 0, 0);
    where->addWidget(desktop_, 0, 1, Qt::AlignLeft);
    where->addWidget(mailLabel, 1, 0);
    where->addWidget(mailTo_, 1, 1);
    where->addWidget(webhookLabel, 2, 0);
    where->addWidget(webhook_, 2, 1);
    where->setColumnStretch(1, 1);
    auto* layout = new QVBoxLayout(pageWidget);
    layout->addWidget(heading);
    layout->addLayout(when);
    layout->addLayout(where);
    layout->addWidget(whereNote_);
    layout->addWidget(defaultsNote_);
    layout->addStretch();
    return pageWidget;
}

void TNewJobDlg::LoadNotify() {
    const JobNotify& n = settings_.Notify;
    // Each check box shows one bit of When.
    onFailure_->setChecked(n.When & kNotifyFailure);
    onSuccess_->setChecked(n.When & kNotifySuccess);
    onRecovery_->setChecked(n.When & kNotifyRecovery);
    const int desktop = desktop_->findData(n.Desktop);
    // A Desktop value not among the three items falls back to Default, index 0, and NotifyResult
    // then stores Default.
    desktop_->setCurrentIndex(desktop >= 0 ? desktop : 0);
    mailTo_->setText(QString::fromStdString(n.MailTo));
    webhook_->setText(QString::fromStdString(n.Webhook));
    defaultsNote_->setText(DescribeNotifyDefaults(defaults_));
    // Said again at every change, so a choice that reaches no one shows
    // before OK.
    auto where = [this] { whereNote_->setText(DescribeJobTargets(NotifyResult(), defaults_)); };
    for (QCheckBox* b : {onFailure_, onSuccess_, onRecovery_})
        connect(b, &QCheckBox::toggled, this, where);
    connect(desktop_, &QComboBox::currentIndexChanged, this, where);
    for (QLineEdit* e : {mailTo_, webhook_}) connect(e, &QLineEdit::textChanged, this, where);
    where();
}

JobNotify TNewJobDlg::NotifyResult() const {
    // Starts from the stored notify settings, so fields this page does not show pass through
    // unchanged.
    JobNotify n = settings_.Notify;
    // Bits of When outside kNotifyAll are kept; only the three bits the boxes stand for are
    // replaced.
    n.When = (n.When & ~kNotifyAll) | (onFailure_->isChecked() ? kNotifyFailure : 0u) |
             (onSuccess_->isChecked() ? kNotifySuccess : 0u) |
             (onRecovery_->isChecked() ? kNotifyRecovery : 0u);
    n.Desktop = desktop_->currentData().toUInt();
    // Addresses are trimmed, so an all-blank entry counts as empty and falls back to the default.
    n.MailTo = mailTo_->text().trimmed().toStdString();
    n.Webhook = webhook_->text().trimmed().toStdString();
    return n;
}

void TNewJobDlg::ShowSection(Section section) { sections_->setCurrentIndex(section); }

QString DescribeJobTargets(const JobNotify& n, const NotifyTargets& t) {
    if ((n.When & kNotifyAll) == 0) return QStringLiteral("No message is sent for this job.");
    QStringList reached;
    // Each target is resolved as the job would use it. The desktop counts when on, or when default
    // with the defaults' desktop on. Mail uses the job's list or else the default one, and only
    // when an SMTP host or sendmail is set; the webhook is the job's or else the default. Example:
    // failure only, desktop default with the default off, and no addresses give "With these
    // choices no message reaches anyone."
    if (n.Desktop == kNotifyDesktopOn || (n.Desktop == kNotifyDesktopDefault && t.Desktop))
        reached << QStringLiteral("the desktop");
    const std::string& to = n.MailTo.empty() ? t.MailTo : n.MailTo;
    if (!to.empty() && (!t.SmtpHost.empty() || t.UseSendmail))
        reached << QStringLiteral("mail to %1").arg(QString::fromStdString(to));
    const std::string& hook = n.Webhook.empty() ? t.Webhook : n.Webhook;
    if (!hook.empty())
        reached << QStringLiteral("the webhook %1").arg(QString::fromStdString(hook));
    if (reached.isEmpty()) return QStringLiteral("With these choices no message reaches anyone.");
    return QStringLiteral("This job's messages go to %1.").arg(reached.join(QStringLiteral(", ")));
}

QString DescribeNotifyDefaults(const NotifyTargets& t) {
    QStringList reached;
    if (t.Desktop) reached << QStringLiteral("the desktop");
    // MailConfigured decides whether the default mail target is listed; the sentence about a
    // missing mail server is added on its own test below.
    if (t.MailConfigured())
        reached << QStringLiteral("mail to %1").arg(QString::fromStdString(t.MailTo));
    if (!t.Webhook.empty())
        reached << QStringLiteral("the webhook %1").arg(QString::fromStdString(t.Webhook));
    QString text = reached.isEmpty()
                       ? QStringLiteral(
                             "No default targets are set, so messages go only to an address "
                             "given here.")
                       : QStringLiteral("By default messages go to %1.")
                             .arg(reached.join(QStringLiteral(", ")));
    if (t.SmtpHost.empty() && !t.UseSendmail)
        text += QStringLiteral(" Mail is sent only once a mail server (or sendmail) is set.");
    return text + QStringLiteral(" The defaults are set in System > Properties, Notifications.");
}

void TNewJobDlg::ApplyOkRule() {
    // An empty password matches an empty confirmation, so OK stays enabled. Result then stores an
    // empty password, which Load later shows with the box unchecked.
    ok_->setEnabled(!password_->isChecked() || passwordEdit_->text() == confirmEdit_->text());
}

void TNewJobDlg::EnableRetry() {
    // Disabled fields keep their text. With retrying off, Result still reads the delay, while the
    // count becomes 0.
    retryCount_->setEnabled(retry_->isChecked());
    retryDelay_->setEnabled(retry_->isChecked());
}

QList<QWidget*> TNewJobDlg::TabControls(int tab) const {
    // The seven weekday boxes and the four start and stop controls are gathered here for the kinds
    // that use them.
    QList<QWidget*> days;
    for (QCheckBox* c : weekdays_) days << c;
    const QList<QWidget*> window{startLabel_, startHour_, stopLabel_, stopHour_};
    // Every tab shows its heading; Manually and any kind not listed below show nothing else.
    QList<QWidget*> out{headings_[tab]};
    switch (SchedTypeOfTab(tab)) {
        case kSchedOnce:
            out << colon_ << hourLabel_ << hour_ << minuteLabel_ << minute_ << monthLabel_ << month_
                << dayLabel_ << day_ << yearLabel_ << year_;
            break;
        case kSchedMonthly:
            out << colon_ << hourLabel_ << hour_ << minuteLabel_ << minute_ << dayLabel_ << day_;
            break;
        case kSchedWeekly:
            out << colon_ << hourLabel_ << hour_ << minuteLabel_ << minute_;
            break;
        case kSchedDaily:
            out << colon_ << hourLabel_ << hour_ << minuteLabel_ << minute_ << days;
            break;
        case kSchedHourly:
            // Hourly has no hour field: only the minute within each hour, the window and the days.
            out << minuteLabel_ << minute_ << window << days;
            break;
        case kSchedEvery:
            // Every uses its own editable interval boxes instead of hour_ and minute_, plus the
            // window, the days and the alignment box.
            out << colon_ << hourLabel_ << everyHours_ << minuteLabel_ << everyMinutes_ << window
                << days << align_;
            break;
        case kSchedYearly:
            out << colon_ << hourLabel_ << hour_ << minuteLabel_ << minute_ << monthLabel_ << month_
                << dayLabel_ << day_;
            break;
        case kSchedOnStartup:
            out << window << days;
            break;
        default:
            break;
    }
    return out;
}

void TNewJobDlg::SwitchTab() {
    int selected = tabs_->currentIndex();
    // Returning when the tab is already shown keeps a repeated call from hiding and showing the
    // same controls again.
    if (selected == shownTab_ || selected < 0) return;
    auto show = [](QWidget* w, bool on) {
        w->setEnabled(on);
        w->setVisible(on);
    };
    // A shownTab_ of -1 means nothing has been hidden yet and every control is still visible, so
    // the lists of all nine tabs are hidden. Afterwards only the previous tab's controls need
    // hiding.
    if (shownTab_ == -1) {
        for (int t = 0; t < 9; ++t)
            for (QWidget* w : TabControls(t)) show(w, false);
    } else {
        for (QWidget* w : TabControls(shownTab_)) show(w, false);
    }
    shownTab_ = selected;
    // Controls shared by the old and new tab are hidden above and shown again here.
    for (QWidget* w : TabControls(shownTab_)) show(w, true);
    const bool every = SchedTypeOfTab(shownTab_) == kSchedEvery;
    // The Hour and Minute labels point at whichever pair of boxes the current tab shows, so a
    // screen reader ties them to the visible field.
    hourLabel_->setBuddy(every ? everyHours_ : hour_);
    minuteLabel_->setBuddy(every ? everyMinutes_ : minute_);
}

JobSettings TNewJobDlg::Result(QString* note) const {
    JobSettings s = settings_;
    // isHidden is true once Load hid the field for a named job, so that name is kept as stored.
    if (!name_->isHidden()) s.Name = name_->text().trimmed().toStdString();
    s.QuickList = quickList_->isChecked();
    s.StopOnError = stopOnError_->isChecked();
    // A count typed with retrying unchecked is stored as 0, and negative texts read as 0.
    s.RetryCount = retry_->isChecked()
                       ? static_cast<uint32_t>(std::max(0L, LeadingInt(retryCount_->text())))
                       : 0;
    s.RetryDelay = static_cast<uint32_t>(std::max(0L, LeadingInt(retryDelay_->text())));
    s.WindowStart = static_cast<uint32_t>(SelectedHour(startHour_)) * 3600;
    // A stop hour of 16 gives 16 × 3600 + 3599 = 61199, the last second of 16:59.
    s.WindowStop = static_cast<uint32_t>(SelectedHour(stopHour_)) * 3600 + 3599;
    s.Password = password_->isChecked() ? passwordEdit_->text().toStdString() : std::string();
    // The kind is that of the current tab, not of the loaded settings, so switching tabs changes
    // the job's kind.
    s.SchedType = SchedTypeOfTab(tabs_->currentIndex());

    // Once, monthly and yearly jobs take their date from the date lists,
    // hidden ones too (the month and year of a monthly job, the year of a
    // yearly one), which hold the date the job has; other kinds start today.
    ScheduleChoice c;
    c.kind = s.SchedType;
    if (s.SchedType == kSchedOnce || s.SchedType == kSchedMonthly || s.SchedType == kSchedYearly) {
        // A job year not in the list leaves no selection and passes year 0 to AnchorOfChoice.
        c.year =
            year_->currentIndex() >= 0 ? static_cast<int>(LeadingInt(year_->currentText())) : 0;
        // Month index 0 is January, so index + 1 is the month number.
        c.month = month_->currentIndex() + 1;
        c.day = static_cast<int>(LeadingInt(day_->currentText()));
    }
    // Hourly passes hour 0; every other kind takes the hour list's selection, hidden or not.
    c.hour = s.SchedType == kSchedHourly ? 0 : SelectedHour(hour_);
    // Clamped to 0–59; for the kinds that use a minute, accept has already refused anything
    // outside that range.
    c.minute = static_cast<int>(std::clamp(LeadingInt(minute_->currentText()), 0L, 59L));
    QString said;
    // Manually and On Startup leave Time, Hour, Minute and Align as stored; Every sets the
    // interval fields and keeps the stored Time.
    switch (s.SchedType) {
        case kSchedOnce:
        case kSchedMonthly:
        case kSchedWeekly:
        case kSchedDaily:
        case kSchedHourly:
        case kSchedYearly: {
            const ScheduleAnchor a = AnchorOfChoice(c, now_);
            s.Time = a.time;
            said = AnchorNote(a);
            break;
        }
        case kSchedEvery:
            // Example: "1h" gives 1 hour, and a negative text gives 0.
            s.Hour = static_cast<uint32_t>(std::max(0L, LeadingInt(everyHours_->currentText())));
            s.Minute =
                static_cast<uint32_t>(std::max(0L, LeadingInt(everyMinutes_->currentText())));
            s.Align = align_->isChecked();
            break;
        default:
            break;
    }
    // Only these kinds take the weekday boxes; the other kinds keep their stored exclusions
    // unchanged.
    if (s.SchedType == kSchedDaily || s.SchedType == kSchedHourly || s.SchedType == kSchedEvery ||
        s.SchedType == kSchedOnStartup)
        for (int d = 0; d < 7; ++d) s.SetDayExcluded(WeekdayOfBox(d), !weekdays_[d]->isChecked());
    s.Notify = NotifyResult();
    // The note is filled only when asked for; accept calls Result without one.
    if (note) *note = said;
    return s;
}

void TNewJobDlg::accept() {
    // Refuses a call while OK is disabled, such as when the passwords differ.
    if (!ok_->isEnabled()) return;
    const uint32_t kind = SchedTypeOfTab(tabs_->currentIndex());
    // Manually, On Startup and Every do not read minute_, so its text is not checked for them.
    const bool usesMinute =
        kind != kSchedManually && kind != kSchedOnStartup && kind != kSchedEvery;
    // Example: "7x" reads as 7 and passes, and "75" fails; an emptied box reads as 0 and passes.
    long typed = LeadingInt(minute_->currentText());
    if (usesMinute && (typed < 0 || typed > 59)) {
        ShowMessage(this, QStringLiteral("The minute must be a number from 0 to 59."));
        return;
    }
    // A wrong address is shown where it was typed.
    const JobNotify n = NotifyResult();
    // Empty addresses are not checked. The first address refused switches to the notifications
    // page, focuses its field and shows the reason, and the dialog stays open.
    for (auto [field, why] :
         {std::pair<QLineEdit*, std::string>{
              mailTo_, n.MailTo.empty() ? std::string() : CheckMailAddresses(n.MailTo)},
          {webhook_, n.Webhook.empty() ? std::string() : CheckWebhookAddress(n.Webhook)}})
        if (!why.empty()) {
            ShowSection(kNotifySection);
            field->setFocus();
            ShowMessage(this, QString::fromStdString(why));
            return;
        }
    // Validate runs on the full result. Because now_ was fixed at construction, the Result that
    // AskJobProperties takes later holds the same settings this check saw.
    std::string refusal = Result().Validate();
    if (!refusal.empty()) {
        ShowMessage(this, QString::fromStdString(refusal));
        return;
    }
    QDialog::accept();
}

std::optional<JobSettings> AskJobProperties(QWidget* parent, const JobSettings& current,
                                            StoreTime now, const NotifyTargets& defaults) {
    // now_ is the time passed in here, so the date choices are anchored against it and not against
    // the clock at OK.
    TNewJobDlg dlg(parent, current, now, defaults);
    if (dlg.exec() != QDialog::Accepted) return std::nullopt;
    QString note;
    JobSettings s = dlg.Result(&note);
    // The note is shown after the dialog has closed, on the caller's parent.
    if (!note.isEmpty()) ShowMessage(parent, note);
    return s;
}

}  // namespace zk40::dialogs

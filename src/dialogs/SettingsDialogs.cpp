/*
 * Builds two modal settings dialogs over the application store, each run by a free function that
 * calls exec and then the dialog's Apply. TPropertiesDlg puts three window flag bits and a page of
 * notification targets on tabs: LoadTargets fills the fields from the store, accept refuses to
 * close while Targets().Validate() reports a problem, and Apply writes the flags and saves the
 * targets only when they differ from what was loaded. TDebugDlg reads the stored debug code and
 * flags, and CodeRule shows only the tracing boxes that a decoded, unexpired code permits. Its
 * Apply writes the flags before the code, and EditDebugSettings then masks the stored flags by
 * what the code permits and puts them in effect.
 */
#include "dialogs/SettingsDialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "dialogs/DialogCommon.h"
#include "store/AppStore.h"
#include "store/RegValue.h"
#include "store/Trace.h"
#include "support/ErrorText.h"

namespace zk40::dialogs {

namespace {
// OK, Cancel and Help in a row, with their ids. Help opens the page
// helpTopic names when pressed (a dialog with pages has one for each).
QHBoxLayout* ButtonRow(QDialog* dlg, QPushButton** ok, std::function<const char*()> helpTopic) {
    auto* okButton = new QPushButton(QStringLiteral("OK"));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    auto* help = new QPushButton(QStringLiteral("Help"));
    okButton->setDefault(true);
    // The ids let the buttons be found by number like the other controls; 1, 2 and 9 are fixed for
    // OK, Cancel and Help in every dialog built with this row.
    SetControlIds({{1, okButton}, {2, cancel}, {9, help}});
    QObject::connect(okButton, &QPushButton::clicked, dlg, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, dlg, &QDialog::reject);
    // helpTopic is called at each press, not once here, so a dialog with pages can answer with the
    // page that is current at that moment.
    QObject::connect(help, &QPushButton::clicked, dlg,
                     [dlg, helpTopic] { OpenHelp(dlg, helpTopic()); });
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(okButton);
    row->addWidget(cancel);
    row->addWidget(help);
    // Callers that need to enable or disable OK later (the debug dialog) pass a pointer to receive
    // it; others pass nullptr.
    if (ok) *ok = okButton;
    return row;
}
}  // namespace

// ---- application properties ----

TPropertiesDlg::TPropertiesDlg(QWidget* parent, TAppStore& app) : QDialog(parent), app_(app) {
    setWindowTitle(QStringLiteral("Zarkell'40 Properties"));
    setObjectName(QStringLiteral("19800"));
    const char* captions[3] = {"Hide When Minimized?", "Use System Tray Icon?",
                               "StartUp Minimized?"};
    auto* windowPage = new QWidget;
    auto* windowLayout = new QVBoxLayout(windowPage);
    for (int i = 0; i < 3; ++i) {
        boxes_[i] = new QCheckBox(QString::fromUtf8(captions[i]));
        // The three flags are consecutive bits starting at kFlagHideWhenMinimized, in caption
        // order, and take control ids 19801 to 19803.
        boxes_[i]->setChecked(app_.FlagBit(kFlagHideWhenMinimized + i));
        SetControlIds({{19801 + i, boxes_[i]}});
        windowLayout->addWidget(boxes_[i]);
    }
    windowLayout->addStretch();
    pages_ = new QTabWidget;
    pages_->addTab(windowPage, QStringLiteral("Window"));
    pages_->addTab(BuildNotifyPage(), QStringLiteral("Notifications"));
    pages_->setAccessibleName(QStringLiteral("Program settings pages"));
    pages_->setFocusPolicy(Qt::NoFocus);  // its tab bar takes the focus
    SetControlIds({{19809, pages_}});
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pages_);
    // Help opens the notifications topic while that tab is showing and the general properties
    // topic otherwise.
    layout->addLayout(ButtonRow(this, nullptr, [this] {
        return pages_->currentIndex() == kNotifyPage ? "notifications" : "application-properties";
    }));
    // Runs after BuildNotifyPage, because it fills the widgets that page creates.
    LoadTargets();
}

QWidget* TPropertiesDlg::BuildNotifyPage() {
    auto* page = new QWidget;
    desktop_ = new QCheckBox(QStringLiteral("Show desktop notifications"));
    desktop_->setToolTip(QStringLiteral(
        "Through the desktop's notification service, else as the tray icon's message."));

    smtpHost_ = new QLineEdit;
    smtpHost_->setPlaceholderText(QStringLiteral("none: sendmail, if chosen below"));
    smtpPort_ = new QLineEdit;
    // The validator plus the five-character limit keep the port within 0 to 65535 while it is
    // typed.
    smtpPort_->setValidator(new QIntValidator(0, 65535, smtpPort_));
    smtpPort_->setMaxLength(5);
    security_ = new QComboBox;
    security_->addItem(QStringLiteral("Plain"), kSmtpPlain);
    security_->addItem(QStringLiteral("STARTTLS"), kSmtpStartTls);
    security_->addItem(QStringLiteral("TLS"), kSmtpTls);
    smtpUser_ = new QLineEdit;
    smtpPassword_ = new QLineEdit;
    smtpPassword_->setEchoMode(QLineEdit::Password);
    sendmail_ =
        new QCheckBox(QStringLiteral("Use the local sendmail program when no server is set"));
    mailFrom_ = new QLineEdit;
    mailTo_ = new QLineEdit;
    mailTo_->setToolTip(QStringLiteral("Addresses separated by commas."));
    webhook_ = new QLineEdit;
    webhook_->setPlaceholderText(QStringLiteral("https://"));
    webhookSecret_ = new QLineEdit;
    webhookSecret_->setEchoMode(QLineEdit::Password);
    webhookSecret_->setToolTip(
        QStringLiteral("When set, each message is signed with it (HMAC-SHA256)."));
    rate_ = new QLineEdit;
    // The rate is limited to whole minutes from 0 to 10080.
    rate_->setValidator(new QIntValidator(0, 10080, rate_));
    rate_->setMaxLength(5);
    const char* when[3] = {"Failure", "Success", "Recovery"};
    for (int i = 0; i < 3; ++i) newJobWhen_[i] = new QCheckBox(QString::fromUtf8(when[i]));

    SetControlIds({{19810, desktop_},
                   {19811, smtpHost_},
                   {19812, smtpPort_},
                   {19813, security_},
                   {19814, smtpUser_},
                   {19815, smtpPassword_},
                   {19816, sendmail_},
                   {19817, mailFrom_},
                   {19818, mailTo_},
                   {19819, webhook_},
                   {19820, webhookSecret_},
                   {19821, rate_},
                   {19822, newJobWhen_[0]},
                   {19823, newJobWhen_[1]},
                   {19824, newJobWhen_[2]}});

    auto* mail = new QGroupBox(QStringLiteral("Mail"));
    auto* mailForm = new QFormLayout(mail);
    auto* server = new QHBoxLayout;
    server->addWidget(smtpHost_, 1);
    auto* portLabel = new QLabel(QStringLiteral("Port:"));
    portLabel->setBuddy(smtpPort_);
    server->addWidget(portLabel);
    server->addWidget(smtpPort_);
    auto* securityLabel = new QLabel(QStringLiteral("Security:"));
    securityLabel->setBuddy(security_);
    server->addWidget(securityLabel);
    server->addWidget(security_);
    mailForm->addRow(QStringLiteral("SMTP server:"), server);
    auto* login = new QHBoxLayout;
    login->addWidget(smtpUser_, 1);
    auto* passwordLabel = new QLabel(QStringLiteral("Password:"));
    passwordLabel->setBuddy(smtpPassword_);
    login->addWidget(passwordLabel);
    login->addWidget(smtpPassword_, 1);
    mailForm->addRow(QStringLiteral("User:"), login);
    mailForm->addRow(sendmail_);
    mailForm->addRow(QStringLiteral("From:"), mailFrom_);
    mailForm->addRow(QStringLiteral("To:"), mailTo_);

    auto* hook = new QGroupBox(QStringLiteral("Webhook"));
    auto* hookForm = new QFormLayout(hook);
    hookForm->addRow(QStringLiteral("Address:"), webhook_);
    hookForm->addRow(QStringLiteral("Secret:"), webhookSecret_);

    auto* rateRow = new QHBoxLayout;
    auto* rateLabel = new QLabel(QStringLiteral("At most one message per job every"));
    rateLabel->setBuddy(rate_);
    rateRow->addWidget(rateLabel);
    rateRow->addWidget(rate_);
    rateRow->addWidget(new QLabel(QStringLiteral("minutes")));
    rateRow->addStretch();
    auto* newJobs = new QHBoxLayout;
    newJobs->addWidget(new QLabel(QStringLiteral("New jobs notify on:")));
    for (QCheckBox* b : newJobWhen_) newJobs->addWidget(b);
    newJobs->addStretch();

    auto* layout = new QVBoxLayout(page);
    layout->addWidget(desktop_);
    layout->addWidget(mail);
    layout->addWidget(hook);
    layout->addLayout(rateRow);
    layout->addLayout(newJobs);
    layout->addStretch();

    // Several fields share a row with other fields' labels, so each is named
    // here: a screen reader would otherwise read them by their values.
    for (auto [field, name] : {std::pair<QWidget*, const char*>{smtpHost_, "SMTP server"},
                               {smtpPort_, "SMTP port"},
                               {security_, "Security"},
                               {smtpUser_, "SMTP user"},
                               {smtpPassword_, "SMTP password"},
                               {mailFrom_, "Mail from"},
                               {mailTo_, "Mail to"},
                               {webhook_, "Webhook address"},
                               {webhookSecret_, "Webhook secret"},
                               {rate_, "Minutes between messages of a job"}})
        field->setAccessibleName(QString::fromUtf8(name));

    // Room for the numbers they take, no more.
    for (QLineEdit* number : {smtpPort_, rate_})
        number->setMaximumWidth(number->fontMetrics().horizontalAdvance(QStringLiteral("000000")) +
                                16);

    // A blank port is the usual one of the security chosen.
    auto showUsualPort = [this] {
        // A fresh NotifyTargets that holds only the chosen security, so EffectiveSmtpPort answers
        // with that security's usual port rather than any port that is stored.
        NotifyTargets t;
        t.SmtpSecurity = security_->currentData().toUInt();
        smtpPort_->setPlaceholderText(QString::number(t.EffectiveSmtpPort()));
    };
    // Called once now for the starting item; LoadTargets later selects the stored security, and
    // that change passes through this connection and refreshes the placeholder.
    connect(security_, &QComboBox::currentIndexChanged, this, showUsualPort);
    showUsualPort();
    return page;
}

void TPropertiesDlg::LoadTargets() {
    // The loaded copy is kept so that Targets can start from it and Apply can tell whether
    // anything changed.
    loaded_ = LoadNotifyTargets(app_.base);
    const NotifyTargets& t = loaded_;
    desktop_->setChecked(t.Desktop);
    smtpHost_->setText(QString::fromStdString(t.SmtpHost));
    // A stored port of 0 shows as blank, so the placeholder gives the usual port for the security
    // instead.
    smtpPort_->setText(t.SmtpPort ? QString::number(t.SmtpPort) : QString());
    // findData returns -1 for a security value that no item holds; max turns that into index 0,
    // the Plain item.
    security_->setCurrentIndex(std::max(0, security_->findData(t.SmtpSecurity)));
    smtpUser_->setText(QString::fromStdString(t.SmtpUser));
    smtpPassword_->setText(QString::fromStdString(t.SmtpPassword));
    sendmail_->setChecked(t.UseSendmail);
    mailFrom_->setText(QString::fromStdString(t.MailFrom));
    mailTo_->setText(QString::fromStdString(t.MailTo));
    webhook_->setText(QString::fromStdString(t.Webhook));
    webhookSecret_->setText(QString::fromStdString(t.WebhookSecret));
    rate_->setText(QString::number(t.RateMinutes));
    const uint32_t bits[3] = {kNotifyFailure, kNotifySuccess, kNotifyRecovery};
    // Each box is checked when its bit is set in the mask; for example, a mask of kNotifyFailure |
    // kNotifyRecovery checks the first and third boxes.
    for (int i = 0; i < 3; ++i) newJobWhen_[i]->setChecked(t.NewJobWhen & bits[i]);
}

NotifyTargets TPropertiesDlg::Targets() const {
    // Starting from the loaded copy carries over any fields this page does not show, so Apply's
    // equality test holds when the user changed nothing.
    NotifyTargets t = loaded_;
    auto text = [](const QLineEdit* e) { return e->text().trimmed().toStdString(); };
    t.Desktop = desktop_->isChecked();
    t.SmtpHost = text(smtpHost_);
    // LeadingInt reads the number at the start of the text; a negative result is clamped to 0,
    // which LoadTargets shows again as a blank port.
    t.SmtpPort = static_cast<uint32_t>(std::max(0L, LeadingInt(smtpPort_->text())));
    t.SmtpSecurity = security_->currentData().toUInt();
    t.SmtpUser = text(smtpUser_);
    // A password is taken as typed: blanks may be part of it.
    t.SmtpPassword = smtpPassword_->text().toStdString();
    t.UseSendmail = sendmail_->isChecked();
    t.MailFrom = text(mailFrom_);
    t.MailTo = text(mailTo_);
    t.Webhook = text(webhook_);
    // Like the password, the secret is kept untrimmed.
    t.WebhookSecret = webhookSecret_->text().toStdString();
    t.RateMinutes = static_cast<uint32_t>(std::max(0L, LeadingInt(rate_->text())));
    const uint32_t bits[3] = {kNotifyFailure, kNotifySuccess, kNotifyRecovery};
    // Cleared first, because the copy of loaded_ already holds the stored bits and the loop below
    // only adds bits.
    t.NewJobWhen = 0;
    for (int i = 0; i < 3; ++i)
        if (newJobWhen_[i]->isChecked()) t.NewJobWhen |= bits[i];
    return t;
}

void TPropertiesDlg::ShowPage(Page page) { pages_->setCurrentIndex(page); }

void TPropertiesDlg::accept() {
    // An empty string from Validate means the targets are acceptable. Otherwise the notifications
    // tab is shown with the message and the dialog stays open, so the user can correct the fields.
    const std::string why = Targets().Validate();
    if (!why.empty()) {
        ShowPage(kNotifyPage);
        ShowMessage(this, QString::fromStdString(why));
        return;
    }
    QDialog::accept();
}

// The window flags are always written. The targets are saved only when they differ from the loaded
// copy. On a failed save, error (when given) receives the text for the store's return code and
// false is returned.
bool TPropertiesDlg::Apply(std::string* error) {
    for (int i = 0; i < 3; ++i) {
        const int bit = kFlagHideWhenMinimized + i;
        app_.SetFlagBit(bit, boxes_[i]->isChecked());
        app_.FlagBits[bit] = boxes_[i]->isChecked();
    }
    // Untouched targets leave the store as it was: a store that never had
    // them keeps having none.
    const NotifyTargets t = Targets();
    // Comparing against loaded_ rather than the store means that a second Apply after a successful
    // save does not write again.
    if (t == loaded_) return true;
    const long rc = SaveNotifyTargets(app_.base, t);
    if (rc == kRegOk) {
        // loaded_ is updated only on success, so after a failure a later Apply still sees the
        // change and tries again.
        loaded_ = t;
        return true;
    }
    if (error) *error = ErrorText(static_cast<int32_t>(rc));
    return false;
}

// Returns true whenever the dialog was accepted, even if the save failed; that failure is reported
// to the user here, not to the caller.
bool EditAppProperties(QWidget* parent, TAppStore& app) {
    TPropertiesDlg dlg(parent, app);
    if (dlg.exec() != QDialog::Accepted) return false;
    std::string why;
    if (!dlg.Apply(&why))
        ShowMessage(parent, QStringLiteral("The notification settings could not be saved: %1")
                                .arg(QString::fromStdString(why)));
    return true;
}

// ---- debug ----

bool HasCodeForm(const QString& text) {
    static const QString kSymbols = QStringLiteral("0123456789ABCDEFGHJKMNPQRSTVWXYZOIL");
    // The code must have exactly debugcode::kLength characters, and each one, once upper-cased,
    // must be in kSymbols, so lower-case input passes as well.
    if (static_cast<size_t>(text.size()) != debugcode::kLength) return false;
    for (QChar c : text)
        if (!kSymbols.contains(c.toUpper())) return false;
    return true;
}

// now_ is fixed when the dialog opens, and CodeRule checks the code's last valid day against it.
TDebugDlg::TDebugDlg(QWidget* parent, const TRegKey& base, StoreTime now)
    : QDialog(parent), base_(base), now_(now) {
    setWindowTitle(QStringLiteral("Debug Properties"));
    setObjectName(QStringLiteral("19700"));
    auto* notice = new QLabel(QStringLiteral(
        "Debugging should only be enabled by the direction of a DENTRAX-14 technical support "
        "specialist.  The appropriate debug code will be provided to you at that time."));
    notice->setWordWrap(true);
    enable_ = new QCheckBox(QStringLiteral("Enable Debugging?"));
    code_ = new QLineEdit;
    code_->setMaxLength(static_cast<int>(debugcode::kLength));
    const char* captions[8] = {"General Tracing",       "Start-Up Tracing",
                               "Shutdown Tracing",      "Timer Tracing",
                               "Run Job Tracing",       "Run Action Tracing",
                               "Action Status Tracing", "Action Status-2 Tracing"};
    auto* group = new QGroupBox(QStringLiteral("Tracing Flags"));
    auto* grid = new QGridLayout(group);
    for (int i = 0; i < 8; ++i) {
        boxes_[i] = new QCheckBox(QString::fromUtf8(captions[i]));
        SetControlIds({{kBoxIds[i], boxes_[i]}});
        // i % 4 gives the row and i / 4 the column, so the boxes fill two columns of four; box 5,
        // for example, sits in row 1 of column 1.
        grid->addWidget(boxes_[i], i % 4, i / 4);
    }
    SetControlIds({{19701, enable_}, {19702, code_}});
    code_->setAccessibleName(QStringLiteral("Debug Code"));
    auto* codeRow = new QHBoxLayout;
    codeRow->addWidget(new QLabel(QStringLiteral("Debug Code:")));
    codeRow->addWidget(code_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(notice);
    layout->addWidget(enable_);
    layout->addLayout(codeRow);
    layout->addWidget(group);
    layout->addLayout(ButtonRow(this, &ok_, [] { return "debug-properties"; }));

    // TRegDword reads DebugFlags with 0 as its default.
    TRegDword flags(base_, "DebugFlags", 0);
    storedFlags_ = flags.Get();
    std::string code = base_.GetString("DebugCode");
    // Debugging shows as enabled exactly when a code is stored, and the code field can be edited
    // only then.
    enable_->setChecked(!code.empty());
    code_->setText(QString::fromStdString(code));
    code_->setEnabled(enable_->isChecked());
    // Runs before the signals below are connected, so filling the widgets above triggers no
    // handler and this call is the only first pass.
    CodeRule(true);
    // What the tracing boxes now show is what the stored code still allows.
    // A code nobody can read permits nothing we know of; start-up keeps the
    // flags in effect for one, and so does opening the dialog.
    if (code.empty() || debugcode::Decode(code).valid) {
        // CodeRule(true) has just checked the boxes to storedFlags_ masked by what the code
        // permits, or cleared them all when no code is stored. For example, stored flags 0b1011
        // with a mask of 0b0011 give 0b0011.
        uint32_t result = 0;
        for (int i = 0; i < 8; ++i)
            if (boxes_[i]->isChecked()) result |= 1u << i;
        flags = result;
    }

    // Turning debugging off hides and disables every box and leaves OK enabled, because saving
    // with no code is allowed. Turning it on re-runs CodeRule on the current text.
    connect(enable_, &QCheckBox::toggled, this, [this] {
        code_->setEnabled(enable_->isChecked());
        if (enable_->isChecked()) {
            CodeRule(false);
        } else {
            ok_->setEnabled(true);
            for (QCheckBox* b : boxes_) b->setVisible(false), b->setEnabled(false);
        }
    });
    connect(code_, &QLineEdit::textChanged, this, [this] { CodeRule(false); });
}

// atSetUp matters only when debugging is off. At set-up the boxes must be hidden and OK enabled
// here, while a later toggle-off has already done this in its handler.
void TDebugDlg::CodeRule(bool atSetUp) {
    auto showBoxes = [this](uint32_t flags, uint32_t permitted) {
        for (int i = 0; i < 8; ++i) {
            boxes_[i]->setChecked(flags & (1u << i));
            boxes_[i]->setVisible(permitted & (1u << i));
            boxes_[i]->setEnabled(permitted & (1u << i));
        }
    };
    if (!enable_->isChecked()) {
        if (atSetUp) {
            ok_->setEnabled(true);
            showBoxes(0, 0);
        }
        return;
    }
    QString text = code_->text();
    // A malformed code disables OK but leaves the boxes as they were until the text is well formed
    // again.
    if (!HasCodeForm(text)) {
        ok_->setEnabled(false);
        return;
    }
    if (text.contains('O')) {
        // Same length, so the caret stays where the user is typing.
        int cursor = code_->cursorPosition();
        text.replace('O', '0');
        // Without the blocker, setText would emit textChanged and call CodeRule again from inside
        // itself.
        QSignalBlocker block(code_);
        code_->setText(text);
        code_->setCursorPosition(cursor);
    }
    debugcode::Decoded d = debugcode::Decode(text.toStdString());
    // The comparison is by day, so a code stays valid through the whole of its last valid day and
    // fails from the next day on.
    const bool valid = d.valid && DayOf(now_) <= DayOf(d.lastValidDay);
    const uint32_t permitted = valid ? d.mask : 0;
    ok_->setEnabled(valid);
    // Only permitted boxes are shown, and a box is checked only if the stored flags had it. For
    // example, stored 0b0110 with a mask of 0b0011 shows boxes 0 and 1 with only box 1 checked.
    showBoxes(storedFlags_ & permitted, permitted);
    FitContents();
}

void TDebugDlg::FitContents() {
    // Before the first show the layout sizes the window itself.
    if (!isVisible()) return;
    // Boxes that appear need room the window did not have; the word-wrapped
    // notice needs its height at the width the window ends up with.
    layout()->activate();
    // Taking the larger of the current and hinted sizes lets the window grow as boxes appear but
    // never shrink as they disappear.
    const int w = std::max(width(), sizeHint().width());
    const int h = std::max({height(), sizeHint().height(),
                            layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(w) : 0});
    resize(w, h);
}

// With debugging off, DebugFlags is left untouched and an empty code is written, which the
// constructor reads back as debugging disabled.
void TDebugDlg::Apply() {
    std::string code;
    if (enable_->isChecked()) {
        code = code_->text().toStdString();
        uint32_t flags = 0;
        for (int i = 0; i < 8; ++i)
            if (boxes_[i]->isChecked()) flags |= 1u << i;
        base_.SetDword("DebugFlags", flags);
    }
    // Last, so that a code is never stored with the flags of another one.
    base_.SetString("DebugCode", code);
}

bool EditDebugSettings(QWidget* parent, const TRegKey& base, const IClock& clock) {
    // The dialog checks expiry against this first reading of the clock; the code is checked again
    // against a fresh reading after it closes.
    TDebugDlg dlg(parent, base, clock.Now());
    if (dlg.exec() != QDialog::Accepted) return false;
    dlg.Apply();
    // What the stored code permits today becomes the flags in effect. No
    // code (debugging turned off) permits nothing: the start-up rule of
    // keeping the flags in effect for an unreadable code must not leave
    // tracing running after the user switched it off here.
    const StoreTime now = clock.Now();
    debugcode::Decoded d = debugcode::Decode(base.GetString("DebugCode"));
    // This is the same rule CodeRule uses: a code that is unreadable, expired or absent permits no
    // flags.
    const uint32_t permitted = d.valid && DayOf(now) <= DayOf(d.lastValidDay) ? d.mask : 0;
    // Flags stored while a wider code was in force are masked down to what the saved code allows
    // today before they are written back and put in effect.
    const uint32_t flags = base.GetDword("DebugFlags") & permitted;
    base.SetDword("DebugFlags", flags);
    trace::SetFlagsInEffect(flags);
    return true;
}

}  // namespace zk40::dialogs

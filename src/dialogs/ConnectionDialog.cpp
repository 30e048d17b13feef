/*
 * Builds and runs a modal dialog that edits a ConnectionSettings. Three radio buttons choose no
 * connection, a dedicated line or dial-up, and the dial-up part takes a phonebook entry and a
 * login. The constructor lays out the controls, loads the settings and only then wires every
 * toggle and entry change to ApplyRules, which alone decides what is enabled and whether OK may be
 * pressed. Result starts from the settings the dialog was given and overwrites only the fields it
 * shows. ChooseConnection writes that result back only on OK, and ConnectionDialogFor wraps it as
 * a callable.
 */
#include "dialogs/ConnectionDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "dialogs/DialogCommon.h"

namespace zk40::dialogs {

// The settings are copied into settings_ so that Result can return every field the dialog does not
// edit exactly as it came in.
TConnTypeDlg::TConnTypeDlg(QWidget* parent, const ConnectionSettings& settings,
                           const std::vector<std::string>& phonebook)
    : QDialog(parent), settings_(settings) {
    setWindowTitle(QStringLiteral("Select Your Connection Type"));
    setObjectName(QStringLiteral("21800"));
    auto* group = new QGroupBox(QStringLiteral("Connection Type:"));
    none_ = new QRadioButton(QStringLiteral("No Internet Connection"));
    dedicated_ = new QRadioButton(QStringLiteral("Dedicated Internet Connection"));
    dialUp_ = new QRadioButton(QStringLiteral("Dial-Up-Networking Connection"));
    entry_ = new QComboBox;
    defaultLogin_ = new QCheckBox(QStringLiteral("Use Default Login/Password?"));
    username_ = new QLineEdit;
    username_->setMaxLength(60);
    password_ = new QLineEdit;
    password_->setMaxLength(60);
    password_->setEchoMode(QLineEdit::Password);
    ok_ = new QPushButton(QStringLiteral("OK"));
    ok_->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    auto* help = new QPushButton(QStringLiteral("Help"));
    // Object names come from this table, so Control(this, 21803) finds the dial-up button. The ids
    // do not follow the layout order: dial-up is 21803 and dedicated is 21804.
    SetControlIds({{21801, group},
                   {21802, none_},
                   {21804, dedicated_},
                   {21803, dialUp_},
                   {21805, entry_},
                   {21806, defaultLogin_},
                   {21807, username_},
                   {21808, password_},
                   {1, ok_},
                   {2, cancel},
                   {9, help}});

    auto* radios = new QVBoxLayout(group);
    radios->addWidget(none_);
    radios->addWidget(dedicated_);
    radios->addWidget(dialUp_);
    auto* dun = new QFormLayout;
    dun->addRow(QStringLiteral("DUN Entry:"), entry_);
    dun->addRow(defaultLogin_);
    dun->addRow(QStringLiteral("Login Username:"), username_);
    dun->addRow(QStringLiteral("Login Password:"), password_);
    radios->addLayout(dun);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel);
    buttons->addWidget(help);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addLayout(buttons);
    // Runs after the form rows exist, since it walks the form layouts under the dialog. The check
    // box row has no label, so it gets no name from one.
    NameFieldsFromLabels(this);

    // The box shows a sorted copy, while phonebook keeps its own order for the fallback below.
    // With phonebook {"Work", "Home"} and a stored entry no longer listed, the box shows Home,
    // Work and selects Work, index 1.
    std::vector<std::string> sorted = phonebook;
    std::sort(sorted.begin(), sorted.end());
    for (const std::string& e : sorted) entry_->addItem(QString::fromStdString(e));
    // The stored entry when the phonebook still has it, else the first one
    // the phonebook listed.
    int stored = entry_->findText(QString::fromStdString(settings.dunEntry), Qt::MatchExactly);
    if (stored < 0 && !phonebook.empty())
        stored = entry_->findText(QString::fromStdString(phonebook.front()), Qt::MatchExactly);
    // With an empty phonebook, stored stays -1: nothing is selected, the entry text is empty, and
    // ApplyRules keeps OK disabled for dial-up.
    entry_->setCurrentIndex(stored);
    none_->setChecked(settings.connType == kConnNone);
    dedicated_->setChecked(settings.connType == kConnDedicated);
    dialUp_->setChecked(settings.connType == kConnDialUp);
    defaultLogin_->setChecked(settings.dunUsername.empty());
    username_->setText(QString::fromStdString(settings.dunUsername));
    password_->setText(QString::fromStdString(settings.dunPassword));

    // Connected only after loading, so the setChecked calls above do not run ApplyRules half-way;
    // the explicit call below sets the first state.
    for (QAbstractButton* b :
         {static_cast<QAbstractButton*>(none_), static_cast<QAbstractButton*>(dedicated_),
          static_cast<QAbstractButton*>(dialUp_), static_cast<QAbstractButton*>(defaultLogin_)})
        connect(b, &QAbstractButton::toggled, this, &TConnTypeDlg::ApplyRules);
    connect(entry_, &QComboBox::currentIndexChanged, this, &TConnTypeDlg::ApplyRules);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(help, &QPushButton::clicked, this, [this] { OpenHelp(this, "connection-type"); });
    ApplyRules();
    // Last, because minimumSizeHint is only complete once every control sits in the layout.
    FitTitle();
}

void TConnTypeDlg::FitTitle() {
    // The controls alone make a narrow window whose title the window manager
    // cuts in the middle. Title bars commonly use a bold face; beside the
    // text sit the window's icon and up to three buttons, each about as wide
    // as the bar is high.
    QFont bold = font();
    bold.setBold(true);
    const int text = QFontMetrics(bold).horizontalAdvance(windowTitle());
    const int bar = style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this);
    // Example: a title 200 pixels wide and a 20-pixel title bar ask for at least 280 pixels,
    // unless the controls already need more.
    setMinimumWidth(std::max(minimumSizeHint().width(), text + 4 * bar));
}

void TConnTypeDlg::ApplyRules() {
    const bool dialUp = dialUp_->isChecked();
    entry_->setEnabled(dialUp);
    defaultLogin_->setEnabled(dialUp);
    username_->setEnabled(dialUp && !defaultLogin_->isChecked());
    password_->setEnabled(dialUp && !defaultLogin_->isChecked());
    if (dialUp)
        ok_->setEnabled(!entry_->currentText().isEmpty());
    else
        // A stored type outside the three selects no radio; OK waits for a choice.
        ok_->setEnabled(none_->isChecked() || dedicated_->isChecked());
}

ConnectionSettings TConnTypeDlg::Result() const {
    ConnectionSettings s = settings_;
    // With no radio checked, the chain falls through to dial-up; ApplyRules keeps OK disabled in
    // that state.
    s.connType = none_->isChecked()        ? kConnNone
                 : dedicated_->isChecked() ? kConnDedicated
                                           : kConnDialUp;
    // Taken whatever the type, so a chosen entry is kept even when no connection or a dedicated
    // line is chosen. A disabled field keeps its text.
    s.dunEntry = entry_->currentText().toStdString();
    if (defaultLogin_->isChecked()) {
        s.dunUsername.clear();
        s.dunPassword.clear();
    } else {
        s.dunUsername = username_->text().toStdString();
        s.dunPassword = password_->text().toStdString();
    }
    return s;
}

bool ChooseConnection(QWidget* parent, ConnectionSettings& settings, const PppPaths& paths) {
    TConnTypeDlg dlg(parent, settings, PhonebookEntries(paths));
    // On Cancel or close, settings is left as the caller passed it.
    if (dlg.exec() != QDialog::Accepted) return false;
    settings = dlg.Result();
    return true;
}

ConnectionDialog ConnectionDialogFor(QWidget* parent, PppPaths paths) {
    // paths is captured by value but parent as a bare pointer, so that widget must still exist
    // whenever the callable runs.
    return [parent, paths](ConnectionSettings& settings) {
        return ChooseConnection(parent, settings, paths);
    };
}

}  // namespace zk40::dialogs

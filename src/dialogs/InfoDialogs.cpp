/*
 * Holds two informational dialogs. The release notes dialog reads announcements from a
 * configuration key. AVAILVER holds the newest build number, and for each build n the values
 * nRELDATE and nRELNOTES hold its date and notes. The list offers builds from the newest down and
 * shows the date and notes of the selected one. The About dialog shows the program's pictures, its
 * build number, the versions of Qt, SQLite, libcurl and libzip, a short notice and a link into the
 * built-in help. ShowReleaseNotes and ShowAbout run each one modally.
 */
#include "dialogs/InfoDialogs.h"

#include <sqlite3.h>

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/DialogCommon.h"
#include "modules/ModuleHost.h"
#include "store/Store.h"
#include "update/CurlLib.h"
#include "update/ZipLib.h"

namespace zk40::dialogs {

namespace {
// The result is never negative: a value with no leading digits, or a negative one, gives 0, and
// the build list then stays empty.
long AnnouncedBuild(const TRegKey& config) {
    return std::max(0L, LeadingInt(QString::fromStdString(config.GetString("AVAILVER"))));
}
// Example: build 42 and "RELDATE" give "42RELDATE".
std::string BuildValue(long build, const char* what) { return std::to_string(build) + what; }
}  // namespace

TReleaseNotesDlg::TReleaseNotesDlg(QWidget* parent, const TRegKey& config)
    : QDialog(parent), config_(config) {
    setWindowTitle(QStringLiteral("Release Notes"));
    setObjectName(QStringLiteral("19500"));
    builds_ = new QComboBox;
    date_ = new QLineEdit;
    date_->setReadOnly(true);
    notes_ = new QPlainTextEdit;
    notes_->setReadOnly(true);
    notes_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* ok = new QPushButton(QStringLiteral("OK"));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    auto* help = new QPushButton(QStringLiteral("Help"));
    SetControlIds(
        {{19501, builds_}, {19503, date_}, {19502, notes_}, {1, ok}, {2, cancel}, {9, help}});
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(help, &QPushButton::clicked, this, [this] { OpenHelp(this, "release-notes"); });

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Release Build:"), builds_);
    form->addRow(QStringLiteral("Release Date:"), date_);
    form->addRow(QStringLiteral("Release Notes:"), notes_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    buttons->addWidget(help);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    NameFieldsFromLabels(this);

    // The list is the run of builds from the newest down to the last one
    // with a release date, so entry i is always build N - i.
    const long newest = AnnouncedBuild(config_);
    for (long v = newest; v >= 1; --v) {
        // A gap ends the list. With AVAILVER 42 and dates stored for 42 and 41 but not 40, the
        // list is "Build 42", "Build 41".
        if (!config_.HasValue(BuildValue(v, "RELDATE"))) break;
        builds_->addItem(QStringLiteral("Build %1").arg(v));
    }
    if (builds_->count() > 0) {
        builds_->setCurrentIndex(0);
        // Called directly because the selection signal is connected only below, after the list is
        // full, so filling it reads nothing.
        ShowBuild(newest);
    } else {
        // An empty form reads as a fault; say that there is nothing yet.
        builds_->setEnabled(false);
        notes_->setPlaceholderText(QStringLiteral(
            "No release notes yet: the update server has announced no build."));
    }
    connect(builds_, &QComboBox::currentIndexChanged, this, &TReleaseNotesDlg::SelectionChanged);
}

void TReleaseNotesDlg::ShowBuild(long build) {
    date_->setText(QString::fromStdString(config_.GetString(BuildValue(build, "RELDATE"))));
    notes_->setPlainText(QString::fromStdString(config_.GetString(BuildValue(build, "RELNOTES"))));
}

void TReleaseNotesDlg::SelectionChanged(int index) {
    // An index of -1 comes when the list has no current entry.
    if (index < 0) return;
    // Read again: a newer announcement moves every entry down by one build.
    ShowBuild(AnnouncedBuild(config_) - index);
}

void ShowReleaseNotes(QWidget* parent, const TRegKey& config) {
    TReleaseNotesDlg dlg(parent, config);
    dlg.exec();
}

// qVersion and sqlite3_libversion report the library loaded at run time, not the one compiled
// against. LoadCurl and LoadZip may return null, and each null result is listed as not installed.
QStringList TZarkellAboutDlg::LibraryVersions() {
    QStringList out;
    out << QStringLiteral("Qt %1").arg(QString::fromLatin1(qVersion()));
    out << QStringLiteral("SQLite %1").arg(QString::fromLatin1(sqlite3_libversion()));
    // The About box is the one place outside an update that loads these; a
    // missing library is shown as such rather than failing the dialog.
    if (const CurlLib* curl = LoadCurl())
        out << QStringLiteral("libcurl %1")
                   .arg(QString::fromLatin1(curl->version_info(CURLVERSION_NOW)->version));
    else
        out << QStringLiteral("libcurl (not installed)");
    if (const ZipLib* zip = LoadZip())
        out << QStringLiteral("libzip %1").arg(QString::fromLatin1(zip->libzip_version()));
    else
        out << QStringLiteral("libzip (not installed)");
    return out;
}

// The dialog's object name is 22000; only the help link and the Close button get control ids.
TZarkellAboutDlg::TZarkellAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About zarkell"));
    setObjectName(QStringLiteral("22000"));
    auto* logo = new QLabel;
    logo->setObjectName(QStringLiteral("logo"));
    // Pictures are drawn at fixed sizes: a 64 by 64 icon beside the titles and a 320 by 72 strip
    // centred below.
    logo->setPixmap(Picture("app", QSize(64, 64)));
    logo->setAccessibleName(QStringLiteral("Zarkell'40 icon"));
    auto* runs = new QLabel;
    runs->setObjectName(QStringLiteral("runs"));
    runs->setPixmap(Picture("about-runs", QSize(320, 72)));
    runs->setAccessibleName(QStringLiteral("A day of runs"));
    auto* name = new QLabel(QStringLiteral("<b>Zarkell'40</b>"));
    auto* build = new QLabel(QStringLiteral("Build %1").arg(kBuildNumber));
    build->setObjectName(QStringLiteral("build"));
    auto* libraries = new QLabel(QStringLiteral("Runs with ") + LibraryVersions().join(", ") + ".");
    libraries->setObjectName(QStringLiteral("libraries"));
    libraries->setWordWrap(true);
    auto* notice = new QLabel(QStringLiteral(
        "An unattended job scheduler: jobs of actions, run on their schedule, with their results "
        "kept.  Written by the Zarkell'40 developers."));
    notice->setObjectName(QStringLiteral("notice"));
    notice->setWordWrap(true);
    // The invitation leads to the help built into the program, in its own
    // viewer: nothing outside it needs to be there for the link to work.
    auto* link = new QLabel(QStringLiteral("<a href=\"%1\">Read the Zarkell'40 help pages</a>")
                                .arg(HelpUrl("index").toHtmlEscaped()));
    // The href only gives the link its form. The handler ignores it and calls OpenHelp with
    // "index", so the help hook and the shared viewer apply. Open-external-links is left off, so
    // the label emits linkActivated instead of opening the address itself. These flags also let
    // the keyboard reach the link.
    link->setTextInteractionFlags(Qt::TextBrowserInteraction);
    connect(link, &QLabel::linkActivated, this, [this] { OpenHelp(this, "index"); });
    auto* close = new QPushButton(QStringLiteral("&Close"));
    // Close is the default button, so Enter closes the box.
    close->setDefault(true);
    SetControlIds({{22001, link}, {1, close}});
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    top->addWidget(logo);
    auto* titles = new QVBoxLayout;
    titles->addWidget(name);
    titles->addWidget(build);
    top->addLayout(titles, 1);
    layout->addLayout(top);
    layout->addWidget(runs, 0, Qt::AlignHCenter);
    for (QWidget* w : {static_cast<QWidget*>(libraries), static_cast<QWidget*>(notice),
                       static_cast<QWidget*>(link)})
        layout->addWidget(w);
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(close);
    layout->addLayout(row);
}

void ShowAbout(QWidget* parent) {
    TZarkellAboutDlg dlg(parent);
    dlg.exec();
}

}  // namespace zk40::dialogs

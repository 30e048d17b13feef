// The tray icon's menu and what closing the window does: the two ways a
// user keeps the scheduler going with the window out of the way.
#include <QAction>
#include <QCheckBox>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>

#include "base/Client.h"
#include "jobs/Job.h"
#include "jobs/Snapshot.h"
#include "store/AppStore.h"
#include "ui/MainWindow.h"
#include "ui/Prompt.h"

namespace zk40::ui {

namespace {

constexpr char kCaption[] = "Zarkell'40";
// base\AskOnClose: 0 once the user said not to be asked again whether
// closing the window may stop scheduling.
constexpr char kAskOnClose[] = "AskOnClose";

}  // namespace

QMenu* TMainWindow::TrayMenu() {
    if (!trayMenu_) {
        trayMenu_ = new QMenu(this);
        trayMenu_->setObjectName("trayMenu");
        // A desktop may ask for the menu's entries before it opens it (a
        // menu exported over D-Bus), so job changes rebuild it as well.
        connect(trayMenu_, &QMenu::aboutToShow, this, [this] {
            trayMenuStale_ = true;
            RebuildTrayMenu();
        });
    }
    RebuildTrayMenu();
    return trayMenu_;
}

void TMainWindow::TrayJobsChanged() {
    trayMenuStale_ = true;
    // Loading ten thousand jobs tells us of each: one rebuild when the
    // program is idle again covers them all.
    if (!tray_ || trayRebuildQueued_) return;
    trayRebuildQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        trayRebuildQueued_ = false;
        RebuildTrayMenu();
    });
}

void TMainWindow::RebuildTrayMenu() {
    if (!trayMenu_ || !trayMenuStale_) return;
    trayMenuStale_ = false;
    trayMenu_->clear();
    struct Entry {
        QString name;
        uint32_t id;
        bool running;
    };
    std::vector<Entry> quick;
    if (client_) {
        for (const auto& job : client_->Jobs()) {
            bool listed;
            {
                TSync::TLock lock(*job);
                listed = job->QuickList.Get();
            }
            if (listed)
                quick.push_back({QString::fromStdString(SnapshotJob(*job).name), job->Id(),
                                 client_->JobRunning(*job)});
        }
    }
    std::sort(quick.begin(), quick.end(), [](const Entry& a, const Entry& b) {
        return QString::compare(a.name, b.name, Qt::CaseInsensitive) < 0;
    });
    for (const Entry& e : quick) {
        // A job name may hold an ampersand; the menu would take it for a
        // mnemonic.
        QString text = e.name;
        QAction* a = trayMenu_->addAction(text.replace('&', "&&"));
        a->setObjectName(QString("quickList%1").arg(e.id));
        a->setStatusTip("Runs the job now");
        // Running already: another run would only be refused.
        a->setEnabled(!e.running);
        const uint32_t id = e.id;
        connect(a, &QAction::triggered, this, [this, id] { RunQuickListJob(id); });
    }
    if (quick.empty()) {
        QAction* none = trayMenu_->addAction("(No Quick List jobs)");
        none->setObjectName("quickListNone");
        none->setEnabled(false);
    }
    trayMenu_->addSeparator();
    QAction* open = trayMenu_->addAction("&Open");
    open->setObjectName("trayOpen");
    connect(open, &QAction::triggered, this, [this] { BringToFront(); });
    // The window's own command, so that its tick is always the scheduler's
    // (the menu does not own it: rebuilding leaves it alone).
    trayMenu_->addAction(commands_.at(kCmdEnableScheduler));
    trayMenu_->addSeparator();
    QAction* exit = trayMenu_->addAction("E&xit");
    exit->setObjectName("trayExit");
    connect(exit, &QAction::triggered, this, [this] { Run(kCmdExit); });
}

void TMainWindow::RunQuickListJob(uint32_t id) {
    if (!client_) return;
    // The window's own Run Now, so that a run from the tray is the same run.
    jobops::Result r = client_->RunNow(id);
    if (!r) Prompt::Message(this, kCaption, QString::fromStdString(r.Error), QMessageBox::NoIcon);
    trayMenuStale_ = true;
    UpdateCommands();
}

bool TMainWindow::TrayShown() const { return tray_ && tray_->isVisible(); }

bool TMainWindow::ConfirmClose() {
    if (!app_ || app_->base.GetDword(kAskOnClose, 1) == 0) return true;
    QMessageBox box(QMessageBox::Question, kCaption,
                    "Closing the window quits Zarkell'40: jobs that are running are stopped and "
                    "no scheduled job starts until Zarkell'40 is started again.\n\n"
                    "To keep the jobs running with the window out of the way, minimise it or "
                    "turn on the tray icon in System > Properties.\n\n"
                    "Quit and stop scheduling?",
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName("confirmClose");
    box.setDefaultButton(QMessageBox::No);
    box.button(QMessageBox::Yes)->setText("&Quit");
    box.button(QMessageBox::No)->setText("&Keep Running");
    box.setCheckBox(new QCheckBox("&Don't ask again", &box));
    if (Prompt::Exec(box) != QMessageBox::Yes) return false;
    // Only a yes is remembered: a remembered no would leave a window that
    // cannot be closed.
    if (box.checkBox()->isChecked()) app_->base.SetDword(kAskOnClose, 0);
    return true;
}

}  // namespace zk40::ui

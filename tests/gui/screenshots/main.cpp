// Pictures of the main window for the documentation: run it on a display
// (scripts/screenshots.sh starts one with Xvfb). It builds a scratch store
// with a few jobs, makes one more with the wizard as a person would (which
// goes on to its Run Program action), runs them so that one completes, one
// fails and one is cancelled, and saves the wizard, the window, a menu, a
// pop-up menu, the tray menu and the Notifications pages of the job form and
// of the program's properties as PNG files into the folder given as its
// argument.
#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QWizard>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "Catalogue.h"
#include "TestEnv.h"
#include "base/Client.h"
#include "dialogs/JobWizard.h"
#include "jobs/Notify.h"
#include "store/AppStore.h"
#include "ui/Commands.h"
#include "ui/DialogWiring.h"
#include "ui/MainWindow.h"
#include "ui/Prompt.h"

using namespace zk40;
using namespace zk40test;

namespace {

// A real event loop, as the program runs: the scheduler wakes from its idle
// sleep when the loop is about to block, which polling it would never do.
void Settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool Save(const QPixmap& pm, const std::string& path) {
    bool ok = pm.save(QString::fromStdString(path), "PNG");
    printf("%s %s\n", ok ? "wrote" : "cannot write", path.c_str());
    return ok;
}

QPixmap Screen(const QRect& area) {
    return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(),
                                                        area.height());
}

// Runs act on the next modal dialog once it is up (the command that opens
// it does not return until it is closed).
void WhenModal(std::function<void(QWidget*)> act) {
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        act(w);
    });
    timer->start();
}

QAbstractButton* Button(QWidget* root, const char* id) {
    return root->findChild<QAbstractButton*>(id);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    std::string out = argv[1];
    QApplication qapp(argc, argv);
    qapp.setQuitOnLastWindowClosed(false);
    ui::PromptAnswers::Arm();
    TempDir dir;
    ScopedXdg xdg(dir);
    AppPaths paths = AppPaths::FromEnvironment();
    paths.MakeFolders();
    TAppStore app(paths);
    TRegKey actions(app.product, "actions");
    app.base.SetDword("ConnType", 2);
    app.base.SetDword("ShippedModules", 1);
    InstallModule(actions, paths.actionsDir, ZK40_TESTMODULE_PATH, "ZKA00001.dll", "ZKTEST",
                  "TESTMOD", {"TESTACT", "TESTACT2"});
    StoreTime now = CurrentStoreTime();
    TestAction copy{"TESTACT", 3, 0, 0, "Copied 1,204 files"};
    TestAction wait{"TESTACT", 2, 0, 0, ""};
    TestAction fail{"TESTACT2", 1, 0, 0, ""};
    MakeTestJob(app.jobs, actions, "Back up documents", {copy, {"TESTACT2", 3, 0, 0, "Verified"}},
                5, now - 3600);
    uint32_t nightly = MakeTestJob(app.jobs, actions, "Nightly import", {wait, copy}, 6, now);
    uint32_t clean = MakeTestJob(app.jobs, actions, "Clean temporary files", {fail}, 1);
    MakeTestJob(app.jobs, actions, "Weekly report", {copy}, 4, now);
    // The Run Program module, for the job the wizard makes.
    setenv("ZK40_MODULE_LIBDIR", ZK40_RUNPROGRAM_DIALOG_DIR, 1);
    InstallModule(actions, paths.actionsDir, ZK40_RUNPROGRAM_PATH, "ZKA00010.dll", "DNTRX-14",
                  "RUNPROG", {"RUNPROGRAM"});
    TRegKey(actions, "DNTRX-14").SetString("VENDOR", "Dentrax-14");
    TRegKey(actions, "DNTRX-14\\RUNPROG\\RUNPROGRAM").SetString("NAME", "Run Program");
    TRegKey(actions, "ZKTEST").SetString("VENDOR", "Test vendor");
    TRegKey(actions, "ZKTEST\\TESTMOD\\TESTACT").SetString("NAME", "Test action");
    TRegKey(actions, "ZKTEST\\TESTMOD\\TESTACT2").SetString("NAME", "Second test action");

    ui::TMainWindow window;
    ui::InstallDialogs(window.Dialogs());
    TZarkellClient client(app, paths, SystemClock::Instance(), window, nullptr);
    window.Attach(client, app);
    client.SetupWindow();
    window.Started();
    window.resize(760, 660);
    window.move(20, 20);
    Settle(1500);
    bool ok = true;

    // New Job: the wizard, its name page shot, then a daily job; Finish goes
    // on to Insert Action with Run Program chosen and to its settings.
    WhenModal([&](QWidget* dlg) {
        auto* w = qobject_cast<QWizard*>(dlg);
        if (!w) return;
        w->move(60, 60);
        if (w->currentId() == dialogs::kPageIntro) w->next();
        if (auto* name = w->findChild<QLineEdit*>("20301")) name->setText("Send the daily report");
        Settle(500);
        ok &= Save(w->grab(), out + "/wizard-name.png");
        while (w->currentId() != dialogs::kPageKind) w->next();
        Button(w, "20602")->click();  // scheduled
        Button(w, "20608")->click();  // daily
        while (w->currentId() != dialogs::kPageFinished) w->next();
        WhenModal([&](QWidget* insert) {
            WhenModal([&](QWidget* settings) {
                settings->findChild<QLineEdit*>("program")->setText("/bin/echo");
                settings->findChild<QLineEdit*>("arguments")->setText("report sent");
                Settle(300);
                ok &= Save(settings->grab(), out + "/run-program.png");
                Button(settings, "1")->click();
            });
            Button(insert, "1")->click();
        });
        w->button(QWizard::FinishButton)->click();
    });
    window.Run(ui::kCmdNewJob);
    Settle(500);
    TJob* report = client.FindJobByName("Send the daily report");
    if (!report || report->ActionCount() != 1) {
        fprintf(stderr, "the wizard's job was not made with its action\n");
        return 1;
    }

    // One run completes, one fails, one is cancelled while it runs.
    for (uint32_t id : {report->Id(), client.FindJobByName("Back up documents")->Id(), clean,
                        nightly}) {
        window.Tree()->setCurrentItem(window.JobItem(id));
        window.Run(ui::kCmdRunNow);
    }
    Settle(2500);
    client.AbortJob(nightly);
    Settle(1500);
    window.Tree()->expandAll();
    window.Tree()->setCurrentItem(window.JobItem(report->Id()));
    Settle(800);
    ok &= Save(window.grab(), out + "/window-tree.png");

    QMenu* edit = window.menuBar()->findChild<QMenu*>("EditMenu");
    if (edit) {
        window.menuBar()->setActiveAction(edit->menuAction());
        Settle(600);
        ok &= Save(Screen(window.frameGeometry().adjusted(0, 0, 0, 0)), out + "/window-menu.png");
        edit->hide();
        Settle(200);
    }
    std::unique_ptr<QMenu> popup = window.PopupMenu(window.JobItem(nightly));
    QRect node = window.Tree()->visualItemRect(window.JobItem(nightly));
    popup->popup(window.Tree()->viewport()->mapToGlobal(node.center()));
    Settle(600);
    ok &= Save(Screen(window.frameGeometry()), out + "/window-popup.png");
    popup->hide();

    // The tray icon's menu, opened where a panel at the top right would.
    QMenu* tray = window.TrayMenu();
    tray->popup(QPoint(window.frameGeometry().right() - 200, window.frameGeometry().top() + 40));
    Settle(600);
    ok &= Save(Screen(tray->geometry()), out + "/tray-menu.png");
    tray->hide();
    Settle(200);

    // Who is told of a job's runs: the job form's page, for a job that
    // mails its own team besides the program's defaults, and the program's.
    NotifyTargets targets;
    targets.Desktop = true;
    targets.SmtpHost = "mail.example.org";
    targets.SmtpUser = "zarkell";
    targets.SmtpPassword = "secret";
    targets.MailFrom = "zarkell40@example.org";
    targets.MailTo = "ops@example.org";
    targets.RateMinutes = 10;
    SaveNotifyTargets(app.base, targets);
    const uint32_t backup = client.FindJobByName("Back up documents")->Id();
    JobSettings notifying = JobSettings::FromJob(*client.FindJob(backup));
    notifying.Notify.When = kNotifyFailure | kNotifyRecovery;
    notifying.Notify.MailTo = "backup-team@example.org";
    client.ApplySettings(backup, notifying);
    auto shootPage = [&](const char* tabs, const std::string& file) {
        WhenModal([&, tabs, file](QWidget* dlg) {
            if (auto* pages = dlg->findChild<QTabWidget*>(tabs)) pages->setCurrentIndex(1);
            dlg->move(60, 60);
            Settle(500);
            ok &= Save(dlg->grab(), out + "/" + file);
            Button(dlg, "2")->click();
        });
    };
    shootPage("21540", "notifications-tab.png");
    window.Tree()->setCurrentItem(window.JobItem(backup));
    window.Run(ui::kCmdProperties);
    Settle(300);
    shootPage("19809", "notification-settings.png");
    window.Run(ui::kCmdAppProperties);
    Settle(300);

    for (const ui::PromptRecord& r : ui::PromptAnswers::Shown())
        fprintf(stderr, "shown: %s\n", r.text.toStdString().c_str());
    client.CloseWindow();
    window.Detach();
    return ok ? 0 : 1;
}

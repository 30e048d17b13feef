// Puts the main window and then each dialog on the screen, one at a time,
// for tests/accessibility/check_names.py to read through the accessibility
// bus. For every window it shows it prints "SHOWN <title>" and waits for a
// line on standard input before it goes on; "DONE" ends the list. Runs on a
// real display (the checker starts one), on a scratch store of its own.
#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <QTreeWidget>
#include <QWizard>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <string>

#include "Catalogue.h"
#include "TestEnv.h"
#include "base/Client.h"
#include "store/AppStore.h"
#include "ui/Commands.h"
#include "ui/DialogWiring.h"
#include "ui/MainWindow.h"

using namespace zk40;
using namespace zk40test;

namespace {

void Say(const std::string& line) {
    std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    qapp.setQuitOnLastWindowClosed(false);
    TempDir dir;
    ScopedXdg xdg(dir);
    AppPaths paths = AppPaths::FromEnvironment();
    paths.MakeFolders();
    TAppStore app(paths);
    TRegKey actions(app.product, "actions");
    app.base.SetDword("ConnType", 2);
    app.base.SetDword("ShippedModules", 1);
    // The introduction page too.
    app.SetFlagBit(kFlagWizardOption, true);
    app.SetFlagBit(kFlagUseWizard, true);
    app.SaveFlagBits();
    setenv("ZK40_MODULE_LIBDIR", ZK40_RUNPROGRAM_DIALOG_DIR, 1);
    InstallModule(actions, paths.actionsDir, ZK40_RUNPROGRAM_PATH, "ZKA00010.dll", "DNTRX-14",
                  "RUNPROG", {"RUNPROGRAM"});
    TRegKey(actions, "DNTRX-14").SetString("VENDOR", "Dentrax-14");
    TRegKey(actions, "DNTRX-14\\RUNPROG").SetString("LONGNAME", "Program Runner");
    TRegKey(actions, "DNTRX-14\\RUNPROG\\RUNPROGRAM").SetString("NAME", "Run Program");
    TRegKey(actions, "DNTRX-14\\RUNPROG\\RUNPROGRAM").SetString("DESC", "Runs a program");
    InstallModule(actions, paths.actionsDir, ZK40_TESTMODULE_PATH, "ZKA00001.dll", "ZKTEST",
                  "TESTMOD", {"TESTACT"});
    TRegKey(actions, "ZKTEST").SetString("VENDOR", "Test vendor");
    TRegKey(actions, "ZKTEST\\TESTMOD\\TESTACT").SetString("NAME", "Test action");
    TRegKey(actions, "ZKTEST\\TESTMOD\\TESTACT").SetString("DESC", "Does what a test asks");
    const uint32_t job = MakeTestJob(app.jobs, actions, "Back up documents", {{}}, 1);

    ui::TMainWindow window;
    ui::InstallDialogs(window.Dialogs());
    TZarkellClient client(app, paths, SystemClock::Instance(), window, nullptr);
    window.Attach(client, app);
    client.SetupWindow();
    window.Started();
    window.resize(760, 560);

    // The job gets a Run Program action, whose settings are the module's own
    // dialog.
    uint32_t runProgram = 0;
    // Set while the main window waits to be read.
    bool waitMain = false;

    // What comes on the screen in turn: the command that opens it, run once
    // the one before has closed.
    std::deque<std::function<void()>> steps;
    auto selectJob = [&] { window.Tree()->setCurrentItem(window.JobItem(job)); };
    steps.push_back([&] {
        runProgram = client.InsertAction(job, "DNTRX-14", "RUNPROG", "RUNPROGRAM");
        window.Tree()->expandAll();
        window.Tree()->setCurrentItem(window.ActionItem(runProgram));
        waitMain = true;
        Say("SHOWN " + window.windowTitle().toStdString());
    });
    for (int command : {ui::kCmdNewJob, ui::kCmdProperties, ui::kCmdInsertAction,
                        ui::kCmdLoadTypes, ui::kCmdAppProperties, ui::kCmdDebug,
                        ui::kCmdConnProperties, ui::kCmdReleaseNotes, ui::kCmdAbout,
                        ui::kCmdHelpContents})
        steps.push_back([&, command] {
            selectJob();
            window.Run(command);
        });
    steps.push_back([&] {
        window.Tree()->setCurrentItem(window.ActionItem(runProgram));
        window.Run(ui::kCmdProperties);
    });

    // The dialog on the screen now, announced once; the checker's line ends
    // it (a wizard goes on to its next page first).
    QWidget* announced = nullptr;
    int announcedPage = -1;
    QTimer watch;
    watch.setInterval(50);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible()) return;
        auto* wizard = qobject_cast<QWizard*>(w);
        const int page = wizard ? wizard->currentId() : -1;
        if (w == announced && page == announcedPage) return;
        announced = w;
        announcedPage = page;
        std::string title = w->windowTitle().toStdString();
        if (wizard) title += " / " + wizard->currentPage()->title().toStdString();
        Say("SHOWN " + title);
    });
    watch.start();

    std::function<void()> runNext = [&] {
        if (steps.empty()) {
            Say("DONE");
            return;
        }
        auto step = steps.front();
        steps.pop_front();
        step();
        // A modal dialog's command returns when it closed; the main window's
        // step waits for the checker's line instead.
        if (!waitMain) QTimer::singleShot(0, runNext);
    };
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string line;
        if (!std::getline(std::cin, line) || line == "quit") {
            client.CloseWindow();
            window.Detach();
            qapp.quit();
            return;
        }
        QWidget* w = QApplication::activeModalWidget();
        if (!w) {
            // The main window was read: on to the dialogs.
            waitMain = false;
            QTimer::singleShot(0, runNext);
            return;
        }
        // The settings of the action being inserted: OK, so that the action
        // stays for its own Properties at the end.
        if (auto* wizard = qobject_cast<QWizard*>(w); wizard && wizard->nextId() != -1) {
            const int before = wizard->currentId();
            wizard->next();
            if (wizard->currentId() != before) return;
        }
        // The next dialog may be made at the address of the one that ends
        // here: it is announced all the same.
        announced = nullptr;
        if (!runProgram && w->windowTitle() == "Run Program Settings") {
            if (auto* program = w->findChild<QLineEdit*>("program")) program->setText("/bin/true");
            if (auto* ok = w->findChild<QAbstractButton*>("1")) ok->click();
            return;
        }
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            box->reject();
        } else if (auto* dialog = qobject_cast<QDialog*>(w)) {
            dialog->reject();
        }
    });
    QTimer::singleShot(1500, runNext);
    return qapp.exec();
}

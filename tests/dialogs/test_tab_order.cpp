// Tab walks each dialog in reading order, top to bottom and left to right,
// so a person who works from the keyboard meets the fields in the order the
// dialog asks for them.
#include <QApplication>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DialogTest.h"
#include "dialogs/ConnectionDialog.h"
#include "dialogs/InfoDialogs.h"
#include "dialogs/JobPropertiesDialog.h"
#include "dialogs/SettingsDialogs.h"
#include "jobs/JobSettings.h"
#include "jobs/NextRun.h"
#include "support/StoreTime.h"

using namespace zk40;
using namespace zk40::dialogs;
using namespace zk40test;

namespace {

// The widgets Tab stops at, in the order it does, from the first one.
std::vector<QWidget*> TabStops(QWidget* dialog) {
    std::vector<QWidget*> stops;
    QWidget* w = dialog;
    for (int guard = 0; guard < 500; ++guard) {
        w = w->nextInFocusChain();
        if (w == dialog) break;
        if (w->isVisibleTo(dialog) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) &&
            w->window() == dialog)
            stops.push_back(w);
    }
    return stops;
}

std::string Describe(QWidget* w) {
    return w->metaObject()->className() + std::string(" ") + w->objectName().toStdString();
}

using TabOrderTest = DialogFixture;

TEST_F(TabOrderTest, EveryDialogIsWalkedInReadingOrder) {
    FixedClock clock{ToStoreTime(2026, 12, 8, 9, 30, 0)};
    // Retries on and the "every" tab, so that the most fields are on show.
    JobSettings retrying;
    retrying.RetryCount = 3;
    retrying.RetryDelay = 60;
    retrying.SchedType = kSchedEvery;
    struct Case {
        const char* dialog;
        std::function<std::unique_ptr<QWidget>()> open;
        size_t fewestStops = 2;  // its own fields and buttons, at least
    };
    const std::vector<Case> cases = {
        {"job form", [&] { return std::make_unique<TNewJobDlg>(nullptr, retrying, clock.Now()); },
         20},
        {"connection",
         [] {
             return std::make_unique<TConnTypeDlg>(
                 nullptr, ConnectionSettings{kConnDialUp, "", "", ""},
                 std::vector<std::string>{"isp"});
         },
         5},
        {"job form, notifications",
         [&] {
             auto dlg = std::make_unique<TNewJobDlg>(nullptr, retrying, clock.Now());
             dlg->ShowSection(TNewJobDlg::kNotifySection);
             return dlg;
         },
         10},
        {"program properties", [&] { return std::make_unique<TPropertiesDlg>(nullptr, *app); }},
        {"program properties, notifications",
         [&] {
             auto dlg = std::make_unique<TPropertiesDlg>(nullptr, *app);
             dlg->ShowPage(TPropertiesDlg::kNotifyPage);
             return dlg;
         },
         18},
        {"debug", [&] { return std::make_unique<TDebugDlg>(nullptr, app->base, clock.Now()); }},
        {"release notes",
         [&] {
             return std::make_unique<TReleaseNotesDlg>(nullptr, TRegKey(app->product, "config"));
         }},
        {"about", [] { return std::make_unique<TZarkellAboutDlg>(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialog);
        std::unique_ptr<QWidget> dialog = c.open();
        dialog->show();
        QApplication::processEvents();
        const std::vector<QWidget*> stops = TabStops(dialog.get());
        EXPECT_GE(stops.size(), c.fewestStops);
        // A stop may go right along its line or down to a later one, never
        // back up (half a line of slack for widgets of unlike heights).
        for (size_t i = 1; i < stops.size(); ++i) {
            const QRect a(stops[i - 1]->mapTo(dialog.get(), QPoint(0, 0)), stops[i - 1]->size());
            const QRect b(stops[i]->mapTo(dialog.get(), QPoint(0, 0)), stops[i]->size());
            const bool sameLine = b.center().y() >= a.top() && b.center().y() <= a.bottom();
            const bool onward = sameLine ? b.left() > a.left() : b.center().y() > a.bottom();
            EXPECT_TRUE(onward) << Describe(stops[i - 1]) << " at " << a.x() << "," << a.y()
                                << " then " << Describe(stops[i]) << " at " << b.x() << ","
                                << b.y();
        }
        dialog->hide();
    }
}

}  // namespace

// The controls a box enables follow the box's state however it changed:
// keyboard and assistive tools set the state without a mouse click.
#include <QAbstractButton>
#include <functional>
#include <memory>

#include "DialogTest.h"
#include "dialogs/ConnectionDialog.h"
#include "dialogs/JobPropertiesDialog.h"
#include "dialogs/JobWizard.h"
#include "dialogs/SettingsDialogs.h"
#include "jobs/JobSettings.h"
#include "support/StoreTime.h"

using namespace zk40;
using namespace zk40::dialogs;
using namespace zk40test;

namespace {

struct EnableRulesTest : DialogFixture {
    FixedClock clock{ToStoreTime(2026, 12, 8, 9, 30, 0)};
};

TEST_F(EnableRulesTest, ControlsFollowTheBoxWhenItsStateIsSetWithoutAClick) {
    // {dialog, box, controls enabled exactly while the box is checked}
    struct Case {
        const char* dialog;
        std::function<std::unique_ptr<QWidget>()> open;
        int box;
        std::vector<int> dependents;
        int other = 0;  // a radio's partner, checked to clear it
    };
    auto jobForm = [this] {
        return std::make_unique<TNewJobDlg>(nullptr, JobSettings{}, clock.Now());
    };
    auto dialUp = [] {
        return std::make_unique<TConnTypeDlg>(nullptr, ConnectionSettings{kConnDialUp, "", "", ""},
                                              std::vector<std::string>{"isp"});
    };
    const Case cases[] = {
        {"job form, retry", jobForm, 21507, {21508, 21509}},
        {"job form, password", jobForm, 21501, {21502, 21503}},
        {"debug, enable",
         [this] { return std::make_unique<TDebugDlg>(nullptr, app->base, clock.Now()); },
         19701,
         {19702}},
        {"wizard, password yes",
         [this] {
             return std::make_unique<TNewJobWizard>(nullptr, *app, JobSettings{}, clock.Now());
         },
         20501,
         {20503, 20504},
         20502},
        {"connection, dial-up",
         [] {
             return std::make_unique<TConnTypeDlg>(nullptr,
                                                   ConnectionSettings{kConnNone, "", "", ""},
                                                   std::vector<std::string>{"isp"});
         },
         21803,
         {21805, 21806},
         21802},
    };
    for (const Case& c : cases) {
        std::unique_ptr<QWidget> dlg = c.open();
        auto* box = Find<QAbstractButton>(dlg.get(), c.box);
        ASSERT_NE(box, nullptr) << c.dialog;
        // Each way and back: the first change catches a rule run only on
        // click, the second one that only ever enables.
        for (bool on : {!box->isChecked(), box->isChecked()}) {
            if (on || !c.other)
                box->setChecked(on);
            else
                Find<QAbstractButton>(dlg.get(), c.other)->setChecked(true);
            ASSERT_EQ(box->isChecked(), on) << c.dialog;
            for (int id : c.dependents)
                EXPECT_EQ(Find<QWidget>(dlg.get(), id)->isEnabled(), on)
                    << c.dialog << ": control " << id << " with the box " << (on ? "on" : "off");
        }
    }
    // The default login box works the other way round: cleared, it asks for
    // a user name and password.
    std::unique_ptr<QWidget> dlg = dialUp();
    auto* login = Find<QAbstractButton>(dlg.get(), 21806);
    ASSERT_TRUE(login->isChecked());
    login->setChecked(false);
    EXPECT_TRUE(Find<QWidget>(dlg.get(), 21807)->isEnabled());
    EXPECT_TRUE(Find<QWidget>(dlg.get(), 21808)->isEnabled());
    login->setChecked(true);
    EXPECT_FALSE(Find<QWidget>(dlg.get(), 21807)->isEnabled());
}

}  // namespace

// The application properties and debug dialogs on a real store.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "DialogTest.h"
#include "dialogs/SettingsDialogs.h"
#include "store/Trace.h"

using namespace zk40;
using namespace zk40::dialogs;
using namespace zk40test;

namespace {

using AppPropertiesTest = DialogFixture;

// Flags starts at 15, so bits 0 to 3 are set. The cases clear bits 2 and 3 and set bit 4. Each bit
// is then checked both in the stored dword and through FlagBit. For example, bits 0 to 4 should
// end up reading as 19.
TEST_F(AppPropertiesTest, OkWritesEachBoxToItsFlagsBitAndKeepsTheOthers) {
    // {control id, box state on OK, bit of base\Flags}
    struct Case {
        int id;
        bool checked;
        int bit;
    };
    const Case cases[] = {{19801, false, 2}, {19802, false, 3}, {19803, true, 4}};
    app->Flags = 15;  // the default: wizard bits set, hide and tray on, minimised start off
    // Load the flag bits after setting Flags, so the dialog opens with its first two boxes checked
    // and the third not, as the checks inside the callback expect.
    app->LoadFlagBits();
    // The callback is registered before the modal call below. That call returns only after the
    // callback has pressed a button, so OK here makes EditAppProperties return true.
    WhenModal([&](QWidget* dlg) {
        EXPECT_EQ(dlg->windowTitle(), "Zarkell'40 Properties");
        EXPECT_TRUE(Find<QCheckBox>(dlg, 19801)->isChecked());
        EXPECT_TRUE(Find<QCheckBox>(dlg, 19802)->isChecked());
        EXPECT_FALSE(Find<QCheckBox>(dlg, 19803)->isChecked());
        for (const Case& c : cases) Find<QCheckBox>(dlg, c.id)->setChecked(c.checked);
        Click(dlg, 1);
    });
    ASSERT_TRUE(EditAppProperties(nullptr, *app));
    const uint32_t stored = app->base.GetDword("Flags");
    for (const Case& c : cases) {
        EXPECT_EQ(((stored >> c.bit) & 1u) != 0, c.checked) << c.id;
        EXPECT_EQ(app->FlagBit(c.bit), c.checked) << c.id;
    }
    // Bits 0 and 1 belong to no box in this dialog, so OK must carry them over from 15 unchanged.
    EXPECT_EQ(stored & 3u, 3u) << "the wizard's bits are not this dialog's";
}

TEST_F(AppPropertiesTest, CancelWritesNothing) {
    const std::string before = StoreExport(*app);
    WhenModal([](QWidget* dlg) {
        // Each click toggles its box, so all three differ from the stored flags before Cancel.
        // Neither the store nor the in-memory bits may change.
        for (int id : {19801, 19802, 19803}) Click(dlg, id);
        Click(dlg, 2);
    });
    EXPECT_FALSE(EditAppProperties(nullptr, *app));
    EXPECT_EQ(StoreExport(*app), before);
    EXPECT_TRUE(app->FlagBit(kFlagUseTrayIcon));
}

// The clock is fixed at noon on 2026-12-10, so a code's expiry day is judged against that date
// rather than the real one.
struct DebugDialogTest : DialogFixture {
    FixedClock clock{ToStoreTime(2026, 12, 10, 12, 0, 0)};
    StoreTime Day(int y, int m, int d) { return ToStoreTime(y, m, d); }
    // Lists the tracing boxes that are not hidden, in kBoxIds order, so a test can compare exactly
    // which ones a code permits.
    std::vector<int> VisibleBoxes(QWidget* dlg) {
        std::vector<int> out;
        for (int id : TDebugDlg::kBoxIds)
            if (!Find<QCheckBox>(dlg, id)->isHidden()) out.push_back(id);
        return out;
    }
    // Turning tracing off here keeps flags set by one test from carrying into the next.
    void TearDown() override {
        trace::SetFlagsInEffect(0);
        DialogFixture::TearDown();
    }
};

// No DebugCode is stored, so merely constructing the dialog writes DebugFlags from 0xFF down to 0,
// before any button is pressed.
TEST_F(DebugDialogTest, WithoutACodeOpeningClearsTheFlagsAndHidesTheTracingBoxes) {
    app->base.SetDword("DebugFlags", 0xFF);
    TDebugDlg dlg(nullptr, app->base, clock.Now());
    EXPECT_EQ(dlg.windowTitle(), "Debug Properties");
    EXPECT_FALSE(Find<QCheckBox>(&dlg, 19701)->isChecked());
    EXPECT_FALSE(Find<QLineEdit>(&dlg, 19702)->isEnabled());
    EXPECT_TRUE(VisibleBoxes(&dlg).empty());
    EXPECT_TRUE(Find<QPushButton>(&dlg, 1)->isEnabled());
    EXPECT_EQ(app->base.GetDword("DebugFlags"), 0u);
}

TEST_F(DebugDialogTest, TypedCodesEnableOkOnlyWhenValidToday) {
    // The good code expires after the clock's day. The expired one ran out on 2026-12-09, one day
    // before it.
    const std::string good = debugcode::Issue(0x01, Day(2026, 12, 31));
    const std::string expired = debugcode::Issue(0xFF, Day(2026, 12, 9));
    std::string tampered = good;
    // Changing one character of a valid code must make it fail its check.
    tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
    std::string lettered = good;  // zeros typed as the letter O
    for (char& c : lettered)
        if (c == '0') c = 'O';
    // {typed text, OK enabled}
    const std::pair<std::string, bool> cases[] = {
        {good.substr(0, 20), false},
        {good + "", true},
        {"UUUUUUUUUUUUUUUUUUUUU", false},
        {expired, false},
        {tampered, false},
        {lettered, true},
    };
    TDebugDlg dlg(nullptr, app->base, clock.Now());
    Click(&dlg, 19701);
    auto* edit = Find<QLineEdit>(&dlg, 19702);
    EXPECT_TRUE(edit->isEnabled());
    // Each setText is validated on its own. The 20-character prefix is too short, and the all-U
    // string cannot be read.
    for (const auto& [text, enabled] : cases) {
        edit->setText(QString::fromStdString(text));
        EXPECT_EQ(Find<QPushButton>(&dlg, 1)->isEnabled(), enabled) << text;
    }
    // After the last case the field holds the good code, so the dialog rewrites each letter O as
    // the digit 0 in the text itself.
    EXPECT_EQ(edit->text().toStdString(), good) << "the letter O reads as the digit";
}

TEST_F(DebugDialogTest, AValidCodeShowsOnlyThePermittedBoxesAndOkStoresTheChoice) {
    // The code permits bits 0x01 and 0x10, and only those two boxes, 19703 and 19707, are shown.
    // Unchecking 19703 leaves 0x10 stored and in effect.
    const std::string code = debugcode::Issue(0x01 | 0x10, Day(2027, 1, 31));
    app->base.SetDword("DebugFlags", 0x11);
    app->base.SetString("DebugCode", code);
    WhenModal([&](QWidget* dlg) {
        EXPECT_TRUE(Find<QCheckBox>(dlg, 19701)->isChecked());
        EXPECT_EQ(VisibleBoxes(dlg), (std::vector<int>{19703, 19707}));
        EXPECT_TRUE(Find<QCheckBox>(dlg, 19703)->isChecked());
        EXPECT_TRUE(Find<QCheckBox>(dlg, 19707)->isChecked());
        Find<QCheckBox>(dlg, 19703)->setChecked(false);
        Click(dlg, 1);
    });
    ASSERT_TRUE(EditDebugSettings(nullptr, app->base, clock));
    EXPECT_EQ(app->base.GetString("DebugCode"), code);
    EXPECT_EQ(app->base.GetDword("DebugFlags"), 0x10u);
    EXPECT_EQ(trace::FlagsInEffect(), 0x10u);
}

// Unchecking debugging before OK empties the stored code and sets the flags in effect to 0.
TEST_F(DebugDialogTest, OkWithDebuggingClearedEmptiesTheCodeAndTurnsTracingOff) {
    app->base.SetDword("DebugFlags", 0x01);
    app->base.SetString("DebugCode", debugcode::Issue(0x01, Day(2027, 1, 31)));
    trace::SetFlagsInEffect(0x01);
    WhenModal([](QWidget* dlg) {
        Click(dlg, 19701);
        Click(dlg, 1);
    });
    ASSERT_TRUE(EditDebugSettings(nullptr, app->base, clock));
    EXPECT_EQ(app->base.GetString("DebugCode"), "");
    EXPECT_EQ(trace::FlagsInEffect(), 0u);
}

// Opening masks the stored 0x03 to 0x01, the bits the code permits. The snapshot is taken after
// that, so Cancel must discard the typed text and the toggled box.
TEST_F(DebugDialogTest, CancelWritesNothingBeyondWhatOpeningWrote) {
    app->base.SetDword("DebugFlags", 0x03);
    app->base.SetString("DebugCode", debugcode::Issue(0x01, Day(2027, 1, 31)));
    std::string afterOpening;
    WhenModal([&](QWidget* dlg) {
        afterOpening = StoreExport(*app);
        Find<QLineEdit>(dlg, 19702)->setText("0123456789ABCDEFGHJKM");
        Click(dlg, 19701);
        Click(dlg, 2);
    });
    EXPECT_FALSE(EditDebugSettings(nullptr, app->base, clock));
    EXPECT_EQ(StoreExport(*app), afterOpening);
    EXPECT_EQ(app->base.GetDword("DebugFlags"), 0x01u) << "opening masks the stored flags";
}

// A stored code that cannot be read is neither used to mask nor to clear the flags. After Cancel
// the store is byte for byte as before.
TEST_F(DebugDialogTest, AStoredCodeThatCannotBeReadLeavesTheStoredFlagsOnCancel) {
    std::string tampered = debugcode::Issue(0x01, Day(2027, 1, 31));
    tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
    // Codes start-up cannot read either, and so keeps the flags in effect.
    for (const std::string& code : {std::string("NOT A CODE"), tampered}) {
        app->base.SetDword("DebugFlags", 0x03);
        app->base.SetString("DebugCode", code);
        const std::string before = StoreExport(*app);
        WhenModal([](QWidget* dlg) { Click(dlg, 2); });
        EXPECT_FALSE(EditDebugSettings(nullptr, app->base, clock));
        EXPECT_EQ(app->base.GetDword("DebugFlags"), 0x03u) << code;
        EXPECT_EQ(StoreExport(*app), before) << code;
    }
}

// processEvents lets the layout settle after showing the dialog and after typing a code that
// permits all 8 boxes. Each box and label must then be at least as large as its size hint.
TEST_F(DebugDialogTest, TheDialogGrowsToShowTheTracingBoxesWhenACodeIsTyped) {
    TDebugDlg dlg(nullptr, app->base, clock.Now());
    dlg.show();
    QApplication::processEvents();
    Click(&dlg, 19701);
    Find<QLineEdit>(&dlg, 19702)->setText(
        QString::fromStdString(debugcode::Issue(0xFF, Day(2027, 1, 31))));
    QApplication::processEvents();
    ASSERT_EQ(VisibleBoxes(&dlg).size(), 8u);
    for (int id : TDebugDlg::kBoxIds) {
        auto* box = Find<QCheckBox>(&dlg, id);
        EXPECT_GE(box->width(), box->sizeHint().width()) << box->text().toStdString();
        EXPECT_GE(box->height(), box->sizeHint().height()) << box->text().toStdString();
    }
    for (QLabel* label : dlg.findChildren<QLabel*>())
        EXPECT_GE(label->height(), label->hasHeightForWidth()
                                       ? label->heightForWidth(label->width())
                                       : label->sizeHint().height())
            << label->text().toStdString();
}

}  // namespace

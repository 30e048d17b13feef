/*
 * Builds the two action type dialogs over the catalogue that IActionTypeSource gives as vendor,
 * module and action subkeys. The load dialog turns that catalogue into a tree whose action nodes
 * carry their identity and a check image as item data. OK there first asks about unloading types
 * that jobs still use, and only after the dialog is accepted does Apply walk the tree and select
 * or unselect each type. The select dialog lists just the types marked LOADED, as Loaded or
 * Pending by whether the module host has their module, and returns the identity parsed from a
 * hidden column. SelectActionType sends the user to the load dialog until some line is Loaded or
 * the user cancels, then opens the select dialog.
 */
#include "dialogs/ActionTypeDialogs.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "dialogs/DialogCommon.h"
#include "modules/ModuleHost.h"
#include "store/Store.h"

namespace zk40::dialogs {

namespace {
// The vendor whose node gets a "." prefix and is opened out, with its modules, when the load
// dialog fills.
constexpr char kOwnVendor[] = "DNTRX-14";
// Node record of the catalogue tree, kept as item data.
constexpr int kVendorRole = Qt::UserRole + 2;
constexpr int kModuleRole = Qt::UserRole + 3;
// Only action nodes get kActionRole: vendor nodes carry just the vendor, module nodes vendor and
// module, and notes neither, so a non-empty action name is what marks an action node.
constexpr int kActionRole = Qt::UserRole + 4;
// Whether the type was loaded when the dialog opened, and its short name.
constexpr int kWasLoadedRole = Qt::UserRole + 5;
constexpr int kTypeNameRole = Qt::UserRole + 6;

// Enumeration stops at the first index that does not return kRegOk, so a failure partway hides the
// subkeys after it.
std::vector<std::string> SubKeys(const TRegKey& key) {
    std::vector<std::string> out;
    std::string name;
    for (uint32_t i = 0; key.EnumSubKey(i, &name) == kRegOk; ++i) out.push_back(name);
    return out;
}

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Catalogue numbers come as decimal text from the update configuration and
// as numbers from the module host (VERSION); either reads the same.
long NumberOf(const TRegKey& key, const char* name) {
    RegValueData d;
    // A missing value reads as 0, so a module without MINBASE is never filtered out and a missing
    // version shows as v0.
    if (key.Query(name, &d) != kRegOk) return 0;
    uint32_t v = 0;
    // A DWORD that fails to decode falls through to the string path as well.
    if (d.type == REG_DWORD && DecodeDword(d.data, &v)) return static_cast<long>(v);
    return LeadingInt(Q(DecodeRegString(d.data)));
}

QHBoxLayout* Buttons(std::initializer_list<QPushButton*> buttons) {
    auto* row = new QHBoxLayout;
    // The stretch comes first, so the buttons sit at the right edge of the row.
    row->addStretch();
    for (QPushButton* b : buttons) row->addWidget(b);
    return row;
}

// The tree's images drawn from the style, so they match the desktop.
QIcon ImageOf(int image) {
    QStyle* s = QApplication::style();
    switch (image) {
        case 0:
            return s->standardIcon(QStyle::SP_DirIcon);
        case 1:
            return s->standardIcon(QStyle::SP_FileIcon);
        case 2:
            return s->standardIcon(QStyle::SP_FileDialogInfoView);
        case 3:
            return s->standardIcon(QStyle::SP_DialogCancelButton);
        default:
            // Image 4 (action chosen) lands here, as does any index outside 0 to 3.
            return s->standardIcon(QStyle::SP_DialogApplyButton);
    }
}

void SetImage(QTreeWidgetItem* item, int image) {
    item->setData(0, kImageRole, image);
    item->setIcon(0, ImageOf(image));
    // Only the two action images add a check box, its state matching the image; images 0 to 2
    // leave the item without one.
    if (image == 3 || image == 4) item->setCheckState(0, image == 4 ? Qt::Checked : Qt::Unchecked);
}

bool IsActionNode(const QTreeWidgetItem* item) {
    return item && !item->data(0, kActionRole).toString().isEmpty();
}
}  // namespace

// ---- Load/Unload Action Types ----

TActionTypesDlg::TActionTypesDlg(QWidget* parent, IActionTypeSource& types)
    : QDialog(parent), types_(types) {
    setWindowTitle(QStringLiteral("Load/Unload Action Types"));
    setObjectName(QStringLiteral("21600"));
    tree_ = new QTreeWidget;
    tree_->setHeaderHidden(true);
    tree_->setHeaderLabel(QStringLiteral("Action types"));
    tree_->setAccessibleName(QStringLiteral("Action types"));
    auto* ok = new QPushButton(QStringLiteral("OK"));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    auto* help = new QPushButton(QStringLiteral("Help"));
    ok->setDefault(true);
    SetControlIds({{21602, tree_}, {1, ok}, {2, cancel}, {9, help}});
    connect(ok, &QPushButton::clicked, this, &TActionTypesDlg::Confirm);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(help, &QPushButton::clicked, this, [this] { OpenHelp(this, "action-types"); });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tree_);
    layout->addLayout(Buttons({ok, cancel, help}));
    resize(640, 420);
    Fill();
    // Double-click flips a type without needing the check box itself.
    connect(tree_, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item) { Toggle(item); });
    // A click on the box (the node's image) or the space bar changes the
    // check state; keep the image in step with it.
    connect(tree_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item) {
        if (!IsActionNode(item)) return;
        int image = item->checkState(0) == Qt::Checked ? 4 : 3;
        // Comparing first ends the loop: SetImage sets the check state again, which can emit
        // itemChanged once more, but by then the image already matches and nothing is set.
        if (item->data(0, kImageRole).toInt() != image) SetImage(item, image);
    });
}

void TActionTypesDlg::Fill() {
    const TRegKey& actions = types_.Catalogue();
    QList<QTreeWidgetItem*> vendors;
    for (const std::string& v : SubKeys(actions)) {
        TRegKey vk(actions, v);
        auto* vendor = new QTreeWidgetItem(QStringList{
            (v == kOwnVendor ? QStringLiteral(".") : QString()) + Q(vk.GetString("VENDOR"))});
        SetImage(vendor, 0);
        vendor->setData(0, kVendorRole, Q(v));
        vendors << vendor;
        for (const std::string& m : SubKeys(vk)) {
            TRegKey mk(vk, m);
            if (NumberOf(mk, "MINBASE") > static_cast<long>(kBuildNumber)) continue;
            auto* module = new QTreeWidgetItem(
                vendor, QStringList{QStringLiteral("%1 (%2) [Latest Version: v%3]")
                                        .arg(Q(mk.GetString("LONGNAME")), Q(mk.GetString("NAME")))
                                        .arg(NumberOf(mk, "AVAILVER"))});
            SetImage(module, 1);
            module->setData(0, kVendorRole, Q(v));
            module->setData(0, kModuleRole, Q(m));
            for (const std::string& a : SubKeys(mk)) {
                TRegKey ak(mk, a);
                // LOADED must be exactly 1; any other value reads as not chosen, and this is also
                // what kWasLoadedRole records for UnloadQuestion.
                const bool loaded = ak.GetDword("LOADED") == 1;
                QString text = Q(ak.GetString("DESC"));
                if (loaded)
                    text += QStringLiteral(" [Loaded Version: v%1]").arg(NumberOf(mk, "VERSION"));
                if (!ak.GetString("STATUS").empty())
                    text += QStringLiteral(" <%1>").arg(Q(ak.GetString("STATUS")));
                auto* action = new QTreeWidgetItem(module, QStringList{text});
                action->setData(0, kVendorRole, Q(v));
                action->setData(0, kModuleRole, Q(m));
                action->setData(0, kActionRole, Q(a));
                action->setData(0, kWasLoadedRole, loaded);
                std::string name = ak.GetString("NAME");
                if (name.empty()) name = ak.GetString("DESC");
                // The short name falls back from NAME to DESC to the subkey name, so the unload
                // question always has something to show.
                action->setData(0, kTypeNameRole, Q(name.empty() ? a : name));
                SetImage(action, loaded ? 4 : 3);
                // Notes are read as 1NOTES, 2NOTES and so on until the first gap: with 1NOTES and
                // 3NOTES only the first is shown.
                for (int n = 1;; ++n) {
                    const std::string name = std::to_string(n) + "NOTES";
                    if (!ak.HasValue(name)) break;
                    auto* note = new QTreeWidgetItem(
                        action,
                        QStringList{
                            QStringLiteral("[Rel %1] %2").arg(n).arg(Q(ak.GetString(name)))});
                    SetImage(note, 2);
                }
            }
        }
    }
    // Only the top level is sorted; modules, types and notes keep their order.
    std::stable_sort(vendors.begin(), vendors.end(), [](QTreeWidgetItem* a, QTreeWidgetItem* b) {
        // Plain text comparison, so the "." prefix puts the own vendor ahead of names starting
        // with a letter or digit; being stable, equal names keep catalogue order.
        return a->text(0) < b->text(0);
    });
    tree_->addTopLevelItems(vendors);
    for (QTreeWidgetItem* vendor : vendors)
        if (vendor->data(0, kVendorRole).toString() == kOwnVendor) {
            vendor->setExpanded(true);
            // Its modules are opened too, so the own vendor's action types are visible without
            // clicks.
            for (int i = 0; i < vendor->childCount(); ++i) vendor->child(i)->setExpanded(true);
        }
}

void TActionTypesDlg::Toggle(QTreeWidgetItem* item) {
    if (!IsActionNode(item)) return;
    // Switches between 3 and 4; the check state follows inside SetImage.
    SetImage(item, item->data(0, kImageRole).toInt() == 4 ? 3 : 4);
}

QString TActionTypesDlg::UnloadQuestion() const {
    QStringList lines;
    for (QTreeWidgetItemIterator it(tree_); *it; ++it) {
        const QTreeWidgetItem* item = *it;
        // Only types loaded when the dialog opened and now unticked are unloads; types never
        // loaded, or still ticked, are skipped.
        if (!IsActionNode(item) || !item->data(0, kWasLoadedRole).toBool() ||
            item->data(0, kImageRole).toInt() == 4)
            continue;
        const std::vector<std::string> jobs =
            types_.JobsUsingType({item->data(0, kVendorRole).toString().toStdString(),
                                  item->data(0, kModuleRole).toString().toStdString(),
                                  item->data(0, kActionRole).toString().toStdString()});
        // A type no job uses is unloaded without being named in the question.
        if (jobs.empty()) continue;
        // A long list is cut: the question has to fit on the screen.
        constexpr size_t kNamed = 5;
        QStringList names;
        for (size_t i = 0; i < jobs.size() && i < kNamed; ++i)
            names << QStringLiteral("\"%1\"").arg(Q(jobs[i]));
        QString line = QStringLiteral("%1: used by %2")
                           .arg(item->data(0, kTypeNameRole).toString(),
                                names.join(QStringLiteral(", ")));
        // With seven jobs, five are named in quotes and " and 2 more" is added.
        if (jobs.size() > kNamed) line += QStringLiteral(" and %1 more").arg(jobs.size() - kNamed);
        lines << line;
    }
    // An empty string tells Confirm there is nothing to ask.
    if (lines.isEmpty()) return {};
    return QStringLiteral(
               "While an action type is unloaded, every run of a job that uses it fails.\n\n%1"
               "\n\nUnload anyway?")
        .arg(lines.join('\n'));
}

void TActionTypesDlg::Confirm() {
    const QString question = UnloadQuestion();
    // Answering no leaves the dialog open with the ticks as they are.
    if (!question.isEmpty() && !AskYesNo(this, question)) return;
    accept();
}

bool TActionTypesDlg::Apply() {
    size_t queued = 0;
    for (QTreeWidgetItemIterator it(tree_); *it; ++it) {
        QTreeWidgetItem* item = *it;
        if (!IsActionNode(item)) continue;
        const std::string v = item->data(0, kVendorRole).toString().toStdString();
        const std::string m = item->data(0, kModuleRole).toString().toStdString();
        const std::string a = item->data(0, kActionRole).toString().toStdString();
        // Image 4 means ticked; the check state is not read, since itemChanged keeps the two in
        // step.
        if (item->data(0, kImageRole).toInt() == 4) {
            if (types_.SelectType({v, m, a})) ++queued;
        } else {
            // Every unticked action node is unselected, whether or not it was loaded before.
            types_.UnselectType({v, m, a});
        }
    }
    if (queued > 0)
        ShowMessage(this, QStringLiteral(
                              "The actions you have selected are now being loaded.  You will not "
                              "be able to add them to a job until they finish downloading."));
    // Apply's own message is shown only when something was queued for download.
    return queued > 0;
}

bool LoadActionTypes(QWidget* parent, IActionTypeSource& types) {
    TActionTypesDlg dlg(parent, types);
    if (dlg.exec() != QDialog::Accepted) return false;
    // Apply's result is not passed on: true here only means the user pressed OK.
    dlg.Apply();
    return true;
}

// ---- Select Action Type To Add To Job ----

TSelActionDlg::TSelActionDlg(QWidget* parent, IActionTypeSource& types)
    : QDialog(parent), types_(types) {
    setWindowTitle(QStringLiteral("Select Action Type To Add To Job"));
    setObjectName(QStringLiteral("21700"));
    list_ = new QTreeWidget;
    list_->setRootIsDecorated(false);
    list_->setColumnCount(4);
    list_->setHeaderLabels({QStringLiteral("Status"), QStringLiteral("Vendor"),
                            QStringLiteral("Action Type"), QStringLiteral("Identity")});
    list_->setAccessibleName(QStringLiteral("Loaded action types"));
    list_->header()->resizeSection(0, 65 * 2);
    list_->header()->resizeSection(1, 100 * 2);
    list_->header()->resizeSection(2, 260 * 2);
    // The identity column is the line's key, not something to read.
    list_->setColumnHidden(3, true);
    auto* load = new QPushButton(QStringLiteral("&Load New Types"));
    ok_ = new QPushButton(QStringLiteral("&OK"));
    ok_->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    auto* help = new QPushButton(QStringLiteral("Help"));
    SetControlIds({{21701, list_},
                   {21702, list_->header()},
                   {21703, load},
                   {1, ok_},
                   {2, cancel},
                   {9, help}});
    connect(load, &QPushButton::clicked, this, [this] {
        // The list is rebuilt only when the load dialog was accepted, so newly loaded types
        // appear.
        if (LoadActionTypes(this, types_)) Fill();
    });
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(help, &QPushButton::clicked, this, [this] { OpenHelp(this, "select-action-type"); });
    connect(list_, &QTreeWidget::itemSelectionChanged, this, &TSelActionDlg::SelectionChanged);
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] {
        // Double-click accepts only when OK is enabled, which SelectionChanged allows just for a
        // Loaded line.
        if (ok_->isEnabled()) accept();
    });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(list_);
    layout->addLayout(Buttons({load, ok_, cancel, help}));
    resize(900, 360);
    Fill();
}

bool TSelActionDlg::Fill() {
    // Fill runs again after loading, so old lines are removed first.
    list_->clear();
    const TRegKey& actions = types_.Catalogue();
    QList<QTreeWidgetItem*> lines;
    bool anyLoaded = false;
    for (const std::string& v : SubKeys(actions)) {
        TRegKey vk(actions, v);
        for (const std::string& m : SubKeys(vk)) {
            TRegKey mk(vk, m);
            // Asked once per module; all its types share the answer.
            const bool present = types_.ModuleLoaded(v, m);
            for (const std::string& a : SubKeys(mk)) {
                TRegKey ak(mk, a);
                if (ak.GetDword("LOADED") != 1) continue;
                // Pending lines are listed but do not count, so a catalogue with only pending
                // types still returns false.
                anyLoaded = anyLoaded || present;
                lines << new QTreeWidgetItem(QStringList{
                    present ? QStringLiteral("Loaded") : QStringLiteral("Pending"),
                    Q(vk.GetString("VENDOR")), Q(ak.GetString("NAME")), Q(v + ":" + m + ":" + a)});
            }
        }
    }
    auto lineText = [](const QTreeWidgetItem* i) {
        return QStringList{i->text(0), i->text(1), i->text(2), i->text(3)}.join('\t');
    };
    // Lines sort by all columns joined with tabs, status first, so every Loaded line comes before
    // every Pending one.
    std::sort(lines.begin(), lines.end(),
              [&](QTreeWidgetItem* a, QTreeWidgetItem* b) { return lineText(a) < lineText(b); });
    list_->addTopLevelItems(lines);
    // The rebuilt list may have no current line, so OK's state is recomputed.
    SelectionChanged();
    return anyLoaded;
}

void TSelActionDlg::SelectionChanged() {
    QTreeWidgetItem* item = list_->currentItem();
    // A current line that is not selected, or is Pending, leaves OK disabled.
    ok_->setEnabled(item && item->isSelected() && item->text(0) == QStringLiteral("Loaded"));
}

std::optional<ActionTypeId> TSelActionDlg::Chosen() const {
    QTreeWidgetItem* item = list_->currentItem();
    if (!item) return std::nullopt;
    // vendor:module:action, split at the first two colons.
    const std::string key = item->text(3).toStdString();
    size_t first = key.find(':');
    size_t second = first == std::string::npos ? first : key.find(':', first + 1);
    // A key with fewer than two colons yields nothing; for "a:b:c:d" the result is vendor a,
    // module b, action "c:d".
    if (second == std::string::npos) return std::nullopt;
    return ActionTypeId{key.substr(0, first), key.substr(first + 1, second - first - 1),
                        key.substr(second + 1)};
}

void TSelActionDlg::Select(const ActionTypeId& type) {
    const QString key = Q(type.vendor + ":" + type.module + ":" + type.action);
    // Every matching line is made current and selected in turn, so the last match ends up current.
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        if (QTreeWidgetItem* item = list_->topLevelItem(i); item->text(3) == key) {
            list_->setCurrentItem(item);
            item->setSelected(true);
        }
}

std::optional<ActionTypeId> SelectActionType(QWidget* parent, IActionTypeSource& types,
                                             const ActionTypeId* suggested) {
    TSelActionDlg dlg(parent, types);
    // Loops while no line is Loaded: each accepted load dialog is followed by a fresh Fill and, if
    // still none, the message again.
    while (!dlg.Fill()) {
        ShowMessage(parent, QStringLiteral(
                                "You currently have no available actions loaded.  In the next "
                                "dialog box, please specify the actions you would like to load."));
        // A cancelled load dialog ends the loop, and the select dialog still opens with whatever
        // the list holds.
        if (!LoadActionTypes(parent, types)) break;
    }
    if (suggested) dlg.Select(*suggested);
    if (dlg.exec() != QDialog::Accepted) return std::nullopt;
    // Can still be empty when no line is current, even after OK.
    return dlg.Chosen();
}

}  // namespace zk40::dialogs

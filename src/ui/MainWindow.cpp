/*
 * Builds and runs the program's main window, which mirrors a client's jobs, actions and system
 * update queue in a tree and three status bars. Each command comes from one command table as a
 * shared QAction; menus, tool bar and pop-up menus all reach the client through Run. The client
 * reports changes through the public notification methods: JobAdded, ActionChanged, ShowStatus and
 * the rest. These keep the maps jobs_ and actions_ from ids and handles to tree nodes, and
 * filling_ separates the program's own text changes from the user's renames. The window must be
 * attached with Attach before Started shows it, and Detach or the destructor sets closing_ so that
 * later notifications leave the widgets alone.
 */
#include "ui/MainWindow.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDrag>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPointer>
#include <QProgressBar>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWhatsThis>
#include <QWindowStateChangeEvent>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/Client.h"
#include "jobs/ActionHandle.h"
#include "jobs/Job.h"
#include "jobs/JobDisplay.h"
#include "jobs/Snapshot.h"
#include "modules/ModuleHost.h"
#include "notify/DesktopTarget.h"
#include "store/AppStore.h"
#include "ui/DesktopNotices.h"
#include "ui/DialogWiring.h"
#include "ui/ElidedLabel.h"
#include "ui/Icons.h"
#include "ui/Prompt.h"

namespace zk40::ui {

namespace {

// Title of every message box the window shows, and the tray tip while no job runs.
constexpr char kCaption[] = "Zarkell'40";
// Filter for both the import and the export file dialogs; CmdExport adds ".reg" to a bare name so
// that this filter finds the file later.
constexpr char kRegFilter[] = "Registration Files (*.reg);;All Files (*)";

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Reads the kind stored in kKindRole; a null item gives NodeKind::None, so callers may pass
// currentItem() or itemAt() unchecked.
NodeKind KindOf(const QTreeWidgetItem* item) {
    return item ? static_cast<NodeKind>(item->data(0, kKindRole).toInt()) : NodeKind::None;
}
// Status lines, queue entries and module child items are made with id 0, so 0 here means "not a
// job or action node" as well as "no item"; SelectionChanged and PopupMenu rely on that.
uint32_t IdOf(const QTreeWidgetItem* item) { return item ? item->data(0, kIdRole).toUInt() : 0; }

// Kind, id and image number live in item roles. The stored image lets SetItemImage skip unchanged
// icons and lets Tick step a running icon to its next frame. Only job nodes are editable, for
// renaming, and only action nodes take part in dragging.
QTreeWidgetItem* NewItem(NodeKind kind, uint32_t id, const QString& text, int image) {
    auto* item = new QTreeWidgetItem(QStringList{text});
    item->setData(0, kKindRole, static_cast<int>(kind));
    item->setData(0, kIdRole, id);
    item->setData(0, kImageRole, image);
    item->setIcon(0, TreeIcon(image));
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (kind == NodeKind::Job) flags |= Qt::ItemIsEditable;
    if (kind == NodeKind::Action) flags |= Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
    item->setFlags(flags);
    return item;
}

// The tree sorts as the names compare without regard to case; the queue's
// node comes first because its text begins with a space.
bool SortsBefore(const QString& a, const QString& b) {
    // Ties between names that differ only in case are broken by a case-sensitive compare, so the
    // order is total: "Abc" sorts before "abc" because 'A' (65) is below 'a' (97).
    int c = QString::compare(a, b, Qt::CaseInsensitive);
    return c != 0 ? c < 0 : QString::compare(a, b) < 0;
}

// Shorter labels used only in pop-up menus; nullptr means the pop-up uses the command's own menu
// text.
const char* PopupText(int id) {
    switch (id) {
        case kCmdDelete:
            return "&Delete";
        case kCmdRename:
            return "&Rename";
        default:
            return nullptr;
    }
}

}  // namespace

// ---- the tree ----

TJobTree::TJobTree(QWidget* parent) : QTreeWidget(parent) {
    // A single selected node, a click on an already selected node or the edit key to rename,
    // internal drag and drop, and a custom context menu so that the window builds the pop-up
    // itself through customContextMenuRequested.
    setObjectName("20101");
    setHeaderHidden(true);
    setColumnCount(1);
    setRootIsDecorated(true);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setContextMenuPolicy(Qt::CustomContextMenu);
}

// Only action nodes may be dragged. QTreeWidget::startDrag runs the whole drag through QDrag::exec
// before returning, so dragged_ is set exactly while a drag from this tree is under way; drags
// from elsewhere find it null.
void TJobTree::startDrag(Qt::DropActions actions) {
    QTreeWidgetItem* item = currentItem();
    if (KindOf(item) != NodeKind::Action) return;
    dragged_ = item;
    QTreeWidget::startDrag(actions);
    dragged_ = nullptr;
}

// An action may only be dropped on another action of the same job, which here means the same
// parent job node. Dropping on itself passes this test and is filtered in dropEvent.
bool TJobTree::DropAllowed(QTreeWidgetItem* target) const {
    return dragged_ && target && KindOf(target) == NodeKind::Action &&
           target->parent() == dragged_->parent();
}

void TJobTree::dragEnterEvent(QDragEnterEvent* e) {
    // File drops from outside and this tree's own action drags are taken; any other drag is
    // refused at once.
    if (e->mimeData()->hasUrls() || dragged_)
        e->acceptProposedAction();
    else
        e->ignore();
}

void TJobTree::dragMoveEvent(QDragMoveEvent* e) {
    if (e->mimeData()->hasUrls()) {
        e->acceptProposedAction();
        return;
    }
    // The event position is in viewport coordinates, as itemAt expects.
    QTreeWidgetItem* target = itemAt(e->position().toPoint());
    if (DropAllowed(target)) {
        // The node under the cursor becomes the current item without changing the selection, which
        // shows the user where the action would land; currentItemChanged still fires, so the
        // window's selection follows the hovered action.
        setCurrentItem(target, 0, QItemSelectionModel::NoUpdate);
        e->acceptProposedAction();
    } else {
        e->ignore();
    }
}

void TJobTree::dropEvent(QDropEvent* e) {
    // Dropped files are only reported, with the drop point in viewport coordinates; the tree does
    // nothing with them itself.
    if (e->mimeData()->hasUrls()) {
        QStringList files;
        for (const QUrl& u : e->mimeData()->urls()) files << u.toLocalFile();
        emit filesDropped(files, e->position().toPoint());
        e->acceptProposedAction();
        return;
    }
    QTreeWidgetItem* target = itemAt(e->position().toPoint());
    QTreeWidgetItem* dragged = dragged_;
    // We move the action ourselves; the view must not move the item.
    e->setDropAction(Qt::IgnoreAction);
    e->accept();
    // Dropping an action on itself does nothing; otherwise the window asks the client to move it.
    if (DropAllowed(target) && target != dragged) emit actionDropped(dragged, target);
}

// ---- the window ----

TMainWindow::TMainWindow() {
    // The order of the Build steps matters: BuildToolBar looks up the actions BuildMenus made, and
    // BuildStatusBars adds its bars to the layout BuildTree gave the central widget.
    // UpdateCommands comes last, once every action and bar exists; while no client is attached it
    // disables every command.
    setObjectName("DX14-Zarkell'40");
    setWindowTitle(QString("Zarkell'40 (Build %1)").arg(kBuildNumber));
    setWindowIcon(AppIcon());
    setAcceptDrops(true);
    BuildTree();
    BuildMenus();
    BuildToolBar();
    BuildStatusBars();
    resize(720, 560);
    UpdateCommands();
}

TMainWindow::~TMainWindow() {
    // Set first, so that a notification arriving during teardown makes the status methods return
    // before touching widgets.
    closing_ = true;
    for (auto& [id, icon] : moduleTrays_) delete icon;
}

// The tree fills the central widget on a layout with no margins; BuildStatusBars later adds the
// status bars below it on the same layout.
void TMainWindow::BuildTree() {
    auto* central = new QWidget(this);
    central->setObjectName("20100");
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    tree_ = new TJobTree(central);
    tree_->setAccessibleName("Jobs");
    tree_->setWhatsThis(
        "Jobs and actions. Each job shows its status line and its actions; each action its "
        "status and the items its module reports. Right-click a node for its commands, drag an "
        "action to reorder the job, click a selected job to rename it.");
    layout->addWidget(tree_, 1);
    setCentralWidget(central);

    // The queue node has id 1, not 0, so it gets a pop-up menu of its own and SelectionChanged
    // does not climb past it; it is neither job nor action, so selecting it selects nothing. Its
    // first child is the status line, so queue entries start at index 1.
    queueItem_ = NewItem(NodeKind::Queue, 1, " System Update Queue", kImgUpdateQueue);
    tree_->addTopLevelItem(queueItem_);
    queueStatus_ = NewItem(NodeKind::StatusLine, 0, "Status", kImgStatusLine);
    queueItem_->addChild(queueStatus_);
    queueItem_->setExpanded(true);

    // Action nodes are made on demand, the first time a job node is expanded.
    connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
        if (KindOf(item) == NodeKind::Job) EnsureActionNodes(IdOf(item));
    });
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { SelectionChanged(); });
    // A double-click on an action opens its settings, as Properties does.
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) {
        if (KindOf(item) != NodeKind::Action) return;
        tree_->setCurrentItem(item);
        CmdProperties();
    });
    // itemChanged also fires on icon and data changes, not only on edits; ItemRenamed sorts out
    // which are user renames.
    connect(tree_, &QTreeWidget::itemChanged, this,
            [this](QTreeWidgetItem* item, int) { ItemRenamed(item); });
    connect(tree_, &QWidget::customContextMenuRequested, this, &TMainWindow::ContextMenu);
    connect(tree_, &TJobTree::actionDropped, this, &TMainWindow::DropAction);
    // Files dropped on the tree always count as dropped inside the client area.
    connect(tree_, &TJobTree::filesDropped, this,
            [this](const QStringList& f, const QPoint& at) { FilesDropped(f, at, true); });
}

// One QAction per CommandTable entry, named by its numeric id. Menus and submenus are made on
// first use, keyed by their text, so the table's order decides the menu order; a submenu name
// belongs to the menu that first names it.
void TMainWindow::BuildMenus() {
    std::map<QString, QMenu*> menus, submenus;
    for (const CommandSpec& c : CommandTable()) {
        auto* a = new QAction(c.text, this);
        a->setObjectName(QString::number(c.id));
        a->setStatusTip(c.hint);
        a->setWhatsThis(c.hint);
        // Only a non-empty shortcut text is set.
        if (*c.shortcut) a->setShortcut(QKeySequence(c.shortcut));
        a->setCheckable(c.tick != TickRule::None);
        QIcon icon = ToolIcon(QString::number(c.id));
        if (!icon.isNull()) a->setIcon(icon);
        const int id = c.id;
        // Every trigger goes through Run, so a menu item, a tool button and a pop-up entry for the
        // same id do the same thing.
        connect(a, &QAction::triggered, this, [this, id] { Run(id); });
        commands_[c.id] = a;
        // Entries without a menu still get an action, reachable from the tool bar or the pop-up
        // menus.
        if (!*c.menu) continue;
        QMenu*& menu = menus[c.menu];
        if (!menu) {
            menu = menuBar()->addMenu(c.menu);
            menu->setObjectName(QString(c.menu).remove('&') + "Menu");
            menu->setToolTipsVisible(true);
            // State changes between ticks, so enabling and ticks are worked out again just before
            // a menu opens.
            connect(menu, &QMenu::aboutToShow, this, &TMainWindow::UpdateCommands);
        }
        QMenu* target = menu;
        if (*c.submenu) {
            QMenu*& sub = submenus[c.submenu];
            if (!sub) {
                sub = menu->addMenu(c.submenu);
                sub->setObjectName(QString(c.submenu).remove(' ') + "Menu");
                connect(sub, &QMenu::aboutToShow, this, &TMainWindow::UpdateCommands);
            }
            target = sub;
        }
        // A separator is never put at the top of a menu or submenu.
        if (c.separatorBefore && !target->isEmpty()) target->addSeparator();
        target->addAction(a);
    }
    // Alt+F4 is the window manager's; the menu only names it.
    commands_[kCmdExit]->setShortcutContext(Qt::WindowShortcut);
    // The scheduler button starts with the "on" icon; UpdateCommands swaps it once schedulerShown_
    // no longer matches the scheduler.
    commands_[kCmdSchedulerButton]->setIcon(ToolIcon("sched-on"));
}

void TMainWindow::BuildToolBar() {
    toolBar_ = new QToolBar("Toolbar", this);
    toolBar_->setObjectName("Toolbar");
    toolBar_->setMovable(true);
    toolBar_->setFloatable(true);
    QFont f = toolBar_->font();
    f.setPointSize(10);
    toolBar_->setFont(f);
    // The activity picture starts at frame 0 at 22 pixels; Tick advances it while anything runs.
    animation_ = new QLabel(toolBar_);
    animation_->setObjectName("1007");
    animation_->setPixmap(AnimationFrame(0, 22));
    animation_->setWhatsThis("Turns while a job or the system update runs.");
    animation_->setAccessibleName("Activity");
    toolBar_->addWidget(animation_);
    toolBar_->addSeparator();
    // An id of 0 in the tool bar list stands for a separator; any other id must be in the command
    // table, since commands_.at throws std::out_of_range otherwise.
    for (int id : ToolBarCommands()) {
        if (id == 0)
            toolBar_->addSeparator();
        else
            toolBar_->addAction(commands_.at(id));
    }
    // The button that shows the tools a narrow window has no room for.
    if (auto* more = toolBar_->findChild<QToolButton*>("qt_toolbar_ext_button"))
        more->setAccessibleName("More tools");
    addToolBar(Qt::TopToolBarArea, toolBar_);
}

// Three stacked bars: the first has the shown action's status, the connection state and the clock;
// the second its second status line and progress; the third the system update's text, time left
// and progress. Only the third, at the window's bottom corner, has a size grip.
void TMainWindow::BuildStatusBars() {
    auto* holder = new QWidget(this);
    holder->setObjectName("statusBars");
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The loop index i serves as the index of barMessage_, barPane_, gauge_ and bars_ and of both
    // name tables below.
    for (int i = 0; i < 3; ++i) {
        auto* bar = new QStatusBar(holder);
        bar->setObjectName(QString("statusBar%1").arg(i + 1));
        bar->setSizeGripEnabled(i == 2);
        barMessage_[i] = new TElidedLabel(bar);
        barMessage_[i]->setObjectName(QString("bar%1Message").arg(i + 1));
        bar->addWidget(barMessage_[i], 1);
        barPane_[i] = new QLabel(bar);
        barPane_[i]->setObjectName(QString("bar%1Pane").arg(i + 1));
        barPane_[i]->setMinimumWidth(90);
        barPane_[i]->setAlignment(Qt::AlignCenter);
        // Empty until there is something to say: read by what they hold.
        static const char* const kMessageNames[] = {"Action status", "Action status 2",
                                                    "System update"};
        static const char* const kPaneNames[] = {"Connection state", "Action status pane",
                                                 "Time left"};
        barMessage_[i]->setAccessibleName(kMessageNames[i]);
        barPane_[i]->setAccessibleName(kPaneNames[i]);
        bar->addPermanentWidget(barPane_[i]);
        // Progress bars are made only for the second and third bars, so only gauge_[1] and
        // gauge_[2] are ever set.
        if (i > 0) {
            gauge_[i] = new QProgressBar(bar);
            gauge_[i]->setObjectName(QString("bar%1Gauge").arg(i + 1));
            gauge_[i]->setRange(0, 100);
            gauge_[i]->setValue(0);
            gauge_[i]->setFormat("%p%");
            gauge_[i]->setMaximumWidth(140);
            gauge_[i]->setAccessibleName(i == 1 ? "Action progress" : "Update progress");
            bar->addPermanentWidget(gauge_[i]);
        }
        bars_[i] = bar;
        layout->addWidget(bar);
    }
    // The connection pane reads "Unknown" until ConnectionState first reports.
    barPane_[0]->setText("Unknown");
    bars_[0]->setWhatsThis("The selected action's status and the state of the connection.");
    bars_[1]->setWhatsThis("The selected action's second status line and its progress.");
    bars_[2]->setWhatsThis("What the system update is doing, and its progress.");
    clock_ = new QLabel(bars_[0]);
    clock_->setAccessibleName("Clock");
    clock_->setObjectName("32");
    clock_->setAlignment(Qt::AlignCenter);
    // Wide enough for the widest twelve-hour sample text plus padding, so that the bar keeps its
    // layout as the digits change.
    clock_->setMinimumWidth(fontMetrics().horizontalAdvance("00:00:00 pm") + 8);
    bars_[0]->addPermanentWidget(clock_);
    clock_->setText(ClockText());
    clockTimer_ = new QTimer(this);
    // Slightly under a second, so that the label changes at least once in every second of wall
    // time even when the timer fires late.
    clockTimer_->setInterval(900);
    connect(clockTimer_, &QTimer::timeout, this, [this] { clock_->setText(ClockText()); });
    clockTimer_->start();
    // The window's own bottom area, so that the bars stay below the tree
    // whatever the tool bar does.
    auto* sb = new QStatusBar(this);
    sb->setObjectName("hintBar");
    sb->setSizeGripEnabled(false);
    // Kept hidden: menu hints reach the first bar through event(), not through this status bar.
    sb->hide();
    setStatusBar(sb);
    static_cast<QVBoxLayout*>(centralWidget()->layout())->addWidget(holder);
}

// Format is not const, hence the const_cast; when the formatter gives no text the clock shows an
// empty string.
QString TMainWindow::ClockText() const {
    QTime t = QTime::currentTime();
    auto text = const_cast<TClockFormatter&>(clockFormat_).Format(t.hour(), t.minute(), t.second());
    return text ? Q(*text) : QString();
}

bool TMainWindow::event(QEvent* e) {
    // Menu hints go to the first status bar's message area while an item
    // is highlighted; the action's status comes back when it ends.
    if (e->type() == QEvent::StatusTip) {
        // While a temporary message shows, QStatusBar hides its normal widgets, the action status
        // label among them; clearing the message on an empty tip brings the label back.
        QString tip = static_cast<QStatusTipEvent*>(e)->tip();
        if (tip.isEmpty())
            bars_[0]->clearMessage();
        else
            bars_[0]->showMessage(tip);
        // Handled here, so QMainWindow does not pass the tip on to its own, hidden status bar.
        return true;
    }
    return QMainWindow::event(e);
}

// ---- attaching to the client ----

void TMainWindow::Attach(TZarkellClient& client, TAppStore& app) {
    // Must be called before Started. The connection dialog is handed to the client only when a
    // first-connection hook is installed.
    client_ = &client;
    app_ = &app;
    if (dialogs_.firstConnection)
        client.SetConnectionDialog([this](ConnectionSettings& settings) {
            return dialogs_.firstConnection(this, settings);
        });
    // The tray icon is shown at attach time only if the stored flags ask for it; SetTray may still
    // decline if the desktop has no tray.
    if (app.FlagBit(kFlagUseTrayIcon)) SetTray(true);
    // Without a notification service the tray shows the message; either
    // way a click opens the job. Both outlive no window: they hold it weakly.
    client.DesktopNotifier().SetFallback(TrayNoticeOf(*this));
    QPointer<TMainWindow> self(this);
    client.DesktopNotifier().SetOpenRun([self](uint32_t jobId, int64_t runId) {
        if (self) OpenRun(*self, jobId, runId);
    });
    // Enabling now reflects a client being present.
    UpdateCommands();
}

// Jobs reported before start wait in pendingJobs_ and go into the tree here in one sorted batch;
// after start JobAdded inserts each in place. Starting minimised applies only when there are jobs,
// so a first run with none shows the window and offers to create one.
void TMainWindow::Started() {
    started_ = true;
    if (!pendingJobs_.empty()) {
        std::sort(pendingJobs_.begin(), pendingJobs_.end(),
                  [](QTreeWidgetItem* a, QTreeWidgetItem* b) {
                      return SortsBefore(a->text(0), b->text(0));
                  });
        QList<QTreeWidgetItem*> items(pendingJobs_.begin(), pendingJobs_.end());
        tree_->addTopLevelItems(items);
        pendingJobs_.clear();
    }
    bool noJobs = jobs_.empty();
    bool startMinimized = app_ && app_->FlagBit(kFlagStartMinimized) && !noJobs;
    if (startMinimized) {
        // Starting hidden needs a tray icon to bring the window back; without one it starts
        // minimised.
        if (app_->FlagBit(kFlagHideWhenMinimized) && tray_)
            hide();
        else
            showMinimized();
    } else {
        show();
    }
    // The offer to make a first job needs a client, since CmdNewJob works through it.
    if (noJobs && client_) {
        if (Prompt::Message(this, "Create New Job",
                            "You do not current have any jobs added.  Would you like to add one "
                            "now?",
                            QMessageBox::Question,
                            QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
            CmdNewJob();
    }
    UpdateCommands();
}

void TMainWindow::BringToFront() {
    // Clearing the minimised bit first; showNormal then also shows a window that was hidden to the
    // tray.
    if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
    showNormal();
    raise();
    activateWindow();
}

// closing_ is set before client_ is cleared, so later notifications return early and closeEvent
// accepts without asking; tray and module tray icons are removed here.
void TMainWindow::Detach() {
    closing_ = true;
    client_ = nullptr;
    SetTray(false);
    for (auto& [id, icon] : moduleTrays_) delete icon;
    moduleTrays_.clear();
}

void TMainWindow::closeEvent(QCloseEvent* e) {
    // After Detach or during destruction every close is accepted as it comes.
    if (closing_) return e->accept();
    // With the tray icon shown, closing puts the window away as minimising
    // does and the jobs go on; otherwise closing ends the program (the
    // client shuts down after the event loop returns), so the user is asked
    // first. Exit means it and is not asked.
    if (!exiting_ && TrayShown()) {
        e->ignore();
        hide();
        return;
    }
    if (!exiting_ && !ConfirmClose()) return e->ignore();
    e->accept();
    // WindowShape connects this to quitting the application.
    emit exitRequested();
}

void TMainWindow::changeEvent(QEvent* e) {
    // Only when the window has just been minimised, the hide flag is set and the tray icon is
    // actually visible.
    if (e->type() == QEvent::WindowStateChange && isMinimized() && app_ &&
        app_->FlagBit(kFlagHideWhenMinimized) && tray_ && tray_->isVisible()) {
        // Hidden rather than minimised; the tray icon brings it back. Without
        // a tray it stays minimised, so that it can always be reached.
        QTimer::singleShot(0, this, [this] { hide(); });
    }
    QMainWindow::changeEvent(e);
}

// ---- status texts ----

void TMainWindow::ShowStatus(const std::string& text) {
    // The same line the headless program writes, for a terminal or the
    // session's log.
    std::string line = FormatStoreTime(CurrentStoreTime()) + " " + text + "\n";
    // Written before the closing_ check, so status lines still reach the log during shutdown.
    fputs(line.c_str(), stderr);
    if (closing_) return;
    // The third bar and the queue node's status line always show the same text.
    barMessage_[2]->setText(Q(text));
    queueStatus_->setText(0, Q(text));
}

void TMainWindow::StartupError(const std::string& text) {
    Prompt::Message(this, kCaption, Q(text), QMessageBox::Critical);
}

void TMainWindow::QueueBranchAdd(const std::string& text) {
    // Entries are appended after the status line, in the order reported.
    queueItem_->addChild(NewItem(NodeKind::QueueEntry, 0, Q(text), kImgChild));
}

// Index 0 is the status line, so with nothing queued nothing is removed.
void TMainWindow::QueueBranchRemoveFirst() {
    // The first entry after the status line.
    if (queueItem_->childCount() > 1) delete queueItem_->takeChild(1);
}

void TMainWindow::UpdateProgress(int percent) {
    // Out-of-range values are pinned: 130 shows 100, and -5 shows 0.
    if (!closing_) gauge_[2]->setValue(std::clamp(percent, 0, 100));
}

void TMainWindow::TimeRemaining(int seconds) {
    // A negative count shows as zero seconds.
    if (!closing_) barPane_[2]->setText(Q(ElapsedText(seconds > 0 ? seconds : 0)));
}

void TMainWindow::ConnectionState(const std::string& text) {
    if (!closing_) barPane_[0]->setText(Q(text));
}

// ---- the tree ----

QString TMainWindow::TimeText(StoreTime t) const {
    // 0 and any time at or above kNeverTime have fixed texts; any other time shows as the locale's
    // short date and time.
    if (t == 0) return "(none)";
    if (t >= kNeverTime) return "(never)";
    CivilTime c = ToCivil(t);
    QDateTime dt(QDate(c.year, c.month, c.day), QTime(c.hour, c.minute, c.second));
    QLocale locale;
    return locale.toString(dt.date(), QLocale::ShortFormat) + " " +
           locale.toString(dt.time(), QLocale::ShortFormat);
}

void TMainWindow::SetItemImage(QTreeWidgetItem* item, int image) {
    // Nothing happens when the stored image already matches, so per-tick calls with an unchanged
    // image do not rebuild the icon.
    if (item->data(0, kImageRole).toInt() == image) return;
    item->setData(0, kImageRole, image);
    item->setIcon(0, TreeIcon(image));
}

// Null for a job with no node.
QTreeWidgetItem* TMainWindow::JobItem(uint32_t id) const {
    auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : it->second.item;
}

// Action nodes exist only once their job has been opened. On a miss the handle is resolved and its
// job's nodes are made, so a freshly inserted action can be selected even in a closed job; an
// unknown handle, or an action with no job, gives null.
QTreeWidgetItem* TMainWindow::ActionItem(uint32_t handle) {
    auto it = actions_.find(handle);
    if (it != actions_.end()) return it->second.item;
    TAction* action = ResolveActionHandle(handle);
    if (!action || !action->Job()) return nullptr;
    EnsureActionNodes(action->Job()->Id());
    it = actions_.find(handle);
    return it == actions_.end() ? nullptr : it->second.item;
}

// The filled flag makes this run once per job. filling_ is saved and restored rather than cleared,
// because this can run inside another fill that must keep its own guard.
void TMainWindow::EnsureActionNodes(uint32_t jobId) {
    auto it = jobs_.find(jobId);
    if (it == jobs_.end() || it->second.filled) return;
    it->second.filled = true;
    bool old = filling_;
    filling_ = true;
    AddActionNodes(jobId, it->second.item);
    filling_ = old;
}

// The job's text stays empty until RefreshJob sets its name. The status line is always child 0.
QTreeWidgetItem* TMainWindow::MakeJobItem(uint32_t id) {
    JobNodes& n = jobs_[id];
    n.item = NewItem(NodeKind::Job, id, {}, kImgJobScheduled);
    n.status = NewItem(NodeKind::StatusLine, 0, "Status", kImgStatusLine);
    n.item->addChild(n.status);
    // The action nodes follow when the job is first opened.
    return n.item;
}

void TMainWindow::AddActionNodes(uint32_t jobId, QTreeWidgetItem* jobItem) {
    TJob* job = client_ ? client_->FindJob(jobId) : nullptr;
    if (!job) return;
    // Positions are read from 0 until ActionAt returns null, so the nodes follow the job's own
    // action order.
    for (size_t p = 0; TAction* a = job->ActionAt(p); ++p)
        AddActionNode(jobId, jobItem, a->Handle());
}

void TMainWindow::AddActionNode(uint32_t jobId, QTreeWidgetItem* jobItem, uint32_t handle) {
    ActionSnapshot a;
    // An action that cannot be snapshot gets no node, and its handle is not recorded anywhere.
    if (!SnapshotAction(handle, &a)) return;
    ActionNodes& n = actions_[handle];
    n.jobId = jobId;
    n.item = NewItem(NodeKind::Action, handle, Q(a.name),
                     ActionImage(a.lastStat, client_->ActionModuleLoaded(handle)));
    n.status = NewItem(NodeKind::StatusLine, 0, Q(a.status), kImgStatusLine);
    n.item->addChild(n.status);
    jobItem->addChild(n.item);
    // The handle list is kept in job order; DropAction reads a target's position from it.
    jobs_[jobId].actions.push_back(handle);
    FillChildren(handle);
}

// Child items are rebuilt wholesale from the job, numbered from 1. With a count of 2 and 3
// grandchildren under the first, the action node ends up with its status line, two children, and
// three nodes under the first child.
void TMainWindow::FillChildren(uint32_t handle) {
    auto it = actions_.find(handle);
    TAction* action = ResolveActionHandle(handle);
    if (it == actions_.end() || !action) return;
    QTreeWidgetItem* item = it->second.item;
    // Everything after the status line is the module's child items.
    while (item->childCount() > 1) delete item->takeChild(1);
    TJob* job = action->Job();
    uint32_t count = job->ChildCount(handle);
    for (uint32_t c = 1; c <= count; ++c) {
        auto* child = NewItem(NodeKind::Child, 0, Q(job->ChildText(handle, c)), kImgChild);
        item->addChild(child);
        uint32_t subs = job->GrandchildCount(handle, c);
        for (uint32_t s = 1; s <= subs; ++s)
            child->addChild(
                NewItem(NodeKind::Child, 0, Q(job->GrandchildText(handle, c, s)), kImgChild));
    }
}

// Binary search for the first root that does not sort before the new one; the roots must already
// be sorted. With [" System Update Queue", "Backup", "mail"] and "Copy": mid 1 gives lo 2, mid 2
// gives hi 2, so "Copy" goes in at 2.
void TMainWindow::InsertSorted(QTreeWidgetItem* item) {
    int lo = 0, hi = tree_->topLevelItemCount();
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (SortsBefore(tree_->topLevelItem(mid)->text(0), item->text(0)))
            lo = mid + 1;
        else
            hi = mid;
    }
    tree_->insertTopLevelItem(lo, item);
}

void TMainWindow::JobAdded(uint32_t jobId) {
    // Reports without a client, and second reports for a known job, are ignored.
    if (!client_ || jobs_.count(jobId)) return;
    QTreeWidgetItem* item = MakeJobItem(jobId);
    // Set so that the name RefreshJob writes is not taken by ItemRenamed for a user's rename.
    filling_ = true;
    RefreshJob(jobId);
    filling_ = false;
    if (started_)
        InsertSorted(item);
    else
        pendingJobs_.push_back(item);
    TrayJobsChanged();
}

// Only the handle map is cleared here; the caller deletes the tree nodes, and deleting a job node
// deletes its action nodes with it.
void TMainWindow::ForgetActions(JobNodes& nodes) {
    for (uint32_t h : nodes.actions) actions_.erase(h);
    nodes.actions.clear();
}

// The job's entries go before its node is deleted; it is dropped from pendingJobs_ too, in case it
// goes before start. SelectionChanged then reads the new current item.
void TMainWindow::JobRemoved(uint32_t jobId) {
    auto it = jobs_.find(jobId);
    if (it == jobs_.end()) return;
    ForgetActions(it->second);
    QTreeWidgetItem* item = it->second.item;
    jobs_.erase(it);
    lastReported_.erase(jobId);
    if (selJob_ == jobId) selJob_ = selAction_ = 0;
    pendingJobs_.erase(std::remove(pendingJobs_.begin(), pendingJobs_.end(), item),
                       pendingJobs_.end());
    delete item;
    SelectionChanged();
    TrayJobsChanged();
}

void TMainWindow::JobChanged(uint32_t jobId) {
    auto it = jobs_.find(jobId);
    if (it == jobs_.end()) return;
    RefreshJob(jobId);
    TrayJobsChanged();
    QTreeWidgetItem* item = it->second.item;
    // A new name sorts the root again (the editor may have put the text in
    // place already, so the neighbours decide, not the old text).
    int at = tree_->indexOfTopLevelItem(item);
    // Checked against the neighbours only. With roots [" System...", "Alpha", "Zeta"] and "Alpha"
    // renamed to "Zulu" at 1, "Zeta" sorts before "Zulu", so the job is taken out and put back at
    // 2.
    bool unsorted =
        at >= 0 && ((at > 0 && SortsBefore(item->text(0), tree_->topLevelItem(at - 1)->text(0))) ||
                    (at + 1 < tree_->topLevelItemCount() &&
                     SortsBefore(tree_->topLevelItem(at + 1)->text(0), item->text(0))));
    if (started_ && unsorted) {
        // Taking a root out and putting it back loses its expansion and may move the current item,
        // so both are kept and restored.
        bool current = tree_->currentItem() == item;
        bool expanded = item->isExpanded();
        int index = tree_->indexOfTopLevelItem(item);
        filling_ = true;
        tree_->takeTopLevelItem(index);
        InsertSorted(item);
        item->setExpanded(expanded);
        filling_ = false;
        if (current) tree_->setCurrentItem(item);
    }
    if (jobId == selJob_) {
        ShowSelectedAction();
        UpdateCommands();
    }
}

// The name goes into the job node and the status line is built from a snapshot, with times
// formatted by TimeText; filling_ keeps these text changes from counting as renames.
void TMainWindow::RefreshJob(uint32_t id) {
    auto it = jobs_.find(id);
    TJob* job = client_ ? client_->FindJob(id) : nullptr;
    if (it == jobs_.end() || !job) return;
    JobSnapshot s = SnapshotJob(*job);
    bool old = filling_;
    filling_ = true;
    it->second.item->setText(0, Q(s.name));
    auto text = [this](StoreTime t) { return TimeText(t).toStdString(); };
    it->second.status->setText(0, Q(JobStatusLine(s, text)));
    filling_ = old;
    // A running job keeps its animation; the tick steps it.
    if (!client_->JobRunning(*job))
        SetItemImage(it->second.item, JobImage(s.schedType, s.lastStat));
    // The job's action nodes get their images refreshed too.
    for (uint32_t h : it->second.actions) RefreshActionImage(h);
}

// The icon depends on the action's last status and on whether its module is loaded, so
// ModulesChanged also goes through here.
void TMainWindow::RefreshActionImage(uint32_t handle) {
    auto it = actions_.find(handle);
    ActionSnapshot a;
    if (it == actions_.end() || !SnapshotAction(handle, &a)) return;
    SetItemImage(it->second.item, ActionImage(a.lastStat, client_->ActionModuleLoaded(handle)));
}

// A job that was never opened has no action nodes to rebuild. For an opened one every node after
// the status line is replaced from the job's current actions, and a selected action that no longer
// exists is cleared.
void TMainWindow::ActionsChanged(uint32_t jobId) {
    auto it = jobs_.find(jobId);
    if (it == jobs_.end()) return;
    JobNodes& n = it->second;
    if (!n.filled) return;  // made from the job as it is when first opened
    ForgetActions(n);
    filling_ = true;
    while (n.item->childCount() > 1) delete n.item->takeChild(1);
    AddActionNodes(jobId, n.item);
    filling_ = false;
    if (selAction_ && !actions_.count(selAction_)) selAction_ = 0;
    SelectionChanged();
}

void TMainWindow::ActionChanged(uint32_t handle, ActionField field) {
    if (closing_) return;
    auto it = actions_.find(handle);
    // Image changes of actions without a node are dropped, since no icon shows them.
    if (it == actions_.end()) {
        // No node yet: only remember which action spoke last, for the
        // status bars of its job.
        TAction* action = field == ActionField::Image ? nullptr : ResolveActionHandle(handle);
        if (!action || !action->Job()) return;
        const uint32_t jobId = action->Job()->Id();
        lastReported_[jobId] = handle;
        if (jobId == selJob_) ShowSelectedAction();
        return;
    }
    ActionSnapshot a;
    if (!SnapshotAction(handle, &a)) return;
    // Every field but the image marks this action as the one that spoke last, for ShownAction's
    // fallback.
    if (field != ActionField::Image) lastReported_[it->second.jobId] = handle;
    // The status bars change only for the action whose state they show.
    const bool shown = ShownAction() == handle;
    switch (field) {
        case ActionField::Name:
            it->second.item->setText(0, Q(a.name));
            break;
        case ActionField::Status:
            it->second.status->setText(0, Q(a.status));
            if (shown) barMessage_[0]->setText(Q(a.status));
            break;
        case ActionField::Status2:
            if (shown) barMessage_[1]->setText(Q(a.status2));
            break;
        case ActionField::Percent:
            // Capped at 100: 250 shows as 100.
            if (shown) gauge_[1]->setValue(static_cast<int>(std::min<uint32_t>(a.percent, 100)));
            break;
        case ActionField::Image:
            RefreshActionImage(handle);
            break;
    }
}

void TMainWindow::ChildrenChanged(uint32_t handle) {
    // Rebuilding the children changes item texts; filling_ keeps ItemRenamed out of it.
    filling_ = true;
    FillChildren(handle);
    filling_ = false;
}

void TMainWindow::ModulesChanged() {
    // A load or unload changes the action icons and what the commands allow.
    for (auto& [h, n] : actions_) RefreshActionImage(h);
    UpdateCommands();
}

// Runs periodically. The queue node animates while the update runs and goes back to its plain
// image otherwise; each running job's icon steps from its stored frame, and RefreshJob sets its
// plain image once it no longer runs. The tool bar picture advances, wrapping at kAnimationFrames,
// only while something is busy.
void TMainWindow::Tick() {
    if (!client_ || closing_) return;
    bool busy = client_->UpdateRunning();
    if (busy)
        SetItemImage(queueItem_, NextRunImage(queueItem_->data(0, kImageRole).toInt()));
    else
        SetItemImage(queueItem_, kImgUpdateQueue);
    for (uint32_t id : client_->RunningJobIds()) {
        busy = true;
        if (QTreeWidgetItem* item = JobItem(id))
            SetItemImage(item, NextRunImage(item->data(0, kImageRole).toInt()));
    }
    if (busy) {
        animFrame_ = (animFrame_ + 1) % kAnimationFrames;
        animation_->setPixmap(AnimationFrame(animFrame_, 22));
    }
    UpdateTrayTip();
    UpdateCommands();
}

// ---- selection ----

void TMainWindow::SelectionChanged() {
    selJob_ = selAction_ = 0;
    QTreeWidgetItem* item = tree_->currentItem();
    // A status line or child item has id 0, so its parent decides. Only one level is climbed: a
    // grandchild's parent also has id 0, so selecting a grandchild selects nothing.
    if (item && !IdOf(item)) item = item->parent();
    if (item && IdOf(item)) {
        if (KindOf(item) == NodeKind::Job) selJob_ = IdOf(item);
        if (KindOf(item) == NodeKind::Action) {
            selAction_ = IdOf(item);
            selJob_ = actions_.count(selAction_) ? actions_[selAction_].jobId : 0;
        }
    }
    ShowSelectedAction();
    UpdateCommands();
}

// Order of choice: the selected action, else the selected job's current action, else the action
// that last reported for that job if its handle still resolves, else none.
uint32_t TMainWindow::ShownAction() const {
    if (selAction_) return selAction_;
    if (!selJob_ || !client_) return 0;
    TJob* job = client_->FindJob(selJob_);
    if (!job) return 0;
    // The action it runs, or else the one that reported last.
    if (uint32_t current = SnapshotJob(*job).currentAction) return current;
    auto it = lastReported_.find(selJob_);
    return it != lastReported_.end() && ResolveActionHandle(it->second) ? it->second : 0;
}

// With no action to show, both message areas are cleared and the action gauge goes to 0.
void TMainWindow::ShowSelectedAction() {
    ActionSnapshot a;
    uint32_t h = ShownAction();
    if (h && SnapshotAction(h, &a)) {
        barMessage_[0]->setText(Q(a.status));
        barMessage_[1]->setText(Q(a.status2));
        gauge_[1]->setValue(static_cast<int>(std::min<uint32_t>(a.percent, 100)));
    } else {
        barMessage_[0]->clear();
        barMessage_[1]->clear();
        gauge_[1]->setValue(0);
    }
}

// Feeds CommandEnabled. With an action selected only the action fields are set, even though
// selJob_ is set too.
SelectionState TMainWindow::Selection() const {
    SelectionState s;
    if (!client_) return s;
    TJob* job = selJob_ ? client_->FindJob(selJob_) : nullptr;
    if (selAction_) {
        ActionSnapshot a;
        if (SnapshotAction(selAction_, &a)) {
            s.action = true;
            s.actionRunning = a.running;
            s.actionModuleLoaded = client_->ActionModuleLoaded(selAction_);
        }
    } else if (job) {
        s.job = true;
        s.jobRunning = client_->JobRunning(*job);
        ActionSnapshot a;
        uint32_t current = SnapshotJob(*job).currentAction;
        s.currentActionRunning = current && SnapshotAction(current, &a) && a.running;
    }
    return s;
}

void TMainWindow::UpdateCommands() {
    SelectionState s = Selection();
    // 3 is used with no store and as the default, and it matches none of 0, 1 and 2 below, so no
    // connection entry is ticked.
    uint32_t conn = app_ ? app_->base.GetDword("ConnType", 3) : 3;
    bool schedulerOn = client_ && client_->SchedulerEnabled();
    for (const CommandSpec& c : CommandTable()) {
        QAction* a = commands_.at(c.id);
        a->setEnabled(client_ && CommandEnabled(c.enable, s));
        bool tick = false;
        switch (c.tick) {
            case TickRule::None:
                break;
            case TickRule::SchedulerEnabled:
                tick = schedulerOn;
                break;
            case TickRule::ConnNone:
                tick = conn == 0;
                break;
            case TickRule::ConnDialUp:
                tick = conn == 1;
                break;
            case TickRule::ConnDedicated:
                tick = conn == 2;
                break;
            case TickRule::ContextHelp:
                tick = QWhatsThis::inWhatsThisMode();
                break;
        }
        if (a->isCheckable()) a->setChecked(tick);
    }
    // The job command reads "Enable" only for a disabled job selected on its own; otherwise it
    // reads "Disable".
    TJob* job = client_ && selJob_ && !selAction_ ? client_->FindJob(selJob_) : nullptr;
    commands_.at(kCmdEnableJob)->setText(job && !job->Enabled() ? "Ena&ble Job" : "Disa&ble Job");
    // Compared as ints so that the cached state, and with it the button icon, changes only when
    // the scheduler does.
    if (schedulerShown_ != int(schedulerOn)) {
        schedulerShown_ = schedulerOn;
        commands_.at(kCmdSchedulerButton)
            ->setIcon(ToolIcon(schedulerOn ? "sched-on" : "sched-off"));
    }
}

// Unlike commands_.at, an unknown id gives null here.
QAction* TMainWindow::Command(int id) const {
    auto it = commands_.find(id);
    return it == commands_.end() ? nullptr : it->second;
}

// ---- pop-up menu, renaming, dragging, dropped files ----

std::unique_ptr<QMenu> TMainWindow::PopupMenu(QTreeWidgetItem* item) {
    // Nodes with id 0 get no menu. The node is made current first so that the commands act on it,
    // and the enabling is brought up to date before it is copied.
    if (!item || !IdOf(item)) return nullptr;
    tree_->setCurrentItem(item);
    UpdateCommands();
    auto menu = std::make_unique<QMenu>(this);
    menu->setObjectName("popupMenu");
    for (int id : PopupCommands(KindOf(item))) {
        if (id == 0) {
            menu->addSeparator();
            continue;
        }
        QAction* command = commands_.at(id);
        // Each pop-up entry copies its command's enabled and checked state at the moment the menu
        // is built, and runs through Run like the command itself.
        QAction* a = menu->addAction(PopupText(id) ? PopupText(id) : command->text());
        a->setObjectName(command->objectName());
        a->setEnabled(command->isEnabled());
        a->setCheckable(command->isCheckable());
        a->setChecked(command->isChecked());
        connect(a, &QAction::triggered, this, [this, id] { Run(id); });
    }
    return menu;
}

void TMainWindow::ContextMenu(const QPoint& pos) {
    // The position comes in the viewport's coordinates, as itemAt expects and as mapToGlobal on
    // the viewport needs.
    QTreeWidgetItem* item = tree_->itemAt(pos);
    std::unique_ptr<QMenu> menu = PopupMenu(item);
    if (menu) menu->exec(tree_->viewport()->mapToGlobal(pos));
}

void TMainWindow::ItemRenamed(QTreeWidgetItem* item) {
    // Program-made text changes run with filling_ set, and only job nodes can be renamed.
    if (filling_ || !client_ || KindOf(item) != NodeKind::Job) return;
    uint32_t id = IdOf(item);
    TJob* job = client_->FindJob(id);
    if (!job) return;
    std::string name = item->text(0).toStdString();
    // An unchanged name, as with an icon change that also fires itemChanged, is not a rename.
    if (name == SnapshotJob(*job).name) return;
    // A name of spaces only keeps the old one; a name another job has is
    // refused with the reason.
    const bool blank = name.find_first_not_of(" \t") == std::string::npos;
    jobops::Result r = blank ? jobops::Result{} : client_->RenameJob(id, name);
    if (blank || !r) {
        // The old name is put back with filling_ set, so that restoring it is not taken for
        // another rename.
        filling_ = true;
        item->setText(0, Q(SnapshotJob(*job).name));
        filling_ = false;
        if (!r) Prompt::Message(this, kCaption, Q(r.Error), QMessageBox::NoIcon);
    }
}

void TMainWindow::DropAction(QTreeWidgetItem* dragged, QTreeWidgetItem* target) {
    if (!client_ || KindOf(dragged) != NodeKind::Action || KindOf(target) != NodeKind::Action)
        return;
    uint32_t handle = IdOf(dragged), onto = IdOf(target);
    auto a = actions_.find(handle), b = actions_.find(onto);
    if (a == actions_.end() || b == actions_.end() || a->second.jobId != b->second.jobId) return;
    uint32_t jobId = a->second.jobId;
    const auto& order = jobs_[jobId].actions;
    // The target's position in the job's action order is where the dragged action goes: with A, B,
    // C and C dropped on A, to is 0.
    size_t to = std::find(order.begin(), order.end(), onto) - order.begin();
    // The tree does not repaint while the client moves the action.
    tree_->setUpdatesEnabled(false);
    bool moved = client_->MoveAction(handle, to);
    tree_->setUpdatesEnabled(true);
    if (!moved) return;
    JobNodes& n = jobs_[jobId];
    n.item->setExpanded(true);
    // The job is opened and the node now at the target position becomes current, unless the
    // position is past the end of the job's action list.
    if (to < n.actions.size()) tree_->setCurrentItem(actions_[n.actions[to]].item);
}

void TMainWindow::FilesDropped(const QStringList& files, const QPoint& at, bool inClient) {
    // Each dropped file is shown in a message with the drop point and whether the drop was inside
    // the client area.
    for (const QString& f : files)
        Prompt::Message(this, "File Dropped",
                        QString("%1 (%2, %3) %4")
                            .arg(f)
                            .arg(at.x())
                            .arg(at.y())
                            .arg(inClient ? "TRUE" : "FALSE"));
}

void TMainWindow::dragEnterEvent(QDragEnterEvent* e) {
    // Only file drops are taken at the window's level.
    if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void TMainWindow::dropEvent(QDropEvent* e) {
    QStringList files;
    for (const QUrl& u : e->mimeData()->urls()) files << u.toLocalFile();
    QPoint at = e->position().toPoint();
    // The point is in window coordinates, so it is inside the client area when it lies within the
    // central widget's geometry.
    FilesDropped(files, at, centralWidget()->geometry().contains(at));
    e->acceptProposedAction();
}

// ---- tray ----

void TMainWindow::SetTray(bool on) {
    // Turning the tray off deletes the icon; turning it on keeps an existing icon. Where there is
    // no tray, that is noted once on the status line and nothing else happens. The TrayAvailable
    // hook, when set, replaces Qt's own check.
    if (!on) {
        delete tray_;
        tray_ = nullptr;
        return;
    }
    if (tray_) return;
    if (!(TrayAvailable ? TrayAvailable() : QSystemTrayIcon::isSystemTrayAvailable())) {
        if (!noTrayNoted_) {
            noTrayNoted_ = true;
            ShowStatus(
                "The desktop has no notification area: the window stays in the task bar when "
                "minimised.");
        }
        return;
    }
    tray_ = new QSystemTrayIcon(AppIcon(), this);
    tray_->setObjectName("102");
    tray_->setToolTip(kCaption);
    tray_->setContextMenu(TrayMenu());
    // Only a plain click brings the window back; the context menu comes from TrayMenu.
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::Trigger) BringToFront();
    });
    tray_->show();
}

void TMainWindow::UpdateTrayTip() {
    if (!tray_ || !client_) return;
    size_t running = client_->RunningJobIds().size();
    // One running job reads "1 job running", three read "3 jobs running"; with none the tip is the
    // caption.
    QString tip =
        running ? QString("Zarkell'40 - %1 job%2 running").arg(running).arg(running == 1 ? "" : "s")
                : QString(kCaption);
    // The tip is cut to 63 characters, and the icon is shown again if it has been hidden.
    if (tray_->toolTip() != tip) tray_->setToolTip(tip.left(63));
    if (!tray_->isVisible()) tray_->show();
}

// Module tray icons are kept per id. A delete removes only a known id, while add and modify both
// make the icon when missing and then set picture and tip; any other operation returns false.
bool TMainWindow::TrayIcon(uint32_t op, const ZKTrayIcon& icon) {
    if (!QSystemTrayIcon::isSystemTrayAvailable() || closing_) return false;
    auto it = moduleTrays_.find(icon.id);
    if (op == ZKM_TRAY_DELETE) {
        if (it == moduleTrays_.end()) return false;
        delete it->second;
        moduleTrays_.erase(it);
        return true;
    }
    if (op != ZKM_TRAY_ADD && op != ZKM_TRAY_MODIFY) return false;
    QSystemTrayIcon* t = it == moduleTrays_.end() ? nullptr : it->second;
    if (!t) {
        t = new QSystemTrayIcon(this);
        const uint32_t id = icon.id;
        connect(t, &QSystemTrayIcon::activated, this,
                [this, id](QSystemTrayIcon::ActivationReason r) {
                    if (!client_) return;
                    // A double-click, a context request and any other activation become the left
                    // double-click, right-button-up and left-button-up codes the module receives.
                    uint32_t mouse = r == QSystemTrayIcon::DoubleClick ? ZK_MOUSE_LEFT_DOUBLE
                                     : r == QSystemTrayIcon::Context   ? ZK_MOUSE_RIGHT_UP
                                                                       : ZK_MOUSE_LEFT_UP;
                    client_->Pump().Post(ZKM_TRAY_CALLBACK, id, mouse);
                });
        moduleTrays_[icon.id] = t;
    }
    // Both texts come from fixed buffers, read only up to their size even without a terminating
    // zero. An existing file path is loaded as the icon, anything else as a theme name with the
    // program's icon in its place.
    QString name = QString::fromUtf8(icon.icon, strnlen(icon.icon, sizeof icon.icon));
    QIcon image = QFileInfo::exists(name) ? QIcon(name) : QIcon::fromTheme(name, AppIcon());
    t->setIcon(image);
    t->setToolTip(QString::fromUtf8(icon.tip, strnlen(icon.tip, sizeof icon.tip)));
    t->show();
    return true;
}

// ---- commands ----

void TMainWindow::Run(int id) {
    if (!client_) return;
    // No enable check here: the job may have started since the menu showed,
    // and the commands that care check the state they find themselves.
    switch (id) {
        case kCmdEnableScheduler:
        case kCmdSchedulerButton:
            return CmdEnableScheduler();
        case kCmdImport:
            return CmdImport();
        case kCmdExport:
            return CmdExport();
        case kCmdAppProperties:
            return CmdAppProperties();
        case kCmdExit:
            // Set only around the synchronous close(), so that closeEvent neither hides to the
            // tray nor asks; it is cleared again whatever close() decided.
            exiting_ = true;
            close();
            exiting_ = false;
            return;
        case kCmdNewJob:
            return CmdNewJob();
        case kCmdInsertAction:
            return CmdInsertAction();
        case kCmdDelete:
            return CmdDelete();
        case kCmdRename:
            return CmdRename();
        case kCmdProperties:
            return CmdProperties();
        case kCmdRunNow:
            return CmdRunNow();
        case kCmdAbort:
            return CmdAbort();
        case kCmdEnableJob:
            return CmdEnableJob();
        case kCmdConnDialUp:
            return CmdConnection(1);
        case kCmdConnDedicated:
            return CmdConnection(2);
        case kCmdConnNone:
            return CmdConnection(0);
        case kCmdConnProperties:
            return CmdConnectionProperties();
        case kCmdForceUpdate:
            return CmdForceUpdate();
        case kCmdDebug:
            if (dialogs_.debugProperties) return dialogs_.debugProperties(this, *client_);
            return Missing("Debug Properties");
        case kCmdLoadTypes:
            // The module host tells the window of every load and unload.
            if (dialogs_.loadActionTypes) return dialogs_.loadActionTypes(this, *client_);
            return Missing("Load Action Types");
        case kCmdHelpContents:
            return CmdHelpContents();
        case kCmdHelpUsing:
            return CmdContextHelp();
        case kCmdReleaseNotes:
            if (dialogs_.releaseNotes) return dialogs_.releaseNotes(this, *client_);
            return Missing("Release Notes");
        case kCmdAbout:
            if (dialogs_.about) return dialogs_.about(this, *client_);
            Prompt::Message(this, "About Zarkell'40",
                            QString("Zarkell'40 (Build %1)\nA job scheduler.").arg(kBuildNumber),
                            QMessageBox::Information);
            return;
        default:
            return;
    }
}

// Shown for each command whose dialog hook is not installed.
void TMainWindow::Missing(const char* what) {
    Prompt::Message(this, kCaption, QString("The %1 dialog is not part of this build.").arg(what),
                    QMessageBox::Information);
}

void TMainWindow::CmdEnableScheduler() {
    client_->EnableScheduler(!client_->SchedulerEnabled());
    UpdateCommands();
}

// Adding is tried in preview first; if it cannot be done, replacing is tried in preview, and when
// neither works the error shown is the one for adding. Add is offered only when adding works.
// Replacing gets its own preview and, when jobs would go, a second question naming them; the
// import is run only after these.
void TMainWindow::CmdImport() {
    QString file = Prompt::OpenFile(this, "Import Jobs", kRegFilter);
    if (file.isEmpty()) return;
    const std::string path = file.toStdString();
    jobops::ImportSummary plan;
    jobops::Result r = client_->PreviewImport(path, false, &plan);
    // Adding is what an import does unless the user chooses to replace;
    // a file whose names are taken can still replace.
    const bool canAdd = r.Ok();
    if (!canAdd && !client_->PreviewImport(path, true, &plan)) {
        Prompt::Message(this, kCaption, "An error occured importing jobs\n\n" + Q(r.Error),
                        QMessageBox::Critical);
        return;
    }
    // 1 gives "1 job", 4 gives "4 jobs".
    auto jobs = [](size_t n) { return n == 1 ? QString("1 job") : QString("%1 jobs").arg(n); };
    QString names;
    for (const jobops::ImportedJob& j : plan.Added) names += "\n    " + Q(j.Name);
    QString question =
        canAdd ? QString(
                     "Add the %1 of %2 to your jobs?%3\n\nReplace All removes every job you "
                     "have now first.")
                     .arg(jobs(plan.Added.size()), file, names)
               : QString(
                     "The jobs of %1 cannot be added to yours: %2\n\nReplace All removes "
                     "every job you have now and keeps only the %3 of the file.")
                     .arg(file, Q(r.Error), jobs(plan.Added.size()));
    QMessageBox::StandardButtons buttons = QMessageBox::YesToAll | QMessageBox::Cancel;
    if (canAdd) buttons |= QMessageBox::Yes;
    QMessageBox::StandardButton choice =
        Prompt::Message(this, kCaption, question, QMessageBox::Question, buttons,
                        canAdd ? QMessageBox::Yes : QMessageBox::Cancel,
                        {{QMessageBox::Yes, "&Add"}, {QMessageBox::YesToAll, "&Replace All..."}});
    bool replace = choice == QMessageBox::YesToAll;
    if (choice != QMessageBox::Yes && !replace) return;
    if (replace) {
        jobops::ImportSummary full;
        if (jobops::Result p = client_->PreviewImport(path, true, &full); !p) {
            Prompt::Message(this, kCaption, "An error occured importing jobs\n\n" + Q(p.Error),
                            QMessageBox::Critical);
            return;
        }
        QString gone;
        for (const jobops::ImportedJob& j : full.Removed) gone += "\n    " + Q(j.Name);
        if (!full.Removed.empty() &&
            Prompt::Message(
                this, kCaption,
                QString("Replacing removes your %1 and their actions:%2\n\nThe run "
                        "history of a job that is not in the file goes too. Replace "
                        "them with the %3 of %4?")
                    .arg(jobs(full.Removed.size()), gone, jobs(full.Added.size()), file),
                QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No,
                QMessageBox::No) != QMessageBox::Yes)
            return;
    }
    jobops::ImportSummary done;
    r = client_->ImportJobs(path, replace, &done);
    if (!r) {
        Prompt::Message(this, kCaption, "An error occured importing jobs\n\n" + Q(r.Error),
                        QMessageBox::Critical);
        return;
    }
    // The count comes from what the import reports, not from the preview.
    ShowStatus("Jobs:  Imported " + jobs(done.Added.size()).toStdString() + " from " + path +
               (replace ? "; " + std::to_string(done.Removed.size()) + " removed" : ""));
}

void TMainWindow::CmdExport() {
    QString file = Prompt::SaveFile(this, "Export Jobs", kRegFilter);
    if (file.isEmpty()) return;
    // Without it the import's *.reg filter would hide the file just written.
    if (QFileInfo(file).fileName().lastIndexOf('.') <= 0) file += ".reg";
    std::string error = client_->ExportJobs(file.toStdString());
    if (!error.empty())
        Prompt::Message(this, kCaption, "An error occured exporting jobs\n\n" + Q(error),
                        QMessageBox::Critical);
}

void TMainWindow::CmdAppProperties() {
    if (!dialogs_.appProperties) return Missing("Application Properties");
    // Nothing changes unless the dialog was accepted.
    if (!dialogs_.appProperties(this, *client_)) return;
    // The tray bit may have changed.
    SetTray(false);
    if (app_->FlagBit(kFlagUseTrayIcon)) SetTray(true);
}

void TMainWindow::CmdNewJob() {
    // Without a new-job hook the job is made from default settings and the name editor still
    // opens; the hook can set usedForm to leave the editor closed.
    bool usedForm = true;
    std::optional<JobSettings> settings;
    if (dialogs_.newJob)
        settings = dialogs_.newJob(this, *client_, &usedForm);
    else
        settings = JobSettings();
    if (!settings) return;
    uint32_t id = 0;
    jobops::Result r = client_->NewJob(*settings, {}, &id);
    if (!r) {
        Prompt::Message(this, kCaption, Q(r.Error), QMessageBox::NoIcon);
        return;
    }
    QTreeWidgetItem* item = JobItem(id);
    // The client must have reported the new job through JobAdded by now, or nothing more is done.
    if (!item) return;
    tree_->setCurrentItem(item);
    OfferFirstAction(id);
    // The new job's name is opened for editing at once.
    if (usedForm) {
        tree_->setFocus();
        tree_->editItem(item);
    }
}

// A job without an action runs nothing, and the wizard and the form never
// ask what to run: so straight after them comes Insert Action, with the
// type nearly every first job wants already chosen.
void TMainWindow::OfferFirstAction(uint32_t jobId) {
    // The type is offered only when its module is present; the user can still choose another type
    // or cancel.
    static const ActionIdentity kRunProgram{"DNTRX-14", "RUNPROG", "RUNPROGRAM"};
    TJob* job = client_->FindJob(jobId);
    // Only an empty job, and only with a type chooser installed.
    if (!job || job->ActionCount() > 0 || !dialogs_.chooseActionType) return;
    if (!client_->Modules().IsActionTypePresent(kRunProgram.vendor, kRunProgram.module,
                                                kRunProgram.action))
        return;
    ActionIdentity chosen = kRunProgram;
    if (!dialogs_.chooseActionType(this, *client_, &chosen)) return;
    uint32_t h = client_->InsertAction(jobId, chosen.vendor, chosen.module, chosen.action);
    if (QTreeWidgetItem* item = ActionItem(h)) tree_->setCurrentItem(item);
}

void TMainWindow::CmdInsertAction() {
    // The action is inserted into the selected job, which with an action selected is that action's
    // job.
    if (!selJob_) return;
    if (!dialogs_.chooseActionType) return Missing("Insert Action");
    ActionIdentity chosen;
    if (!dialogs_.chooseActionType(this, *client_, &chosen)) return;
    uint32_t h = client_->InsertAction(selJob_, chosen.vendor, chosen.module, chosen.action);
    if (QTreeWidgetItem* item = ActionItem(h)) tree_->setCurrentItem(item);
}

void TMainWindow::CmdDelete() {
    // Actions and idle jobs are asked about first, with No as the default; for a running action or
    // job the client's refusal text is shown instead.
    if (!selJob_ && !selAction_) return;
    // A deletion cannot be undone (the job's run history goes with it), so
    // it is asked first, naming what goes. Running work is refused as it
    // is, without a question that would be answered for nothing.
    QString question;
    if (selAction_) {
        ActionSnapshot a;
        if (SnapshotAction(selAction_, &a) && !a.running)
            question = QString("Delete the action \"%1\" of the job \"%2\"?")
                           .arg(Q(a.name), Q(a.jobName));
    } else if (TJob* job = client_->FindJob(selJob_); job && !client_->JobRunning(*job)) {
        const JobSnapshot j = SnapshotJob(*job);
        question = QString("Delete the job \"%1\"").arg(Q(j.name));
        // 1 gives "and its action?", 3 gives "and its 3 actions?", and 0 gives just "?".
        if (j.actionCount == 1)
            question += " and its action?";
        else if (j.actionCount > 1)
            question += QString(" and its %1 actions?").arg(j.actionCount);
        else
            question += "?";
    }
    if (!question.isEmpty() &&
        Prompt::Message(this, kCaption, question, QMessageBox::Question,
                        QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    std::string refusal =
        selAction_ ? client_->DeleteAction(selAction_) : client_->DeleteJob(selJob_);
    if (!refusal.empty()) Prompt::Message(this, kCaption, Q(refusal), QMessageBox::NoIcon);
}

void TMainWindow::CmdRename() {
    // Only jobs are renamed, through the tree's editor; ItemRenamed applies the result.
    if (QTreeWidgetItem* item = JobItem(selJob_)) {
        tree_->setCurrentItem(item);
        tree_->setFocus();
        tree_->editItem(item);
    }
}

void TMainWindow::CmdProperties() {
    // An action's settings belong to its module, which the client asks; its refusal text is shown
    // as it comes.
    if (selAction_) {
        std::string refusal = client_->EditActionPreferences(selAction_);
        if (!refusal.empty()) Prompt::Message(this, kCaption, Q(refusal), QMessageBox::NoIcon);
        return;
    }
    TJob* job = client_->FindJob(selJob_);
    if (!job) return;
    if (!dialogs_.jobProperties) return Missing("Job Properties");
    // Kept before the dialog, so that the settings go to the job the dialog was opened for, even
    // if the selection changes meanwhile.
    const uint32_t id = selJob_;
    std::optional<JobSettings> edited =
        dialogs_.jobProperties(this, *client_, JobSettings::FromJob(*job));
    if (!edited) return;
    jobops::Result r = client_->ApplySettings(id, *edited);
    if (!r) Prompt::Message(this, kCaption, Q(r.Error), QMessageBox::NoIcon);
}

void TMainWindow::CmdRunNow() {
    if (!selJob_) return;
    jobops::Result r = client_->RunNow(selJob_);
    if (!r) Prompt::Message(this, kCaption, Q(r.Error), QMessageBox::NoIcon);
}

void TMainWindow::CmdAbort() {
    // With an action selected only that action is aborted; otherwise the selected job is.
    if (selAction_)
        client_->AbortAction(selAction_);
    else
        client_->AbortJob(selJob_);
}

void TMainWindow::CmdEnableJob() {
    TJob* job = selJob_ ? client_->FindJob(selJob_) : nullptr;
    if (!job) return;
    // Toggles the job's enabled state; UpdateCommands then renames the command to match.
    jobops::Result r = client_->SetJobEnabled(selJob_, !job->Enabled());
    if (!r) Prompt::Message(this, kCaption, Q(r.Error), QMessageBox::NoIcon);
    UpdateCommands();
}

void TMainWindow::CmdConnection(uint32_t type) {
    // 0, 1 and 2 are the values UpdateCommands ticks as no connection, dial-up and dedicated.
    client_->SetConnectionType(type);
    UpdateCommands();
}

void TMainWindow::CmdConnectionProperties() {
    if (!dialogs_.connection) return Missing("Connection Type");
    if (dialogs_.connection(this, *client_))
        client_->SetConnectionType(app_->base.GetDword("ConnType", 0));
    UpdateCommands();
}

void TMainWindow::CmdForceUpdate() {
    // Said where it cannot be missed: the status line that would say it is
    // gone before a person has read it.
    if (TRegString(app_->base, "UpdateServer", "").Get().empty())
        Prompt::Message(this, kCaption,
                        "No update server is set, so no new action modules can be fetched. "
                        "Set one in the base value UpdateServer (zk40-reg add "
                        "\"HKCU\\Software\\DENTRAX-14\\Zarkell'40\\base\" /v UpdateServer "
                        "/d HOST); a module can also be installed from a file with "
                        "zk40 module install FILE.",
                        QMessageBox::Information);
    client_->Updates().ForceUpdate();
}

void TMainWindow::CmdHelpContents() {
    // The installed help when there is one, else the help built in.
    QString path = Q(TRegString(app_->base, "HelpPath", "").Get()) + "zarkell40.html";
    QString source = QFileInfo::exists(path) ? path : ":/zk40/help/index.html";
    QDialog dialog(this);
    dialog.setObjectName("helpContents");
    dialog.setWindowTitle("Zarkell'40 Help");
    auto* layout = new QVBoxLayout(&dialog);
    auto* browser = new QTextBrowser(&dialog);
    browser->setObjectName("helpBrowser");
    browser->setOpenExternalLinks(true);
    // A path starting with ':' names a built-in resource and is opened as
    // "qrc:/zk40/help/index.html"; any other path is opened as a local file.
    browser->setSource(QUrl::fromLocalFile(source).isLocalFile() && !source.startsWith(':')
                           ? QUrl::fromLocalFile(source)
                           : QUrl("qrc" + source));
    layout->addWidget(browser);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog.resize(640, 520);
    Prompt::Exec(dialog);
}

void TMainWindow::CmdContextHelp() {
    // Toggles What's This mode; the Using Help command then shows its tick from the new mode.
    if (QWhatsThis::inWhatsThisMode())
        QWhatsThis::leaveWhatsThisMode();
    else
        QWhatsThis::enterWhatsThisMode();
    UpdateCommands();
}

// ---- the shape ----

TProgramShape WindowShape(int& argc, char** argv) {
    TProgramShape shape;
    // The QApplication must exist before any widget is made, so it comes before the window.
    auto app = std::make_unique<QApplication>(argc, argv);
    // Hidden in the tray is not closed: only the window's own close ends
    // the program.
    app->setQuitOnLastWindowClosed(false);
    app->setWindowIcon(AppIcon());
    shape.app = std::move(app);
    auto window = std::make_unique<TMainWindow>();
    // exitRequested from closeEvent is the only thing here that ends the event loop.
    QObject::connect(window.get(), &TMainWindow::exitRequested, shape.app.get(),
                     [] { QCoreApplication::quit(); });
    // The real dialogs go into the window's hooks before the shape is handed back; a hook left
    // empty makes its command show Missing's message.
    InstallDialogs(window->Dialogs());
    shape.view = std::move(window);
    return shape;
}

}  // namespace zk40::ui

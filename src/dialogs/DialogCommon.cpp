/*
 * Shared helpers of the editing dialogs: numeric ids kept as object names, accessible names taken
 * from form labels, and leading-number parsing. They also build hour and minute lists and clock
 * texts that follow the locale's 12- or 24-hour habit, month, weekday and date texts, and the note
 * on a changed schedule date. Messages, yes-or-no questions and help each go through a hook held
 * in a function-local static. When a hook is set it receives the call; otherwise a message box or
 * a help viewer appears. The resource loaders run before the first lookup of a picture or help
 * page.
 */
#include "dialogs/DialogCommon.h"

#include <QDate>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>


// The pages are built into the dialogs' library; naming their loader makes
// the linker keep them in every program that links it.
static void LinkHelpPages() { Q_INIT_RESOURCE(help); }
static void LinkPictures() { Q_INIT_RESOURCE(pictures); }

namespace zk40::dialogs {

QPixmap Picture(const char* name, const QSize& size) {
    // Registering the picture resources on each call makes sure they are in place before the first
    // lookup by path.
    LinkPictures();
    return QIcon(QStringLiteral(":/zk40/pictures/%1.svg").arg(QString::fromUtf8(name)))
        .pixmap(size);
}

// Walks every form layout under root, nested ones included. A row is left alone when its label is
// not a QLabel, its field is not a widget, or the field already has a name. Example: "&Minute:"
// becomes "Minute".
void NameFieldsFromLabels(QWidget* root) {
    for (QFormLayout* form : root->findChildren<QFormLayout*>()) {
        for (int row = 0; row < form->rowCount(); ++row) {
            QLayoutItem* labelItem = form->itemAt(row, QFormLayout::LabelRole);
            QLayoutItem* fieldItem = form->itemAt(row, QFormLayout::FieldRole);
            auto* label = labelItem ? qobject_cast<QLabel*>(labelItem->widget()) : nullptr;
            QWidget* field = fieldItem ? fieldItem->widget() : nullptr;
            if (!label || !field || !field->accessibleName().isEmpty()) continue;
            QString name = label->text();
            name.remove(QLatin1Char('&'));
            name = name.trimmed();
            if (name.endsWith(QLatin1Char(':'))) name.chop(1);
            if (!name.isEmpty()) field->setAccessibleName(name);
        }
    }
}

void SetControlIds(std::initializer_list<ControlId> table) {
    // A null widget is skipped; the same id in two tables names both widgets.
    for (const ControlId& c : table)
        if (c.widget) c.widget->setObjectName(QString::number(c.id));
}

QWidget* Control(const QWidget* root, int id) {
    // Returns the first descendant with that name, so ids reused across dialogs (1 for OK, 2 for
    // Cancel, 9 for Help) are looked up inside root only. A null root gives nullptr.
    return root ? root->findChild<QWidget*>(QString::number(id)) : nullptr;
}

// Example: "  -12ab" gives -12, while "+" and "abc" give 0. A non-ASCII digit ends the number like
// any other character.
long LeadingInt(const QString& text) {
    QString t = text.trimmed();
    int i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    long v = 0;
    for (; i < t.size() && t[i].isDigit() && t[i].unicode() < 128; ++i) {
        v = v * 10 + (t[i].unicode() - '0');
        // A long string of digits saturates instead of wrapping round.
        if (v > 0x7fffffffL) v = 0x7fffffffL;
    }
    // Because of the cap, "-99999999999" reads as -2147483647.
    return negative ? -v : v;
}

bool LocaleUses12Hour() {
    // Looks for an AM/PM marker in the locale's short time pattern, matched without regard to
    // case.
    return QLocale().timeFormat(QLocale::ShortFormat).contains('a', Qt::CaseInsensitive);
}

namespace {
QString AmPm(int hour) { return hour < 12 ? QLocale().amText() : QLocale().pmText(); }
// Example: 0 gives 12, 13 gives 1, and 12 stays 12.
int Hour12(int hour) { return hour % 12 == 0 ? 12 : hour % 12; }
}  // namespace

QString HourText(int hour) {
    // Example: hour 14 reads "2 PM" in a 12-hour locale and "14:00" otherwise; hour 0 reads "12
    // AM" or "00:00".
    if (LocaleUses12Hour()) return QStringLiteral("%1 %2").arg(Hour12(hour)).arg(AmPm(hour));
    return QStringLiteral("%1:00").arg(hour, 2, 10, QChar('0'));
}

QString StopHourText(int hour) {
    if (LocaleUses12Hour()) return QStringLiteral("%1:59 %2").arg(Hour12(hour)).arg(AmPm(hour));
    return QStringLiteral("%1:59").arg(hour, 2, 10, QChar('0'));
}

QString ClockText(int hour, int minute) {
    QString mm = QStringLiteral("%1").arg(minute, 2, 10, QChar('0'));
    if (LocaleUses12Hour()) return QStringLiteral("%1:%2 %3").arg(Hour12(hour)).arg(mm, AmPm(hour));
    return QStringLiteral("%1:%2").arg(hour, 2, 10, QChar('0')).arg(mm);
}

void FillHours(QComboBox* box, int selectedHour, bool stopHours) {
    box->clear();
    // Items go in hour order, so an item's index equals its hour and the selection below needs no
    // search. An hour outside 0 to 23 selects nothing.
    for (int h = 0; h < 24; ++h) box->addItem(stopHours ? StopHourText(h) : HourText(h), h);
    box->setCurrentIndex(selectedHour >= 0 && selectedHour < 24 ? selectedHour : -1);
}

int SelectedHour(const QComboBox* box) {
    int i = box->currentIndex();
    if (i < 0) return 0;
    QVariant v = box->itemData(i);
    // The item data is used first; the text is read only for an item added without data.
    return v.isValid() ? v.toInt() : ReadHourText(box->itemText(i));
}

int ReadHourText(const QString& text) {
    // Example: "2 PM" gives 2 + 12 = 14, "12 AM" gives 0, and "12 PM" gives 0 + 12 = 12.
    int h = static_cast<int>(LeadingInt(text) % 12);
    if (text.size() >= 2 && text[text.size() - 2] == 'P') h += 12;
    return h;
}

void FillMinutes(QComboBox* box, int selectedMinute, bool sorted) {
    box->clear();
    QStringList items{"00", "15", "30", "45"};
    QString own = QStringLiteral("%1").arg(selectedMinute, 2, 10, QChar('0'));
    // Example: minute 7 adds "07", and sorting the two-digit texts puts it at index 1 of "00",
    // "07", "15", "30", "45". A multiple of 15 above 45, such as 60, matches no item and selects
    // nothing.
    if (selectedMinute % 15 != 0) {
        items.append(own);
        if (sorted) items.sort();
    }
    box->addItems(items);
    box->setCurrentIndex(static_cast<int>(items.indexOf(own)));
}

QString MonthName(int month) { return QLocale().standaloneMonthName(month, QLocale::LongFormat); }

QString WeekdayName(int weekday) {
    return QLocale().standaloneDayName(weekday, QLocale::LongFormat);
}

QString LongDate(int year, int month, int day) {
    return QLocale().toString(QDate(year, month, day), QLocale::LongFormat);
}

QString AnchorNote(const ScheduleAnchor& a) {
    QStringList said;
    // Each part is said only when its field is non-zero; with neither, the result is empty.
    if (a.takenYear)
        said << QStringLiteral("No year was chosen, so %1 was taken.").arg(a.takenYear);
    if (a.missingDay) {
        const CivilTime stored = ToCivil(a.time);
        said << QStringLiteral("%1 %2 does not exist in %3, so the job was stored with %4.")
                    .arg(MonthName(a.missingMonth))
                    .arg(a.missingDay)
                    .arg(a.missingYear)
                    .arg(LongDate(stored.year, stored.month, stored.day));
    }
    return said.join(' ');
}

namespace {
MessageHook& Hook() {
    // Built on first use. An empty function counts as no hook, so setting an empty one brings the
    // message box back.
    static MessageHook hook;
    return hook;
}
}  // namespace

void SetMessageHook(MessageHook hook) { Hook() = std::move(hook); }

void ShowMessage(QWidget* parent, const QString& text) {
    if (Hook()) {
        Hook()(text);
        return;
    }
    QMessageBox::information(parent, QStringLiteral("Zarkell'40"), text, QMessageBox::Ok);
}

namespace {
QuestionHook& TheQuestionHook() {
    static QuestionHook hook;
    return hook;
}
}  // namespace

void SetQuestionHook(QuestionHook hook) { TheQuestionHook() = std::move(hook); }

bool AskYesNo(QWidget* parent, const QString& text) {
    // This hook also receives the parent. Without a hook, No is the box's default button, so Enter
    // answers No.
    if (TheQuestionHook()) return TheQuestionHook()(parent, text);
    return QMessageBox::question(parent, QStringLiteral("Zarkell'40"), text,
                                 QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace zk40::dialogs

namespace zk40::dialogs {

namespace {
HelpHook& TheHelpHook() {
    static HelpHook hook;
    return hook;
}
}  // namespace

void SetHelpHook(HelpHook hook) { TheHelpHook() = std::move(hook); }

QString HelpUrl(const char* topic) {
    // The topic is used as given: "index" becomes "qrc:/zk40/help/index.html".
    return QStringLiteral("qrc:/zk40/help/") + QString::fromUtf8(topic) + QStringLiteral(".html");
}

void OpenHelp(QWidget* parent, const char* topic) {
    LinkHelpPages();
    const QString url = HelpUrl(topic);
    // The hook receives the address before any viewer exists, so no window is created while a hook
    // is set.
    if (TheHelpHook()) {
        TheHelpHook()(url);
        return;
    }
    // A window of its own beside the dialog, not a modal one: the dialog
    // stays usable while its help is read. One viewer is reused.
    QWidget* owner = parent ? parent->window() : nullptr;
    // The viewer is found by object name among the children of the parent's top-level window. A
    // dialog is its own window, so each open dialog gets its own viewer. Without a parent, a new
    // parentless viewer is made on every call.
    auto* viewer = owner ? owner->findChild<QDialog*>(QStringLiteral("helpViewer")) : nullptr;
    QTextBrowser* browser = nullptr;
    if (viewer) {
        browser = viewer->findChild<QTextBrowser*>();
    } else {
        viewer = new QDialog(owner);
        viewer->setObjectName(QStringLiteral("helpViewer"));
        // Closing deletes the viewer, so the next call builds a new one.
        viewer->setAttribute(Qt::WA_DeleteOnClose);
        viewer->setWindowTitle(QStringLiteral("Zarkell'40 Help"));
        auto* layout = new QVBoxLayout(viewer);
        browser = new QTextBrowser(viewer);
        browser->setObjectName(QStringLiteral("helpBrowser"));
        browser->setAccessibleName(QStringLiteral("Help page"));
        browser->setOpenExternalLinks(true);
        layout->addWidget(browser);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, viewer);
        QObject::connect(buttons, &QDialogButtonBox::rejected, viewer, &QDialog::close);
        layout->addWidget(buttons);
        viewer->resize(620, 520);
    }
    // Set on every call, so a reused viewer switches to the new page.
    browser->setSource(QUrl(url));
    viewer->show();
    viewer->raise();
    viewer->activateWindow();
}

}  // namespace zk40::dialogs

#pragma once
// What the editing dialogs share: control ids as object names, the hour and
// minute lists of the schedule pages, the leading-number rule for typed
// texts, dates in the user's locale, and the one way a dialog shows a
// message (which tests answer in advance).
#include <QComboBox>
#include <algorithm>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "jobs/ScheduleInput.h"
#include "support/StoreTime.h"

namespace zk40::dialogs {

// Every control that has a numeric id gets it as its object name, so tests
// and the help texts can find it. One table per dialog feeds this.
struct ControlId {
    int id;
    QWidget* widget;
};
void SetControlIds(std::initializer_list<ControlId> table);
// The control of id inside root, or nullptr.
QWidget* Control(const QWidget* root, int id);
template <typename T>
T* ControlAs(const QWidget* root, int id) {
    return qobject_cast<T*>(Control(root, id));
}

// Leading decimal digits of a text (after blanks and an optional sign), 0
// when there are none: what a typed number means.
long LeadingInt(const QString& text);

// Hour lists. In a locale that writes times with AM and PM the texts are
// "12 AM", "1 AM", ... "11 PM" (stop hours "12:59 AM" ... "11:59 PM");
// elsewhere "00:00" ... "23:00" ("00:59" ... "23:59"). Each entry carries its
// hour as item data, so reading never depends on the text.
bool LocaleUses12Hour();
QString HourText(int hour);
QString StopHourText(int hour);
void FillHours(QComboBox* box, int selectedHour, bool stopHours = false);
// The selected hour; 0 when nothing is selected.
int SelectedHour(const QComboBox* box);
// The typed or chosen hour text read back: leading number modulo 12, plus 12
// when the text ends in "PM" (two places before the end is a "P").
int ReadHourText(const QString& text);

// Minute lists: "00", "15", "30", "45", plus the stored minute when it is
// none of them. sorted puts that extra entry in its place.
void FillMinutes(QComboBox* box, int selectedMinute, bool sorted);

// Month names (January first) and weekday names (Monday first) of the
// user's locale.
QString MonthName(int month);
QString WeekdayName(int weekday);  // 1 = Monday ... 7 = Sunday
// A date as the user's locale writes it in full ("Tuesday, 3 March 2026").
QString LongDate(int year, int month, int day);

// The time of day as the hour lists show it: "2:05 PM" in a 12-hour locale,
// "14:05" elsewhere.
QString ClockText(int hour, int minute);

// What AnchorOfChoice changed of a chosen date, in the user's words (the
// year it took, the date it stored instead of one that does not exist);
// empty when the date was stored as chosen.
QString AnchorNote(const ScheduleAnchor& anchor);

// Messages of the dialogs, captioned "Zarkell'40" with an OK button. Tests
// install a hook that records the text instead of showing a box.
using MessageHook = std::function<void(const QString& text)>;
void SetMessageHook(MessageHook hook);
void ShowMessage(QWidget* parent, const QString& text);
// A yes-or-no question with No as the default, for a step that loses
// something. True for Yes. The program's hook sends it through the same
// prompt as its other questions.
using QuestionHook = std::function<bool(QWidget* parent, const QString& text)>;
void SetQuestionHook(QuestionHook hook);
bool AskYesNo(QWidget* parent, const QString& text);

// The Help button of a dialog, and every other way to the help: opens the
// page topic.html of the help built into the program in its own viewer
// (never a path of ours shown to the user, never a page that is missing).
// Tests install a hook that gets the page's address instead.
using HelpHook = std::function<void(const QString& url)>;
void SetHelpHook(HelpHook hook);
void OpenHelp(QWidget* parent, const char* topic);
// The address of a help page, "qrc:/zk40/help/topic.html".
QString HelpUrl(const char* topic);

// Gives every field of the form layouts under root that has no accessible
// name the text of its row's label ("Minute:" names its box "Minute"): a
// screen reader would otherwise read an editable box by its value alone.
void NameFieldsFromLabels(QWidget* root);

// One of the dialogs' own pictures (pictures/name.svg), drawn at size.
QPixmap Picture(const char* name, const QSize& size);

// Fills a year list: this year and the four after it, none past the last
// year the program keeps, and the job's own year when it lies further
// ahead (a date set with zk40 may), so an open job never loses its year.
// Selects the job's year; none when it is not listed (a date in the past).
inline void FillYears(QComboBox* box, int thisYear, int jobYear, bool withData) {
    auto add = [&](int y) {
        if (withData)
            box->addItem(QString::number(y), y);
        else
            box->addItem(QString::number(y));
    };
    int last = std::min(thisYear + 4, kLastYear);
    for (int y = thisYear; y <= last; ++y) add(y);
    if (jobYear > last && jobYear <= kLastYear) add(last = jobYear);
    const int at = box->findText(QString::number(jobYear));
    box->setCurrentIndex(jobYear >= thisYear && jobYear <= last ? at : -1);
}

}  // namespace zk40::dialogs

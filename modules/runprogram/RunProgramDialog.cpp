// The settings dialog of a "Run Program" action: program, arguments,
// working folder, time limit, accepted exit codes and lines of output kept.
// Everything is read and written through the host's property requests, so
// the dialog sees exactly what a run of the action will see.
#include "RunProgramDialog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <tuple>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "CommandText.h"
#include "RunProgramSettings.h"

using namespace zk40::runprogram;

namespace {

// Reads and writes the settings of one action through the host's Send, using a property request.
// Each getter puts its fallback into the request before sending. A zero reply yields the fallback;
// a nonzero one yields whatever the host left in the request.
class Properties {
public:
    Properties(const ZKHostFunctions& host, ZKHwnd hwnd, ZKActionHandle handle)
        : host_(host), hwnd_(hwnd), handle_(handle) {}

    // The fallback is cut to one byte less than the text field, so it stays terminated. After a
    // successful get, the last byte is forced to zero in case the host filled the whole field.
    QString Text(int16_t rid, const char* fallback) const {
        ZKPropertyRequest r{};
        r.id = rid;
        r.code = ZK_PROP_ACTION_TEXT;
        std::strncpy(r.text, fallback, sizeof r.text - 1);
        if (!Send(ZKM_GET_PROPERTY, &r)) return QString::fromUtf8(fallback);
        r.text[sizeof r.text - 1] = '\0';
        return QString::fromUtf8(r.text);
    }
    uint32_t Number(int16_t rid, uint32_t fallback) const {
        ZKPropertyRequest r{};
        r.id = rid;
        r.code = ZK_PROP_ACTION_NUMBER;
        r.number = fallback;
        return Send(ZKM_GET_PROPERTY, &r) ? r.number : fallback;
    }
    // Text whose UTF-8 needs the whole field is refused without sending, because the zeroed
    // request must keep its last byte as the terminator. With a field of N bytes, at most N-1
    // bytes of text are stored. Problem applies the same bound before Store writes anything.
    bool SetText(int16_t rid, const QString& text) const {
        ZKPropertyRequest r{};
        r.id = rid;
        r.code = ZK_PROP_ACTION_TEXT;
        QByteArray utf8 = text.toUtf8();
        if (static_cast<size_t>(utf8.size()) >= sizeof r.text) return false;
        std::memcpy(r.text, utf8.constData(), static_cast<size_t>(utf8.size()));
        return Send(ZKM_SET_PROPERTY, &r);
    }
    bool SetNumber(int16_t rid, uint32_t value) const {
        ZKPropertyRequest r{};
        r.id = rid;
        r.code = ZK_PROP_ACTION_NUMBER;
        r.number = value;
        return Send(ZKM_SET_PROPERTY, &r);
    }

    // The host takes the text and frees it.
    void SetName(const QString& name) const {
        // constData is followed by a terminating zero, so copying size + 1 bytes hands the host a
        // terminated string. If Alloc fails, the action keeps its old name. The host's reply is
        // not checked.
        const QByteArray utf8 = name.toUtf8();
        auto* text = static_cast<char*>(host_.Alloc(static_cast<size_t>(utf8.size()) + 1));
        if (!text) return;
        std::memcpy(text, utf8.constData(), static_cast<size_t>(utf8.size()) + 1);
        host_.Send(hwnd_, ZKM_ACTION_NAME, handle_, reinterpret_cast<intptr_t>(text));
    }

private:
    // Any nonzero reply from the host counts as success.
    bool Send(uint32_t msg, ZKPropertyRequest* r) const {
        return host_.Send(hwnd_, msg, handle_, reinterpret_cast<intptr_t>(r)) != 0;
    }
    const ZKHostFunctions& host_;
    ZKHwnd hwnd_;
    ZKActionHandle handle_;
};

// Both tests are needed. access alone also passes for a searchable directory, and stat alone does
// not tell whether this process may execute the file.
bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Why the program text cannot be run, or "" when it can (or when date codes
// make it something only the run will know).
QString ProgramProblem(const QString& program) {
    const QString p = program.trimmed();
    if (p.isEmpty()) return QStringLiteral("Choose the program to run.");
    if (p.contains('$')) return {};
    const std::string path = p.toStdString();
    // A text with a slash is taken as a path, and a relative one is checked from this process's
    // current folder. stat runs first so that a missing file and a file that cannot be executed
    // get different messages.
    if (p.contains('/')) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0)
            return QStringLiteral("The program \"%1\" does not exist.").arg(p);
        if (!IsExecutableFile(path))
            return QStringLiteral("The program \"%1\" is not an executable file.").arg(p);
        return {};
    }
    // A bare name is searched in each PATH folder, or in /usr/bin and /bin when PATH is unset.
    // Empty entries are skipped, and the first executable match accepts the name.
    const char* env = getenv("PATH");
    const QStringList dirs = QString::fromLocal8Bit(env ? env : "/usr/bin:/bin").split(':');
    for (const QString& dir : dirs)
        if (!dir.isEmpty() && IsExecutableFile((dir + '/' + p).toStdString())) return {};
    return QStringLiteral("No program named \"%1\" was found in the folders of PATH.").arg(p);
}

// An empty folder is accepted because a run then uses the home folder. A $ defers the check to the
// run, as it does for the program.
QString FolderProblem(const QString& folder) {
    const QString f = folder.trimmed();
    if (f.isEmpty() || f.contains('$')) return {};
    struct stat st {};
    if (stat(f.toStdString().c_str(), &st) != 0)
        return QStringLiteral("The working folder \"%1\" does not exist.").arg(f);
    if (!S_ISDIR(st.st_mode)) return QStringLiteral("\"%1\" is not a folder.").arg(f);
    return {};
}

class SettingsDialog : public QDialog {
public:
    // The stored values are read once, into stored_. The edits start from them, and Store compares
    // against them so that only changed values are written.
    SettingsDialog(const Properties& props, QWidget* parent) : QDialog(parent), props_(props) {
        setWindowTitle(QStringLiteral("Run Program Settings"));
        setObjectName(QStringLiteral("RunProgramSettings"));
        // These fallbacks are the ones ReadSettings uses for a run, so an action that was never
        // stored shows the defaults it would run with.
        stored_.program = props.Text(kProgramRid, "");
        stored_.arguments = props.Text(kArgumentsRid, "");
        stored_.folder = props.Text(kWorkingFolderRid, "");
        stored_.exitCodes = props.Text(kAcceptedExitCodesRid, kDefaultAcceptedExitCodes);
        stored_.timeLimit = props.Number(kTimeLimitRid, 0);
        stored_.lines = props.Number(kOutputLinesRid, kDefaultOutputLines);
        program_ = Edit("program", stored_.program);
        arguments_ = Edit("arguments", stored_.arguments);
        folder_ = Edit("folder", stored_.folder);
        exitCodes_ = Edit("exitCodes", stored_.exitCodes);
        // The boxes offer a week and kMaxOutputLines, but a value stored
        // beyond that (by the command line, an import) is shown as it is and
        // kept unless the user changes it.
        timeLimit_ = NumberBox("timeLimit", kTimeLimitChoice, stored_.timeLimit);
        timeLimit_->setSuffix(QStringLiteral(" s"));
        // The special text stands for the minimum, 0, which a run treats as no time limit.
        timeLimit_->setSpecialValueText(QStringLiteral("no limit"));
        lines_ = NumberBox("outputLines", kMaxOutputLines, stored_.lines);

        auto* browseProgram = new QPushButton(QStringLiteral("Browse..."));
        browseProgram->setObjectName(QStringLiteral("browseProgram"));
        connect(browseProgram, &QPushButton::clicked, this, [this] {
            // The picker starts from the current edit text. Cancelling returns an empty string,
            // which leaves the edit as it was.
            QString file = QFileDialog::getOpenFileName(this, QStringLiteral("Program to run"),
                                                        program_->text(), {}, nullptr,
                                                        QFileDialog::DontUseNativeDialog);
            if (!file.isEmpty()) program_->setText(file);
        });
        auto* browseFolder = new QPushButton(QStringLiteral("Browse..."));
        browseFolder->setObjectName(QStringLiteral("browseFolder"));
        connect(browseFolder, &QPushButton::clicked, this, [this] {
            QString dir = QFileDialog::getExistingDirectory(
                this, QStringLiteral("Working folder"), folder_->text(),
                QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
            if (!dir.isEmpty()) folder_->setText(dir);
        });
        auto* hint = new QLabel(QStringLiteral(
            "Arguments are split at blanks; quotes group words.  No shell runs them.  Date codes "
            "are filled in when the action runs: $Y year, $m month, $d day, $H hour, $M minute, "
            "$$ a dollar sign (backup-$Y$m$d.tar); zk40 add --help lists them all.  A $ that "
            "starts a word of two or more letters, digits or underscores ($HOME, $PATH, "
            "$Y_backup) reaches the program as typed, for a shell it runs (sh -c '...') to "
            "expand; so does a $ before anything that is not a code.  To put a code right "
            "before a letter or digit, end it with empty quotes: $Y''_backup."));
        hint->setWordWrap(true);
        auto* codesHint = new QLabel(QStringLiteral("for example 0 or 0,1,3-5"));

        auto* form = new QFormLayout;
        form->addRow(QStringLiteral("Program:"), Row(program_, browseProgram));
        form->addRow(QStringLiteral("Arguments:"), arguments_);
        form->addRow(QString(), hint);
        form->addRow(QStringLiteral("Working folder:"), Row(folder_, browseFolder));
        form->addRow(QStringLiteral("Time limit:"), timeLimit_);
        form->addRow(QStringLiteral("Accepted exit codes:"), exitCodes_);
        form->addRow(QString(), codesHint);
        form->addRow(QStringLiteral("Lines of output kept:"), lines_);
        // A label of a row that holds an edit and its Browse button names
        // the row, not the edit: the edit and the two buttons get names of
        // their own, so a screen reader can tell them apart.
        for (auto [edit, button, name, what] :
             {std::tuple{program_, browseProgram, "Program", "program"},
              std::tuple{folder_, browseFolder, "Working folder", "working folder"}}) {
            edit->setAccessibleName(QString::fromUtf8(name));
            button->setAccessibleName(QStringLiteral("Browse for the %1").arg(what));
        }
        auto* ok = new QPushButton(QStringLiteral("OK"));
        ok->setObjectName(QStringLiteral("1"));
        ok->setDefault(true);
        auto* cancel = new QPushButton(QStringLiteral("Cancel"));
        cancel->setObjectName(QStringLiteral("2"));
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        buttons->addWidget(ok);
        buttons->addWidget(cancel);
        auto* layout = new QVBoxLayout(this);
        layout->addLayout(form);
        layout->addLayout(buttons);
        // The width is fixed at 560 pixels, while the height follows the layout's preferred size.
        resize(560, sizeHint().height());
    }

    // Checks everything, then writes, then names a new action. On any failure a warning is shown
    // and the dialog stays open, so the user can correct the values or cancel.
    void accept() override {
        QString problem = Problem();
        if (!problem.isEmpty()) {
            QMessageBox::warning(this, QStringLiteral("Zarkell'40"), problem);
            return;
        }
        if (!Store()) {
            QMessageBox::warning(this, QStringLiteral("Zarkell'40"),
                                 QStringLiteral("The settings could not be stored: the action "
                                                "no longer exists.  Nothing was changed."));
            return;
        }
        // A new action (it had no program) is labelled from what it runs;
        // one already set up keeps the name it was given.
        if (stored_.program.isEmpty())
            props_.SetName(QString::fromStdString(ActionLabel(
                program_->text().trimmed().toStdString(), arguments_->text().toStdString())));
        // Only reached after a successful store, so closing with Accepted means the settings were
        // kept.
        QDialog::accept();
    }

private:
    QLineEdit* Edit(const char* name, const QString& text) {
        auto* e = new QLineEdit(text);
        e->setObjectName(QString::fromUtf8(name));
        return e;
    }
    // The top of the range is the offered choice or the stored value, whichever is larger, with
    // the stored value clamped to INT_MAX. For example, a stored 1,000,000 s against a choice of
    // 604,800 gives a range of 0 to 1,000,000, showing 1,000,000.
    static QSpinBox* NumberBox(const char* name, uint32_t choice, uint32_t stored) {
        auto* box = new QSpinBox;
        box->setObjectName(QString::fromUtf8(name));
        const uint32_t top = std::max(choice, std::min<uint32_t>(stored, INT_MAX));
        box->setRange(0, static_cast<int>(top));
        box->setValue(static_cast<int>(std::min(stored, top)));
        return box;
    }
    static QWidget* Row(QWidget* a, QWidget* b) {
        auto* w = new QWidget;
        auto* l = new QHBoxLayout(w);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(a);
        l->addWidget(b);
        return w;
    }

    // Everything is checked before anything is written, so that a refusal
    // never leaves half of the settings stored.
    QString Problem() const {
        const std::pair<QLineEdit*, const char*> texts[] = {{program_, "program"},
                                                            {arguments_, "arguments"},
                                                            {folder_, "working folder"},
                                                            {exitCodes_, "accepted exit codes"}};
        for (const auto& [edit, what] : texts) {
            // Measured as stored: arguments keep their blanks, the rest not.
            const QString stored = edit == arguments_ ? edit->text() : edit->text().trimmed();
            const qsizetype bytes = stored.toUtf8().size();
            // The bound leaves one byte for the terminator, the same limit SetText enforces.
            if (bytes >= ZK_PROPERTY_TEXT_SIZE)
                return QStringLiteral("The %1 text is too long to store: it has %2 bytes, "
                                      "at most %3 can be kept.")
                    .arg(QString::fromUtf8(what))
                    .arg(bytes)
                    .arg(ZK_PROPERTY_TEXT_SIZE - 1);
        }
        QString p = ProgramProblem(program_->text());
        if (!p.isEmpty()) return p;
        std::string error;
        std::vector<std::string> args;
        // Splitting is tried here so that an argument text the run could not split is reported
        // now. The split words themselves are discarded.
        if (!SplitArguments(arguments_->text().toStdString(), &args, &error))
            return QStringLiteral("The arguments cannot be split: %1.")
                .arg(QString::fromStdString(error));
        p = FolderProblem(folder_->text());
        if (!p.isEmpty()) return p;
        ExitCodeList codes;
        if (!codes.Parse(exitCodes_->text().toStdString(), &error))
            return QStringLiteral("The accepted exit codes cannot be read: %1.")
                .arg(QString::fromStdString(error));
        return {};
    }

    // The values as read when the dialog opened; only what the user changed
    // is written, and a write the host refuses puts back what went before,
    // so the action keeps either all of the new settings or none.
    struct Values {
        QString program, arguments, folder, exitCodes;
        uint32_t timeLimit = 0, lines = 0;
    };

    // Returns false when the host refused a write, after putting back the earlier ones. True with
    // nothing queued means nothing had changed.
    bool Store() const {
        struct Write {
            int16_t rid;
            bool number;
            QString text, old;
            uint32_t value = 0, oldValue = 0;
        };
        std::vector<Write> writes;
        // A text is queued only when it differs from the one read at opening. It is compared after
        // the same trimming Problem measured.
        auto text = [&](int16_t rid, const QString& now, const QString& old) {
            if (now != old) writes.push_back({rid, false, now, old});
        };
        auto number = [&](int16_t rid, const QSpinBox* box, uint32_t old) {
            // An untouched box keeps the stored number, even one it cannot hold.
            if (static_cast<uint32_t>(box->value()) == std::min<uint32_t>(old, INT_MAX)) return;
            writes.push_back({rid, true, {}, {}, static_cast<uint32_t>(box->value()), old});
        };
        // Writes are queued in this order, and a rollback undoes them in reverse.
        text(kProgramRid, program_->text().trimmed(), stored_.program);
        text(kArgumentsRid, arguments_->text(), stored_.arguments);
        text(kWorkingFolderRid, folder_->text().trimmed(), stored_.folder);
        number(kTimeLimitRid, timeLimit_, stored_.timeLimit);
        text(kAcceptedExitCodesRid, exitCodes_->text().trimmed(), stored_.exitCodes);
        number(kOutputLinesRid, lines_, stored_.lines);
        for (size_t i = 0; i < writes.size(); ++i) {
            const Write& w = writes[i];
            if (w.number ? props_.SetNumber(w.rid, w.value) : props_.SetText(w.rid, w.text))
                continue;
            // Walks back from the write before the refused one down to the first, restoring the
            // old values. The refused write took no effect, and the replies to the restoring
            // writes are not checked.
            while (i-- > 0) {
                const Write& done = writes[i];
                if (done.number)
                    props_.SetNumber(done.rid, done.oldValue);
                else
                    props_.SetText(done.rid, done.old);
            }
            return false;
        }
        return true;
    }

    // A week: the longest limit the box offers.
    static constexpr uint32_t kTimeLimitChoice = 7 * 24 * 3600;

    // Held by reference, so the Properties must outlive the dialog. In ZKRunProgramSettings it
    // does, being declared first in the same scope.
    const Properties& props_;
    Values stored_;
    // Created without parents and reparented to the dialog through its layouts, so the dialog
    // deletes them.
    QLineEdit *program_, *arguments_, *folder_, *exitCodes_;
    QSpinBox *timeLimit_, *lines_;
};

}  // namespace

// Returns 1 only when the user accepted and every change was stored. It returns 0 without a host
// table or Send, without a QApplication, on Cancel (including after a refused store, which keeps
// the dialog open) and on any exception.
extern "C" __attribute__((visibility("default"))) int ZKRunProgramSettings(
    const ZKHostFunctions* host, ZKHwnd hwnd, ZKActionHandle handle) {
    // Only a program with windows can show one; a headless host has a plain
    // core application and gets a refusal instead of a crash.
    if (!host || !host->Send || !qobject_cast<QApplication*>(QCoreApplication::instance()))
        return 0;
    try {
        Properties props(*host, hwnd, handle);
        // The active window may be null, in which case the dialog has no parent.
        SettingsDialog dlg(props, QApplication::activeWindow());
        // exec runs a modal event loop until accept or reject closes the dialog.
        return dlg.exec() == QDialog::Accepted ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

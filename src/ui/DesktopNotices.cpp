/*
 * Shows desktop notices as the main window's tray message and opens a job when one is clicked. A
 * TTrayNotices object, found or made as a named child of the window, remembers the last message
 * and holds one connection to the current tray icon's click signal, which calls OpenRun for that
 * message's job. TrayNoticeOf wraps this in a callable for any thread: on the main thread it shows
 * the message at once, elsewhere it queues the work to the main thread and waits on a future for
 * at most the given time.
 */
#include "ui/DesktopNotices.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QThread>
#include <chrono>
#include <future>
#include <memory>

#include "ui/MainWindow.h"

namespace zk40::ui {

namespace {
// Kept on the window: what the tray showed last, for a click on it.
class TTrayNotices : public QObject {
public:
    // With the window as parent, Qt deletes this object together with the window.
    explicit TTrayNotices(TMainWindow* window) : QObject(window), window_(window) {
        setObjectName(QStringLiteral("trayNotices"));
    }
    static TTrayNotices* Of(TMainWindow& window) {
        // Only this file makes an object of that name on the window.
        auto* n =
            window.findChild<QObject*>(QStringLiteral("trayNotices"), Qt::FindDirectChildrenOnly);
        // Made on first use and found again by name after that, so each window has one.
        return n ? static_cast<TTrayNotices*>(n) : new TTrayNotices(&window);
    }
    bool Show(const TrayNoticeShown& notice, std::string* error) {
        QSystemTrayIcon* tray = window_->Tray();
        if (!tray || !tray->isVisible()) {
            *error = "the window has no tray icon to show it (System > Properties)";
            return false;
        }
        // The window makes a new icon when the tray is turned off and on.
        if (tray != connected_) {
            connected_ = tray;
            connect(tray, &QSystemTrayIcon::messageClicked, this,
                    [this] { OpenRun(*window_, last_.jobId, last_.runId); });
        }
        // Stored before the message appears, so a click on it finds its own job.
        last_ = notice;
        tray->showMessage(QString::fromStdString(notice.summary),
                          QString::fromStdString(notice.body));
        return true;
    }
    const TrayNoticeShown& Last() const { return last_; }

private:
    TMainWindow* window_;
    QPointer<QSystemTrayIcon> connected_;
    TrayNoticeShown last_;
};
}  // namespace

void OpenRun(TMainWindow& window, uint32_t jobId, int64_t /*runId*/) {
    window.BringToFront();
    QTreeWidgetItem* item = window.JobItem(jobId);
    // A deleted job has no tree item; runId plays no part in choosing the node.
    if (!item) {
        window.ShowStatus("Notification:  the job of that message is no longer there");
        return;
    }
    item->setExpanded(true);
    window.Tree()->setCurrentItem(item);
    window.Tree()->scrollToItem(item);
}

TrayNotice TrayNoticeOf(TMainWindow& window, int timeoutMs) {
    QPointer<TMainWindow> target(&window);
    return [target, timeoutMs](uint32_t jobId, int64_t runId, const std::string& summary,
                               const std::string& body, std::string* error) {
        struct Answer {
            bool shown = false;
            std::string why;
        };
        // Held by a shared pointer, so the queued lambda can still set the value after a caller
        // that timed out has returned.
        auto promise = std::make_shared<std::promise<Answer>>();
        std::future<Answer> answer = promise->get_future();
        TrayNoticeShown notice{jobId, runId, summary, body};
        // On the main thread, a queued call could not run while this thread waits for it, so the
        // work is done directly.
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
            if (!target) {
                if (error) *error = "the window is closed";
                return false;
            }
            std::string why;
            const bool shown = TTrayNotices::Of(*target)->Show(notice, &why);
            if (!shown && error) *error = why;
            return shown;
        }
        // The application object outlives every window; the window itself
        // may be gone by the time the main thread gets to this.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [target, promise, notice] {
                Answer a;
                if (!target)
                    a.why = "the window is closed";
                else
                    a.shown = TTrayNotices::Of(*target)->Show(notice, &a.why);
                promise->set_value(std::move(a));
            },
            Qt::QueuedConnection);
        if (answer.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
            if (error) *error = "the window did not answer";
            return false;
        }
        Answer a = answer.get();
        if (!a.shown && error) *error = a.why;
        return a.shown;
    };
}

TrayNoticeShown LastTrayNotice(const TMainWindow& window) {
    auto* n = window.findChild<QObject*>(QStringLiteral("trayNotices"), Qt::FindDirectChildrenOnly);
    return n ? static_cast<const TTrayNotices*>(n)->Last() : TrayNoticeShown{};
}

}  // namespace zk40::ui

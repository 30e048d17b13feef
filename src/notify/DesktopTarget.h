#pragma once
// The desktop target: a notification bubble through the freedesktop
// notification service on the session bus, or, where no session bus or no
// such service is there, the message of the window's tray icon. Clicking
// either opens the run in the window.
//
// Threads. Send() runs on the notification queue's worker. It talks over a
// bus connection of this target's own (QDBusConnection::connectToBus under
// a name no other part uses), made on first use: Qt D-Bus serves every
// connection from its own thread, so a blocking call from the worker waits
// only for the service, never for the main thread, and a main thread that
// waits for the worker (shutdown) cannot deadlock with it. The service's
// signals (a click, a bubble closed) come to this object, which lives on the
// main thread, so the window is opened from there. Like every target, it
// outlives the worker that sends through it.
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "notify/NotifyTarget.h"

namespace zk40 {

class TDesktopTarget : public QObject, public INotifyTarget {
    Q_OBJECT
public:
    // Shows the message another way (the tray icon); called on the worker.
    // True when shown, else false with the reason in *error.
    using Fallback = std::function<bool(uint32_t jobId, int64_t runId, const std::string& summary,
                                        const std::string& body, std::string* error)>;
    // Opens a job's run in the window; called on the main thread.
    using OpenRun = std::function<void(uint32_t jobId, int64_t runId)>;

    // busAddress: "" for the user's session bus, else the address of the bus
    // to use (a private one).
    explicit TDesktopTarget(QString busAddress = {}, QObject* parent = nullptr);
    ~TDesktopTarget() override;

    // Either may be set or replaced at any time (the window comes and goes).
    void SetFallback(Fallback fallback);
    void SetOpenRun(OpenRun open);

    std::string Kind() const override { return "desktop"; }
    bool Send(const Notification& n, const std::string& to, std::string* error) override;

    // The few lines a bubble has room for: the status, and the count of
    // messages the rate limit held back.
    static std::string ShortBody(const Notification& n);

    // How long Send waits for the service's answer.
    static constexpr int kCallTimeoutMs = 10000;
    // Bubbles still remembered for a click; the oldest are forgotten first.
    static constexpr size_t kRemembered = 200;

private slots:
    void OnActionInvoked(uint id, const QString& action);
    void OnNotificationClosed(uint id, uint reason);

private:
    struct Shown {
        uint32_t jobId = 0;
        int64_t runId = 0;
    };
    // Connects (again) when there is no connection; false with why not.
    // Called with mutex_ held.
    bool EnsureConnected(std::string* error);
    bool SendFallback(const Notification& n, const std::string& summary, const std::string& body,
                      const std::string& why, std::string* error);

    const QString busAddress_;
    const QString connectionName_;
    std::mutex mutex_;
    bool connected_ = false;
    std::map<uint32_t, Shown> shown_;  // bubble id -> its run; ids grow, so oldest first
    Fallback fallback_;
    OpenRun open_;
};

}  // namespace zk40

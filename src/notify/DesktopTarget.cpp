/*
 * Shows a run's result as a desktop bubble by calling the freedesktop Notify method over a D-Bus
 * connection owned by this target, and hands the message to the fallback callback when no
 * connection or no answering service is found. Each bubble id the service returns is remembered
 * with its job and run, so that a later ActionInvoked signal for the default action can call the
 * OpenRun callback with them, while NotificationClosed forgets the id. mutex_ guards the
 * connection flag, the remembered bubbles and both callbacks. Each callback is copied under the
 * lock and called after it is released, and the blocking Notify call is also made without the
 * lock.
 */
#include "notify/DesktopTarget.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QMetaObject>
#include <QVariantMap>
#include <atomic>

namespace zk40 {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// The action a click on the bubble itself invokes.
const QString kDefaultAction = QStringLiteral("default");

// The counter is shared by every target in the process, so the first target is named
// "zk40-desktop-notify-1", the next "-2", and so on. connectToBus under a name already in use
// returns that existing connection, so distinct names keep two targets from sharing one.
QString UniqueConnectionName() {
    static std::atomic<unsigned> next{0};
    return QStringLiteral("zk40-desktop-notify-%1").arg(++next);
}
}  // namespace

TDesktopTarget::TDesktopTarget(QString busAddress, QObject* parent)
    : QObject(parent),
      busAddress_(std::move(busAddress)),
      connectionName_(UniqueConnectionName()) {}

// Disconnects only when a connection was actually opened, so a target that never sent anything
// leaves the bus alone.
TDesktopTarget::~TDesktopTarget() {
    std::lock_guard lock(mutex_);
    if (connected_) QDBusConnection::disconnectFromBus(connectionName_);
}

void TDesktopTarget::SetFallback(Fallback fallback) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(fallback);
}

void TDesktopTarget::SetOpenRun(OpenRun open) {
    std::lock_guard lock(mutex_);
    open_ = std::move(open);
}

// For example, an empty Status, Result 0 and Suppressed 3 give "The run succeeded." followed by a
// new line and "(3 earlier messages were held back.)". With Suppressed 1 the note reads "1 earlier
// message was held back."
std::string TDesktopTarget::ShortBody(const Notification& n) {
    std::string body = n.Status;
    if (n.Status.empty()) body = n.Result == 0 ? "The run succeeded." : "The run failed.";
    if (n.Suppressed)
        body += "\n(" + std::to_string(n.Suppressed) + " earlier message" +
                (n.Suppressed == 1 ? " was" : "s were") + " held back.)";
    return body;
}

bool TDesktopTarget::EnsureConnected(std::string* error) {
    if (connected_) {
        // A session bus that went away (the user logged out and in again)
        // leaves a dead connection; the next message makes a new one.
        if (QDBusConnection(connectionName_).isConnected()) return true;
        // The name is released first, because connectToBus under a name still registered would
        // hand back the dead connection.
        QDBusConnection::disconnectFromBus(connectionName_);
        connected_ = false;
    }
    // With no explicit address and neither variable set, no session bus is tried at all and the
    // message goes to the fallback.
    if (busAddress_.isEmpty() && qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
        qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        *error = "there is no session bus";
        return false;
    }
    QDBusConnection conn =
        busAddress_.isEmpty()
            ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_)
            : QDBusConnection::connectToBus(busAddress_, connectionName_);
    if (!conn.isConnected()) {
        const QString why = conn.lastError().message();
        // A failed connection stays registered under its name, so it is dropped here and the next
        // Send tries a new connection.
        QDBusConnection::disconnectFromBus(connectionName_);
        *error = "there is no session bus" +
                 (why.isEmpty() ? std::string() : " (" + why.toStdString() + ")");
        return false;
    }
    // Some services send their signals to the sender of Notify alone, others
    // to everyone: listening on the connection that sends catches both.
    conn.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(OnActionInvoked(uint, QString)));
    conn.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(OnNotificationClosed(uint, uint)));
    connected_ = true;
    return true;
}

bool TDesktopTarget::Send(const Notification& n, const std::string& /*to*/, std::string* error) {
    const std::string summary = n.Subject();
    const std::string body = ShortBody(n);
    std::string why;
    bool connected;
    {
        std::lock_guard lock(mutex_);
        // Only the connection check holds the lock. The blocking call below runs without it, so
        // the main thread's slots can take the lock while the service is slow.
        connected = EnsureConnected(&why);
    }
    if (!connected) return SendFallback(n, summary, body, why, error);
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("zarkell40"));
    hints.insert(QStringLiteral("category"), n.Result == 0 ? QStringLiteral("transfer.complete")
                                                           : QStringLiteral("transfer.error"));
    // The arguments are app name, replaces-id 0 (a new bubble), icon, summary, body, the actions
    // as key and label pairs ("default" labelled "Open"), hints, and an expiry of -1 (the
    // service's default).
    call << QStringLiteral("Zarkell'40") << uint(0) << QStringLiteral("zarkell40")
         << QString::fromStdString(summary) << QString::fromStdString(body)
         << QStringList{kDefaultAction, QStringLiteral("Open")} << hints << int(-1);
    // The service's answer is awaited on this (the worker's) thread; the
    // connection's own thread reads it.
    const QDBusMessage reply =
        QDBusConnection(connectionName_).call(call, QDBus::Block, kCallTimeoutMs);
    // Anything other than a reply carrying exactly one argument, the new bubble's id, goes to the
    // fallback. ServiceUnknown means nothing on the bus owns the notification name.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        why =
            reply.type() == QDBusMessage::ErrorMessage &&
                    reply.errorName() == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown")
                ? "no desktop notification service is running"
                : "the desktop notification service did not answer (" +
                      reply.errorMessage().toStdString() + ")";
        return SendFallback(n, summary, body, why, error);
    }
    const uint32_t id = reply.arguments().at(0).toUInt();
    std::lock_guard lock(mutex_);
    shown_[id] = {n.JobId, n.RunId};
    while (shown_.size() > kRemembered) shown_.erase(shown_.begin());
    return true;
}

bool TDesktopTarget::SendFallback(const Notification& n, const std::string& summary,
                                  const std::string& body, const std::string& why,
                                  std::string* error) {
    Fallback fallback;
    {
        std::lock_guard lock(mutex_);
        fallback = fallback_;
    }
    // Example error: "no desktop notification service is running, and there is no window with a
    // tray icon to show it".
    if (!fallback) {
        if (error) *error = why + ", and there is no window with a tray icon to show it";
        return false;
    }
    std::string trayWhy;
    if (fallback(n.JobId, n.RunId, summary, body, &trayWhy)) return true;
    if (error) *error = why + ", and " + trayWhy;
    return false;
}

void TDesktopTarget::OnActionInvoked(uint id, const QString& action) {
    // Only the bubble's own action opens the run; other programs' bubbles
    // (the signal may be sent to everyone) are not ours.
    if (action != kDefaultAction) return;
    Shown run;
    OpenRun open;
    {
        std::lock_guard lock(mutex_);
        auto it = shown_.find(id);
        // An id that was never remembered, was already closed or was trimmed away is ignored.
        if (it == shown_.end()) return;
        run = it->second;
        open = open_;
    }
    if (open) open(run.jobId, run.runId);
}

void TDesktopTarget::OnNotificationClosed(uint id, uint /*reason*/) {
    // The reason is not checked, so any close (expiry, dismissal, a click) forgets the bubble. Ids
    // of other programs' bubbles erase nothing.
    std::lock_guard lock(mutex_);
    shown_.erase(id);
}

}  // namespace zk40

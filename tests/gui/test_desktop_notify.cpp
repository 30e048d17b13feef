// Desktop notifications on a private D-Bus session (dbus-run-session) with a
// notification service of the test's own on it: what the target sends,
// that a click on the bubble opens the run in the real window, and the
// tray icon's message where no service or no bus answers.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QProcess>
#include <QSystemTrayIcon>
#include <chrono>
#include <future>
#include <thread>

#include "WindowFixture.h"
#include "notify/DesktopTarget.h"
#include "ui/DesktopNotices.h"

using namespace zk40;
using namespace zk40::ui;
using namespace zk40test;

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

// The notification service: records every Notify and answers with the next
// id, as a desktop's does.
class TRecordingNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Call {
        QString app, icon, summary, body;
        QStringList actions;
        QVariantMap hints;
    };
    std::vector<Call> calls;

public slots:
    uint Notify(const QString& app, uint /*replaces*/, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints,
                int /*timeout*/) {
        calls.push_back({app, icon, summary, body, actions, hints});
        return static_cast<uint>(calls.size()) + 100;
    }
    QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }
    void CloseNotification(uint) {}
};

// A session bus of the test's own, from dbus-run-session, with no service
// on it that the test did not put there.
class PrivateBus {
public:
    explicit PrivateBus(const TempDir& dir) {
        const QString config = QString::fromStdString(dir / "bus.conf");
        QFile f(config);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral(
                    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                    "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                    "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                    "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                    .arg(QString::fromStdString(dir.path()))
                    .toUtf8());
        f.close();
        // The session lives as long as the child reads its input.
        session_.start(QStringLiteral("dbus-run-session"),
                       {QStringLiteral("--config-file=") + config, QStringLiteral("--"),
                        QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                        QStringLiteral("echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat")});
        EXPECT_TRUE(session_.waitForStarted(10000)) << "dbus-run-session is not installed";
        while (!session_.canReadLine() && session_.waitForReadyRead(10000)) {
        }
        address = QString::fromUtf8(session_.readLine()).trimmed();
        EXPECT_FALSE(address.isEmpty()) << session_.readAllStandardError().toStdString();
    }
    ~PrivateBus() {
        session_.closeWriteChannel();
        if (!session_.waitForFinished(10000)) session_.kill();
        session_.waitForFinished(5000);
    }
    QString address;

private:
    QProcess session_;
};

struct DesktopNotifyTest : WindowFixture {
    std::unique_ptr<PrivateBus> bus;
    std::vector<std::pair<uint32_t, int64_t>> opened;

    void SetUp() override {
        WindowFixture::SetUp();
        bus = std::make_unique<PrivateBus>(dir);
    }
    void TearDown() override {
        WindowFixture::TearDown();
        TMainWindow::TrayAvailable = nullptr;
        bus.reset();
    }
    // The target as the program sets it up: a click opens the run in the
    // window (counted here as well), the tray shows what the bus cannot.
    std::unique_ptr<TDesktopTarget> Target(const QString& address) {
        auto t = std::make_unique<TDesktopTarget>(address);
        t->SetOpenRun([this](uint32_t job, int64_t run) {
            opened.emplace_back(job, run);
            OpenRun(*window, job, run);
        });
        t->SetFallback(TrayNoticeOf(*window));
        return t;
    }
    // Send as the queue does, on a worker thread, while this (the main)
    // thread goes on serving the window and the service.
    bool SendFromWorker(TDesktopTarget& target, const Notification& n, std::string* error) {
        std::future<bool> done =
            std::async(std::launch::async, [&] { return target.Send(n, "", error); });
        while (done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
            QCoreApplication::processEvents();
        return done.get();
    }
    // Serves events until done() holds; false if it never did.
    static bool Until(const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    }
    static Notification Failed(uint32_t job, const std::string& name, int64_t run) {
        Notification n;
        n.JobId = job;
        n.JobName = name;
        n.RunId = run;
        n.Event = kNotifyFailure;
        n.Result = 1;
        n.Status = "Run Program: exit code 3";
        n.Suppressed = 2;
        return n;
    }
};

TEST_F(DesktopNotifyTest, TheServiceGetsTheMessageAndAClickOnItOpensTheRun) {
    const uint32_t backup = AddJob("backup");
    const uint32_t report = AddJob("report");
    Start();
    TRecordingNotifications service;
    QDBusConnection serviceBus =
        QDBusConnection::connectToBus(bus->address, QStringLiteral("test-notification-service"));
    ASSERT_TRUE(serviceBus.isConnected());
    ASSERT_TRUE(serviceBus.registerObject(kPath, &service, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(serviceBus.registerService(kInterface));
    std::unique_ptr<TDesktopTarget> target = Target(bus->address);
    EXPECT_EQ(target->Kind(), "desktop");

    const Notification first = Failed(backup, "backup", 41);
    const Notification second = Failed(report, "report", 42);
    std::string error;
    ASSERT_TRUE(SendFromWorker(*target, first, &error)) << error;
    ASSERT_TRUE(SendFromWorker(*target, second, &error)) << error;
    ASSERT_EQ(service.calls.size(), 2u);
    const TRecordingNotifications::Call& c = service.calls[0];
    EXPECT_EQ(c.app, "Zarkell'40");
    EXPECT_EQ(c.summary.toStdString(), first.Subject());
    EXPECT_EQ(c.body, "Run Program: exit code 3\n(2 earlier messages were held back.)");
    EXPECT_EQ(c.actions, (QStringList{"default", "Open"}));
    EXPECT_EQ(c.hints.value("desktop-entry").toString(), "zarkell40");
    EXPECT_TRUE(LastTrayNotice(*window).summary.empty()) << "the tray was not needed";

    auto signal = [&](const char* name, const QVariantList& args) {
        QDBusMessage m = QDBusMessage::createSignal(kPath, kInterface, QString::fromUtf8(name));
        m.setArguments(args);
        ASSERT_TRUE(serviceBus.send(m));
    };
    // Signals of the same sender arrive in order: the ones that must be
    // ignored (another action, another program's bubble) come first, so
    // by the time the click on the second bubble has opened its run they
    // have been handled.
    Select(window->QueueItem());
    signal("ActionInvoked", {uint(101), QStringLiteral("other-action")});
    signal("ActionInvoked", {uint(7), QStringLiteral("default")});
    signal("ActionInvoked", {uint(102), QStringLiteral("default")});
    ASSERT_TRUE(Until([&] { return !opened.empty(); }));
    EXPECT_EQ(window->SelectedJob(), report);
    EXPECT_TRUE(window->isVisible());

    // A bubble the service has closed is forgotten; the first is still there.
    signal("NotificationClosed", {uint(102), uint(2)});
    signal("ActionInvoked", {uint(102), QStringLiteral("default")});
    signal("ActionInvoked", {uint(101), QStringLiteral("default")});
    ASSERT_TRUE(Until([&] { return opened.size() >= 2; }));
    EXPECT_EQ(window->SelectedJob(), backup);
    EXPECT_TRUE(window->JobItem(backup)->isExpanded());
    const std::vector<std::pair<uint32_t, int64_t>> want{{report, 42}, {backup, 41}};
    EXPECT_EQ(opened, want);

    serviceBus.unregisterService(kInterface);
    QDBusConnection::disconnectFromBus(QStringLiteral("test-notification-service"));
}

TEST_F(DesktopNotifyTest, WithoutAServiceOrABusTheTrayShowsTheMessageAndItsClickOpensTheRun) {
    TMainWindow::TrayAvailable = [] { return true; };
    const uint32_t backup = AddJob("backup");
    AddJob("report");
    Start();
    ASSERT_NE(window->Tray(), nullptr);
    // {what is missing, the bus address}
    const std::pair<const char*, QString> cases[] = {
        {"no notification service", bus->address},
        {"no bus", QString::fromStdString("unix:path=" + (dir / "no-bus-here"))},
    };
    for (const auto& [what, address] : cases) {
        SCOPED_TRACE(what);
        opened.clear();
        std::unique_ptr<TDesktopTarget> target = Target(address);
        const Notification n = Failed(backup, "backup", 7);
        std::string error;
        ASSERT_TRUE(SendFromWorker(*target, n, &error)) << error;
        const TrayNoticeShown shown = LastTrayNotice(*window);
        EXPECT_EQ(shown.summary, n.Subject());
        EXPECT_EQ(shown.body, TDesktopTarget::ShortBody(n));
        EXPECT_EQ(shown.jobId, backup);

        Select(window->QueueItem());
        emit window->Tray()->messageClicked();
        EXPECT_EQ(window->SelectedJob(), backup);
    }
}

// The target the program itself makes is lent the window's tray and its
// way to open a job when the window attaches, with nothing set by hand.
TEST_F(DesktopNotifyTest, TheProgramsOwnTargetShowsThroughTheWindowItWasAttachedTo) {
    TMainWindow::TrayAvailable = [] { return true; };
    // A session bus without a notification service: only the tray can show it.
    const QByteArray before = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus->address.toUtf8());
    const uint32_t backup = AddJob("backup");
    AddJob("report");
    Start();
    ASSERT_NE(window->Tray(), nullptr);
    const Notification n = Failed(backup, "backup", 7);
    std::string error;
    const bool sent = SendFromWorker(client->DesktopNotifier(), n, &error);
    if (before.isNull())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", before);
    ASSERT_TRUE(sent) << error;
    EXPECT_EQ(LastTrayNotice(*window).summary, n.Subject());
    Select(window->QueueItem());
    emit window->Tray()->messageClicked();
    EXPECT_EQ(window->SelectedJob(), backup);
}

TEST_F(DesktopNotifyTest, AClickForAJobThatIsGoneSaysSoAndSelectsNothingElse) {
    const uint32_t backup = AddJob("backup");
    Start();
    Select(window->JobItem(backup));
    OpenRun(*window, backup + 1000, 5);
    EXPECT_EQ(window->SelectedJob(), backup);
    EXPECT_EQ(Bar("bar3Message"), "Notification:  the job of that message is no longer there");
}

TEST_F(DesktopNotifyTest, WithNeitherAServiceNorATrayIconTheReasonIsGiven) {
    // The offscreen platform has no notification area, so no tray icon.
    const uint32_t backup = AddJob("backup");
    Start();
    ASSERT_EQ(window->Tray(), nullptr);
    std::unique_ptr<TDesktopTarget> target = Target(bus->address);
    std::string error;
    EXPECT_FALSE(SendFromWorker(*target, Failed(backup, "backup", 7), &error));
    EXPECT_NE(error.find("no desktop notification service is running"), std::string::npos) << error;
    EXPECT_NE(error.find("tray icon"), std::string::npos) << error;

    // Headless: no window gave a way to show it at all.
    TDesktopTarget alone(bus->address);
    error.clear();
    EXPECT_FALSE(alone.Send(Failed(backup, "backup", 7), "", &error));
    EXPECT_NE(error.find("no window"), std::string::npos) << error;
}

}  // namespace

#include "test_desktop_notify.moc"

#pragma once
// The window's part in desktop notifications: it shows a notification as
// its tray icon's message when the desktop has no notification service, and
// it opens a job's run when a notification, or that message, is clicked.
// The desktop target (notify/DesktopTarget.h) is given these as its
// fallback and its way to open a run.
#include <cstdint>
#include <functional>
#include <string>

namespace zk40::ui {

class TMainWindow;

// Brings the window up with the job's node selected and opened, so its
// actions' last statuses (the run's) show. A job deleted since says so in
// the status bar. Main thread.
void OpenRun(TMainWindow& window, uint32_t jobId, int64_t runId);

// Shows summary and body as the tray icon's message; a click on it opens
// the run. Callable from any thread: the message is shown on the main
// thread, which is waited for at most timeoutMs (a main thread that is
// busy, or waits for the caller, is not waited for). False with the reason
// when there is no tray icon or the window did not answer.
using TrayNotice = std::function<bool(uint32_t jobId, int64_t runId, const std::string& summary,
                                      const std::string& body, std::string* error)>;
TrayNotice TrayNoticeOf(TMainWindow& window, int timeoutMs = 5000);

// The last message shown through the tray, for the click on it.
struct TrayNoticeShown {
    uint32_t jobId = 0;
    int64_t runId = 0;
    std::string summary, body;
};
TrayNoticeShown LastTrayNotice(const TMainWindow& window);

}  // namespace zk40::ui

// Messages about runs' results: the queue is made with the client, and a
// reaped run that is its job's final result is handed to it.
#include "base/Client.h"
#include "notify/DesktopTarget.h"
#include "notify/MailTarget.h"
#include "notify/WebhookTarget.h"
#include "store/AppStore.h"

namespace zk40 {

void TZarkellClient::SetUpNotifications() {
    // Read afresh for every message, so a change from zk40 or the window
    // needs no restart.
    NotifySettingsFn settings = [this] { return LoadNotifyTargets(app_.base); };
    notify_ = std::make_unique<TNotifyQueue>(app_.Store(), settings);
    notify_->AddTarget(MakeMailTarget(settings));
    notify_->AddTarget(MakeWebhookTarget(settings));
    // Made here, on the main thread, where its clicks arrive; a window that
    // comes later gives it the tray and a way to open a run.
    auto desktop = std::make_unique<TDesktopTarget>();
    desktop_ = desktop.get();
    notify_->AddTarget(std::move(desktop));
    notify_->SetStatus(
        [this](const std::string& text) { pump_->PostCall([this, text] { ShowStatus(text); }); });
}

void TZarkellClient::NoteRunEnd(TJob& job) {
    RunEnd end;
    {
        TSync::TLock lock(job);
        end.Failed = (job.LastStat.Get() & 0xFFFF) != 0;
        // An abort by the user is neither a failure nor a success.
        if (job.AbortedByUser && end.Failed) return;
        // A failed try with a retry to come is not the run's result yet
        // (the same rule as the next-run computation's).
        if (end.Failed && job.RetriesDone < static_cast<int16_t>(job.RetryCount.Get())) return;
        end.JobId = job.Id();
        end.JobName = job.Name.Get();
        end.Start = job.LastRun.Get();
    }
    // Most jobs ask for nothing: one value read tells.
    if ((job.Key().GetDword("NotifyOn", 0) & kNotifyAll) == 0) return;
    end.Notify = ReadJobNotify(job.Key());
    end.End = clock_.Now();
    end.Status = end.Failed ? "Failed" : "Completed";
    // Posted: the run's history record, posted by the run as it ended, is
    // written first, and the queue finds it.
    pump_->PostCall([this, end = std::move(end)]() mutable { notify_->RunEnded(std::move(end)); });
}

}  // namespace zk40

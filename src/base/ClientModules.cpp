// The client as the modules' host: the host function table, the messages a
// module sends from a job's thread, and running or stopping an action.
#include <algorithm>

#include "base/Client.h"
#include "jobs/ActionHandle.h"
#include "jobs/ClientView.h"
#include "store/Trace.h"

namespace zk40 {

namespace {

intptr_t HostSend(ZKHwnd hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
    if (!hwnd) return 0;
    return static_cast<TZarkellClient*>(hwnd)->HostSend(msg, wparam, lparam);
}

int HostPost(ZKHwnd hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
    if (!hwnd) return 0;
    static_cast<TZarkellClient*>(hwnd)->Pump().Post(msg, wparam, lparam);
    return 1;
}

const ZKHostFunctions kHostFunctions = {
    sizeof(ZKHostFunctions), ZK_HOST_VERSION, &HostSend, &HostPost, &HostAlloc, &HostFree};

}  // namespace

const ZKHostFunctions* TZarkellClient::HostFunctions() { return &kHostFunctions; }

// ---- running actions (job threads) ----

intptr_t TZarkellClient::HostSend(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
    TJob* job = pump_->OnMainThread() ? nullptr : JobRunOnThisThread();
    if (job) {
        intptr_t result = 0;
        switch (services_->OnJobThread(*job, msg, wparam, lparam, &result)) {
            case THostServices::JobThreadAnswer::Answered:
                return result;
            case THostServices::JobThreadAnswer::Post:
                pump_->Post(msg, wparam, lparam);
                return 1;
            case THostServices::JobThreadAnswer::Send:
                break;
        }
    }
    return pump_->Send(msg, wparam, lparam);
}

bool TZarkellClient::RunAction(TAction& action) {
    ActionIdentity id = action.Identity();
    const uint32_t handle = action.Handle();
    std::shared_ptr<TActionTypeModule> module = modules_->FindModule(id.vendor, id.module);
    bool ok = module && module->RunAction(Hwnd(), id.action, handle);
    if (!module) {
        std::string why = modules_->WhyNotLoaded(id.vendor, id.module);
        PostActionStatus(handle, "Action Status: Action module " + id.vendor + ":" + id.module +
                                     " is not loaded" + (why.empty() ? "" : ": " + why));
    }
    TSync::TLock lock(action);
    action.LastStat = ok ? 0 : 1;
    return ok;
}

bool TZarkellClient::StopAction(TAction& action) {
    ActionIdentity id = action.Identity();
    auto module = modules_->FindModule(id.vendor, id.module);
    return module && module->StopAction(Hwnd(), id.action, action.Handle());
}

void TZarkellClient::PostActionStatus(uint32_t handle, const std::string& text) {
    pump_->Post(ZKM_ACTION_STATUS, handle, reinterpret_cast<intptr_t>(HostStrdup(text)));
}

void TZarkellClient::PostActionStarting(uint32_t handle) {
    pump_->PostCall([this, handle] {
        TAction* a = ResolveActionHandle(handle);
        if (!a) return;
        bool hadStatus2;
        {
            TSync::TLock lock(*a);
            a->StatusReported = 0;
            hadStatus2 = !a->Status2.Get().empty();
            if (hadStatus2) a->Status2 = "";
        }
        // What the action showed and kept of an earlier run is not this
        // run's: a run whose module never gets to replace it (not loaded,
        // skipped) must show nothing rather than the old lines.
        if (hadStatus2) view_.ActionChanged(handle, ActionField::Status2);
        if (a->Job()->ChildCount(handle) != 0) {
            a->Job()->DeleteChildren(handle);
            view_.ChildrenChanged(handle);
        }
    });
}

void TZarkellClient::PostActionEnded(uint32_t handle, const std::string& fallbackText) {
    pump_->PostCall([this, handle, fallbackText] {
        TAction* a = ResolveActionHandle(handle);
        if (!a) return;
        {
            TSync::TLock lock(*a);
            if (!a->StatusReported) a->Status = fallbackText;
        }
        view_.ActionChanged(handle, ActionField::Status);
    });
}

void TZarkellClient::PostToMainThread(std::function<void()> call) {
    pump_->PostCall(std::move(call));
}

bool TZarkellClient::AnyJobRunning() {
    for (auto& t : threads_)
        if (t->CurrentStatus() == TThread::Running) return true;
    return false;
}

namespace {
// Whether any action of the job has an identity that pred accepts. The
// actions are listed under the job's lock and read under their own, never
// both at once: a job thread takes them in that order too.
template <typename Pred>
bool AnyActionModule(TJob& job, Pred pred) {
    std::vector<TAction*> actions;
    {
        TSync::TLock lock(job);
        for (size_t i = 0; TAction* a = job.ActionAt(i); ++i) actions.push_back(a);
    }
    for (TAction* a : actions)
        if (pred(a->Identity())) return true;
    return false;
}
}  // namespace

bool TZarkellClient::JobUsesModule(TJob& job, const std::string& vendor,
                                   const std::string& module) const {
    return AnyActionModule(
        job, [&](const ActionIdentity& id) { return id.vendor == vendor && id.module == module; });
}

std::vector<std::string> TZarkellClient::JobsOfActionType(const ActionIdentity& type) {
    std::vector<std::string> names;
    for (TJob* job : AllJobs())
        if (AnyActionModule(*job, [&](const ActionIdentity& id) {
                return id.vendor == type.vendor && id.module == type.module &&
                       id.action == type.action;
            }))
            names.push_back(JobName(*job));
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> TZarkellClient::JobsUsingModule(const std::string& vendor,
                                                         const std::string& module) {
    // A whole run, not the action running now: a later action of the job
    // must not find its module gone half-way through.
    std::vector<std::string> names;
    for (auto& t : threads_)
        if (t->CurrentStatus() == TThread::Running && JobUsesModule(t->Job(), vendor, module))
            names.push_back(JobName(t->Job()));
    return names;
}

bool TZarkellClient::WaitsForInstall(TJob& job) const {
    if (!updates_->AnyInstallPending()) return false;
    return AnyActionModule(
        job, [&](const ActionIdentity& id) { return updates_->InstallPending(id.vendor, id.module); });
}

bool TZarkellClient::WaitServing(const std::function<bool()>& done, int timeoutMs) {
    return pump_->WaitServing(done, timeoutMs);
}

}  // namespace zk40

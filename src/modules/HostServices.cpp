/*
 * Answers the messages that action modules and job threads send to the host. `Handle` runs on the
 * main thread: it first serves the messages that need no action, then resolves `wparam` to an
 * action and routes the rest. `OnJobThread` decides on a job thread whether a message can be
 * answered there, posted one-way, or must be sent to `Handle`. Status and cost reports update
 * fields of the action under its lock, write the job's run record under the crash key, and then
 * tell the view. Memory passed across the module boundary goes through `HostAlloc` and `HostFree`.
 */
#include "modules/HostServices.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "jobs/ActionHandle.h"
#include "jobs/Job.h"
#include "jobs/JobSettings.h"
#include "modules/DateExpand.h"
#include "modules/ModuleHost.h"
#include "scheduler/CrashLog.h"
#include "scheduler/ProcessGroups.h"
#include "store/Trace.h"
#include "support/ErrorText.h"

namespace zk40 {

// Asks for at least one byte, so a zero-size request does not depend on what `malloc(0)` returns.
void* HostAlloc(size_t bytes) { return malloc(bytes ? bytes : 1); }
void HostFree(void* block) { free(block); }

char* HostStrdup(const std::string& text) {
    // Allocated with `HostAlloc`, so the receiving module releases it with `HostFree`; the copy
    // includes the terminating NUL.
    char* p = static_cast<char*>(HostAlloc(text.size() + 1));
    memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

// All of these are held by reference, so the objects passed in must outlive this one.
THostServices::THostServices(TModuleHost& modules, IHostServicesView& view, const IClock& clock,
                             const TRegKey& crashKey, ZKHwnd hwnd)
    : modules_(modules), view_(view), clock_(clock), crashKey_(crashKey), hwnd_(hwnd) {}

// Copies the record name under the job's lock, then writes outside it. A non-null `text` is stored
// as a string; otherwise `number` is stored as a dword.
void THostServices::WriteRunRecord(TJob& job, const char* name, const std::string* text,
                                   uint32_t number) {
    std::string record;
    {
        TSync::TLock lock(job);
        record = job.RunRecordName;
    }
    // A job without a current run record gets nothing written.
    if (record.empty()) return;
    // Only an existing record: the run may have ended since the report.
    TRegKey r(crashKey_, "jobs\\" + record, false);
    if (!r.IsValid()) return;
    if (text)
        r.SetString(name, *text);
    else
        r.SetDword(name, number);
}

// For `ZKM_ACTION_PERCENT`, `lparam` carries the value itself; for the other status messages it
// points to a text.
intptr_t THostServices::StatusMessage(uint32_t msg, TAction* action, intptr_t lparam) {
    TJob* job = action->Job();
    if (msg == ZKM_ACTION_PERCENT) {
        uint32_t percent = static_cast<uint32_t>(lparam);
        {
            TSync::TLock lock(*action);
            action->Percent = percent;
        }
        WriteRunRecord(*job, "Action-PER", nullptr, percent);
        view_.ActionChanged(action->Handle(), ActionField::Percent);
        return 1;
    }
    // A null text is stored as an empty string.
    const char* p = reinterpret_cast<const char*>(lparam);
    std::string text = p ? p : "";
    {
        TSync::TLock lock(*action);
        if (msg == ZKM_ACTION_NAME) action->Name = text;
        if (msg == ZKM_ACTION_STATUS) {
            action->Status = text;
            action->StatusReported = 1;
        }
        if (msg == ZKM_ACTION_STATUS2) action->Status2 = text;
    }
    const uint32_t handle = action->Handle();
    if (msg == ZKM_ACTION_STATUS) {
        WriteRunRecord(*job, "Action-ST1", &text, 0);
        ZK40_TRACE(kTraceActionStatus, "Action Status=" + text);
        view_.ActionChanged(handle, ActionField::Status);
    } else if (msg == ZKM_ACTION_STATUS2) {
        WriteRunRecord(*job, "Action-ST2", &text, 0);
        ZK40_TRACE(kTraceActionStatus2, "Action Status2=" + text);
        view_.ActionChanged(handle, ActionField::Status2);
    } else {
        // A name change updates only the view; nothing is written to the run record.
        view_.ActionChanged(handle, ActionField::Name);
    }
    // The image follows the last status, which the run may have changed.
    view_.ActionChanged(handle, ActionField::Image);
    return 1;
}

namespace {
// Copies the module's record into a `TPropertyRequest`. Its text is read with a bound of
// `ZK_PROPERTY_TEXT_SIZE`, so an unterminated text is read no further. A set returns the job's
// verdict; a get writes the number and text back into the module's record.
intptr_t PropertyRequest(uint32_t msg, TJob& job, uint32_t handle, void* record) {
    auto* rq = static_cast<ZKPropertyRequest*>(record);
    if (!rq) return 0;
    TPropertyRequest req;
    req.Id = rq->id;
    req.Code = rq->code;
    req.Number = rq->number;
    req.Text.assign(rq->text, strnlen(rq->text, ZK_PROPERTY_TEXT_SIZE));
    if (msg == ZKM_SET_PROPERTY) return job.SetProperty(handle, req) ? 1 : 0;
    if (!job.GetProperty(handle, req)) return 0;
    rq->number = req.Number;
    // The record has a fixed room; longer stored texts are cut to it.
    size_t n = std::min(req.Text.size(), static_cast<size_t>(ZK_PROPERTY_TEXT_SIZE - 1));
    memcpy(rq->text, req.Text.data(), n);
    rq->text[n] = '\0';
    return 1;
}
}  // namespace

intptr_t THostServices::PropertyMessage(uint32_t msg, TAction* action, void* record) {
    return PropertyRequest(msg, *action->Job(), action->Handle(), record);
}

intptr_t THostServices::ChildMessage(uint32_t msg, TAction* action, intptr_t lparam) {
    TJob* job = action->Job();
    uint32_t h = action->Handle();
    switch (msg) {
        case ZKM_CHILD_COUNT: {
            auto* count = reinterpret_cast<uint32_t*>(lparam);
            // A null count pointer is skipped, and the message still answers 1.
            if (count) *count = job->ChildCount(h);
            return 1;
        }
        case ZKM_GET_CHILD: {
            // On entry the cell points to the child index; on return it holds a `HostStrdup` copy
            // of the text, which the module frees with `HostFree`. The block that held the index
            // is not freed here.
            auto** cell = reinterpret_cast<void**>(lparam);
            if (!cell || !*cell) return 0;
            uint32_t n = *static_cast<uint32_t*>(*cell);
            *cell = HostStrdup(job->ChildText(h, n));
            return 1;
        }
        case ZKM_SET_CHILD: {
            auto* block = reinterpret_cast<ZKChildText*>(lparam);
            if (!block) return 0;
            job->SetChildText(h, block->child, block->text);
            // The module's block is released here once its text is stored, so it must have come
            // from `HostAlloc`.
            HostFree(block);
            view_.ChildrenChanged(h);
            return 1;
        }
        case ZKM_DELETE_CHILDREN: {
            // The view is told even when the delete fails.
            bool ok = job->DeleteChildren(h);
            view_.ChildrenChanged(h);
            return ok ? 1 : 0;
        }
        case ZKM_SUBITEM_COUNT: {
            auto* block = reinterpret_cast<ZKSubItemCount*>(lparam);
            if (!block) return 0;
            block->count = job->GrandchildCount(h, block->child);
            return 1;
        }
        case ZKM_GET_SUBITEM: {
            auto** cell = reinterpret_cast<void**>(lparam);
            if (!cell || !*cell) return 0;
            // Same cell convention as `ZKM_GET_CHILD`, with a `ZKSubItemRef` naming the child and
            // the sub-item.
            auto* ref = static_cast<ZKSubItemRef*>(*cell);
            *cell = HostStrdup(job->GrandchildText(h, ref->child, ref->subItem));
            return 1;
        }
        case ZKM_SET_SUBITEM: {
            auto* block = reinterpret_cast<ZKSubItemText*>(lparam);
            if (!block) return 0;
            job->SetGrandchildText(h, block->child, block->subItem, block->text);
            HostFree(block);
            view_.ChildrenChanged(h);
            return 1;
        }
        default:
            return 0;
    }
}

namespace {
// Fills the module's limits record with the job's limits, as far as the
// record the module knows reaches.
intptr_t LimitsMessage(TJob& job, intptr_t lparam) {
    auto* rq = reinterpret_cast<ZKRunLimits*>(lparam);
    // The record must at least hold its own size field. Only as many bytes as the module declared
    // are filled, and its size is then put back. A record holding only the size and `cpuSeconds`
    // gets just those two.
    if (!rq || rq->size < sizeof(uint32_t)) return 0;
    JobLimits limits;
    {
        TSync::TLock lock(job);
        // The limits are read from the job's store key while the job's lock is held.
        limits = ReadJobLimits(job.Key());
    }
    ZKRunLimits full{};
    full.size = sizeof full;
    full.cpuSeconds = limits.CpuSeconds;
    full.memoryMB = limits.MemoryMB;
    const uint32_t theirs = rq->size;
    memcpy(rq, &full, std::min<size_t>(theirs, sizeof full));
    rq->size = theirs;
    return 1;
}

intptr_t OutputLineMessage(TRunWatch& watch, TJob* job, intptr_t lparam) {
    const char* line = reinterpret_cast<const char*>(lparam);
    if (!job || !line) return 0;
    // The line is filed in the run watch under the job's id.
    watch.AddLine(job->Id(), line);
    return 1;
}
}  // namespace

// The cost goes with the action's run into the history, and shows as the
// action's second status line, where the window and `zk40 show` have it.
intptr_t THostServices::CostMessage(TAction* action, intptr_t lparam) {
    const auto* in = reinterpret_cast<const ZKRunCost*>(lparam);
    if (!action || !in || in->size < sizeof(uint32_t)) return 0;
    ZKRunCost c{};
    // The zeroed record means fields beyond what the module's smaller record declares stay zero.
    memcpy(&c, in, std::min<size_t>(in->size, sizeof c));
    RunCost cost;
    cost.Known = true;
    cost.EndKind = c.end;
    cost.Code = c.code;
    cost.EndLimit = c.limit;
    cost.WallMicros = c.wallMicros;
    cost.UserMicros = c.userMicros;
    cost.SystemMicros = c.systemMicros;
    cost.PeakRssKiB = c.peakRssKiB;
    const uint32_t handle = action->Handle();
    // The cost is kept per action handle. Its description replaces the action's second status line
    // and the run record's Action-ST2 value.
    watch_.SetCost(handle, cost);
    const std::string text = DescribeRunCost(cost);
    {
        TSync::TLock lock(*action);
        action->Status2 = text;
    }
    WriteRunRecord(*action->Job(), "Action-ST2", &text, 0);
    view_.ActionChanged(handle, ActionField::Status2);
    return 1;
}

namespace {
// Records a process group an action started in its job's run record, or
// forgets it again.
intptr_t ProcessGroupMessage(const TRegKey& crashKey, TJob* job, intptr_t lparam) {
    // A positive `lparam` records a process group, a negative one forgets it. Zero and
    // `INTPTR_MIN` are refused: the latter has no positive counterpart to negate to. For example,
    // -1234 deletes the value named with the prefix and "1234".
    if (!job || lparam == 0 || lparam == INTPTR_MIN) return 0;
    const intptr_t pgid = lparam > 0 ? lparam : -lparam;
    std::string record;
    {
        TSync::TLock lock(*job);
        record = job->RunRecordName;
    }
    if (record.empty()) return 0;
    TRegKey r(crashKey, "jobs\\" + record, false);
    if (!r.IsValid()) return 0;
    const std::string name = kRunRecordGroupPrefix + std::to_string(pgid);
    if (lparam < 0) return r.DeleteValue(name) == kRegOk ? 1 : 0;
    std::string identity = ProcessIdentity(static_cast<pid_t>(pgid));
    // A group whose identity cannot be read is not recorded, and the answer is 0.
    if (identity.empty()) return 0;
    return r.SetString(name, identity) == kRegOk ? 1 : 0;
}
}  // namespace

THostServices::JobThreadAnswer THostServices::OnJobThread(TJob& job, uint32_t msg,
                                                          uintptr_t wparam, intptr_t lparam,
                                                          intptr_t* result) {
    // `wparam` is the action handle; `HasAction` checks that it belongs to this job before any
    // job-side answer.
    const auto handle = static_cast<uint32_t>(wparam);
    switch (msg) {
        case ZKM_EXPAND_DATE:
        case ZKM_ERROR_TEXT:
            // Neither touches anything of the main thread's.
            *result = Handle(msg, wparam, lparam);
            return JobThreadAnswer::Answered;
        case ZKM_GET_PROPERTY:
        case ZKM_SET_PROPERTY:
            // The job looks the handle up under its own lock; another job's
            // action, or one that is gone, is the main thread's to answer.
            if (!job.HasAction(handle)) return JobThreadAnswer::Send;
            *result = PropertyRequest(msg, job, handle, reinterpret_cast<void*>(lparam));
            return JobThreadAnswer::Answered;
        case ZKM_PROCESS_GROUP:
            if (!job.HasAction(handle)) return JobThreadAnswer::Send;
            *result = ProcessGroupMessage(crashKey_, &job, lparam);
            return JobThreadAnswer::Answered;
        case ZKM_RUN_LIMITS:
            if (!job.HasAction(handle)) return JobThreadAnswer::Send;
            *result = LimitsMessage(job, lparam);
            return JobThreadAnswer::Answered;
        case ZKM_OUTPUT_LINE:
            // Lines come fast; they never wait for the main thread.
            if (!job.HasAction(handle)) return JobThreadAnswer::Send;
            *result = OutputLineMessage(watch_, &job, lparam);
            return JobThreadAnswer::Answered;
        case ZKM_ACTION_NAME:
        case ZKM_ACTION_STATUS:
        case ZKM_ACTION_STATUS2:
        case ZKM_ACTION_PERCENT:
            // The job's own status reports go one-way to the main thread, where `Handle` applies
            // them and frees their text. Others go by `Send`, so the caller waits for the answer.
            return job.HasAction(handle) ? JobThreadAnswer::Post : JobThreadAnswer::Send;
        default:
            return JobThreadAnswer::Send;
    }
}

// The first switch serves the messages tied to no action; every other message needs `wparam`
// resolved to an action.
intptr_t THostServices::Handle(uint32_t msg, uintptr_t wparam, intptr_t lparam) {
    switch (msg) {
        case ZKM_ERROR_TEXT:
            // `wparam` is the error code and `lparam` the destination block that `CopyErrorText`
            // fills.
            return CopyErrorText(static_cast<int32_t>(wparam), reinterpret_cast<void*>(lparam));
        case ZKM_EXPAND_DATE:
            // `wparam` is the buffer size and `lparam` the buffer; the clock is read for each
            // code, through the lambda.
            ExpandDateCodes(reinterpret_cast<char*>(lparam), static_cast<size_t>(wparam),
                            [this] { return clock_.Now(); });
            return 1;
        case ZKM_INSTALL: {
            // 1 installed and loaded; 2 installed, but the old code keeps
            // running until a restart; 0 failed.
            auto* rq = reinterpret_cast<TInstallRequest*>(lparam);
            bool restart = false;
            // A null request answers 0 without calling the module host.
            bool ok = rq && modules_.InstallOrLoad(rq->path, rq->vendor, rq->module, rq->action,
                                                   &restart);
            if (!ok) return 0;
            return restart ? 2 : 1;
        }
        default:
            break;
    }
    // The handle may no longer resolve; each case below checks for a null action.
    TAction* action = ResolveActionHandle(static_cast<uint32_t>(wparam));
    switch (msg) {
        case ZKM_ACTION_NAME:
        case ZKM_ACTION_STATUS:
        case ZKM_ACTION_STATUS2: {
            // A posted text is ours to free, whatever became of its action.
            intptr_t r = action ? StatusMessage(msg, action, lparam) : 0;
            // The text came from `HostAlloc` on the module's side and is freed here even when the
            // action is gone, so it is not leaked.
            HostFree(reinterpret_cast<void*>(lparam));
            return r;
        }
        case ZKM_ACTION_PERCENT:
            return action ? StatusMessage(msg, action, lparam) : 0;
        case ZKM_PROCESS_GROUP:
            // With no action the job is null, and `ProcessGroupMessage` answers 0.
            return ProcessGroupMessage(crashKey_, action ? action->Job() : nullptr, lparam);
        case ZKM_RUN_LIMITS:
            return action ? LimitsMessage(*action->Job(), lparam) : 0;
        case ZKM_RUN_COST:
            // On the main thread, in order with the status lines the run
            // posted before it.
            return CostMessage(action, lparam);
        case ZKM_OUTPUT_LINE:
            return OutputLineMessage(watch_, action ? action->Job() : nullptr, lparam);
        case ZKM_SET_PROPERTY:
        case ZKM_GET_PROPERTY:
            return action ? PropertyMessage(msg, action, reinterpret_cast<void*>(lparam)) : 0;
        case ZKM_CHILD_COUNT:
        case ZKM_GET_CHILD:
        case ZKM_SET_CHILD:
        case ZKM_DELETE_CHILDREN:
        case ZKM_SUBITEM_COUNT:
        case ZKM_GET_SUBITEM:
        case ZKM_SET_SUBITEM:
            return action ? ChildMessage(msg, action, lparam) : 0;
        case ZKM_TRAY_ADD:
        case ZKM_TRAY_MODIFY:
        case ZKM_TRAY_DELETE: {
            auto* icon = reinterpret_cast<ZKTrayIcon*>(lparam);
            if (!icon) return 0;
            // The host sets size, owner window, id (the handle from `wparam`) and callback
            // message, overwriting whatever the module put there.
            icon->size = sizeof(ZKTrayIcon);
            icon->owner = hwnd_;
            icon->id = static_cast<uint32_t>(wparam);
            icon->callbackMessage = ZKM_TRAY_CALLBACK;
            return view_.TrayIcon(msg, *icon) ? 1 : 0;
        }
        case ZKM_TRAY_CALLBACK: {
            if (!action) return 0;
            // The callback is forwarded to the module that owns the action's type, if it is
            // registered; the answer is 0 either way.
            ActionIdentity id = action->Identity();
            if (auto mod = modules_.FindModule(id.vendor, id.module))
                mod->TrayCallback(hwnd_, id.action, action->Handle(),
                                  static_cast<uint32_t>(lparam));
            return 0;
        }
        default:
            return 0;
    }
}

}  // namespace zk40

#include "scheduler/RunRecorder.h"

#include "jobs/ActionHandle.h"
#include "scheduler/RunJournal.h"
#include "scheduler/RunWatch.h"
#include "store/AppStore.h"
#include "store/RunHistory.h"

namespace zk40 {

void TRunRecorder::Begin(TJob& job, StoreTime start) {
    if (begun_) return;
    begun_ = true;
    runUid_ = NewRunUid();
    if (!watch_) return;
    watch_->BeginRun(job.Id(), runUid_, start);
    if (watch_->Journal()) {
        std::string name;
        {
            TSync::TLock lock(job);
            name = job.Name.Get();
        }
        JournalRunStart(name, job.Id(), runUid_);
    }
}

void TRunRecorder::PostActionStarting(uint32_t handle) {
    // The loop runs on this thread, so the job cannot go meanwhile.
    if (!begun_)
        if (TJob* job = JobRunOnThisThread()) Begin(*job, inner_.Now());
    // A cost left from a run whose record was never written is not this
    // run's.
    if (watch_) watch_->TakeCost(handle);
    inner_.PostActionStarting(handle);
}

void TRunRecorder::Write(TJob& job, StoreTime start) {
    Begin(job, start);
    RunRecord run;
    run.RunUid = runUid_;
    run.JobId = job.Id();
    run.Start = start;
    run.End = inner_.Now();
    std::vector<uint32_t> handles;
    TStore* store;
    bool cancelled = false;
    {
        TSync::TLock lock(job);
        run.JobName = job.Name.Get();
        run.Result = job.LastStat.Get() & 0xFFFF ? 1 : 0;
        cancelled = run.Result && job.AbortedByUser;
        store = job.Key().Store();
        for (size_t p = 0; TAction* a = job.ActionAt(p); ++p) {
            ActionRunRecord r;
            {
                TSync::TLock al(*a);
                r.Name = a->Name.Get();
                r.VendorID = a->VendorID.Get();
                r.ModuleID = a->ModuleID.Get();
                r.ActionID = a->ActionID.Get();
                r.Result = a->LastStat.Get();
            }
            handles.push_back(a->Handle());
            run.Actions.push_back(std::move(r));
        }
    }
    // Through the store's own connection: a write of this process, which the
    // watch for other processes' changes of the store must not see as one.
    inner_.PostToMainThread([run = std::move(run), handles = std::move(handles), store,
                             watch = watch_, cancelled]() mutable {
        for (size_t i = 0; i < handles.size(); ++i) {
            // The module sent its cost before its run returned, so it is here.
            if (watch)
                if (std::optional<RunCost> cost = watch->TakeCost(handles[i]))
                    run.Actions[i].Cost = *cost;
            // Every status line of the run has been applied by now: this is
            // what the module reported last, or the text the run's end set.
            // So has the start of each action, which dropped what an earlier
            // run left: the second line and the kept output (the children
            // the module left under the action) are this run's.
            TAction* a = ResolveActionHandle(handles[i]);
            if (!a) continue;
            {
                TSync::TLock lock(*a);
                run.Actions[i].Status = a->Status.Get();
                run.Actions[i].Status2 = a->Status2.Get();
            }
            const uint32_t n = a->Job()->ChildCount(handles[i]);
            for (uint32_t c = 1; c <= n; ++c)
                run.Actions[i].Output.push_back(a->Job()->ChildText(handles[i], c));
        }
        run.Status = "Completed";
        for (size_t i = 0; i < run.Actions.size(); ++i) {
            if (!run.Actions[i].Result) continue;
            const std::string& name = run.Actions[i].Name;
            run.Status = "Failed at action " + std::to_string(i + 1) +
                         (name.empty() ? "" : " (" + name + ")") + ": " + run.Actions[i].Status;
            break;
        }
        if (run.Actions.empty()) run.Status = "Completed: the job has no actions";
        if (watch) {
            watch->EndRun(run.JobId, run.Result, cancelled, run.Status);
            if (watch->Journal())
                JournalRunEnd(run.JobName, run.JobId, run.RunUid,
                              !run.Result ? RunJournalResult::Success
                              : cancelled ? RunJournalResult::Cancelled
                                          : RunJournalResult::Failure,
                              run.Status);
        }
        if (!store) return;
        auto history = TRunHistory::Open(*store);
        if (!history) return;
        TRegKey base(store, std::string(kProductKeyPath) + "\\base", false);
        history->Add(run, HistoryRunsSetting(base));
    });
}

}  // namespace zk40

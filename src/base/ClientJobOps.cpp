// The operations on jobs. The window, its dialogs, the command line (over
// the instance socket) and hand-overs all come here, so a job is changed
// one way whichever face asked: validate and write (jobs/JobOps.h), put the
// job back into the queue with the cause of the change, tell the view.
#include <algorithm>

#include "base/Client.h"
#include "base/Service.h"
#include "jobs/ActionHandle.h"
#include "jobs/ClientView.h"
#include "jobs/JobDisplay.h"
#include "store/AppStore.h"
#include "store/RegFile.h"

namespace zk40 {

// A lookup in the job registry by id; null when no job has that id.
TJob* TZarkellClient::FindJob(uint32_t id) const { return jobs_.Find(id); }

// Scans every thread in threads_. A thread counts until ReapThreads collects it, so a job whose
// run has just ended still counts as running until then.
bool TZarkellClient::JobRunning(const TJob& job) const {
    for (auto& t : threads_)
        if (&t->Job() == &job) return true;
    return false;
}

// Lists the ids in threads_ order, including threads that have ended but are not yet reaped.
// ImportJobs passes this list on, so the import knows which jobs are busy.
std::vector<uint32_t> TZarkellClient::RunningJobIds() const {
    std::vector<uint32_t> ids;
    ids.reserve(threads_.size());
    for (auto& t : threads_) ids.push_back(t->Job().Id());
    return ids;
}

// The job's lock is held while the name is read. The string is copied out, so the result stays
// valid after the lock is released.
std::string TZarkellClient::JobName(const TJob& job) const {
    TSync::TLock lock(job);
    return job.Name.Get();
}

// Every action is marked ready under both the job's lock and its own lock before the registry
// takes ownership. Then the job's print is recorded from the store (no stored snapshot is given),
// the modules set up its actions, the job is queued and the view is told. The returned reference
// lives as long as the registry holds the job.
TJob& TZarkellClient::TakeInNewJob(std::unique_ptr<TJob> job) {
    TJob& j = *job;
    j.SetActionRunner(this);
    {
        TSync::TLock lock(j);
        // The loop ends at the first position where ActionAt returns null.
        for (size_t p = 0; TAction* a = j.ActionAt(p); ++p) {
            TSync::TLock al(*a);
            a->Ready = 1;
        }
    }
    jobs_.Add(std::move(job));
    RecordPrint(j, nullptr);
    InitJobActions(j, true);
    queue_.Insert(&j);
    view_.JobAdded(j.Id());
    return j;
}

// Removing and inserting again is what moves the job to the queue place its changed values give
// it. The view is told in both cases, running or not.
void TZarkellClient::Requeue(TJob& job) {
    // A running job is not in the queue; its reaping queues it.
    if (!JobRunning(job)) {
        queue_.Remove(&job);
        queue_.Insert(&job);
    }
    view_.JobChanged(job.Id());
}

// Outside changes are taken in first, so the name check also sees jobs another process has just
// added. NewJobWithActions validates and writes the job. On a refusal nothing is owned, queued or
// shown.
jobops::Result TZarkellClient::NewJob(const JobSettings& settings,
                                      const std::vector<jobops::NewAction>& actions, uint32_t* id) {
    CheckStoreChanged();
    std::unique_ptr<TJob> job;
    jobops::Result r =
        jobops::NewJobWithActions(app_.jobs, actionsKey_, settings, actions,
                                  jobops::OtherNames(AllJobs(), nullptr), clock_, &job);
    if (!r) return r;
    app_.SaveFlagBits();
    TJob& j = TakeInNewJob(std::move(job));
    if (id) *id = j.Id();
    return {};
}

// The job itself is left out of the name list, so keeping its own name is not taken for a clash.
// Only a successful apply requeues the job.
jobops::Result TZarkellClient::ApplySettings(uint32_t id, const JobSettings& settings) {
    CheckStoreChanged();
    TJob* job = FindJob(id);
    if (!job) return jobops::Result::Refused("There is no such job.");
    jobops::Result r =
        jobops::ApplySettings(*job, settings, jobops::OtherNames(AllJobs(), job), clock_.Now());
    if (r) Requeue(*job);
    return r;
}

// Starts from the job's current settings and overlays only what the input names. A non-empty text
// from ApplyScheduleInput is the refusal. The result then goes through ApplySettings, whose own
// store check costs little when nothing has changed since.
jobops::Result TZarkellClient::EditJob(uint32_t id, const ScheduleInput& input) {
    CheckStoreChanged();
    TJob* job = FindJob(id);
    if (!job) return jobops::Result::Refused("There is no such job.");
    JobSettings s = JobSettings::FromJob(*job);
    if (std::string why = ApplyScheduleInput(input, s, clock_.Now()); !why.empty())
        return jobops::Result::Refused(why);
    return ApplySettings(id, s);
}

// A linear search; the list holds each job at most once, because RunNow never adds an id that is
// already in it.
bool TZarkellClient::RunRequested(uint32_t id) const {
    return std::find(runRequests_.begin(), runRequests_.end(), id) != runRequests_.end();
}

// Records a run request; StartRequestedRuns does the starting. Reaping first lets a run that has
// just ended be followed at once. A job whose deletion waits for its run to end is treated as
// gone. When a request already waits, the answer is Waiting and nothing changes.
jobops::Result TZarkellClient::RunNow(uint32_t id, RunOutcome* outcome) {
    CheckStoreChanged();
    // A run that has just ended is no longer running, though no pass has
    // collected it yet.
    ReapThreads();
    TJob* job = FindJob(id);
    if (!job || deletedWhileBusy_.count(id))
        return jobops::Result::Refused("There is no such job.");
    // While paused the request is still accepted and kept; only the outcome reported differs.
    RunOutcome out = Paused() ? RunOutcome::QueuedPaused : RunOutcome::Started;
    // A run that cannot be recorded is not promised: it would neither show
    // in the history nor be known to have happened.
    const auto unrecordable = [&] {
        return jobops::Result::Refused("\"" + JobName(*job) +
                                       "\" cannot run now: its run could not be recorded, "
                                       "because " +
                                       StoreProblem() + ". Nothing was started.");
    };
    // Refreshes the store trouble state, so the check below sees whether writes fail right now.
    CheckStoreWrites();
    if (RunRequested(id)) {
        out = RunOutcome::Waiting;
    } else {
        if (JobRunning(*job))
            return jobops::Result::Refused("\"" + JobName(*job) + "\" is already running");
        if (storeTrouble_.active) return unrecordable();
        // The job's state is saved so that a run whose record could not be written can be undone
        // in memory.
        StoreTime nextRun;
        uint32_t state;
        int16_t retries;
        {
            TSync::TLock lock(*job);
            nextRun = job->NextRun.Get();
            state = job->State.Get();
            retries = job->RetriesDone;
        }
        // StoreFailedSince compares against this count, to tell whether the write done by
        // job->RunNow failed.
        const uint64_t failures = StoreFailures();
        // The job is out of the queue while its state and next run change, and is inserted again
        // afterwards at its new place.
        queue_.Remove(job);
        {
            TSync::TLock lock(*job);
            job->State = +JobState::Completed;
        }
        // Shown as due now; the request, not the next run, makes it start.
        job->RunNow(clock_.Now());
        // Restoring next run, state and retries puts the job back exactly as it was before the
        // request, and it is queued again at its old place.
        if (StoreFailedSince(failures)) {
            {
                TSync::TLock lock(*job);
                job->NextRun = nextRun;
                job->State = state;
                job->RetriesDone = retries;
            }
            queue_.Insert(job);
            return unrecordable();
        }
        runRequests_.push_back(id);
        queue_.Insert(job);
        view_.JobChanged(id);
        // Only a run that could start now is reported as waiting for an install; a paused outcome
        // keeps precedence.
        if (out == RunOutcome::Started && WaitsForInstall(*job)) out = RunOutcome::QueuedInstall;
    }
    if (outcome) *outcome = out;
    return {};
}

// The list is swapped out, so ids kept during the pass go into an empty list and keep their order.
// For example, with requests [3, 5, 7], job 5 running and job 7 deleted, the list holds only [5]
// afterwards.
void TZarkellClient::StartRequestedRuns() {
    if (runRequests_.empty()) return;
    std::vector<uint32_t> asked;
    asked.swap(runRequests_);
    for (uint32_t id : asked) {
        TJob* job = FindJob(id);
        if (!job) continue;
        if (JobRunning(*job) || WaitsForInstall(*job)) {
            // Its run by schedule began first, or its module is being
            // replaced; this one follows.
            runRequests_.push_back(id);
            continue;
        }
        // Removed from the queue before StartJob, as at every start made here.
        queue_.Remove(job);
        // Kept until its start can be recorded, like one asked for while
        // paused (it is back in the queue as due now).
        if (!StartJob(*job, true) && storeTrouble_.active) runRequests_.push_back(id);
    }
}

// Spaces and tabs are trimmed at both ends. For "  Backup\t", b is 2 and e is 7, so substr(2, 6)
// gives "Backup". A name of blanks only becomes empty, and jobops::Rename judges that. A rename
// tells the view but does not requeue the job.
jobops::Result TZarkellClient::RenameJob(uint32_t id, const std::string& name) {
    CheckStoreChanged();
    TJob* job = FindJob(id);
    if (!job) return jobops::Result::Refused("There is no such job.");
    size_t b = name.find_first_not_of(" \t");
    size_t e = name.find_last_not_of(" \t");
    const std::string trimmed = b == std::string::npos ? std::string() : name.substr(b, e - b + 1);
    jobops::Result r = jobops::Rename(*job, trimmed, jobops::OtherNames(AllJobs(), job));
    if (r) view_.JobChanged(id);
    return r;
}

// Enabling or disabling is given the current time and then requeues the job, since its place in
// the queue can change with it.
jobops::Result TZarkellClient::SetJobEnabled(uint32_t id, bool enabled) {
    CheckStoreChanged();
    TJob* job = FindJob(id);
    if (!job) return jobops::Result::Refused("There is no such job.");
    jobops::Result r = jobops::SetEnabled(*job, enabled, clock_.Now());
    if (r) Requeue(*job);
    return r;
}

// Reaping first lets a run that has just ended not block the delete. The modules let go of the
// job's actions before the delete and take them back when it is refused, so they stay in step with
// the job either way.
std::string TZarkellClient::DeleteJob(uint32_t id) {
    CheckStoreChanged();
    ReapThreads();
    TJob* job = FindJob(id);
    if (!job || deletedWhileBusy_.count(id)) return "There is no such job.";
    if (JobRunning(*job)) return jobops::kDeleteRunningText;
    InitJobActions(*job, false);
    jobops::Result done = jobops::DeleteJob(*job);
    if (!done) {
        InitJobActions(*job, true);
        return done.Error;
    }
    DropJob(job);
    return {};
}

// Ready is cleared in the same locked step as the Running check, so the action is held back while
// its module is told. When the job refuses the delete, Ready is set again and the running text is
// returned.
std::string TZarkellClient::DeleteAction(uint32_t handle) {
    TAction* a = ResolveActionHandle(handle);
    if (!a) return "There is no such action.";
    TJob& job = *a->Job();
    {
        TSync::TLock lock(*a);
        if (a->Running) return "You cannot delete an action while it is running!";
        a->Ready = 0;
    }
    ActionIdentity id = a->Identity();
    if (auto m = modules_->FindModule(id.vendor, id.module); m && m->IsLoaded())
        m->DeinitAction(Hwnd(), id.action, handle);
    if (!job.DeleteAction(handle)) {
        TSync::TLock lock(*a);
        a->Ready = 1;
        return "You cannot delete an action while it is running!";
    }
    view_.ActionsChanged(job.Id());
    return {};
}

// An action added before the first tick, or of a module not loaded, or of a type not present, is
// added and marked ready but is not set up with its module here.
jobops::Result TZarkellClient::AddAction(uint32_t id, const jobops::NewAction& action,
                                         uint32_t* handle) {
    CheckStoreChanged();
    ReapThreads();
    TJob* job = FindJob(id);
    if (!job) return jobops::Result::Refused("There is no such job.");
    // The run walks the job's actions; the list does not change under it.
    if (JobRunning(*job))
        return jobops::Result::Refused("\"" + JobName(*job) +
                                       "\" is running; add the action once its run has ended.");
    uint32_t h = 0;
    jobops::Result r = jobops::AddAction(*job, action, &h);
    if (!r) return r;
    auto m = modules_->FindModule(action.Vendor, action.Module);
    if (firstTickDone_ && m && m->IsLoaded() &&
        modules_->IsActionTypePresent(action.Vendor, action.Module, action.Action))
        m->InitAction(Hwnd(), action.Action, h);
    if (TAction* a = ResolveActionHandle(h)) {
        TSync::TLock lock(*a);
        a->Ready = 1;
    }
    view_.ActionsChanged(id);
    view_.JobChanged(id);
    if (handle) *handle = h;
    return {};
}

// Setting retries done to the retry count leaves no retry for this run. Only a CurrentAction above
// kRunStarting is passed on as an action handle; otherwise false is returned, though the retries
// are still used up.
bool TZarkellClient::AbortJob(uint32_t id) {
    TJob* job = FindJob(id);
    if (!job) return false;
    uint32_t current;
    {
        TSync::TLock lock(*job);
        // Stopped by hand: no retry.
        job->RetriesDone = static_cast<int16_t>(job->RetryCount.Get());
        current = job->CurrentAction;
    }
    return current > TJob::kRunStarting && AbortAction(current);
}

// The lock is released before StopAction is called. AbortedByUser is set under the job's lock, and
// only when the stop succeeded.
bool TZarkellClient::AbortAction(uint32_t handle) {
    TAction* a = ResolveActionHandle(handle);
    if (!a) return false;
    {
        TSync::TLock lock(*a);
        if (!a->Running) return false;
    }
    if (!StopAction(*a)) return false;
    TSync::TLock lock(*a->Job());
    a->Job()->AbortedByUser = true;
    return true;
}

// `to` is a position in the job's action list, turned into index values for the move. The modules
// let go of all the job's actions before the move and take them back after it, whether or not it
// worked. Every action is then marked ready again.
bool TZarkellClient::MoveAction(uint32_t handle, size_t to) {
    TAction* a = ResolveActionHandle(handle);
    if (!a) return false;
    TJob& job = *a->Job();
    if (JobRunning(job)) return false;
    TAction* target = job.ActionAt(to);
    if (!target || target == a) return false;
    uint32_t from = a->Index(), toIndex = target->Index();
    InitJobActions(job, false);
    bool ok = job.MoveAction(from, toIndex);
    InitJobActions(job, true);
    for (size_t p = 0; TAction* moved = job.ActionAt(p); ++p) {
        TSync::TLock lock(*moved);
        moved->Ready = 1;
    }
    view_.ActionsChanged(job.Id());
    view_.JobChanged(job.Id());
    return ok;
}

// Returns 0 when the job or module is missing, the module is not loaded, or the job runs. A
// refusal in the module's settings dialog removes the new action again. The action is set up only
// when its type is present.
uint32_t TZarkellClient::InsertAction(uint32_t jobId, const std::string& vendor,
                                      const std::string& module, const std::string& action) {
    TJob* job = FindJob(jobId);
    auto m = modules_->FindModule(vendor, module);
    if (!job || !m || !m->IsLoaded() || JobRunning(*job)) return 0;
    uint32_t h = job->AddAction(vendor, module, action);
    if (!h) return 0;
    if (!m->Preferences(Hwnd(), action, h)) {
        job->DeleteAction(h);
        return 0;
    }
    if (modules_->IsActionTypePresent(vendor, module, action)) m->InitAction(Hwnd(), action, h);
    if (TAction* a = ResolveActionHandle(h)) {
        TSync::TLock lock(*a);
        a->Ready = 1;
    }
    view_.ActionsChanged(jobId);
    return h;
}

// Ready is cleared before the Running check in the same lock, and restored when the action runs.
// After the dialog the handle is resolved again, because the action may no longer exist. Ready is
// restored and the view told even when no module was found.
std::string TZarkellClient::EditActionPreferences(uint32_t handle) {
    TAction* a = ResolveActionHandle(handle);
    if (!a) return "There is no such action.";
    {
        TSync::TLock lock(*a);
        a->Ready = 0;
        if (a->Running) {
            a->Ready = 1;
            return "You cannot edit the properties for an action while it is running!";
        }
    }
    ActionIdentity id = a->Identity();
    if (auto m = modules_->FindModule(id.vendor, id.module))
        m->Preferences(Hwnd(), id.action, handle);
    if ((a = ResolveActionHandle(handle))) {
        TSync::TLock lock(*a);
        a->Ready = 1;
    }
    view_.ActionChanged(handle, ActionField::Name);
    view_.ChildrenChanged(handle);
    return {};
}

// True when the module is found and IsActionTypePresent reports the action's type.
bool TZarkellClient::ActionModuleLoaded(uint32_t handle) const {
    TAction* a = ResolveActionHandle(handle);
    if (!a) return false;
    ActionIdentity id = a->Identity();
    return modules_->FindModule(id.vendor, id.module) &&
           modules_->IsActionTypePresent(id.vendor, id.module, id.action);
}

// Saves the jobs key under the product path into the file. SaveKeyToFile's own error text is
// preferred over the generic one.
std::string TZarkellClient::ExportJobs(const std::string& file) {
    std::string error;
    if (!app_.Store()) return "the store is not open";
    if (!SaveKeyToFile(*app_.Store(), app_.jobs.Id(), std::string(kProductKeyFullPath) + "\\jobs",
                       file, false, &error))
        return error.empty() ? "cannot write " + file : error;
    return {};
}

// Outside changes are taken in first, so the preview describes the jobs as they are now.
jobops::Result TZarkellClient::PreviewImport(const std::string& file, bool replace,
                                             jobops::ImportSummary* summary) {
    CheckStoreChanged();
    return jobops::PreviewImport(app_.jobs, file, replace, summary);
}

// On replace, only idle jobs let go of their actions; running jobs are left as they are, and
// Import gets their ids.
jobops::Result TZarkellClient::ImportJobs(const std::string& file, bool replace,
                                          jobops::ImportSummary* summary) {
    CheckStoreChanged();
    ReapThreads();
    std::vector<TJob*> before = AllJobs();
    // Replacing: the modules let go of the old actions first, and take them
    // back when the import is refused.
    if (replace)
        for (TJob* j : before)
            if (!JobRunning(*j)) InitJobActions(*j, false);
    jobops::ImportSummary done;
    jobops::Result r = jobops::Import(app_.jobs, file, replace, RunningJobIds(), &done);
    if (!r) {
        if (replace)
            for (TJob* j : before)
                if (!JobRunning(*j)) InitJobActions(*j, true);
        return r;
    }
    // A removed job is dropped from the queue, the print and busy tables and the run requests
    // before the registry lets it go, so no table keeps an id without a job.
    for (const jobops::ImportedJob& gone : done.Removed)
        if (TJob* j = FindJob(gone.Id)) {
            // Already let go of above.
            j->SetActionRunner(nullptr);
            queue_.Remove(j);
            unboundPrints_.erase(gone.Id);
            changedWhileBusy_.erase(gone.Id);
            deletedWhileBusy_.erase(gone.Id);
            runRequests_.erase(std::remove(runRequests_.begin(), runRequests_.end(), gone.Id),
                               runRequests_.end());
            jobs_.Remove(j);
            view_.JobRemoved(gone.Id);
        }
    std::vector<uint32_t> fresh;
    for (const jobops::ImportedJob& a : done.Added) fresh.push_back(a.Id);
    // Added jobs are loaded by id; no snapshot is given, so ReloadJobs reads them from the store.
    ReloadJobs({}, std::move(fresh), nullptr);
    if (summary) *summary = std::move(done);
    return {};
}

// Each request is carried out by the matching operation above. In an accepted answer the id is the
// one given, else the request's id. An op that no case handles gets "unknown operation".
JobAnswer TZarkellClient::Perform(const JobRequest& rq) {
    auto answer = [&rq](const jobops::Result& r, uint32_t id = 0, std::string text = {}) {
        if (!r) return JobAnswer::Refused(r.Error);
        return JobAnswer{true, id ? id : rq.id, std::move(text)};
    };
    switch (rq.op) {
        case JobRequest::Op::New: {
            JobSettings s;
            if (std::string why = ApplyScheduleInput(rq.input, s, clock_.Now()); !why.empty())
                return JobAnswer::Refused(why);
            uint32_t id = 0;
            jobops::Result r = NewJob(s, rq.actions, &id);
            return answer(r, id);
        }
        case JobRequest::Op::Edit:
            return answer(EditJob(rq.id, rq.input));
        case JobRequest::Op::RunNow: {
            RunOutcome out = RunOutcome::Started;
            jobops::Result r = RunNow(rq.id, &out);
            // A status line is shown only for an accepted run request, and names the outcome.
            if (TJob* job = r ? FindJob(rq.id) : nullptr) {
                const std::string name = JobName(*job);
                ShowStatus("Run Job:  " + (out == RunOutcome::Waiting
                                               ? "\"" + name + "\" is already waiting to run"
                                           : out == RunOutcome::QueuedPaused
                                               ? "Queued \"" + name + "\": the scheduler is paused"
                                           : out == RunOutcome::QueuedInstall
                                               ? "Queued \"" + name +
                                                     "\": it starts once a module it uses is "
                                                     "replaced"
                                               : "Starting \"" + name + "\""));
            }
            return answer(r, 0,
                          out == RunOutcome::Waiting         ? kRunWaiting
                          : out == RunOutcome::QueuedPaused  ? kRunQueuedPaused
                          : out == RunOutcome::QueuedInstall ? kRunQueuedInstall
                                                             : kRunStarted);
        }
        case JobRequest::Op::Rename:
            return answer(RenameJob(rq.id, rq.text));
        case JobRequest::Op::SetEnabled:
            return answer(SetJobEnabled(rq.id, rq.flag));
        case JobRequest::Op::Delete: {
            std::string why = DeleteJob(rq.id);
            return answer(why.empty() ? jobops::Result{} : jobops::Result::Refused(why));
        }
        case JobRequest::Op::AddAction:
            if (rq.actions.size() != 1) return JobAnswer::Refused("Name one action to add.");
            return answer(AddAction(rq.id, rq.actions[0]));
        case JobRequest::Op::Import: {
            jobops::ImportSummary summary;
            jobops::Result r = ImportJobs(rq.text, rq.flag, &summary);
            // The answer text is the number of jobs added.
            return answer(r, 0, std::to_string(summary.Added.size()));
        }
    }
    return JobAnswer::Refused("unknown operation");
}

}  // namespace zk40

// Requests from other processes: the instance socket's lines and the
// command-line options handed over.
#include "base/Client.h"
#include "base/CommandLine.h"
#include "base/InstanceRequest.h"
#include "jobs/ClientView.h"
#include "jobs/Job.h"
#include "jobs/JobDisplay.h"
#include "store/AppStore.h"
#include "update/UpdateCoordinator.h"

namespace zk40 {

// ---- command line ----

std::string TZarkellClient::AnswerRequest(const std::string& line) {
    InstanceRequest rq = ParseInstanceRequest(line);
    switch (rq.verb) {
        case InstanceRequest::Verb::Args: {
            // Kept as the last command line handed over; each one is carried
            // out from the request itself, never read back from here.
            app_.base.SetString("CommandLine", JoinArguments(rq.args));
            view_.BringToFront();
            RequestResult r = ProcessArguments(rq.args);
            return MakeAnswer(r.ok, r.text);
        }
        case InstanceRequest::Verb::Reload: {
            StoreSyncCounts c = CheckStoreChanged();
            return MakeAnswer(true, std::to_string(c.added) + " added, " +
                                        std::to_string(c.changed) + " changed, " +
                                        std::to_string(c.removed) + " deleted");
        }
        case InstanceRequest::Verb::Types: {
            TUpdateCoordinator::Answer a = updates_->LoadTypes(rq.load, rq.args);
            return MakeAnswer(a.ok, a.text);
        }
        case InstanceRequest::Verb::Install: {
            TUpdateCoordinator::Answer a =
                updates_->InstallFile(rq.args.empty() ? std::string() : rq.args[0]);
            return MakeAnswer(a.ok, a.text);
        }
        case InstanceRequest::Verb::Job: {
            JobRequest job;
            std::string error;
            if (!job.FromFields(rq.args, &error)) return MakeAnswer(false, error);
            JobAnswer a = Perform(job);
            return MakeAnswer(a.ok, FormatJobAnswer(a));
        }
        case InstanceRequest::Verb::Status: {
            // The first word says whether jobs start; what keeps them from
            // starting follows it.
            std::string text = Paused()             ? "paused"
                               : !schedulerEnabled_ ? "disabled"
                                                    : "running";
            if (!StoreProblem().empty())
                text += "; " + StoreProblem() + "; jobs wait until it can be written";
            if (!rq.load) return MakeAnswer(true, text);
            return MakeAnswer(true, JoinFields({text, updates_->Connection().StateText(),
                                                lastUpdateText_,
                                                std::to_string(lastUpdateAt_)}));
        }
        case InstanceRequest::Verb::Output:
            return AnswerOutputRequest(rq.args[0], std::stoull(rq.args[1]));
        case InstanceRequest::Verb::Wake:
            view_.BringToFront();
            return MakeAnswer(true, {});
        case InstanceRequest::Verb::Bad:
            break;
    }
    return MakeAnswer(false, rq.error);
}

std::string TZarkellClient::AnswerOutputRequest(const std::string& name, uint64_t from) {
    TJob* job = FindJobByName(name);
    if (!job || deletedWhileBusy_.count(job->Id()))
        return MakeAnswer(false, "There is no job named \"" + name + "\"");
    LiveOutput out = services_->Watch().Read(job->Id(), from);
    uint32_t state;
    {
        TSync::TLock lock(*job);
        state = job->State.Get();
    }
    // Asked for or begun, but its first action has not started yet.
    const bool starting =
        !out.running && (state == +JobState::StartRequested || state == +JobState::Running);
    std::vector<std::string> fields = {out.running ? "running"
                                       : out.known ? "ended"
                                                   : "none",
                                       starting ? "1" : "0",
                                       out.runUid,
                                       std::to_string(out.first),
                                       "",
                                       out.cancelled ? "2" : std::to_string(out.result),
                                       out.status};
    // The answer is one line of bounded length: what does not fit comes
    // with the next request, which starts where this answer stopped.
    size_t room = kMaxRequestLine / 2;
    uint64_t next = out.first;
    for (const std::string& line : out.lines) {
        if (line.size() * 3 + 1 > room) break;
        room -= line.size() * 3 + 1;
        fields.push_back(line);
        ++next;
    }
    fields[4] = std::to_string(next);
    // A run that has ended is reported as such only with all its lines.
    if (next < out.next && fields[0] == "ended") fields[0] = "running";
    return MakeAnswer(true, JoinFields(fields));
}

void TZarkellClient::ProcessCommandLine(const std::string& args) {
    CommandLineOutcome o = zk40::ProcessCommandLine(args, app_, ExecutablePath());
    if (o.runJob) StartRunJobFromStore();
}

TZarkellClient::RequestResult TZarkellClient::ProcessArguments(
    const std::vector<std::string>& args) {
    CommandLineOutcome o = zk40::ProcessCommandLine(args, app_, ExecutablePath());
    if (o.runJob) return StartRunJobFromStore();
    return {};
}

TZarkellClient::RequestResult TZarkellClient::StartRunJobFromStore() {
    std::string name = app_.base.GetString("RunJob");
    if (name.empty()) return {};
    // A job made a moment ago by another process must be found, and one
    // whose run has just ended (its record written, as `zk40 run --wait`
    // sees) is not "already running" only because no pass has reaped it.
    CheckStoreChanged();
    ReapThreads();
    TJob* job = FindJobByName(name);
    if (job && deletedWhileBusy_.count(job->Id())) job = nullptr;
    if (!job) {
        // Left in the store, so what was asked for stays visible.
        std::string text = "There is no job named \"" + name + "\"";
        ShowStatus("Run Job:  " + text);
        return {false, text};
    }
    app_.base.DeleteValue("RunJob");
    RunOutcome outcome = RunOutcome::Started;
    jobops::Result r = RunNow(job->Id(), &outcome);
    if (!r) {
        ShowStatus("Run Job:  " + r.Error);
        return {false, r.Error};
    }
    std::string text = outcome == RunOutcome::Waiting ? "\"" + name + "\" is already waiting to run"
                       : outcome == RunOutcome::QueuedPaused
                           ? "Queued \"" + name + "\": the scheduler is paused"
                           : "Starting \"" + name + "\"";
    ShowStatus("Run Job:  " + text);
    return {true, text};
}

}  // namespace zk40

// Every operation on a job through each face of the program: the window
// (offscreen, its commands on the real client), zk40 against the real
// running program, and zk40 with no program running. Whichever face asked,
// a job that is idle, running, failed and waiting for its retry, or
// disabled must end the same way, and a program must never take its own
// change for another program's (and read the job again).
#include <gtest/gtest.h>
#include <signal.h>

#include <QTreeWidget>
#include <functional>
#include <map>
#include <optional>

#include "Catalogue.h"
#include "Process.h"
#include "TestEnv.h"
#include "base/Client.h"
#include "jobs/Job.h"
#include "jobs/JobDisplay.h"
#include "store/AppStore.h"
#include "store/RunHistory.h"
#include "ui/Commands.h"
#include "ui/MainWindow.h"
#include "ui/Prompt.h"

using namespace zk40;
using namespace zk40test;

namespace {

enum class Face { Window, Zk40Running, Zk40Store };
enum class Before { Idle, Running, RetryWaiting, Disabled };
enum class Op { Edit, Rename, Enable, RunNow, Delete, AddAction };

const char* Name(Face f) {
    return f == Face::Window ? "window" : f == Face::Zk40Running ? "zk40 + program" : "zk40 alone";
}
const char* Name(Before b) {
    return b == Before::Idle           ? "idle"
           : b == Before::Running      ? "running"
           : b == Before::RetryWaiting ? "waiting for a retry"
                                       : "disabled";
}
const char* Name(Op o) {
    switch (o) {
        case Op::Edit:
            return "edit";
        case Op::Rename:
            return "rename";
        case Op::Enable:
            return "enable/disable";
        case Op::RunNow:
            return "run now";
        case Op::Delete:
            return "delete";
        case Op::AddAction:
            return "add action";
    }
    return "?";
}

const Op kOps[] = {Op::Edit, Op::Rename, Op::Enable, Op::RunNow, Op::Delete, Op::AddAction};

// How a job came out of an operation, as the store has it.
struct Outcome {
    bool accepted = false;
    bool exists = false;
    std::string name;
    uint32_t retryCount = 0;
    bool disabled = false;
    uint32_t actions = 0;
    bool nextRunKept = false;  // a waiting retry stayed where it was
    bool ran = false;          // a run was recorded after the operation

    bool operator==(const Outcome&) const = default;
    std::string Text() const {
        return std::string(accepted ? "accepted" : "refused") + (exists ? "" : ", gone") +
               ", name " + name + ", retries " + std::to_string(retryCount) +
               (disabled ? ", disabled" : "") + ", actions " + std::to_string(actions) +
               (nextRunKept ? ", next run kept" : "") + (ran ? ", ran" : "");
    }
};

std::string JobName(Op op) { return std::string("job ") + Name(op); }
std::string NewName(Op op) { return JobName(op) + " renamed"; }

// One face on one fresh store, with one job per operation in the same state.
class FaceRun {
public:
    // Builds a fresh store with the test module (actions TESTACT and TESTACT2) and one job per
    // operation, so no operation sees another's change. The job's mode picks how it runs: 2 sleeps
    // until stopped, 1 fails, and 0 is used for the idle and disabled states.
    FaceRun(Face face, Before before) : face_(face), before_(before) {
        paths_.MakeFolders();
        app_ = std::make_unique<TAppStore>(paths_);
        actions_ = TRegKey(app_->product, "actions");
        app_->base.SetDword("ConnType", 0);
        app_->base.SetDword("ShippedModules", 1);
        InstallModule(actions_, paths_.actionsDir, ZK40_TESTMODULE_PATH, "ZKA00001.dll", "ZKTEST",
                      "TESTMOD", {"TESTACT", "TESTACT2"});
        // Running: sleeps until stopped. Waiting for a retry: fails, with
        // one retry an hour later.
        const int mode = before == Before::Running ? 2 : before == Before::RetryWaiting ? 1 : 0;
        for (Op op : kOps) {
            uint32_t id = MakeTestJob(app_->jobs, actions_, JobName(op), {{.mode = mode}});
            TRegKey k(app_->jobs, TJob::KeyNameOf(id), false);
            // One retry, an hour after the failure; Prepare checks for a NextRun more than 3000
            // seconds past LastRun, which this 3600-second delay gives.
            if (before == Before::RetryWaiting) {
                k.SetDword("RetryCount", 1);
                k.SetDword("RetryDelay", 3600);
            }
            if (before == Before::Disabled) k.SetDword("Disabled", 1);
            ids_[op] = id;
        }
    }
    // The client was built over the window, so the window is closed through the client and
    // detached before the client is released, and only then is the window released. A running
    // program gets SIGTERM and up to 30 seconds to end.
    ~FaceRun() {
        if (client_) client_->CloseWindow();
        if (window_) window_->Detach();
        client_.reset();
        window_.reset();
        if (program_.pid() > 0) {
            program_.Signal(SIGTERM);
            program_.Wait(30000);
        }
    }

    // Brings every job into the state; false when it could not.
    bool Prepare() {
        // Prompts are armed before the first timer tick, so any question the tick raises gets a
        // recorded answer rather than a real dialog.
        if (face_ == Face::Window) {
            window_ = std::make_unique<ui::TMainWindow>();
            client_ = std::make_unique<TZarkellClient>(*app_, paths_, clock_, *window_, nullptr);
            client_->SetTickAlignment(false);
            window_->Attach(*client_, *app_);
            client_->SetupWindow();
            window_->Started();
            ui::PromptAnswers::Arm();
            client_->EvTimer();  // loads the modules
        } else if (face_ == Face::Zk40Running) {
            // Headless and without its start delay; Prepare fails if the initialization line does
            // not appear in the program's output within 60 seconds.
            program_ = ChildProcess({ZK40_BIN}, dir_ / "program.txt",
                                    {{"ZK40_NO_START_DELAY", "1"}, {"ZK40_HEADLESS", "1"}});
            if (!WaitFor(
                    [&] {
                        return program_.Output().find("System Initialization:  Completed") !=
                               std::string::npos;
                    },
                    60000))
                return false;
        }
        if (before_ == Before::Running || before_ == Before::RetryWaiting) {
            // With no program nothing can run, so the fields a failed run leaves are written
            // directly. NextRun is now + 3590, which is LastRun (now - 10) plus the 3600-second
            // retry delay. State 5 with LastStat 1 is the same pair the other faces wait for.
            if (face_ == Face::Zk40Store) {
                // As the program leaves a failed job whose retry waits.
                for (auto& [op, id] : ids_) {
                    TRegKey k(app_->jobs, TJob::KeyNameOf(id), false);
                    StoreTime now = CurrentStoreTime();
                    k.SetDword("LastRun", now - 10);
                    k.SetDword("LastStat", 1);
                    k.SetDword("State", 5);
                    k.SetDword("NextRun", now + 3590);
                }
            } else {
                // Every run is started before any is awaited, so the jobs run side by side rather
                // than one after another.
                for (auto& [op, id] : ids_)
                    if (!StartRun(id)) return false;
                for (auto& [op, id] : ids_) {
                    bool ok = Wait([&] {
                        TRegKey k = Key(id);
                        // Running means State 4. A waiting retry means State 5 and LastStat 1,
                        // with the next run pushed well past the last one.
                        return before_ == Before::Running
                                   ? k.GetDword("State") == 4
                                   : k.GetDword("State") == 5 && k.GetDword("LastStat") == 1 &&
                                         TRegTime::Read(k, "NextRun", 0) > TRegTime::Read(k, "LastRun", 0) + 3000;
                    });
                    if (!ok) return false;
                }
            }
        }
        // Baselines taken once every job is in its state; Do compares against them to tell whether
        // NextRun moved and whether a new run was recorded.
        for (auto& [op, id] : ids_) {
            nextRunBefore_[op] = TRegTime::Read(Key(id), "NextRun", 0);
            runsBefore_[op] = NewestRun(id);
        }
        return true;
    }

    // Accepted comes from the face: the CLI's exit code, or for the window the absence of a
    // refusal message. Everything else is read back from the store. When the job's key is gone,
    // only accepted and ran can differ from the defaults.
    Outcome Do(Op op) {
        const uint32_t id = ids_[op];
        bool accepted = face_ == Face::Window ? DoInWindow(op, id) : DoWithZk40(op, id);
        Outcome o;
        o.accepted = accepted;
        TRegKey k = Key(id);
        o.exists = k.IsValid();
        if (o.exists) {
            o.name = k.GetString("Name");
            o.retryCount = k.GetDword("RetryCount");
            o.disabled = k.GetDword("Disabled") != 0;
            o.actions = k.GetDword("NumActions");
            // A run by hand sets its own next run, and the run's end another.
            o.nextRunKept = op != Op::RunNow && TRegTime::Read(k, "NextRun", 0) == nextRunBefore_[op];
        }
        // A newer run is one whose history Id is greater than the newest Id seen before the
        // operation.
        if (op == Op::RunNow && accepted)
            o.ran = Wait([&] { return NewestRun(id) > runsBefore_[op]; });
        // For the window, the client's in-memory job is also checked against the store under the
        // job's lock, so a change written to only one of them fails here.
        if (face_ == Face::Window && o.exists) {
            // The program holds what the store holds.
            TJob* job = client_->FindJob(id);
            EXPECT_NE(job, nullptr);
            if (job) {
                TSync::TLock lock(*job);
                EXPECT_EQ(job->Name.Get(), o.name);
                EXPECT_EQ(job->RetryCount.Get(), o.retryCount);
                EXPECT_EQ(!job->Enabled(), o.disabled);
                EXPECT_EQ(job->ActionCount(), o.actions);
                EXPECT_EQ(job->NextRun.Get(), TRegTime::Read(k, "NextRun", 0));
            }
        }
        return o;
    }

    // What the program said it took in from another program.
    std::string Reloads() const {
        if (face_ != Face::Zk40Running) return {};
        std::string out = program_.Output(), found;
        for (size_t at = 0; (at = out.find("Taken in from the store", at)) != std::string::npos;
             ++at)
            found += out.substr(at, out.find('\n', at) - at) + "\n";
        return found;
    }

private:
    TRegKey Key(uint32_t id) { return TRegKey(app_->jobs, TJob::KeyNameOf(id), false); }
    // Returns 0 when there is no history or the job has no runs, so a first run counts as newer
    // than nothing.
    int64_t NewestRun(uint32_t id) {
        auto h = TRunHistory::Open(app_->Store()->Path());
        if (!h) return 0;
        auto runs = h->Runs(id, 1);
        return runs.empty() ? 0 : runs[0].Id;
    }
    // With a window there is no event loop of its own, so each round serves the client's queue for
    // up to 20 ms and fires five timer ticks. This allows at most 400 rounds. Without a window,
    // the store is polled for up to 30 seconds.
    bool Wait(const std::function<bool()>& done) {
        if (client_) {
            // The window's program serves its queue and runs its passes.
            for (int i = 0; i < 400 && !done(); ++i) {
                client_->Pump().WaitServing([] { return false; }, 20);
                for (int t = 0; t < 5; ++t) client_->EvTimer();
            }
            return done();
        }
        return WaitFor(done, 30000);
    }
    bool StartRun(uint32_t id) {
        // The window face starts runs through the client; the others use the CLI's run command by
        // job name.
        if (client_) return client_->RunNow(id).Ok();
        std::string out;
        return Zk40({"run", Key(id).GetString("Name")}, &out) == 0;
    }
    // Prepends the CLI binary and allows 60 seconds.
    int Zk40(const std::vector<std::string>& args, std::string* out) {
        std::vector<std::string> argv{ZK40_CLI_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, out, 60000);
    }
    // The CLI names jobs, not ids. Each command does the same change as the window's branch of
    // DoInWindow, for example --retry 5 against RetryCount = 5.
    bool DoWithZk40(Op op, uint32_t id) {
        const std::string name = JobName(op);
        std::vector<std::string> args;
        switch (op) {
            case Op::Edit:
                args = {"edit", name, "--retry", "5"};
                break;
            case Op::Rename:
                args = {"rename", name, NewName(op)};
                break;
            case Op::Enable:
                // The command flips the job from its prepared state: only disabled jobs are
                // enabled.
                args = {before_ == Before::Disabled ? "enable" : "disable", name};
                break;
            case Op::RunNow:
                args = {"run", name};
                break;
            case Op::Delete:
                args = {"delete", name};
                break;
            case Op::AddAction:
                args = {"action", "add", name, "--type", "ZKTEST:TESTMOD:TESTACT2"};
                break;
        }
        (void)id;
        std::string out;
        int rc = Zk40(args, &out);
        // Exit code 0 means accepted and 1 means refused; any other code fails the test, with the
        // output shown.
        EXPECT_TRUE(rc == 0 || rc == 1) << out;
        // A refusal is expected and counted, not a test failure.
        return rc == 0;
    }
    bool DoInWindow(Op op, uint32_t id) {
        // Commands act on the selected item, so the job is selected first. The prompt log is
        // cleared so refused() sees only this operation's messages.
        window_->Tree()->setCurrentItem(window_->JobItem(id));
        ui::PromptAnswers::Clear();
        // A refusal is any message that is not a question, so the delete confirmation does not
        // count as one.
        auto refused = [] {
            for (const auto& r : ui::PromptAnswers::Shown())
                if (r.kind == ui::PromptRecord::Message && r.icon != QMessageBox::Question)
                    return true;
            return false;
        };
        switch (op) {
            case Op::Edit:
                // The properties dialog is replaced by a hook that returns the current settings
                // with five retries.
                window_->Dialogs().jobProperties = [](QWidget*, TZarkellClient&,
                                                      const JobSettings& current) {
                    JobSettings s = current;
                    s.RetryCount = 5;
                    return std::optional<JobSettings>(s);
                };
                window_->Run(ui::kCmdProperties);
                return !refused();
            case Op::Rename:
                // Setting the item's text is how an in-place rename in the tree reaches the
                // client.
                window_->JobItem(id)->setText(0, QString::fromStdString(NewName(op)));
                return !refused();
            case Op::Enable:
                // The window has no command of its own for this.
                return client_->SetJobEnabled(id, before_ == Before::Disabled).Ok();
            case Op::RunNow:
                window_->Run(ui::kCmdRunNow);
                return !refused();
            case Op::Delete:
                // The window asks first; the user says yes.
                ui::PromptAnswers::Button(QMessageBox::Yes);
                window_->Run(ui::kCmdDelete);
                return !refused();
            case Op::AddAction:
                // The action record names the same module, group and action as the CLI's --type
                // ZKTEST:TESTMOD:TESTACT2.
                return client_->AddAction(id, {"ZKTEST", "TESTMOD", "TESTACT2", "second", {}}).Ok();
        }
        return false;
    }

    Face face_;
    Before before_;
    TempDir dir_;
    // Member order matters: xdg_ points the environment at dir_ before paths_ is read from that
    // environment.
    ScopedXdg xdg_{dir_};
    AppPaths paths_ = AppPaths::FromEnvironment();
    std::unique_ptr<TAppStore> app_;
    TRegKey actions_;
    const SystemClock& clock_ = SystemClock::Instance();
    std::unique_ptr<ui::TMainWindow> window_;
    std::unique_ptr<TZarkellClient> client_;
    ChildProcess program_;
    std::map<Op, uint32_t> ids_;
    std::map<Op, StoreTime> nextRunBefore_;
    std::map<Op, int64_t> runsBefore_;
};

TEST(JobFaces, EveryOperationEndsTheSameWhicheverFaceAskedForIt) {
    // What must hold whatever the face: {state, op} -> accepted, and for a
    // waiting retry whether it stays where it was.
    struct Expect {
        bool accepted;
        bool retryKept;
    };
    // The table of what must hold. A running job accepts only edit, rename and enable. A job
    // waiting for a retry accepts everything, and edit, rename and add action must leave its next
    // run where it was. Idle and disabled jobs accept every operation.
    auto expect = [](Before b, Op op) -> Expect {
        if (b == Before::Running)
            return {op == Op::Edit || op == Op::Rename || op == Op::Enable, false};
        if (b == Before::RetryWaiting)
            return {true, op == Op::Edit || op == Op::Rename || op == Op::AddAction};
        return {true, false};
    };
    for (Before before : {Before::Idle, Before::Running, Before::RetryWaiting, Before::Disabled}) {
        // The first face to report an operation, always the window, sets the outcome that every
        // later face must match field for field.
        std::map<Op, std::pair<Face, Outcome>> first;
        for (Face face : {Face::Window, Face::Zk40Running, Face::Zk40Store}) {
            // Nothing runs without a program.
            if (face == Face::Zk40Store && before == Before::Running) continue;
            SCOPED_TRACE(std::string(Name(face)) + ", job " + Name(before));
            FaceRun run(face, before);
            ASSERT_TRUE(run.Prepare());
            for (Op op : kOps) {
                // Nothing can run a job with no program.
                if (face == Face::Zk40Store && op == Op::RunNow) continue;
                SCOPED_TRACE(Name(op));
                Outcome o = run.Do(op);
                const Expect e = expect(before, op);
                EXPECT_EQ(o.accepted, e.accepted) << o.Text();
                if (e.retryKept) {
                    EXPECT_TRUE(o.nextRunKept) << "a change never moves a waiting retry";
                }
                if (op == Op::RunNow && o.accepted) {
                    EXPECT_TRUE(o.ran) << o.Text();
                }
                auto seen = first.find(op);
                if (seen == first.end())
                    first[op] = {face, o};
                else
                    EXPECT_EQ(o, seen->second.second)
                        << o.Text() << "\nbut through the " << Name(seen->second.first) << ": "
                        << seen->second.second.Text();
            }
            // Only the running-program face can produce reload lines; any line here means the
            // program read its own write as another program's change.
            EXPECT_EQ(run.Reloads(), "") << "the program took its own change for another's";
        }
    }
}

}  // namespace

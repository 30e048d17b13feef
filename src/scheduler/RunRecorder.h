#pragma once
// Keeps the run history of a job thread's runs: it stands between the run
// loop and the client, and when the run is over writes one history record (see
// store/RunHistory.h) with each action's result, status lines, the output
// lines it kept as its children and what its program cost. While the run
// goes it tells the run watch (scheduler/RunWatch.h) and, when asked to,
// the journal that it started and how it ended.
#include <functional>
#include <string>

#include "scheduler/JobThread.h"

namespace zk40 {

class TRunRecorder final : public IJobHost {
public:
    explicit TRunRecorder(IJobHost& inner) : inner_(inner), watch_(inner.RunWatch()) {}
    bool RunAction(TAction& action) override { return inner_.RunAction(action); }
    void PostActionStatus(uint32_t handle, const std::string& text) override {
        inner_.PostActionStatus(handle, text);
    }
    void PostActionStarting(uint32_t handle) override;
    void PostActionEnded(uint32_t handle, const std::string& fallbackText) override {
        inner_.PostActionEnded(handle, fallbackText);
    }
    void PostToMainThread(std::function<void()> call) override {
        inner_.PostToMainThread(std::move(call));
    }
    StoreTime Now() const override { return inner_.Now(); }
    TRunWatch* RunWatch() override { return watch_; }

    // Gathers the record of the run that began at start and hands it to the
    // main thread, which writes it once it has applied every status line
    // the run posted before: the record keeps the status each action ended
    // with, and the job's thread goes on without waiting for that. A
    // history that cannot be written costs the record, never the run.
    void Write(TJob& job, StoreTime start);

private:
    // The run is known to have begun once its first action starts (the
    // loop may yet find the job running elsewhere and not run at all).
    void Begin(TJob& job, StoreTime start);

    IJobHost& inner_;
    TRunWatch* watch_;
    bool begun_ = false;
    std::string runUid_;
};

}  // namespace zk40

/*
 * Keeps what is live about runs; every method here except NewRunUid locks one mutex. Action costs
 * are kept by handle, set once and taken once. A job's output is kept per job: BeginRun resets the
 * job's state and starts its kept lines where the last run's numbering stopped, AddLine appends
 * while the job runs and trims to kKeptLines, and EndRun stores the result but keeps the lines.
 * Read copies a snapshot from a given sequence number on. NewRunUid names runs from kernel
 * randomness, or from the clock and a counter.
 */
#include "scheduler/RunWatch.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

namespace zk40 {

std::string NewRunUid() {
    unsigned char bytes[16] = {};
    size_t have = 0;
    while (have < sizeof bytes) {
        ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    if (have < sizeof bytes) {
        // No random source (a very early boot): the clock and a counter
        // still keep the names of this process's runs apart.
        static std::atomic<uint64_t> counter{0};
        const uint64_t t =
            static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        const uint64_t c = counter.fetch_add(1) ^ (static_cast<uint64_t>(getpid()) << 40);
        // The first eight bytes are the clock's low-order bytes and the last eight are the counter
        // with the process id moved up 40 bits, so two runs in the same clock tick still differ.
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<unsigned char>(t >> (8 * i));
            bytes[8 + i] = static_cast<unsigned char>(c >> (8 * i));
        }
    }
    char out[33];
    // Each snprintf writes two digits and a zero into a 3-byte window, and the last zero lands at
    // out[32].
    for (size_t i = 0; i < sizeof bytes; ++i) snprintf(out + 2 * i, 3, "%02x", bytes[i]);
    return out;
}

void TRunWatch::SetCost(uint32_t handle, const RunCost& cost) {
    std::lock_guard lock(mutex_);
    costs_[handle] = cost;
}

// Removing the entry means each recorded cost is handed out once.
std::optional<RunCost> TRunWatch::TakeCost(uint32_t handle) {
    std::lock_guard lock(mutex_);
    auto it = costs_.find(handle);
    if (it == costs_.end()) return std::nullopt;
    RunCost c = it->second;
    costs_.erase(it);
    return c;
}

void TRunWatch::BeginRun(uint32_t jobId, const std::string& runUid, StoreTime start) {
    std::lock_guard lock(mutex_);
    JobOutput& j = jobs_[jobId];
    j.state = LiveOutput{};
    j.state.known = true;
    j.state.running = true;
    j.state.runUid = runUid;
    j.state.start = start;
    // Numbers go on from the last run's, so a follower asking from an old
    // number gets this run's lines from their start.
    j.lines.clear();
    j.firstSeq = j.nextSeq;
}

void TRunWatch::AddLine(uint32_t jobId, const std::string& line) {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(jobId);
    if (it == jobs_.end() || !it->second.state.running) return;
    JobOutput& j = it->second;
    j.lines.push_back(line);
    ++j.nextSeq;
    // Example: a run that began at number 0 and wrote 2001 lines has firstSeq 1 and nextSeq 2001,
    // so Read from 0 gives first 1 and the follower sees one line missed.
    if (j.lines.size() > kKeptLines) {
        j.lines.pop_front();
        ++j.firstSeq;
    }
}

void TRunWatch::EndRun(uint32_t jobId, uint32_t result, bool cancelled, const std::string& status) {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(jobId);
    if (it == jobs_.end()) return;
    LiveOutput& s = it->second.state;
    s.running = false;
    s.result = result;
    s.cancelled = cancelled;
    s.status = status;
}

LiveOutput TRunWatch::Read(uint32_t jobId, uint64_t from) const {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(jobId);
    if (it == jobs_.end()) return {};
    const JobOutput& j = it->second;
    LiveOutput out = j.state;
    out.first = std::max(from, j.firstSeq);
    out.next = j.nextSeq;
    for (uint64_t seq = out.first; seq < j.nextSeq; ++seq)
        out.lines.push_back(j.lines[static_cast<size_t>(seq - j.firstSeq)]);
    return out;
}

void TRunWatch::Forget(uint32_t jobId) {
    std::lock_guard lock(mutex_);
    jobs_.erase(jobId);
}

}  // namespace zk40

#pragma once
// Job runs in the systemd journal: a record as each run starts and one with
// its result, with fields of their own so that `journalctl ZK40_JOB=backup`
// finds a job's runs and ZK40_RUN ties a start to its end (and to the run
// history, which keeps the same name for the run).
#include <cstdint>
#include <string>

namespace zk40 {

// Whether standard error is the journal: systemd says so in JOURNAL_STREAM
// ("device:inode" of the stream it connected), which a program started
// from that service may inherit with another standard error, so the two are
// compared.
bool StderrIsJournal();

enum class RunJournalResult { Success, Failure, Cancelled };
const char* RunJournalResultWord(RunJournalResult r);  // "success", ...

// Both go through sd_journal_send, which never blocks for long: the journal
// drops what it cannot take.
void JournalRunStart(const std::string& job, uint32_t jobId, const std::string& runUid);
void JournalRunEnd(const std::string& job, uint32_t jobId, const std::string& runUid,
                   RunJournalResult result, const std::string& status);

}  // namespace zk40

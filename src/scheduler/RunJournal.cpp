/*
 * Writes each job run's start and end to the systemd journal as structured records: the job name,
 * the job id as eight hex digits, the run uid and, at the end, the result word. All of them share
 * the service's syslog identifier. StderrIsJournal tells whether standard error is already
 * connected to the journal.
 */
#include "scheduler/RunJournal.h"

#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace zk40 {

namespace {
// The identifier the service's own records carry, so both come up together.
constexpr char kIdentifier[] = "Zarkell40";

// Zero-padded upper-case hex, so id 26 becomes "0000001A".
std::string JobIdText(uint32_t id) {
    char buf[16];
    snprintf(buf, sizeof buf, "%08X", id);
    return buf;
}
}  // namespace

// JOURNAL_STREAM holds "device:inode" of the stream that systemd connected. Matching it against
// fstat of fd 2 shows whether stderr is still that stream rather than redirected. A variable that
// is missing, empty or malformed gives false.
bool StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream) return false;
    uintmax_t dev = 0, ino = 0;
    if (sscanf(stream, "%ju:%ju", &dev, &ino) != 2) return false;
    struct stat st {};
    if (fstat(2, &st) != 0) return false;
    return static_cast<uintmax_t>(st.st_dev) == dev && static_cast<uintmax_t>(st.st_ino) == ino;
}

const char* RunJournalResultWord(RunJournalResult r) {
    switch (r) {
        case RunJournalResult::Success:
            return "success";
        case RunJournalResult::Failure:
            return "failure";
        case RunJournalResult::Cancelled:
            return "cancelled";
    }
    // Reached only for a value outside the three enumerators, which is reported as a failure.
    return "failure";
}

void JournalRunStart(const std::string& job, uint32_t jobId, const std::string& runUid) {
    const std::string message = "Job \"" + job + "\" started";
    // The nullptr ends sd_journal_send's variadic field list.
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", LOG_INFO, "SYSLOG_IDENTIFIER=%s",
                    kIdentifier, "ZK40_JOB=%s", job.c_str(), "ZK40_JOB_ID=%s",
                    JobIdText(jobId).c_str(), "ZK40_RUN=%s", runUid.c_str(), nullptr);
}

void JournalRunEnd(const std::string& job, uint32_t jobId, const std::string& runUid,
                   RunJournalResult result, const std::string& status) {
    std::string message = "Job \"" + job + "\" ";
    // A failure is logged at LOG_ERR and a cancellation at LOG_NOTICE, while a success stays at
    // LOG_INFO.
    int priority = LOG_INFO;
    switch (result) {
        case RunJournalResult::Success:
            message += "succeeded";
            break;
        case RunJournalResult::Failure:
            message += "failed";
            priority = LOG_ERR;
            break;
        case RunJournalResult::Cancelled:
            message += "was cancelled";
            priority = LOG_NOTICE;
            break;
    }
    // With a status the message reads, for example, Job "backup" failed: followed by the status
    // line.
    if (!status.empty()) message += ": " + status;
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", priority, "SYSLOG_IDENTIFIER=%s",
                    kIdentifier, "ZK40_JOB=%s", job.c_str(), "ZK40_JOB_ID=%s",
                    JobIdText(jobId).c_str(), "ZK40_RUN=%s", runUid.c_str(), "ZK40_RESULT=%s",
                    RunJournalResultWord(result), nullptr);
}

}  // namespace zk40

/*
 * Turns a job request into key=value fields and back, formats and parses the one-line answer, and
 * carries a request out directly on the store. ToFields and FromFields mirror each other: an op
 * word from the shared table, a hexadecimal job id, schedule options prefixed "o:", text, flag,
 * and for each action an "a" field followed by its "an" name and "ap" properties. PerformInStore
 * refuses run requests and imports outside any transaction. Every other operation happens inside
 * one store transaction, whose lambda fills in the answer and returns false to refuse.
 */
#include "jobs/JobRequest.h"

#include <cstdlib>

#include "jobs/Job.h"
#include "store/AppStore.h"
#include "support/FieldCodec.h"

namespace zk40 {

namespace {

// Pairs each operation with the word it travels as in the "op=" field. ToFields and FromFields
// both search this table, so an Op without an entry is written with no op field and refused when
// read back.
struct OpWord {
    JobRequest::Op op;
    const char* word;
};
constexpr OpWord kOps[] = {
    {JobRequest::Op::New, "new"},           {JobRequest::Op::Edit, "edit"},
    {JobRequest::Op::RunNow, "run"},        {JobRequest::Op::Rename, "rename"},
    {JobRequest::Op::SetEnabled, "enable"}, {JobRequest::Op::Delete, "delete"},
    {JobRequest::Op::AddAction, "action"},  {JobRequest::Op::Import, "import"}};

// Reads the whole text as an unsigned number in the given base and stores it only on success.
// Empty text, any character strtoul leaves behind, or a value above 32 bits gives false and leaves
// *out untouched. With base 16, "1a" gives 26, while "1a " fails on the trailing space.
bool ParseNumber(const std::string& text, int base, uint32_t* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, base);
    if (*end || v > 0xFFFFFFFFul) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

// Emits fields in a fixed order, leaving out an id of zero, empty text and a false flag, which
// FromFields restores as defaults. Each action's "an" and "ap" fields follow its "a" field,
// because FromFields attaches them to the last action read. A property becomes "ap=7:t:hello" or
// "ap=7:n:42".
std::vector<std::string> JobRequest::ToFields() const {
    std::vector<std::string> f;
    for (const OpWord& w : kOps)
        if (w.op == op) f.push_back(std::string("op=") + w.word);
    if (id) f.push_back("id=" + TJob::KeyNameOf(id));
    for (const std::string& o : input.ToFields()) f.push_back("o:" + o);
    if (!text.empty()) f.push_back("text=" + text);
    if (flag) f.push_back("flag=1");
    for (const jobops::NewAction& a : actions) {
        f.push_back("a=" + a.Vendor + ":" + a.Module + ":" + a.Action);
        f.push_back("an=" + a.Name);
        for (const jobops::ActionProperty& p : a.Properties)
            f.push_back("ap=" + std::to_string(p.Id) +
                        (p.IsText ? ":t:" + p.Text : ":n:" + std::to_string(p.Number)));
    }
    return f;
}

// Starts from a default request so nothing from an earlier parse survives, then takes the fields
// in order. The first malformed one stops the parse, with its reason in *error and the quoted part
// cut to 40 characters. Option fields are gathered and handed to ScheduleInput only after the
// loop, so an "o:" field may come anywhere.
bool JobRequest::FromFields(const std::vector<std::string>& fields, std::string* error) {
    *this = JobRequest();
    bool haveOp = false;
    std::vector<std::string> options;
    auto bad = [error](const std::string& what) {
        *error = "a malformed job request: " + what;
        return false;
    };
    for (const std::string& field : fields) {
        size_t eq = field.find('=');
        if (eq == std::string::npos) return bad(field.substr(0, 40));
        const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
        if (key == "op") {
            for (const OpWord& w : kOps)
                if (value == w.word) {
                    op = w.op;
                    haveOp = true;
                }
            if (!haveOp) return bad("unknown operation \"" + value.substr(0, 40) + "\"");
        } else if (key == "id") {
            // The id is read as hexadecimal, up to 32 bits.
            if (!ParseNumber(value, 16, &id)) return bad("job " + value.substr(0, 40));
        } else if (key.rfind("o:", 0) == 0) {
            // Keeps everything after the "o:" prefix, the '=' and value included, so each option
            // keeps its own key=value form.
            options.push_back(field.substr(2));
        } else if (key == "text") {
            text = value;
        } else if (key == "flag") {
            flag = value == "1";
        } else if (key == "a") {
            // Splits at the first two colons: "v:m:act" gives Vendor "v", Module "m" and Action
            // "act", and any further colons stay in the Action. Fewer than two colons is
            // malformed.
            size_t c1 = value.find(':'),
                   c2 = c1 == std::string::npos ? c1 : value.find(':', c1 + 1);
            if (c2 == std::string::npos) return bad("action type " + value.substr(0, 40));
            jobops::NewAction a;
            a.Vendor = value.substr(0, c1);
            a.Module = value.substr(c1 + 1, c2 - c1 - 1);
            a.Action = value.substr(c2 + 1);
            actions.push_back(std::move(a));
        } else if (key == "an" && !actions.empty()) {
            actions.back().Name = value;
        } else if (key == "ap" && !actions.empty()) {
            size_t c1 = value.find(':');
            uint32_t pid = 0;
            // The property id is decimal and capped at 32767, so the cast to int16_t keeps its
            // value.
            if (c1 == std::string::npos || !ParseNumber(value.substr(0, c1), 10, &pid) ||
                pid > 32767)
                return bad("action value " + value.substr(0, 40));
            jobops::ActionProperty p;
            p.Id = static_cast<int16_t>(pid);
            std::string rest = value.substr(c1 + 1);
            // After the id comes either "t:" and free text, or "n:" and a decimal number that fits
            // 32 bits; any other form is malformed.
            if (rest.rfind("t:", 0) == 0) {
                p.Text = rest.substr(2);
            } else if (rest.rfind("n:", 0) == 0 && ParseNumber(rest.substr(2), 10, &p.Number)) {
                p.IsText = false;
            } else {
                return bad("action value " + value.substr(0, 40));
            }
            actions.back().Properties.push_back(std::move(p));
        } else {
            return bad(key.substr(0, 40));
        }
    }
    // A request without an op field is refused rather than taking the default Edit.
    if (!haveOp) return bad("no operation");
    if (!input.FromFields(options)) return bad("an unknown option");
    return true;
}

// A refused answer is sent as its reason alone; a done one joins the job's key name and the text,
// the two fields ParseJobAnswer requires.
std::string FormatJobAnswer(const JobAnswer& a) {
    if (!a.ok) return a.text;
    return JoinFields({TJob::KeyNameOf(a.id), a.text});
}

// A successful answer must split into exactly two fields, the first a hexadecimal job id. Anything
// else becomes a refusal quoting up to 80 characters of the text.
JobAnswer ParseJobAnswer(bool ok, const std::string& text) {
    if (!ok) return JobAnswer::Refused(text);
    JobAnswer a;
    std::vector<std::string> f;
    if (!SplitFields(text, &f) || f.size() != 2 || !ParseNumber(f[0], 16, &a.id))
        return JobAnswer::Refused(
            "the running instance gave an answer this program does not "
            "know: " +
            text.substr(0, 80));
    a.text = f[1];
    return a;
}

JobAnswer PerformInStore(TAppStore& app, const TRegKey& actionsKey, const JobRequest& rq,
                         const IClock& clock) {
    TStore* store = app.Store();
    if (!store) return JobAnswer::Refused("The store is not open.");
    if (rq.op == JobRequest::Op::RunNow)
        return JobAnswer::Refused("Zarkell'40 is not running, so nothing can run the job.");
    // Import is done by jobops::Import itself rather than inside this function's transaction. Its
    // answer text is the number of jobs added, with id 0.
    if (rq.op == JobRequest::Op::Import) {
        jobops::ImportSummary summary;
        jobops::Result r = jobops::Import(app.jobs, rq.text, rq.flag, {}, &summary);
        if (!r) return JobAnswer::Refused(r.Error);
        return {true, 0, std::to_string(summary.Added.size())};
    }
    const StoreTime now = clock.Now();
    JobAnswer answer;
    // Everything below reads the jobs inside the transaction that writes:
    // another command's change made a moment before is seen, not undone.
    bool committed = store->Transaction([&] {
        // Collects every stored name except the requested job's as others, which the operations
        // below receive. It also notes whether the requested id exists at all.
        std::vector<jobops::StoredJobName> stored = jobops::StoredJobNames(app.jobs);
        std::vector<std::string> others;
        bool found = false;
        for (const jobops::StoredJobName& j : stored) {
            if (j.Id == rq.id)
                found = true;
            else
                others.push_back(j.Name);
        }
        jobops::Result r;
        // A new job starts from default settings with the schedule input applied. A bad input
        // refuses by returning false from the lambda with the answer already set.
        if (rq.op == JobRequest::Op::New) {
            JobSettings s;
            if (std::string why = ApplyScheduleInput(rq.input, s, now); !why.empty()) {
                answer = JobAnswer::Refused(why);
                return false;
            }
            std::unique_ptr<TJob> job;
            r = jobops::NewJobWithActions(app.jobs, actionsKey, s, rq.actions, others, clock, &job);
            // The answer carries the new job's id only when creation succeeded.
            if (r) answer.id = job->Id();
        } else if (!found) {
            r = jobops::Result::Refused("There is no such job.");
        } else {
            TJob job(app.jobs, actionsKey, rq.id, clock);
            answer.id = rq.id;
            {
                // How many retries a failed job used is the program's to
                // know; a retry still ahead of its last run is one that
                // waits, and a change must leave it where it is.
                TSync::TLock lock(job);
                // The retry is taken as pending when all of these hold: the last run failed (the
                // low 16 bits of LastStat, read as signed, are nonzero), retries are configured,
                // and a next run is set and still in the future.
                if (static_cast<int16_t>(job.LastStat.Get() & 0xFFFF) != 0 &&
                    job.RetryCount.Get() > 0 && job.NextRun.Get() != kNeverTime &&
                    job.NextRun.Get() > now)
                    job.RetriesDone = 1;
            }
            switch (rq.op) {
                case JobRequest::Op::Edit: {
                    JobSettings s = JobSettings::FromJob(job);
                    if (std::string why = ApplyScheduleInput(rq.input, s, now); !why.empty())
                        r = jobops::Result::Refused(why);
                    else
                        r = jobops::ApplySettings(job, s, others, now);
                    break;
                }
                case JobRequest::Op::Rename:
                    r = jobops::Rename(job, rq.text, others);
                    break;
                case JobRequest::Op::SetEnabled:
                    r = jobops::SetEnabled(job, rq.flag, now);
                    break;
                case JobRequest::Op::Delete:
                    r = jobops::DeleteJob(job);
                    break;
                case JobRequest::Op::AddAction:
                    if (rq.actions.size() != 1)
                        r = jobops::Result::Refused("Name one action to add.");
                    else
                        r = jobops::AddAction(job, rq.actions[0]);
                    break;
                // New was handled before the lookup, and RunNow and Import returned earlier, so no
                // operation reaches this branch.
                default:
                    break;
            }
        }
        // Any refusal from the operations becomes the answer, and returning false abandons the
        // transaction.
        if (!r) {
            answer = JobAnswer::Refused(r.Error);
            return false;
        }
        return true;
    });
    // Only a lambda that returned true can still have answer.ok set here, so only that case gets
    // the store's write-failure cause. A refusal from inside keeps its own reason.
    if (!committed && answer.ok)
        return JobAnswer::Refused("The store refused the change" + WriteFailureCause(store) +
                                  "; nothing was changed.");
    return answer;
}

}  // namespace zk40

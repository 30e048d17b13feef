/*
 * Carries out the edits made to jobs: creating one, applying settings, renaming, enabling, adding
 * actions, deleting, and importing jobs from a file in the text form ParseRegFile reads. An edit
 * that writes several values runs inside InOneCommit, so the store keeps all of it or none of it.
 * After a refused commit, ApplySettings re-reads the bound values so that memory follows the store
 * again. ApplySettings, SetEnabled, AddAction and DeleteJob take the job's lock before their
 * commit begins. Import works in three steps: ReadImportFile reads and checks the whole file,
 * PlanImport picks identifiers against the current store, and then everything is written in one
 * commit; PreviewImport runs the same plan and always rolls it back.
 */
#include "jobs/JobOps.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "jobs/Job.h"
#include "jobs/NextRun.h"
#include "store/AppStore.h"
#include "store/RegFile.h"
#include "store/RunHistory.h"
#include "store/RegValue.h"
#include "store/Store.h"
#include "support/ShownText.h"

namespace zk40::jobops {

namespace {

// Runs work in one commit of the job's store (or plainly without a store).
template <typename F>
bool InOneCommit(const TRegKey& key, F&& work) {
    // With a store, the work's return value decides whether the commit is kept; false rolls it
    // back. PreviewImport relies on this to plan without changing anything.
    if (TStore* store = key.Store()) return store->Transaction(std::forward<F>(work));
    // Without a store there is nothing to roll back, so a false result only reports the failure.
    return work();
}

// Writes every field of the settings; false at the first refusal.
bool Write(TJob& job, const JobSettings& s) {
    TSync::TLock lock(job);
    // The day part of the stored StartTime and StopTime is kept and only the time of day comes
    // from the settings. For example, a StartTime at 08:00 on some day plus a WindowStart of
    // 9*3600 gives 09:00 on that same day.
    const StoreTime startDay = StartOfDay(job.StartTime);
    const StoreTime stopDay = StartOfDay(job.StopTime);
    // && stops at the first write that is not kRegOk. Fields written before it keep their new
    // values until the enclosing commit rolls them back.
    bool ok = job.Name.Set(s.Name) == kRegOk && job.Flags.Set(s.FlagsWith(job.Flags)) == kRegOk &&
              job.Password.Set(s.Password) == kRegOk && job.SchedType.Set(s.SchedType) == kRegOk &&
              job.Time.Set(s.Time) == kRegOk && job.Hour.Set(s.Hour) == kRegOk &&
              job.Minute.Set(s.Minute) == kRegOk &&
              job.StartTime.Set(startDay + s.WindowStart) == kRegOk &&
              job.StopTime.Set(stopDay + s.WindowStop) == kRegOk &&
              job.RetryCount.Set(s.RetryCount) == kRegOk &&
              job.RetryDelay.Set(s.RetryDelay) == kRegOk && job.SetAligned(s.Align) == kRegOk &&
              job.SetEnabled(s.Enabled) == kRegOk &&
              WriteJobNotify(job.Key(), s.Notify) == kRegOk &&
              WriteJobLimits(job.Key(), s.Limits) == kRegOk;
    // This runs even after a refusal, so the bit views always match whatever Flags now holds.
    job.RefreshFlagBits();
    return ok;
}

// After a rolled-back commit the bound values must follow the store again.
void Reload(TJob& job) {
    // Only the values Write sets are re-read here, followed by the flag bit views that derive from
    // Flags.
    TSync::TLock lock(job);
    job.Name.Reload();
    job.Password.Reload();
    for (TRegDword* v :
         {&job.Flags, &job.SchedType, &job.Hour, &job.Minute, &job.RetryCount, &job.RetryDelay})
        v->Reload();
    for (TRegTime* t : {&job.Time, &job.StartTime, &job.StopTime}) t->Reload();
    job.RefreshFlagBits();
}

Result StoreRefused(const TJob& job) {
    // The name is read after Reload, so the message names the job as the store still has it.
    return Result::Refused("The store refused to save job \"" + JobSettings::FromJob(job).Name +
                           "\"" + WriteFailureCause(job.Key().Store()) + "; nothing was changed.");
}

}  // namespace

// Each name is read under that job's own lock. except is left out so that a job does not clash
// with its own name when renamed or edited; a null except keeps every job.
std::vector<std::string> OtherNames(const std::vector<TJob*>& jobs, const TJob* except) {
    std::vector<std::string> out;
    out.reserve(jobs.size());
    for (TJob* j : jobs) {
        if (j == except) continue;
        TSync::TLock lock(*j);
        out.push_back(j->Name.Get());
    }
    return out;
}

// Reads job keys straight from the store, one level down, without opening any TJob. Only key names
// of 8 characters that strtoul reads completely as hex count; for example, "0000001G" stops at 'G'
// and is skipped.
std::vector<StoredJobName> StoredJobNames(const TRegKey& jobsKey) {
    std::vector<StoredJobName> out;
    TStore* store = jobsKey.Store();
    if (!store || !jobsKey.IsValid()) return out;
    std::vector<RegKeyValues> keys;
    store->LoadOneLevel(jobsKey.Id(), &keys);
    for (const RegKeyValues& k : keys) {
        if (k.parent != jobsKey.Id() || k.name.size() != 8) continue;
        char* end = nullptr;
        unsigned long id = strtoul(k.name.c_str(), &end, 16);
        if (*end) continue;
        StoredJobName n;
        n.Id = static_cast<uint32_t>(id);
        // A key with no Name value gives an empty Name. The name is matched without regard to
        // case, as store value names are.
        for (const RegNamedValue& v : k.values)
            if (strcasecmp(v.name.c_str(), "Name") == 0) n.Name = DecodeRegString(v.value.data);
        out.push_back(std::move(n));
    }
    return out;
}

Result NewJob(const TRegKey& jobsKey, const TRegKey& actionsKey, const JobSettings& settings,
              const std::vector<TJob*>& others, const IClock& clock, std::unique_ptr<TJob>* out) {
    // A new job has no identity yet, so nullptr excludes nothing and every existing job's name
    // counts as taken.
    return NewJobWithActions(jobsKey, actionsKey, settings, {}, OtherNames(others, nullptr), clock,
                             out);
}

Result NewJobWithActions(const TRegKey& jobsKey, const TRegKey& actionsKey,
                         const JobSettings& settings, const std::vector<NewAction>& actions,
                         const std::vector<std::string>& otherNames, const IClock& clock,
                         std::unique_ptr<TJob>* out) {
    // Settings are validated before anything touches the store, and the validator's text is
    // returned as it stands.
    std::string why = settings.Validate(otherNames);
    if (!why.empty()) return Result::Refused(why);
    std::unique_ptr<TJob> job;
    std::string refusal;
    const StoreTime now = clock.Now();
    // The identifier is chosen inside the commit that writes the job, so a
    // second writer cannot take the same one meanwhile.
    bool ok = InOneCommit(jobsKey, [&] {
        job = std::make_unique<TJob>(jobsKey, actionsKey, clock);
        if (!Write(*job, settings)) return false;
        {
            TSync::TLock lock(*job);
            // Nothing was missed before the job existed: without this a
            // daily 02:00 job made at 14:00 would run a minute later as a
            // "catch-up".
            if (job->LastRun.Set(now) != kRegOk || job->State.Set(2) != kRegOk) return false;
            job->ComputeNextRun(now);
        }
        for (const NewAction& a : actions) {
            // An action refusal keeps its own message in refusal and rolls back the whole job, so
            // a job is never left with only some of its actions.
            Result r = AddAction(*job, a);
            if (!r) {
                refusal = r.Error;
                return false;
            }
        }
        return true;
    });
    // An empty refusal means Write or the LastRun/State write failed. The job object is then
    // dropped; its destructor leaves stored values alone, and the rollback has already removed
    // them.
    if (!ok)
        return Result::Refused(!refusal.empty()
                                   ? refusal
                                   : "The store refused to save the new job" +
                                         WriteFailureCause(jobsKey.Store()) +
                                         "; nothing was made.");
    *out = std::move(job);
    return {};
}

Result ApplySettings(TJob& job, const JobSettings& settings, const std::vector<TJob*>& others,
                     StoreTime now) {
    // Excludes the job itself so that keeping its current name is not a clash.
    return ApplySettings(job, settings, OtherNames(others, &job), now);
}

Result ApplySettings(TJob& job, const JobSettings& settings,
                     const std::vector<std::string>& otherNames, StoreTime now) {
    std::string why = settings.Validate(otherNames);
    if (!why.empty()) return Result::Refused(why);
    // The job's lock comes before the store's, as everywhere.
    TSync::TLock lock(job);
    if (!InOneCommit(job.Key(), [&] {
            if (!Write(job, settings)) return false;
            // An edit is not a run: a failure gets no fresh retry from it.
            job.ComputeNextRun(now, NextRunCause::Changed);
            return true;
        })) {
        // The rollback restored the store but not the bound values Write had set in memory; Reload
        // brings them back in line before the message reads the name.
        Reload(job);
        return StoreRefused(job);
    }
    return {};
}

Result Rename(TJob& job, const std::string& name, const std::vector<TJob*>& others) {
    return Rename(job, name, OtherNames(others, &job));
}

Result Rename(TJob& job, const std::string& name, const std::vector<std::string>& otherNames) {
    // The whole current settings are validated with only the name replaced, so the name is checked
    // exactly as a full edit would check it.
    JobSettings s = JobSettings::FromJob(job);
    s.Name = name;
    std::string why = s.Validate(otherNames);
    if (!why.empty()) return Result::Refused(why);
    TSync::TLock lock(job);
    // A single value is written, so no commit is needed.
    if (job.Name.Set(name) != kRegOk) return StoreRefused(job);
    return {};
}

Result SetEnabled(TJob& job, bool enabled, StoreTime now) {
    TSync::TLock lock(job);
    if (!InOneCommit(job.Key(), [&] {
            if (job.SetEnabled(enabled) != kRegOk) return false;
            // Changed recomputes NextRun for the new state; a job that has just been disabled gets
            // a next run of never.
            job.ComputeNextRun(now, NextRunCause::Changed);
            return true;
        }))
        return StoreRefused(job);
    return {};
}

Result AddAction(TJob& job, std::string_view vendorId, std::string_view moduleId,
                 std::string_view actionId, std::string_view name,
                 const std::vector<ActionProperty>& properties, uint32_t* handle) {
    // All three parts are required, because together they name the action's catalogue entry.
    if (vendorId.empty() || moduleId.empty() || actionId.empty())
        return Result::Refused("An action type is named by its vendor, module and action.");
    for (std::string_view part : {vendorId, moduleId, actionId})
        if (std::string why = CheckActionTypePart(part); !why.empty())
            return Result::Refused(why + ".");
    uint32_t h = 0;
    TSync::TLock lock(job);
    bool ok = InOneCommit(job.Key(), [&] {
        h = job.AddAction(vendorId, moduleId, actionId);
        if (!h) return false;
        TAction* a = job.FindAction(h);
        {
            TSync::TLock al(*a);
            if (a->Name.Set(name) != kRegOk) return false;
        }
        for (const ActionProperty& p : properties) {
            TPropertyRequest rq;
            rq.Id = p.Id;
            // Property code 2 carries the request's Text and code 1 its Number.
            rq.Code = p.IsText ? 2 : 1;
            rq.Text = p.Text;
            rq.Number = p.Number;
            // Any failure inside the commit rolls back the action and every value written for it.
            if (!job.SetProperty(h, rq)) return false;
        }
        return true;
    });
    if (!ok) {
        // The rolled-back action may still be in memory; drop it there too.
        if (h) job.DeleteAction(h);
        return StoreRefused(job);
    }
    if (handle) *handle = h;
    return {};
}

Result AddAction(TJob& job, const NewAction& a, uint32_t* handle) {
    return AddAction(job, a.Vendor, a.Module, a.Action, a.Name, a.Properties, handle);
}

Result DeleteJob(TJob& job, bool runningElsewhere) {
    TSync::TLock lock(job);
    // CurrentAction is non-zero both while an action runs and at kRunStarting, so a run that has
    // only just begun also blocks deletion.
    if (runningElsewhere || job.CurrentAction != 0) return Result::Refused(kDeleteRunningText);
    const uint32_t id = job.Id();
    const TRegKey& key = job.Key();
    TStore* store = key.Store();
    bool ok = InOneCommit(key, [&] {
        // Deletes from the last position down. DeleteAction moves its action to the last index
        // first, so taking the last one needs no swaps. With no actions, ActionAt(0) is past the
        // end, returns nullptr and ends the loop.
        while (TAction* a = job.ActionAt(job.ActionCount() ? job.ActionCount() - 1 : 0)) {
            if (!job.DeleteAction(a->Handle())) return false;
        }
        // The name is copied as a string for DeleteKeyTree, which finds the key by name under its
        // parent.
        std::string keyName(job.KeyName());
        job.DeleteValues();
        // Anything else left under the key (a stray subkey) goes with it.
        if (store) {
            KeyId parent = store->ParentOf(key.Id());
            // The key is still valid only if DeleteValues kept it because subkeys remained; the
            // whole tree then goes.
            if (key.IsValid()) store->DeleteKeyTree(parent, keyName);
        }
        return true;
    });
    if (!ok) return StoreRefused(job);
    if (store) {
        // The history is forgotten only after the commit succeeded, so a refused delete keeps the
        // job's past runs.
        if (auto history = TRunHistory::Open(*store)) history->ForgetJob(id);
    }
    return {};
}

namespace {

std::string Upper(std::string s) {
    // The cast to unsigned char keeps toupper defined for bytes above 127.
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// One job of an import file: its key's identifier (upper case), the line
// of its key, the values of the key itself and the settings they give.
struct FileJob {
    std::string id;
    int line = 0;
    std::vector<RegNamedValue> values;
    JobSettings settings;
};

// The file read and checked: every section lies inside one job of the
// jobs key, and each job is one that a new job made here could be.
struct ImportFile {
    std::string file;
    RegFileContents contents;
    std::vector<std::string> jobsPath;
    std::vector<FileJob> jobs;  // in file order
};

// "FILE: line N: job ID: why; nothing was imported". The text may come from
// the file: it is written so that a terminal shows it, not obeys it.
Result RefusedJob(const ImportFile& in, int line, const std::string& id, std::string why) {
    // One trailing full stop is dropped so that the suffix reads well. For example, "bad time."
    // becomes "...: bad time; nothing was imported".
    if (!why.empty() && why.back() == '.') why.pop_back();
    return Result::Refused(in.file + ": line " + std::to_string(line) + ": job " + id + ": " +
                           ShownText(why) + "; nothing was imported");
}

// The values of a job key as the job reads them, each of the type it is
// read as: text for the name and password, a dword for every number.
struct JobValue {
    const char* name;
    uint32_t type;
};
// Only these names are gathered into FileJob::values and checked. Import still writes every value
// of every section, known or not.
constexpr JobValue kJobValues[] = {
    {"Name", REG_SZ},          {"Password", REG_SZ},      {"Flags", REG_DWORD},
    {"SchedType", REG_DWORD},  {"Time", REG_DWORD},       {"Hour", REG_DWORD},
    {"Minute", REG_DWORD},     {"LastRun", REG_DWORD},    {"NextRun", REG_DWORD},
    {"State", REG_DWORD},      {"NumActions", REG_DWORD}, {"StartTime", REG_DWORD},
    {"StopTime", REG_DWORD},   {"LastStat", REG_DWORD},   {"RetryCount", REG_DWORD},
    {"RetryDelay", REG_DWORD}, {"Disabled", REG_DWORD}, {"Align", REG_DWORD},
    {"NotifyOn", REG_DWORD},   {"NotifyMailTo", REG_SZ},  {"NotifyWebhook", REG_SZ},
    {"NotifyDesktop", REG_DWORD},
    // Limits on the programs the job starts.
    {"CpuLimit", REG_DWORD},   {"MemoryLimit", REG_DWORD},
};

// The settings the job's values give, as a job opened on them would read
// them; a value the file leaves out is the new job's default. "" or why the
// values cannot be a job's.
std::string SettingsOf(const std::vector<RegNamedValue>& values, JobSettings* s) {
    bool named = false;
    for (const RegNamedValue& v : values) {
        const JobValue* known = nullptr;
        for (const JobValue& j : kJobValues)
            if (strcasecmp(v.name.c_str(), j.name) == 0) known = &j;
        if (!known) continue;
        uint32_t n = 0;
        // A value of the wrong type refuses the whole file instead of being read as a default.
        if (known->type == REG_SZ && v.value.type != REG_SZ)
            return std::string("\"") + known->name + "\" must be text (a quoted string)";
        if (known->type == REG_DWORD &&
            (v.value.type != REG_DWORD || !DecodeDword(v.value.data, &n)))
            return std::string("\"") + known->name + "\" must be a number (dword:)";
        const std::string_view name = known->name;
        if (name == "Name") {
            s->Name = DecodeRegString(v.value.data);
            named = true;
        } else if (name == "Password") {
            s->Password = DecodeRegString(v.value.data);
        } else if (name == "Flags") {
            s->TakeFlags(n);
        } else if (name == "SchedType") {
            s->SchedType = n;
        } else if (name == "Time") {
            // A time past the 32-bit form is the QWORD beside it.
            const RegNamedValue* wide = nullptr;
            for (const RegNamedValue& w : values)
                if (strcasecmp(w.name.c_str(), "Time64") == 0 && w.value.type == REG_QWORD) wide = &w;
            TRegTime::Decode(v.value.data, wide ? &wide->value.data : nullptr, &s->Time);
        } else if (name == "Hour") {
            s->Hour = n;
        } else if (name == "Minute") {
            s->Minute = n;
        } else if (name == "StartTime") {
            // Only the time of day is kept, the same offset Write adds to the job's own
            // StartOfDay.
            s->WindowStart = SecondsOfDay(n);
        } else if (name == "StopTime") {
            s->WindowStop = SecondsOfDay(n);
        } else if (name == "RetryCount") {
            s->RetryCount = n;
        } else if (name == "RetryDelay") {
            s->RetryDelay = n;
        } else if (name == "Disabled") {
            // Any non-zero Disabled value means disabled, as the job reads it.
            s->Enabled = n == 0;
        } else if (name == "Align") {
            s->Align = n != 0;
        } else if (name == "NotifyOn") {
            // Bits outside kNotifyAll are dropped.
            s->Notify.When = n & kNotifyAll;
        } else if (name == "NotifyMailTo") {
            s->Notify.MailTo = DecodeRegString(v.value.data);
        } else if (name == "NotifyWebhook") {
            s->Notify.Webhook = DecodeRegString(v.value.data);
        } else if (name == "NotifyDesktop") {
            // A desktop choice above kNotifyDesktopOff falls back to the default rather than
            // failing.
            s->Notify.Desktop = n <= kNotifyDesktopOff ? n : kNotifyDesktopDefault;
        } else if (name == "CpuLimit") {
            s->Limits.CpuSeconds = n;
        } else if (name == "MemoryLimit") {
            s->Limits.MemoryMB = n;
        }
    }
    // The new-job default "(untitled)" is no name the file gave.
    if (!named) s->Name.clear();
    return {};
}

Result ReadImportFile(const std::string& file, ImportFile* out) {
    std::string text, error;
    if (!ReadWholeFile(file, &text, &error))
        return Result::Refused(error + "; nothing was imported.");
    if (!ParseRegFile(text, &out->contents, &error)) return Result::Refused(file + ": " + error);
    out->file = file;
    // This is the full path of the jobs key, split into parts; every section must begin with these
    // parts.
    SplitUserKeyPath(std::string(kProductKeyFullPath) + "\\jobs", &out->jobsPath, &error);
    const std::vector<std::string>& jobsPath = out->jobsPath;
    const size_t depth = jobsPath.size();
    std::map<std::string, size_t> byId;  // into out->jobs
    for (const RegFileSection& s : out->contents.sections) {
        bool inside = s.path.size() >= depth;
        // The prefix is compared part by part without regard to case, as store key names are.
        for (size_t i = 0; inside && i < depth; ++i)
            inside = strcasecmp(s.path[i].c_str(), jobsPath[i].c_str()) == 0;
        if (inside && s.path.size() == depth) {
            // The jobs key itself may head the file, but holds no values.
            if (!s.values.empty())
                return Result::Refused(file + ": line " + std::to_string(s.line) +
                                       ": values directly in the jobs key are not jobs; nothing "
                                       "was imported");
            continue;
        }
        // The first part below the jobs key must be an 8-character hex identifier. For example,
        // ...\jobs\0000002a\A00000001 gives job "0000002A" with an action section. When inside is
        // false, strtoul is skipped and the check is settled by !inside.
        std::string id = inside ? s.path[depth] : "";
        char* end = nullptr;
        if (inside) strtoul(id.c_str(), &end, 16);
        if (!inside || id.size() != 8 || *end)
            return Result::Refused(file + ": line " + std::to_string(s.line) + ": " +
                                   ShownText(s.header) +
                                   " is not a job of Zarkell'40; nothing was imported");
        id = Upper(id);
        // Sections are merged per identifier whatever their case. The line of a job's first
        // section is the one reported.
        auto [at, added] = byId.emplace(id, out->jobs.size());
        if (added) out->jobs.push_back({id, s.line, {}, {}});
        FileJob& job = out->jobs[at->second];
        // depth+1 is the job key itself and depth+2 is an action key. Deeper sections are written
        // by Import but not checked here.
        if (s.path.size() == depth + 1) {
            // Only the values a job reads matter here; the key may come
            // twice, and a later value wins, as when the file is applied.
            for (const RegNamedValue& v : s.values)
                for (const JobValue& known : kJobValues)
                    if (strcasecmp(v.name.c_str(), known.name) == 0) {
                        auto same =
                            std::find_if(job.values.begin(), job.values.end(), [&](const auto& o) {
                                return strcasecmp(o.name.c_str(), known.name) == 0;
                            });
                        if (same != job.values.end())
                            *same = v;
                        else
                            job.values.push_back(v);
                    }
        } else if (s.path.size() == depth + 2) {
            // An action: its type names catalogue keys, as one added here does.
            for (const RegNamedValue& v : s.values)
                for (const char* part : {"VendorID", "ModuleID", "ActionID"})
                    if (strcasecmp(v.name.c_str(), part) == 0)
                        if (std::string why = CheckActionTypePart(DecodeRegString(v.value.data));
                            !why.empty())
                            return RefusedJob(*out, s.line, id,
                                              "the action's " + std::string(part) + " " + why);
        }
    }
    if (out->jobs.empty()) return Result::Refused(file + " holds no jobs; nothing was imported");
    // Each job as a new one would be checked, the first that fails named.
    std::map<std::string, const FileJob*> names;
    for (FileJob& job : out->jobs) {
        std::string why = SettingsOf(job.values, &job.settings);
        // Validate is called with no other names here; clashes with stored jobs are checked later,
        // in PlanImport.
        if (why.empty()) why = job.settings.Validate();
        if (!why.empty()) return RefusedJob(*out, job.line, job.id, why);
        auto [twin, fresh] = names.emplace(job.settings.Name, &job);
        if (!fresh)
            return RefusedJob(*out, job.line, job.id,
                              "the file has another job named \"" + job.settings.Name +
                                  "\" (line " + std::to_string(twin->second->line) + ")");
    }
    return {};
}

// Decides, against the store as it is now, which identifier each job of
// the file gets and what goes; refuses taken names when adding.
Result PlanImport(const TRegKey& jobsKey, const ImportFile& in, bool replace,
                  std::map<std::string, std::string>* idMap, ImportSummary* summary) {
    std::vector<StoredJobName> here = StoredJobNames(jobsKey);
    std::set<std::string> used;
    // With replace, every stored job is listed for removal and used stays empty, so each file
    // identifier is kept as it is.
    if (replace) {
        for (const StoredJobName& j : here) summary->Removed.push_back({j.Id, j.Name});
    } else {
        std::set<std::string> names;
        for (const StoredJobName& j : here) {
            names.insert(j.Name);
            // The identifiers in use are kept in KeyNameOf form so that they compare directly with
            // the upper-case file ids.
            used.insert(TJob::KeyNameOf(j.Id));
        }
        for (const FileJob& job : in.jobs)
            if (std::string why = CheckJobName(
                    job.settings.Name, [&](const std::string& n) { return names.count(n) > 0; });
                !why.empty())
                return RefusedJob(in, job.line, job.id, why);
    }
    std::set<std::string> inFile;
    // Fresh identifiers must also avoid the ids still to come in the file, or a later job would
    // lose its own.
    for (const FileJob& job : in.jobs) inFile.insert(job.id);
    for (const FileJob& job : in.jobs) {
        std::string to = job.id;
        if (used.count(job.id)) {
            // Starts at a random 1..32768 and steps up by one. At 0x7FFFFFFF, k % 0x7FFFFFFF + 1
            // wraps to 1, so 0 is never tried.
            for (uint32_t k = static_cast<uint32_t>(rand()) % 32768 + 1;; k = k % 0x7FFFFFFF + 1) {
                std::string cand = TJob::KeyNameOf(k);
                if (!used.count(cand) && !inFile.count(cand)) {
                    to = cand;
                    break;
                }
            }
        }
        // Marks the chosen id as taken, so that no later file job is moved onto it.
        used.insert(to);
        (*idMap)[job.id] = to;
        summary->Added.push_back(
            {static_cast<uint32_t>(strtoul(to.c_str(), nullptr, 16)), job.settings.Name});
    }
    return {};
}

}  // namespace

Result PreviewImport(const TRegKey& jobsKey, const std::string& file, bool replace,
                     ImportSummary* summary) {
    ImportFile in;
    if (Result r = ReadImportFile(file, &in); !r) return r;
    *summary = {};
    std::map<std::string, std::string> idMap;
    Result r;
    InOneCommit(jobsKey, [&] {
        r = PlanImport(jobsKey, in, replace, &idMap, summary);
        // Returning false rolls back the commit, so the store is left exactly as it was while the
        // plan was made against it.
        return false;  // a look only
    });
    return r;
}

Result Import(const TRegKey& jobsKey, const std::string& file, bool replace,
              const std::vector<uint32_t>& busy, ImportSummary* summary) {
    ImportFile in;
    if (Result r = ReadImportFile(file, &in); !r) return r;
    ImportSummary plan;
    Result refusal;
    TStore* store = jobsKey.Store();
    bool ok = InOneCommit(jobsKey, [&] {
        std::map<std::string, std::string> idMap;
        // The plan is made inside the commit, so the identifiers it picks are the ones actually
        // written.
        refusal = PlanImport(jobsKey, in, replace, &idMap, &plan);
        // A Result that tests false is a refusal; the refusal is kept for the caller and the
        // commit rolls back.
        if (!refusal) return false;
        for (const ImportedJob& gone : plan.Removed) {
            // A job listed in busy that would be removed refuses the whole import, not just that
            // job.
            for (uint32_t b : busy)
                if (b == gone.Id) {
                    refusal = Result::Refused("\"" + gone.Name +
                                              "\" is running; replacing every job waits until "
                                              "no job runs (nothing was imported).");
                    return false;
                }
            if (store && store->DeleteKeyTree(jobsKey.Id(), TJob::KeyNameOf(gone.Id)) != kRegOk)
                return false;
        }
        const size_t depth = in.jobsPath.size();
        for (const RegFileSection& s : in.contents.sections) {
            // The jobs key section itself holds no values (ReadImportFile refused any), so there
            // is nothing to write for it.
            if (s.path.size() == depth) continue;
            // idMap is keyed by upper-case ids, so the section's id is upper-cased before it is
            // looked up.
            std::string rel = idMap[Upper(s.path[depth])];
            for (size_t i = depth + 1; i < s.path.size(); ++i) rel += "\\" + s.path[i];
            // The true argument creates the key if it does not exist, so missing subkeys appear as
            // they are written.
            TRegKey k(jobsKey, rel, true);
            if (!k.IsValid()) return false;
            for (const RegNamedValue& v : s.values)
                if (k.Set(v.name, v.value.type, v.value.data) != kRegOk) return false;
        }
        return true;
    });
    if (!ok) {
        // A refusal from the plan or from the busy check carries its own message; otherwise the
        // store itself refused.
        if (!refusal) return refusal;
        return Result::Refused("The store refused the import" +
                               WriteFailureCause(jobsKey.Store()) + "; nothing was imported.");
    }
    // The removed jobs' identifiers may be given to other jobs later.
    if (store && !plan.Removed.empty())
        if (auto history = TRunHistory::Open(*store))
            for (const ImportedJob& gone : plan.Removed) {
                bool kept = false;
                // An identifier that the import gives back to a job of the file keeps its history;
                // the others are forgotten.
                for (const ImportedJob& a : plan.Added) kept |= a.Id == gone.Id;
                if (!kept) history->ForgetJob(gone.Id);
            }
    *summary = std::move(plan);
    return {};
}

}  // namespace zk40::jobops

// zk40: everyday work with Zarkell'40 from the shell: list, check, add,
// change, run and look back at jobs. A change is a job request
// (jobs/JobRequest.h): a running program carries it out itself with the
// operations its window uses, so it applies at once and nothing the program
// holds is lost; with none running the same operations change the store and
// the next start finds it.
//
// Exit status: 0 done, 1 refused (the reason on standard error), 2 the
// command line was wrong.
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../modules/runprogram/RunProgramSettings.h"
#include "base/SingleInstance.h"
#include "jobs/Crontab.h"
#include "jobs/Job.h"
#include "jobs/JobDisplay.h"
#include "jobs/JobOps.h"
#include "jobs/JobRequest.h"
#include "jobs/JobSettings.h"
#include "jobs/NextRun.h"
#include "jobs/ScheduleInput.h"
#include "modules/HostServices.h"
#include "modules/ModuleHost.h"
#include "store/AppPaths.h"
#include "store/AppStore.h"
#include "store/RegFile.h"
#include "store/RegValue.h"
#include "store/RunHistory.h"
#include "support/FieldCodec.h"
#include "support/ShownText.h"
#include "update/ModuleInstall.h"
#include "update/TrustedKeys.h"
#include "zk40_checks.h"
#include "zk40_follow.h"
#include "zk40_instance.h"
#include "zk40_notify.h"
#include "zk40_runprogram.h"

using namespace zk40;

namespace {

// ---- failures ----

struct UsageError {
    // Thrown by Usage and caught in Main, which prints the text with a pointer to --help and exits
    // with 2.
    std::string text;
};
// Thrown by Refuse and caught in Main, which prints it through ShownText and exits with 1.
// CmdImportCrontab catches it to add the line number and how many jobs were already added.
struct Refusal {
    std::string text;
};

// Throwing instead of exiting unwinds the stack through Context. Its destructor, with the note
// about the system service, therefore runs before Main prints the error.
[[noreturn]] void Usage(const std::string& text) { throw UsageError{text}; }
[[noreturn]] void Refuse(const std::string& text) { throw Refusal{text}; }

// The catalogue identity of the "Run Program" action type that comes with
// the program.
constexpr char kRunVendor[] = "DNTRX-14";
// PrintAction and CmdActionAdd treat an action as Run Program only when vendor, module and action
// all match these three.
constexpr char kRunModule[] = "RUNPROG";
constexpr char kRunAction[] = "RUNPROGRAM";

// ---- the command line of one subcommand ----

struct OptionDef {
    // Compared exactly with the text after "--" and before any "=".
    const char* name;  // without "--"
    // A value-taking option gets its value either inline, as --at=02:00, or from the next word. An
    // inline value on an option that takes none is wrong usage.
    bool takesValue;
};

struct Args {
    std::vector<std::string> positional;
    // A repeated option keeps its last value: "--at 01:00 --at 02:00" gives "02:00". Options that
    // take no value are stored with an empty string.
    std::map<std::string, std::string> options;
    std::vector<std::string> afterDashes;  // everything after "--"
    // True when "--" was seen, even with nothing after it. This lets add tell "--" with no program
    // apart from no "--" at all.
    bool dashes = false;

    // Checks only whether the option is present, so options stored with an empty value still
    // count.
    bool Has(const std::string& o) const { return options.count(o) > 0; }
    std::string Get(const std::string& o, const std::string& def = {}) const {
        auto it = options.find(o);
        return it == options.end() ? def : it->second;
    }
};

Args Parse(const std::vector<std::string>& words, std::initializer_list<OptionDef> defs) {
    Args a;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // Everything after the first "--" is kept word for word, including words that look like
        // options, so a program's own flags never reach the option table.
        if (w == "--") {
            a.dashes = true;
            a.afterDashes.assign(words.begin() + static_cast<long>(i) + 1, words.end());
            break;
        }
        if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
            std::string name = w.substr(2), value;
            bool inlineValue = false;
            // Only the first "=" splits: "--name=a=b" gives the name "name" and the value "a=b".
            if (size_t eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                inlineValue = true;
            }
            const OptionDef* def = nullptr;
            for (const OptionDef& d : defs)
                if (name == d.name) def = &d;
            if (!def) Usage("unknown option --" + name);
            // A value-taking option takes the next word whatever it looks like: "--name --kind"
            // sets name to "--kind".
            if (def->takesValue && !inlineValue) {
                if (i + 1 >= words.size()) Usage("--" + name + " needs a value");
                value = words[++i];
            } else if (!def->takesValue && inlineValue) {
                Usage("--" + name + " takes no value");
            }
            a.options[name] = value;
            continue;
        }
        // A lone "-" and a dash followed by a digit, such as "-5", stay positional. Any other dash
        // word, such as "-x", is wrong usage.
        if (w.size() > 1 && w[0] == '-' && !isdigit(static_cast<unsigned char>(w[1])))
            Usage("unknown option " + w);
        a.positional.push_back(w);
    }
    return a;
}

uint32_t ParseCount(const std::string& text, const char* what, uint32_t max, uint32_t min = 0) {
    char* end = nullptr;
    // strtoul sets errno only on overflow and leaves it alone otherwise, so errno is cleared first
    // to be able to tell.
    errno = 0;
    unsigned long v = strtoul(text.c_str(), &end, 10);
    // strtoul accepts a leading minus and negates the value, so the explicit test on text[0]
    // refuses "-1" and "-0". For example, ParseCount("10001", "--count", 10000, 1) is refused with
    // "from 1 to 10000".
    if (text.empty() || *end || errno || v > max || v < min || text[0] == '-')
        Usage(std::string(what) + " must be a whole number from " + std::to_string(min) + " to " +
              std::to_string(max) + ", not \"" + text + "\"");
    return static_cast<uint32_t>(v);
}

// ---- readable times ----

const char* const kWeekdayShort[] = {"", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// "Thu 2026-12-10 14:05:00"; "never" and "-" for the special values.
std::string When(StoreTime t, const char* none = "-") {
    // kNeverTime is tested before zero, so it always reads "never", while zero gives the caller's
    // `none` text.
    if (t == kNeverTime) return "never";
    if (t == 0) return none;
    // The table has an empty entry at 0 and Monday to Sunday at 1 to 7, and is indexed directly by
    // Weekday(t).
    return std::string(kWeekdayShort[Weekday(t)]) + " " + FormatStoreTime(t);
}

std::string Relative(StoreTime t, StoreTime now) {
    if (t == 0 || t == kNeverTime) return {};
    // The difference is taken in signed 64 bits, so a time before now comes out negative instead
    // of wrapping around.
    int64_t d = static_cast<int64_t>(t) - static_cast<int64_t>(now);
    bool past = d < 0;
    uint64_t s = static_cast<uint64_t>(past ? -d : d);
    std::string amount;
    // The unit depends on size: 45 s gives "45 s", 600 s gives "10 min", 90000 s gives "25 h 0
    // min", and 200000 s gives "2 days". Hours are used up to two days.
    if (s < 60)
        amount = std::to_string(s) + " s";
    else if (s < 3600)
        amount = std::to_string(s / 60) + " min";
    else if (s < 86400 * 2)
        amount = std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
    else
        amount = std::to_string(s / 86400) + " days";
    // Past times read "5 min ago" and future ones "in 5 min". A time equal to now gives "in 0 s".
    return past ? amount + " ago" : "in " + amount;
}

// Unix seconds for scripts; null for none.
std::string JsonTime(StoreTime t) {
    // Zero and kNeverTime both become JSON null. Any other time is converted by ToUnixTime.
    if (t == 0 || t == kNeverTime) return "null";
    return std::to_string(ToUnixTime(t));
}

// Joins program arguments so that the Run Program module's shell-like
// splitting gives them back: double quotes around words that need them,
// with backslashes before the characters a double-quoted word treats
// specially.
std::string JoinForModule(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty()) out += ' ';
        // An empty word is quoted as "" so it still arrives as an argument. Words without blanks,
        // quotes or backslashes are used as they are.
        if (!w.empty() && w.find_first_of(" \t\n'\"\\") == std::string::npos) {
            out += w;
            continue;
        }
        out += '"';
        for (char c : w) {
            // Inside the double quotes only a double quote and a backslash get a backslash. {"a
            // b", "it's"} becomes "a b" "it's", each in double quotes.
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out;
}

// ---- close matches for a name nobody has ----

size_t Distance(const std::string& a, const std::string& b) {
    // Edit distance kept in two rows, comparing letters without regard to case. When a is empty
    // the loop does not run and the result is b's length.
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            bool same = tolower(static_cast<unsigned char>(a[i - 1])) ==
                        tolower(static_cast<unsigned char>(b[j - 1]));
            // The cheapest of deleting, inserting and replacing a letter. "bakup" and "Backup" are
            // 1 apart: one inserted c.
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (same ? 0 : 1)});
        }
        // After the swap, prev holds the row just finished, which is why the result is read from
        // prev.
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Find calls this only when no name matches exactly, so a match that differs only in case, such as
// "Backup" for "backup", still comes first.
std::vector<std::string> CloseMatches(const std::string& name, const std::vector<std::string>& all) {
    std::vector<std::pair<size_t, std::string>> scored;
    const std::string ln = Lower(name);
    for (const std::string& n : all) {
        const std::string l = Lower(n);
        size_t d = Distance(name, n);
        // Containment works both ways, so "backup" finds "nightly backup" even though their edit
        // distance is large.
        bool contains = !ln.empty() && (l.find(ln) != std::string::npos || ln.find(l) != std::string::npos);
        // The allowed distance is at least 2 and grows with a quarter of the typed length: a
        // 14-letter name allows 3.
        if (l == ln || contains || d <= std::max<size_t>(2, name.size() / 4))
            scored.emplace_back(l == ln ? 0 : d, n);
    }
    // Pairs sort by score and then by name, so equal scores come out in alphabetical order.
    std::sort(scored.begin(), scored.end());
    std::vector<std::string> out;
    // At most five suggestions, the closest first.
    for (size_t i = 0; i < scored.size() && i < 5; ++i) out.push_back(scored[i].second);
    return out;
}

// ---- the program's state as zk40 sees it ----

class Context {
public:
    // With `system` (--system), the store, state folder and socket of the
    // system service, as its unit gives them to it, in place of this user's
    // own. `command` is the command as typed, to name in a hint.
    explicit Context(bool system = false, std::string command = {})
        : paths_(system ? AppPaths::SystemService() : AppPaths::FromEnvironment()),
          system_(system),
          command_(std::move(command)) {}

    const AppPaths& Paths() const { return paths_; }
    bool System() const { return system_; }
    // The store is opened on first use only, so help and the commands that never touch the store
    // do not need it.
    TAppStore& App() {
        if (!app_) {
            // For --system, the owner of the service's folder is checked before the store is
            // opened, so the wrong user gets the explanation and no files are created there.
            if (system_) CheckSystemStore();
            app_ = std::make_unique<TAppStore>(paths_);
            if (!app_->Store())
                Refuse("cannot open the store " + paths_.storeFile + ": " + app_->OpenError());
            // actions_ is set only here, once the store is open. ActionsKey calls App first, so it
            // never hands out the key before this.
            actions_ = TRegKey(app_->product, "actions");
        }
        return *app_;
    }
    const TRegKey& ActionsKey() {
        App();
        return actions_;
    }
    StoreTime Now() const { return SystemClock::Instance().Now(); }

    // Every job of the store, in the order of their keys.
    std::vector<TJob*> Jobs() {
        // loaded_ is set before loading, and the result is kept until Perform clears it. Later
        // calls only hand out pointers to the same jobs.
        if (!loaded_) {
            loaded_ = true;
            TAppStore& app = App();
            // One read transaction for the whole load: ten thousand jobs
            // then cost one snapshot of the file instead of one each.
            app.Store()->Transaction([&] {
                std::vector<std::string> names;
                app.Store()->ListSubKeys(app.jobs.Id(), &names);
                jobs_.reserve(names.size());
                for (const std::string& n : names) {
                    char* end = nullptr;
                    // Only subkeys whose names are exactly eight hex digits are jobs: "0000001A"
                    // becomes id 26. Other subkeys are skipped.
                    unsigned long id = strtoul(n.c_str(), &end, 16);
                    if (n.size() != 8 || *end) continue;
                    jobs_.push_back(std::make_unique<TJob>(app.jobs, actions_,
                                                           static_cast<uint32_t>(id)));
                }
                return true;
            });
        }
        // The pointers are owned by jobs_. They dangle once Perform clears the list or Forget
        // erases the job, so callers must not keep them across a Perform.
        std::vector<TJob*> out;
        for (auto& j : jobs_) out.push_back(j.get());
        return out;
    }

    // The job of exactly this name. Unknown or shared names are refused with
    // the close matches.
    TJob& Find(const std::string& name) {
        std::vector<TJob*> found;
        std::vector<std::string> names;
        for (TJob* j : Jobs()) {
            // Names are compared exactly, with case, against each job's stored name. All names are
            // collected for the suggestions.
            std::string n = JobSettings::FromJob(*j).Name;
            if (n == name) found.push_back(j);
            names.push_back(n);
        }
        if (found.size() == 1) return *found[0];
        // Duplicate names are refused instead of picking one, so no command ever acts on a job it
        // only guessed.
        if (found.size() > 1)
            Refuse(std::to_string(found.size()) + " jobs are named \"" + name +
                   "\"; rename all but one of them first (in the window, or with zk40-reg)");
        // For example: no job is named "bakup"; did you mean "backup"?
        std::string text = "no job is named \"" + name + "\"";
        std::vector<std::string> close = CloseMatches(name, names);
        if (!close.empty()) {
            text += "; did you mean";
            for (size_t i = 0; i < close.size(); ++i)
                text += (i ? ", \"" : " \"") + close[i] + "\"";
            text += "?";
        }
        Refuse(text);
    }

    // Erases the job and destroys it: any pointer to it from Jobs or Find is invalid afterwards.
    void Forget(TJob* job) {
        jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(),
                                   [job](const auto& p) { return p.get() == job; }),
                    jobs_.end());
    }
    // Takes ownership of a job so that later calls to Jobs list it.
    void Adopt(std::unique_ptr<TJob> job) { jobs_.push_back(std::move(job)); }

    // Says at the end when the system service runs while none of this
    // user's instances does, and this user's own store was used.
    ~Context() {
        // The note is printed only when some step used this user's own store without an instance,
        // and NotRunning has not already printed the same hint.
        if (!ownStoreAlone_ || hinted_) return;
        if (std::string hint = SystemServiceHint(true); !hint.empty())
            fprintf(stderr, "zk40: note: %s\n", hint.c_str());
    }

    bool InstanceRunning() {
        if (cli::InstanceRunning(paths_.runtimeDir)) return true;
        // Besides answering, this marks that the own store is being used alone, which arms the
        // note in the destructor.
        ownStoreAlone_ = true;
        return false;
    }

    // Carries out one change to the jobs: in the running program when one
    // runs (by the same operations as its window, so it applies at once and
    // nothing it holds is lost), else on the store. Refuses with the
    // operation's own reason.
    JobAnswer Perform(const JobRequest& rq) {
        // The running program is asked first over its socket in runtimeDir. Only when no instance
        // is there does the change go to the store.
        cli::Answer a = cli::JobOperation(paths_.runtimeDir, rq.ToFields());
        JobAnswer out;
        switch (a.kind) {
            case cli::Answer::Ok:
            case cli::Answer::Refused:
                // A refusal from the instance is parsed like a success, with ok false, so the
                // check below refuses with the instance's own reason.
                out = ParseJobAnswer(a.kind == cli::Answer::Ok, a.text);
                break;
            case cli::Answer::NoAnswer:
                // Refuse throws, so this case never falls through to the store. The change is not
                // repeated there, because the instance may already have made it.
                Refuse("the running instance did not answer (" + a.text +
                       "); the change may not have been made: see zk40 list");
            case cli::Answer::NoInstance:
                ownStoreAlone_ = true;
                // With no instance, the same operation runs on the store, using the system clock.
                out = PerformInStore(App(), ActionsKey(), rq, SystemClock::Instance());
                break;
        }
        if (!out.ok) Refuse(out.text);
        // What was read before is out of date now.
        loaded_ = false;
        jobs_.clear();
        return out;
    }

    // The job as the store has it now.
    std::unique_ptr<TJob> Fresh(uint32_t id) {
        // A new TJob read from the store now and owned by the caller. It does not enter the cache
        // that Jobs keeps.
        return std::make_unique<TJob>(App().jobs, ActionsKey(), id);
    }

    // "Zarkell'40 is not running" and `orElse`; but when the system service
    // runs, how to reach that instead: the jobs meant are likely its own.
    std::string NotRunning(const std::string& orElse) {
        // Returns the fixed text followed by orElse, or the system-service hint in place of both.
        // Setting hinted_ keeps the destructor from printing the hint again.
        std::string hint = SystemServiceHint(false);
        hinted_ = !hint.empty();
        return hint.empty() ? "Zarkell'40 is not running" + orElse : hint;
    }
    // This user's own store was changed with none of this user's instances
    // running: the note at the end names the system service if it runs.
    void NoteSystemService() { ownStoreAlone_ = true; }

private:
    std::string SystemServiceHint(bool usedOwnStore) const {
        // Under --system there is no other service to point to, so no hint is given.
        if (system_) return {};
        bool outOfReach = false;
        // outOfReach asks for "sudo " in front: the hint then reads like "use sudo zk40 --system
        // list for them". command_ is the command as typed, without --system.
        if (!cli::SystemServiceRunning(AppPaths::SystemService().runtimeDir, &outOfReach))
            return {};
        return std::string(
                   "Zarkell'40 is not running for you, but its system service is; it "
                   "keeps jobs of its own") +
               (usedOwnStore ? ", not those in " + paths_.storeFile : "") + ": use \"" +
               (outOfReach ? "sudo " : "") + "zk40 --system " + command_ + "\" for them";
    }

    // The system service's store belongs to the user the service runs as:
    // another one (root too) would leave files there that the service
    // cannot use, and the service's socket answers nobody else.
    void CheckSystemStore() const {
        struct stat st {};
        // If the service's folder is missing, the error says that the service creates it on its
        // first start. Any other stat failure gives the system's reason.
        if (stat(paths_.dataDir.c_str(), &st) != 0) {
            // errno is saved at once, because building the message below may change it.
            const int err = errno;
            Refuse("the system service has no store here: " + paths_.dataDir +
                   (err == ENOENT ? " does not exist; the service makes it when it first starts "
                                    "(systemctl start zarkell40.service)"
                                  : std::string(": ") + strerror(err)));
        }
        // The check passes only when the folder's owner is the effective user. Root is refused for
        // a folder it does not own.
        if (st.st_uid == geteuid()) return;
        // A uid with no password entry is shown as "uid N".
        const passwd* pw = getpwuid(st.st_uid);
        const std::string who = pw ? pw->pw_name : "uid " + std::to_string(st.st_uid);
        // For a root-owned store the suggested command starts with plain "sudo", otherwise with
        // "sudo -u NAME".
        Refuse("the system service runs as " + who + ", whose store " + paths_.dataDir +
               " is not yours to change: run zk40 --system as " + who + " (" +
               (st.st_uid == 0 ? std::string("sudo") : "sudo -u " + who) + " zk40 --system " +
               command_ + ")");
    }

    // Chosen once in the constructor: the system service's paths or this user's own.
    AppPaths paths_;
    bool system_ = false;
    std::string command_;
    // Set by InstanceRunning, by Perform in the no-instance branch, and by NoteSystemService. It
    // arms the note in the destructor.
    bool ownStoreAlone_ = false;
    bool hinted_ = false;
    // Null until App opens the store.
    std::unique_ptr<TAppStore> app_;
    TRegKey actions_;
    // loaded_ and jobs_ cache the result of Jobs until Perform discards it.
    bool loaded_ = false;
    std::vector<std::unique_ptr<TJob>> jobs_;
};

// ---- schedule options shared by add, edit and next ----

const char kScheduleHelp[] =
    "Schedule options:\n"
    "  --kind KIND          manually, startup, once, hourly, daily, weekly, monthly,\n"
    "                       yearly or every\n"
    "  --at TIME            once, daily, hourly (the minute), weekly, monthly,\n"
    "                       yearly: HH:MM, or 'YYYY-MM-DD HH:MM' (a date too: the\n"
    "                       day for once, weekly, monthly and yearly; from\n"
    "                       1901-01-01 00:01 to 2037-02-04 23:59)\n"
    "  --on DAY             weekly: a weekday (mon...sun); monthly: a day (1-31);\n"
    "                       yearly: MM-DD\n"
    "  --interval H:MM      every: hours and minutes between runs\n"
    "  --align              every: run on the multiples of the interval from\n"
    "                       midnight (0:05: at :00, :05, :10...), not one interval\n"
    "                       after the last run; a slot missed while Zarkell'40 was\n"
    "                       not running is skipped. Interval at most 24:00\n"
    "  --window HH:MM-HH:MM hourly, every, startup: run only inside this daily\n"
    "                       window (the stop may be before the start: overnight)\n"
    "  --weekdays DAYS      daily, hourly, every, startup: days to run on, such as\n"
    "                       mon-fri, sat,sun or all; weekly: one day, as --on\n"
    "  --retry COUNT        retries after a failed run (default 0), any kind\n"
    "  --retry-delay SECS   seconds before each retry, any kind\n"
    "An option the kind does not use is refused (exit 2), with the options the\n"
    "kind takes; manually takes none of --at, --on, --interval, --window and\n"
    "--weekdays.\n";

// Printed after the command's own help for add and edit only, together with the notify help. next
// gets only the schedule help.
const char kLimitHelp[] =
    "Limits on each program the job starts (0 or none: no limit, the default):\n"
    "  --cpu-limit SECS     CPU time (user and system); at the limit the program\n"
    "                       gets SIGXCPU, a second later SIGKILL\n"
    "  --memory-limit MB    memory it allocates (its data: heap and private\n"
    "                       mappings, RLIMIT_DATA); beyond it allocations fail\n"
    "A run that a limit ended says so in its status: \"ended by the job's CPU time\n"
    "limit of 10 s\".\n";

// The schedule options as typed.
ScheduleInput InputOf(const Args& a) {
    // Only option names that IsScheduleOption accepts are copied, so the command's other options
    // stay out of the schedule input.
    ScheduleInput in;
    for (const auto& [name, value] : a.options)
        if (IsScheduleOption(name)) in.options[name] = value;
    return in;
}

// Takes the schedule options into s; `now` anchors dates that the options
// leave open. A value the options cannot take is wrong usage.
void ApplyScheduleOptions(const Args& a, JobSettings& s, StoreTime now) {
    // A non-empty reason from ApplyScheduleInput becomes wrong usage, with exit status 2.
    if (std::string why = ApplyScheduleInput(InputOf(a), s, now); !why.empty()) Usage(why);
}

// The next `count` run times from `now`, by the program's own next-run
// computation: the first as the scheduler would work it out now, each
// further one as if the run before it had just happened.
std::vector<StoreTime> NextRuns(NextRunInput in, StoreTime now, uint32_t count) {
    std::vector<StoreTime> out;
    // "On Startup" runs are tied to a start of the program, not to a time.
    if (in.SchedType == kSchedOnStartup) return out;
    for (uint32_t i = 0; i < count; ++i) {
        // Each pass asks the scheduler's own computation for the run after `now`.
        NextRunResult r = ComputeNextRun(in, now, 0);
        // A time of zero or kNeverTime means nothing comes after it, so the list ends early.
        if (r.NextRun == kNeverTime || r.NextRun == 0) break;
        // If a result is not later than the one before, the loop stops instead of listing the same
        // time again and again.
        if (!out.empty() && r.NextRun <= out.back()) break;  // nothing further
        out.push_back(r.NextRun);
        // The result is fed back as a finished, successful run, so retries never show up in the
        // list. Daily at 02:00 asked at 13:00 gives 02:00 the next day, then, counting from
        // 02:00:01, 02:00 the day after.
        in.LastRun = r.NextRun;
        in.NextRun = r.NextRun;
        in.LastStat = 0;
        in.RetriesDone = 0;
        // The scheduler works out the next run once a run has ended, which is
        // never in the same second it began.
        now = r.NextRun + 1;
    }
    return out;
}

// Copies the schedule fields of the settings together with the last run and its status. NextRun
// and RetriesDone keep their defaults.
NextRunInput InputOf(const JobSettings& s, StoreTime lastRun, uint32_t lastStat) {
    NextRunInput in;
    in.SchedType = s.SchedType;
    in.Time = s.Time;
    in.Hour = s.Hour;
    in.Minute = s.Minute;
    in.LastRun = lastRun;
    in.LastStat = lastStat;
    in.RetryCount = s.RetryCount;
    in.RetryDelay = s.RetryDelay;
    in.StartTime = s.WindowStart;
    in.StopTime = s.WindowStop;
    in.Flags = s.FlagsWith(0);
    in.Align = s.Align;
    return in;
}

// ---- subcommands ----

struct Command {
    const char* name;
    const char* summary;
    const char* help;
    // Takes the words after the command name. Its return value becomes the exit status.
    std::function<int(Context&, const std::vector<std::string>&)> run;
};

bool WantsHelp(const std::vector<std::string>& words) {
    for (const std::string& w : words) {
        // Words after "--" belong to the program, so "zk40 add x -- prog --help" is not a request
        // for help.
        if (w == "--") return false;
        if (w == "--help" || w == "-h") return true;
    }
    return false;
}

std::string StateText(TJob& job, bool instance) {
    // The state is read under the job's lock.
    TSync::TLock lock(job);
    if (!job.Enabled()) return "disabled";
    uint32_t state = job.State.Get();
    // States 3 and 4 read as running only while an instance runs. Without one they fall through to
    // "enabled".
    if (instance && (state == 3 || state == 4)) return "running";
    // States 1 and 2 read as "new", and only when the job is enabled, because the disabled test
    // comes first.
    if (state == 2 || state == 1) return "new";
    return "enabled";
}

// The scheduler's state word of a status answer; what follows it (after
// "; ") says what keeps jobs from starting.
std::string FirstWord(const std::string& status) {
    // For "paused; REASON" this gives "paused". Callers print the reason from word.size() + 2 on,
    // which skips the "; ".
    const size_t end = status.find(';');
    return end == std::string::npos ? status : status.substr(0, end);
}

// What each action's program cost in the run: one entry per action, in
// order, with a null cost for an action that measured none.
std::string LastRunCostJson(const RunRecord& r) {
    // Action entries appear in run order. An action without a name is shown by its ActionID.
    std::string out = "[";
    for (size_t i = 0; i < r.Actions.size(); ++i) {
        const ActionRunRecord& x = r.Actions[i];
        out += (i ? ", " : "") + std::string("{\"action\": ") +
               JsonString(x.Name.empty() ? x.ActionID : x.Name) +
               ", \"cost\": " + RunCostJson(x.Cost) + "}";
    }
    return out + "]";
}

int CmdList(Context& ctx, const std::vector<std::string>& words) {
    Args a = Parse(words, {{"json", false}});
    if (!a.positional.empty()) Usage("list takes no names");
    std::vector<TJob*> jobs = ctx.Jobs();
    std::map<uint32_t, RunRecord> last;
    // Last runs are kept by JobId. A later record with the same id replaces an earlier one. With
    // no run history every job shows "-".
    if (auto h = TRunHistory::Open(ctx.App().Store()->Path()))
        for (RunRecord& r : h->LastRuns(a.Has("json"))) last[r.JobId] = std::move(r);
    // Asked once, because it decides both the state text of each row and whether the scheduler's
    // notes are printed.
    const bool instance = ctx.InstanceRunning();
    if (instance) {
        cli::Answer st = cli::SchedulerStatus(ctx.Paths().runtimeDir);
        const std::string word = FirstWord(st.text);
        if (st.kind == cli::Answer::Ok && word == "paused")
            fprintf(stderr,
                    "zk40: the scheduler is paused (SIGUSR1): no job starts until it "
                    "continues (SIGUSR2); changes and run requests are still taken\n");
        else if (st.kind == cli::Answer::Ok && word == "disabled")
            fprintf(stderr, "zk40: the scheduler is turned off in the window: jobs run only by "
                            "hand\n");
        else if (st.kind == cli::Answer::NoAnswer)
            fprintf(stderr, "zk40: note: %s; the list is the store's, as last written\n",
                    st.text.c_str());
        // Any reason after the state word goes on a line of its own, whatever the state word is.
        if (st.kind == cli::Answer::Ok && word.size() < st.text.size())
            fprintf(stderr, "zk40: %s\n", st.text.substr(word.size() + 2).c_str());
    }
    struct Row {
        std::string name, kind, state, next, last, result;
        JobSettings s;
        TJob* job;
        StoreTime nextRun;
    };
    std::vector<Row> rows;
    rows.reserve(jobs.size());
    for (TJob* j : jobs) {
        Row r;
        r.s = JobSettings::FromJob(*j);
        r.job = j;
        r.name = ShownText(r.s.Name);
        r.kind = DescribeSchedule(r.s);
        r.state = StateText(*j, instance);
        {
            TSync::TLock lock(*j);
            r.nextRun = j->NextRun.Get();
        }
        // An enabled startup job has no time of its own, so its next run reads "at next start"
        // instead of "never".
        r.next = r.s.SchedType == kSchedOnStartup && r.nextRun == kNeverTime && r.s.Enabled
                     ? "at next start"
                     : When(r.nextRun);
        auto it = last.find(j->Id());
        if (it != last.end()) {
            r.last = When(it->second.Start);
            // A non-zero Result counts as failed.
            r.result = it->second.Result ? "failed" : "ok";
        } else {
            r.last = "-";
            r.result = "-";
        }
        rows.push_back(std::move(r));
    }
    // Sorted by name regardless of case. stable_sort keeps jobs with the same name in the order of
    // their store keys.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
        return strcasecmp(x.name.c_str(), y.name.c_str()) < 0;
    });
    if (a.Has("json")) {
        std::string out = "[";
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& r = rows[i];
            auto it = last.find(r.job->Id());
            // Each object starts on its own line, with commas before all but the first. No jobs
            // give "[]".
            out += i ? ",\n " : "\n ";
            out += "{\"name\": " + JsonString(r.s.Name) + ", \"id\": \"" +
                   std::string(r.job->KeyName()) +
                   "\", \"kind\": " + JsonString(SchedKindWord(r.s.SchedType)) +
                   ", \"schedule\": " + JsonString(r.kind) + ", \"state\": " + JsonString(r.state) +
                   ", \"enabled\": " + (r.s.Enabled ? "true" : "false") +
                   ", \"next_run\": " + JsonTime(r.nextRun) +
                   ", \"last_run\": " + (it != last.end() ? JsonTime(it->second.Start) : "null") +
                   ", \"last_result\": " +
                   (it != last.end() ? JsonString(it->second.Result ? "failed" : "ok") : "null") +
                   ", \"last_run_cost\": " +
                   (it != last.end() ? LastRunCostJson(it->second) : "null") + "}";
        }
        out += rows.empty() ? "]\n" : "\n]\n";
        fputs(out.c_str(), stdout);
        return 0;
    }
    if (rows.empty()) {
        printf("No jobs yet. Add one with: zk40 add NAME --kind daily --at 02:00 -- PROGRAM ARGS...\n");
        return 0;
    }
    // Column widths by display width; the schedule texts hold en dashes.
    auto width = [](const std::string& s) {
        // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one per
        // character: an en dash takes three bytes and counts as one.
        size_t w = 0;
        for (unsigned char c : s) w += (c & 0xC0) != 0x80;
        return w;
    };
    // The minimum widths are the lengths of the headers "NAME", "SCHEDULE", "STATE" and "NEXT
    // RUN".
    size_t wn = 4, wk = 8, ws = 5, wx = 8;
    for (const Row& r : rows) {
        wn = std::max(wn, width(r.name));
        wk = std::max(wk, width(r.kind));
        ws = std::max(ws, width(r.state));
        wx = std::max(wx, width(r.next));
    }
    // The name column is capped at 40. A longer name is not cut; it only pushes the rest of its
    // line to the right.
    wn = std::min<size_t>(wn, 40);
    auto pad = [&](const std::string& s, size_t w) {
        size_t have = width(s);
        // Pads with blanks but never shortens, so an over-long value simply runs past its column.
        return s + std::string(have < w ? w - have : 0, ' ');
    };
    // "LAST RUN" is padded to 23 characters plus two blanks, the width of a When text such as "Thu
    // 2026-12-10 14:05:00".
    std::string out = pad("NAME", wn) + "  " + pad("SCHEDULE", wk) + "  " + pad("STATE", ws) +
                      "  " + pad("NEXT RUN", wx) + "  LAST RUN                 RESULT\n";
    for (const Row& r : rows)
        out += pad(r.name, wn) + "  " + pad(r.kind, wk) + "  " + pad(r.state, ws) + "  " +
               pad(r.next, wx) + "  " + pad(r.last, 23) + "  " + r.result + "\n";
    fputs(out.c_str(), stdout);
    return 0;
}

// Each word of the command a Run Program action would start now, with its
// date codes expanded: what the program gets, one word a line.
void PrintRunProgramNow(const std::string& program, const std::string& arguments) {
    std::vector<std::string> command;
    std::string error;
    // The date codes are expanded for the current time, so the output shows what a run started now
    // would get.
    if (!cli::RunProgramCommandNow(program, arguments, SystemClock::Instance().Now(), &command,
                                   &error)) {
        printf("       %-20s cannot start: %s\n", "runs now:", ShownText(error).c_str());
        return;
    }
    // The first word is labelled "runs now:", each further one "argument N:", counted from 1.
    for (size_t i = 0; i < command.size(); ++i)
        printf("       %-20s %s\n",
               i == 0 ? "runs now:" : ("  argument " + std::to_string(i) + ":").c_str(),
               ShownText(command[i]).c_str());
}

void PrintAction(TJob& job, size_t pos) {
    // A position past the last action prints nothing.
    TAction* a = job.ActionAt(pos);
    if (!a) return;
    std::string name, vendor, module, action, status, status2;
    uint32_t lastStat, handle = a->Handle();
    {
        // The job's lock is taken before the action's, and all fields are copied, so the printing
        // below holds no lock.
        TSync::TLock lock(job);
        TSync::TLock al(*a);
        name = a->Name.Get();
        vendor = a->VendorID.Get();
        module = a->ModuleID.Get();
        action = a->ActionID.Get();
        status = a->Status.Get();
        status2 = a->Status2.Get();
        lastStat = a->LastStat.Get();
    }
    printf("  %zu. %s  [%s]\n", pos + 1, name.empty() ? "(no name)" : ShownText(name).c_str(),
           ShownText(vendor + ":" + module + ":" + action).c_str());
    // Only an action with a RID subkey has settings to list.
    TRegKey rid(a->Key(), "RID", false);
    if (rid.IsValid()) {
        std::vector<RegNamedValue> values;
        rid.Store()->LoadValues(rid.Id(), &values);
        std::string program, arguments;
        // The RID names are turned into readable labels only for Run Program. Other types show
        // their value names as they stand.
        const bool runProgram = vendor == kRunVendor && module == kRunModule && action == kRunAction;
        static const std::map<std::string, std::string> kRunNames = {
            {"RID-0001", "program"},       {"RID-0002", "arguments"},
            {"RID-0003", "working folder"}, {"RID-0004", "time limit (s)"},
            {"RID-0005", "accepted exit codes"}, {"RID-0006", "output lines kept"}};
        for (const RegNamedValue& v : values) {
            std::string label = v.name;
            if (runProgram) {
                auto it = kRunNames.find(v.name);
                if (it != kRunNames.end()) label = it->second;
            }
            uint32_t n;
            // DWORD values are shown as numbers, everything else as strings.
            std::string shown = v.value.type == REG_DWORD && DecodeDword(v.value.data, &n)
                                    ? std::to_string(n)
                                    : DecodeRegString(v.value.data);
            printf("       %-20s %s\n", (ShownText(label) + ":").c_str(), ShownText(shown).c_str());
            // The program and its arguments are taken from the text just shown, so the "runs now"
            // lines below match the listed settings.
            if (runProgram && v.name == "RID-0001") program = shown;
            if (runProgram && v.name == "RID-0002") arguments = shown;
        }
        if (runProgram) PrintRunProgramNow(program, arguments);
    }
    // A non-zero LastStat adds "(failed)" after the status text.
    printf("       %-20s %s%s\n", "last status:", ShownText(status).c_str(),
           lastStat ? "  (failed)" : "");
    if (!status2.empty()) printf("       %-20s %s\n", "", ShownText(status2).c_str());
    // Children and grandchildren are numbered from 1, and each level is indented two more blanks.
    uint32_t children = job.ChildCount(handle);
    if (children) {
        printf("       children:\n");
        for (uint32_t c = 1; c <= children; ++c) {
            printf("         %s\n", ShownText(job.ChildText(handle, c)).c_str());
            uint32_t g = job.GrandchildCount(handle, c);
            for (uint32_t m = 1; m <= g; ++m)
                printf("           %s\n", ShownText(job.GrandchildText(handle, c, m)).c_str());
        }
    }
}

int CmdShow(Context& ctx, const std::vector<std::string>& words) {
    Args a = Parse(words, {});
    // Parse with no option definitions refuses any option at all, so show accepts only the job's
    // name.
    if (a.positional.size() != 1) Usage("show takes one job name");
    TJob& job = ctx.Find(a.positional[0]);
    JobSettings s = JobSettings::FromJob(job);
    StoreTime next, lastRun;
    uint32_t lastStat;
    {
        // The three fields are read together under the job's lock, so they belong to the same
        // moment.
        TSync::TLock lock(job);
        next = job.NextRun.Get();
        lastRun = job.LastRun.Get();
        lastStat = job.LastStat.Get();
    }
    const StoreTime now = ctx.Now();
    printf("Job:        %s  (id %s)\n", ShownText(s.Name).c_str(),
           std::string(job.KeyName()).c_str());
    printf("Schedule:   %s\n", DescribeSchedule(s).c_str());
    // InstanceRunning also arms the note about the system service when no instance runs.
    printf("State:      %s\n", StateText(job, ctx.InstanceRunning()).c_str());
    std::string rel = Relative(next, now);
    printf("Next run:   %s%s\n", When(next).c_str(), rel.empty() ? "" : ("  (" + rel + ")").c_str());
    // Without a run history, or without records for this job, the line reads "none recorded".
    auto h = TRunHistory::Open(ctx.App().Store()->Path());
    std::vector<RunRecord> runs = h ? h->Runs(job.Id(), 1) : std::vector<RunRecord>{};
    if (!runs.empty())
        printf("Last run:   %s, %s: %s\n", When(runs[0].Start).c_str(),
               runs[0].Result ? "failed" : "ok", ShownText(runs[0].Status).c_str());
    else
        printf("Last run:   none recorded\n");
    // Retries are listed only when the job has any. The note about the last run looks only at the
    // low 16 bits of LastStat.
    if (s.RetryCount)
        printf("Retries:    up to %u after a failure, %u s apart%s\n", s.RetryCount, s.RetryDelay,
               (lastStat & 0xFFFF) ? "; the last run failed" : "");
    else
        printf("Retries:    none\n");
    printf("Options:    quick list %s, stop on error %s, password %s\n", s.QuickList ? "on" : "off",
           s.StopOnError ? "on" : "off", s.Password.empty() ? "none" : "set");
    // A limit of zero means none, so the line lists only the limits that are set.
    if (s.Limits.CpuSeconds || s.Limits.MemoryMB)
        printf("Limits:     CPU time %s, memory %s (each program)\n",
               s.Limits.CpuSeconds ? (std::to_string(s.Limits.CpuSeconds) + " s").c_str() : "none",
               s.Limits.MemoryMB ? (std::to_string(s.Limits.MemoryMB) + " MB").c_str() : "none");
    else
        printf("Limits:     none\n");
    printf("Messages:   %s\n", cli::JobNotifyText(s.Notify).c_str());
    (void)lastRun;
    // PrintAction numbers the actions from 1 in the order of their positions.
    size_t n = job.ActionCount();
    printf("Actions:    %zu\n", n);
    for (size_t p = 0; p < n; ++p) PrintAction(job, p);
    return 0;
}

int CmdNext(Context& ctx, const std::vector<std::string>& words) {
    Args a = Parse(words, {{"kind", true},
                           {"at", true},
                           {"on", true},
                           {"interval", true},
                           {"window", true},
                           {"weekdays", true},
                           {"retry", true},
                           {"retry-delay", true},
                           {"count", true},
                           {"from", true},
                           {"align", false}});
    // By default 5 times, with --count from 1 to 10000.
    uint32_t count = a.Has("count") ? ParseCount(a.Get("count"), "--count", 10000, 1) : 5;
    StoreTime now = ctx.Now();
    // --from replaces "now" for everything below, including the dates the schedule options leave
    // open.
    if (a.Has("from") && !ParseStoreTime(a.Get("from"), now))
        Usage("--from takes 'YYYY-MM-DD HH:MM[:SS]', not \"" + a.Get("from") + "\"");
    JobSettings s;
    NextRunInput in;
    std::string title;
    if (!a.positional.empty()) {
        if (a.positional.size() != 1) Usage("next takes one job name");
        // With a job name, the options that would redefine the schedule are wrong usage: the job's
        // own schedule is used.
        for (const char* o : {"kind", "at", "on", "interval", "window", "weekdays", "align"})
            if (a.Has(o)) Usage("--" + std::string(o) + " is for a schedule without a job name");
        TJob& job = ctx.Find(a.positional[0]);
        s = JobSettings::FromJob(job);
        // The lock covers the reads of LastRun and LastStat and is held until the end of this
        // block.
        TSync::TLock lock(job);
        in = InputOf(s, job.LastRun.Get(), job.LastStat.Get());
        // A dry run: a job that runs right now is treated as if it had not
        // failed yet, and nothing is written back.
        title = ShownText(s.Name);
    } else {
        // Without a name, a schedule made from the options alone is shown, and --kind is required.
        if (!a.Has("kind")) Usage("next needs a job name or --kind and the schedule options");
        s.Name = "next";
        // Unless --window is given, the window covers the whole day, from 0 to one second before
        // midnight.
        s.WindowStart = 0;
        s.WindowStop = kSecondsPerDay - 1;
        ApplyScheduleOptions(a, s, now);
        // The settings are checked as a new job's would be, so a schedule that add would refuse is
        // refused here too.
        std::string why = s.Validate();
        if (!why.empty()) Refuse(why);
        // As a job made now: nothing before now counts as missed.
        in = InputOf(s, now, 0);
        // The heading is the description of the schedule. With a job name, the job's name is the
        // heading.
        title = DescribeSchedule(s);
    }
    // A disabled job still lists its times, with a heading saying it would run at them once
    // enabled.
    if (!s.Enabled)
        printf("%s is disabled; enabled, it would run at:\n", title.c_str());
    else if (a.positional.empty())
        printf("%s:\n", title.c_str());
    else
        printf("%s: %s\n", title.c_str(), DescribeSchedule(s).c_str());
    // Manual and startup jobs have no times to list, so a sentence says when they run instead.
    if (s.SchedType == kSchedManually) {
        printf("  only when run by hand (zk40 run)\n");
        return 0;
    }
    if (s.SchedType == kSchedOnStartup) {
        printf("  within a minute of each start of the program\n");
        return 0;
    }
    std::vector<StoreTime> times = NextRuns(in, now, count);
    // An empty list means the schedule has no future run, such as a once job whose date has
    // passed.
    if (times.empty()) printf("  never again\n");
    for (StoreTime t : times) printf("  %s  (%s)\n", When(t).c_str(), Relative(t, now).c_str());
    return 0;
}

using jobops::ActionProperty;

std::vector<ActionProperty> RunProgramProperties(const std::vector<std::string>& command) {
    // Reached with no words after "--", which makes it wrong usage instead of an action with no
    // program.
    if (command.empty()) Usage("the program to run follows \"--\"");
    // Property 1 gets the program as typed and property 2 the remaining words joined by
    // JoinForModule. PrintAction shows these as "program" and "arguments".
    return {{1, true, command[0], 0},
            {2, true, JoinForModule({command.begin() + 1, command.end()}), 0}};
}

// The caller must pass at least the program: command[0] is read without a check.
std::string RunProgramLabel(const std::vector<std::string>& command) {
    return zk40::runprogram::ActionLabel(command[0],
                                         JoinForModule({command.begin() + 1, command.end()}));
}

// Declared here for CheckDashes and WaitForRun, and defined near the end of the file.
std::string ShellWord(const std::string& w);

// Left out, "--" makes the program's words look like more job names or
// like zk40's own options. When the word after the job's name names a
// program, that is the mistake to name, with the command line put right:
// zk40's own options where they were, the program and the rest after "--".
void CheckDashes(const std::string& command, const std::vector<std::string>& words,
                 std::initializer_list<OptionDef> defs) {
    // With a "--" anywhere, the program is already marked off, and Parse takes the command line as
    // it is.
    if (std::find(words.begin(), words.end(), "--") != words.end()) return;
    // How many words the option at `i` takes up; 0 for no option of ours.
    auto ours = [&](size_t i) -> size_t {
        const std::string& w = words[i];
        // Returns 2 for one of our value options written without "=", 1 for a flag or an inline
        // value, and 0 for any other word.
        if (w.size() <= 2 || w.compare(0, 2, "--") != 0) return 0;
        const size_t eq = w.find('=');
        const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        // The name ends at the first "=", so both --at 02:00 and --at=02:00 are recognised.
        for (const OptionDef& d : defs)
            if (d.name == name) return d.takesValue && eq == std::string::npos ? 2 : 1;
        return 0;
    };
    // The first word that is neither an option nor a dash word is taken as the job's name.
    bool named = false;
    for (size_t i = 0; i < words.size(); ++i) {
        if (size_t n = ours(i)) {
            i += n - 1;
            continue;
        }
        const std::string& w = words[i];
        // Dash words that are not ours, such as -czf, are skipped here and end up on the program's
        // side below.
        if (w.size() > 1 && w[0] == '-') continue;
        if (!named) {
            named = true;
            continue;
        }
        // Only a second free word that LooksLikeProgram accepts triggers the message. Otherwise
        // Parse reports the command line on its own terms.
        if (!cli::LooksLikeProgram(w)) return;
        // The corrected command line keeps every word before the program, plus any of our options
        // after it, in front of "--". Everything else goes after it.
        std::string zk40 = "zk40 " + command, program;
        for (size_t j = 0; j < words.size(); ++j) {
            // For "add backup --kind daily /usr/bin/tar -czf x --at 02:00", when /usr/bin/tar is
            // taken for a program, this builds "zk40 add backup --kind daily --at 02:00 --
            // /usr/bin/tar -czf x".
            const size_t n = j > i ? ours(j) : 0;
            if (j < i || n) {
                for (size_t k = j; k < j + std::max<size_t>(n, 1) && k < words.size(); ++k)
                    zk40 += " " + ShellWord(words[k]);
                j += n ? n - 1 : 0;
            } else {
                program += " " + ShellWord(words[j]);
            }
        }
        // Reported as wrong usage, with exit status 2, before anything is parsed or changed.
        Usage("the program to run must follow \"--\", or its words are taken for zk40's own: " +
              zk40 + " --" + program);
    }
}

// Warnings go to standard error and the command goes on; with --strict
// they are refused as wrong usage before anything is made.
void Warn(const Args& a, std::vector<std::string> warnings) {
    // Empty strings are dropped first, so callers can pass PastOnce's result even when it found
    // nothing.
    warnings.erase(std::remove(warnings.begin(), warnings.end(), std::string()), warnings.end());
    if (warnings.empty()) return;
    // With --strict, all warnings are joined by "; " into a single usage error, and the command
    // stops before it makes any change.
    if (a.Has("strict")) {
        std::string text;
        for (const std::string& w : warnings) text += (text.empty() ? "" : "; ") + w;
        Usage(text + " (refused with --strict; nothing was changed)");
    }
    for (const std::string& w : warnings) fprintf(stderr, "zk40: warning: %s\n", ShownText(w).c_str());
}

// A "once" job whose moment has passed is made, and never runs.
std::string PastOnce(const JobSettings& s, StoreTime now) {
    // No date at all is refused as such when the job is made.
    if (s.SchedType != kSchedOnce || s.Time == 0 || s.Time >= now) return {};
    // Only the "YYYY-MM-DD HH:MM" part of the time is quoted.
    return "the date of this once job, " + FormatStoreTime(s.Time).substr(0, 16) +
           ", is in the past: it will never run";
}

std::vector<std::string> ProgramWarnings(const std::vector<std::string>& command) {
    // The problem is taken from command[0], the program itself.
    if (std::string why = cli::ProgramProblem(command[0]); !why.empty())
        return {why + "; the job's runs will fail"};
    return {};
}

int CmdAdd(Context& ctx, const std::vector<std::string>& words) {
    std::initializer_list<OptionDef> defs = {
        {"kind", true},   {"at", true},       {"on", true},    {"interval", true},
        {"window", true}, {"weekdays", true}, {"retry", true}, {"retry-delay", true},
        {"disabled", false}, {"action-name", true}, {"strict", false}, {"align", false},
        {"cpu-limit", true}, {"memory-limit", true},
        {"notify", true}, {"mail-to", true}, {"webhook", true}, {"desktop", true}};
    // Checked before Parse, so a forgotten "--" is named as such instead of as an unknown option
    // that is really the program's own.
    CheckDashes("add", words, defs);
    Args a = Parse(words, defs);
    if (a.positional.size() != 1) Usage("add takes one job name (quote a name with blanks)");
    if (!a.Has("kind")) Usage("add needs --kind");
    if (!a.dashes || a.afterDashes.empty())
        Usage("add needs the program to run after \"--\", such as: -- /usr/bin/backup --all");
    JobRequest rq;
    rq.op = JobRequest::Op::New;
    // The request carries the options as typed plus the name, and the job is built from them where
    // the operation runs.
    rq.input = InputOf(a);
    rq.input.options["name"] = a.positional[0];
    // Adds the default notify setting to the input, using the store.
    cli::AddNewJobNotifyDefault(ctx.App(), rq.input);
    JobSettings s;
    // s serves only for the warnings and the final message. The job itself is made from rq.input.
    ApplyScheduleOptions(a, s, ctx.Now());
    s.Name = a.positional[0];
    std::vector<std::string> warnings = ProgramWarnings(a.afterDashes);
    // The warning about a past date comes before the program warnings.
    if (std::string past = PastOnce(s, ctx.Now()); !past.empty()) warnings.insert(warnings.begin(), past);
    // Warn runs before Perform, so --strict refuses before anything is made.
    Warn(a, warnings);
    // Without --action-name, the action is named after the program and its arguments.
    rq.actions.push_back({kRunVendor, kRunModule, kRunAction,
                          a.Get("action-name", RunProgramLabel(a.afterDashes)),
                          RunProgramProperties(a.afterDashes)});
    // The job and its action are made together or not at all.
    JobAnswer done = ctx.Perform(rq);
    StoreTime next;
    {
        // The next run is read afresh from the store after Perform, which has discarded the jobs
        // read earlier.
        std::unique_ptr<TJob> job = ctx.Fresh(done.id);
        TSync::TLock lock(*job);
        next = job->NextRun.Get();
    }
    printf("Added \"%s\": %s; next run %s\n", ShownText(s.Name).c_str(),
           DescribeSchedule(s).c_str(),
           s.SchedType == kSchedOnStartup ? "at the next start" : When(next).c_str());
    return 0;
}

// "Changed ...": the job as it is now, after the operation.
void PrintChanged(Context& ctx, uint32_t id) {
    // Read from the store after the change, so the message shows the job as it is now, whether the
    // instance or zk40 made the change.
    std::unique_ptr<TJob> job = ctx.Fresh(id);
    JobSettings s = JobSettings::FromJob(*job);
    StoreTime next;
    {
        TSync::TLock lock(*job);
        next = job->NextRun.Get();
    }
    printf("Changed \"%s\": %s; next run %s\n", ShownText(s.Name).c_str(),
           DescribeSchedule(s).c_str(), When(next).c_str());
}

int CmdEdit(Context& ctx, const std::vector<std::string>& words) {
    std::initializer_list<OptionDef> defs = {
        {"kind", true},   {"at", true},       {"on", true},    {"interval", true},
        {"window", true}, {"weekdays", true}, {"retry", true}, {"retry-delay", true},
        {"name", true},   {"no-window", false}, {"strict", false}, {"align", false},
        {"no-align", false},
        {"cpu-limit", true}, {"memory-limit", true},
        {"notify", true}, {"mail-to", true}, {"webhook", true}, {"desktop", true}};
    Args a = Parse(words, defs);
    if (a.positional.size() != 1) Usage("edit takes one job name");
    // An edit with no schedule option to change is wrong usage.
    if (InputOf(a).Empty()) Usage("edit needs at least one option to change (see --help)");
    TJob& job = ctx.Find(a.positional[0]);
    // Wrong usage shows here; the change itself is made to the job as it is
    // when the operation runs, and names only what was typed.
    JobSettings check = JobSettings::FromJob(job);
    // The changed settings are only tried out on a copy, so wrong usage is reported before any
    // request is sent.
    ApplyScheduleOptions(a, check, ctx.Now());
    // Only a change to the date or the kind can make a job that never runs.
    if (a.Has("at") || a.Has("kind")) Warn(a, {PastOnce(check, ctx.Now())});
    JobRequest rq;
    rq.op = JobRequest::Op::Edit;
    // The id is taken before Perform, because `job` refers into the cache that Perform discards.
    rq.id = job.Id();
    rq.input = InputOf(a);
    JobAnswer done = ctx.Perform(rq);
    PrintChanged(ctx, done.id);
    return 0;
}

int CmdRename(Context& ctx, const std::vector<std::string>& words) {
    Args a = Parse(words, {});
    if (a.positional.size() != 2) Usage("rename takes the job's name and its new name");
    JobRequest rq;
    rq.op = JobRequest::Op::Rename;
    // Find runs before Perform, and only the id is kept.
    rq.id = ctx.Find(a.positional[0]).Id();
    rq.text = a.positional[1];
    ctx.Perform(rq);
    // The message quotes the names as typed.
    printf("Renamed \"%s\" to \"%s\"\n", ShownText(a.positional[0]).c_str(),
           ShownText(a.positional[1]).c_str());
    return 0;
}

int CmdEnable(Context& ctx, const std::vector<std::string>& words, bool on) {
    Args a = Parse(words, {});
    if (a.positional.empty()) Usage(std::string(on ? "enable" : "disable") + " takes job names");
    std::vector<uint32_t> ids;
    // All names are resolved first, so an unknown name is refused before any job changes, and the
    // ids stay usable after each Perform discards the cache.
    for (const std::string& n : a.positional) ids.push_back(ctx.Find(n).Id());
    for (size_t i = 0; i < ids.size(); ++i) {
        JobRequest rq;
        rq.op = JobRequest::Op::SetEnabled;
        rq.id = ids[i];
        rq.flag = on;
        // Each job is its own request: a refusal partway through leaves the jobs before it already
        // changed.
        ctx.Perform(rq);
        StoreTime next;
        {
            std::unique_ptr<TJob> job = ctx.Fresh(ids[i]);
            TSync::TLock lock(*job);
            next = job->NextRun.Get();
        }
        // positional[i] and ids[i] are in the same order, so the message names the job that was
        // just changed.
        if (on)
            printf("Enabled \"%s\"; next run %s\n", ShownText(a.positional[i]).c_str(),
                   When(next).c_str());
        else
            printf("Disabled \"%s\"; it keeps its schedule and runs only by hand\n",
                   ShownText(a.positional[i]).c_str());
    }
    return 0;
}

int CmdDelete(Context& ctx, const std::vector<std::string>& words) {
    Args a = Parse(words, {});
    if (a.positional.size() != 1) Usage("delete takes one job name");
    JobRequest rq;
    rq.op = JobRequest::Op::Delete;
    rq.id = ctx.Find(a.positional[0]).Id();
    ctx.Perform(rq);
    printf("Deleted \"%s\"\n", ShownText(a.positional[0]).c_str());
    return 0;
}

int CmdActionAdd(Context& ctx, const std::vector<std::string>& words) {
    const std::initializer_list<OptionDef> defs = {{"type", true}, {"name", true}, {"strict", false}};
    CheckDashes("action add", words, defs);
    Args a = Parse(words, defs);
    if (a.positional.size() != 1) Usage("action add takes one job name");
    // Without --type, the action is a Run Program action.
    std::string type = a.Get("type", std::string(kRunVendor) + ":" + kRunModule + ":" + kRunAction);
    ActionIdentity id;
    if (std::string why = ParseActionTypeId(type, &id); !why.empty()) Usage("--type: " + why);
    const std::string &v = id.vendor, &m = id.module, &act = id.action;
    const bool runProgram = v == kRunVendor && m == kRunModule && act == kRunAction;
    std::vector<ActionProperty> props;
    if (runProgram) {
        if (!a.dashes || a.afterDashes.empty())
            Usage("a Run Program action needs the program after \"--\"");
        props = RunProgramProperties(a.afterDashes);
        Warn(a, ProgramWarnings(a.afterDashes));
    } else if (a.dashes) {
        Usage("only a Run Program action takes a program after \"--\"");
    }
    TJob& job = ctx.Find(a.positional[0]);
    // A type that is not in the catalogue only gets a note. The action is added all the same.
    if (!TRegKey(ctx.ActionsKey(), v + "\\" + m + "\\" + act, false).IsValid())
        fprintf(stderr, "zk40: note: %s is not in the catalogue (see zk40 types)\n", type.c_str());
    // The default name is the program's label for Run Program, and the action's id for any other
    // type.
    std::string name = a.Get("name", runProgram ? RunProgramLabel(a.afterDashes) : act);
    JobRequest rq;
    rq.op = JobRequest::Op::AddAction;
    rq.id = job.Id();
    rq.actions.push_back({v, m, act, name, props});
    JobAnswer done = ctx.Perform(rq);
    // The number printed is the job's action count after the addition, read afresh from the store.
    printf("Added action %zu \"%s\" to \"%s\"\n", ctx.Fresh(done.id)->ActionCount(),
           ShownText(name).c_str(), ShownText(a.positional[0]).c_str());
    return 0;
}

std::string ShellWord(const std::string& w);

// Waits for the run asked for to be recorded and, after a failed try, for
// the retries the scheduler makes of it (unless `retries` is false): the
// exit status is that of the last try. Each try is shown as it ends.
int WaitForRun(Context& ctx, uint32_t id, const std::string& name, int64_t before,
               uint32_t timeout, bool retries) {
    // The path is read once: the run history is opened again on each look.
    const std::string storePath = ctx.App().Store()->Path();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    auto nextLook = std::chrono::steady_clock::now();
    // seen holds the highest record id handled so far. It starts at the job's newest record from
    // before the request, so older runs are never taken for this one.
    int64_t seen = before;
    uint32_t tries = 0;
    bool failedLast = false, announced = false;
    // Checks the stored job names for the id, which notices a deletion made by anyone.
    auto jobExists = [&] {
        for (const jobops::StoredJobName& j : jobops::StoredJobNames(ctx.App().jobs))
            if (j.Id == id) return true;
        return false;
    };
    for (;;) {
        // Records come newest first, as Runs(id, 1) gives the last run, and only those newer than
        // seen are kept.
        std::vector<RunRecord> fresh;
        if (auto h = TRunHistory::Open(storePath))
            for (RunRecord& r : h->Runs(id, kDefaultHistoryRuns))
                if (r.Id > seen) fresh.push_back(std::move(r));
        // Oldest first: a retry with no delay may end before the look.
        for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
            const RunRecord& r = *it;
            // A retry that ended before this look still had its wait.
            if (failedLast && !announced) {
                std::unique_ptr<TJob> job = ctx.Fresh(id);
                TSync::TLock lock(*job);
                printf("Waiting for retry %u of %u in %u s\n", tries, job->RetryCount.Get(),
                       job->RetryDelay.Get());
            }
            seen = r.Id;
            ++tries;
            printf("%s\n", ShownText(r.Status).c_str());
            for (size_t i = 0; i < r.Actions.size(); ++i)
                printf("  %zu. %s: %s\n", i + 1, ShownText(r.Actions[i].Name).c_str(),
                       ShownText(r.Actions[i].Status).c_str());
            fflush(stdout);
            // The first successful try ends the wait with exit status 0.
            if (!r.Result) return 0;
            failedLast = true;
            announced = false;
        }
        if (failedLast) {
            if (!jobExists()) Refuse("\"" + name + "\" was deleted before its retry ran");
            std::unique_ptr<TJob> job = ctx.Fresh(id);
            uint32_t state, retryCount, retryDelay;
            StoreTime next;
            {
                TSync::TLock lock(*job);
                state = job->State.Get();
                retryCount = job->RetryCount.Get();
                retryDelay = job->RetryDelay.Get();
                next = job->NextRun.Get();
            }
            // tries counts every try seen since the request, so the first one is not a retry. With
            // RetryCount 3, four failed tries give "All 3 retries failed" and exit status 1.
            const uint32_t retriesDone = tries - 1;
            if (retriesDone >= retryCount) {
                if (retryCount)
                    printf("All %u retr%s failed\n", retryCount, retryCount == 1 ? "y" : "ies");
                return 1;
            }
            // With --no-retries, the first failed try ends the wait, and the scheduler still makes
            // the retries.
            if (!retries) {
                printf("Retries are left to the scheduler: up to %u, %u s apart (see zk40 log "
                       "%s)\n",
                       retryCount, retryDelay, ShellWord(name).c_str());
                return 1;
            }
            // The wait line is printed only once per failed try. announced goes back to false when
            // the next try is seen.
            if (!announced) {
                printf("Waiting for retry %u of %u in %u s\n", retriesDone + 1, retryCount,
                       retryDelay);
                fflush(stdout);
                announced = true;
            }
            // The run is in the record before the program has settled the
            // job; once it has, an idle job's next run tells whether the
            // retry really comes (a stop by hand or a change makes none).
            if (state == +JobState::Cancelled) {
                printf("Stopped by hand: no retry\n");
                return 1;
            }
            // A retry is believed only if the next run falls within the delay plus one second.
            // With a delay of 60 s at 10:00:00, 10:01:00 is accepted and 10:05:00 is not.
            if (state == +JobState::Completed &&
                (next == kNeverTime || next > ctx.Now() + retryDelay + 1)) {
                printf("No retry was scheduled (the job was changed meanwhile)\n");
                return 1;
            }
        }
        // A timeout of 0 means waiting with no limit.
        if (timeout && std::chrono::steady_clock::now() > deadline) {
            // A paused scheduler gets its own message, because the run may not have begun at all.
            cli::Answer st = cli::SchedulerStatus(ctx.Paths().runtimeDir);
            if (st.kind == cli::Answer::Ok && FirstWord(st.text) == "paused")
                Refuse("the run of \"" + name + "\" has not started within " +
                       std::to_string(timeout) +
                       " s: the scheduler is paused (SIGUSR1); it starts when the scheduler "
                       "continues (SIGUSR2)");
            Refuse("the run of \"" + name + "\" did not end within " + std::to_string(timeout) +
                   " s; it goes on in the instance");
        }
        // Checked on every pass: if the instance ends, no run will be recorded.
        if (!ctx.InstanceRunning())
            Refuse("the instance ended before the run of \"" + name + "\" was recorded");
        // The stored jobs are looked through only every two seconds, while the run history is
        // polled every 200 ms.
        if (std::chrono::steady_clock::now() >= nextLook) {
            // A job deleted while its run waited has no run to wait for.
            if (!jobExists()) Refuse("\"" + name + "\" was deleted before its run was recorded");
            nextLook = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

int CmdRun(Context& ctx, const std::vector<std::string>& words) {
    Args a = Parse(words, {{"wait", false}, {"timeout", true}, {"no-retries", false}});
    if (a.positional.size() != 1) Usage("run takes one job name");
    if (a.Has("no-retries") && !a.Has("wait")) Usage("--no-retries goes with --wait");
    // Up to seven days, and 0, the default, means no limit.
    uint32_t timeout = a.Has("timeout") ? ParseCount(a.Get("timeout"), "--timeout", 86400 * 7) : 0;
    const uint32_t id = ctx.Find(a.positional[0]).Id();
    const std::string name = a.positional[0];
    const std::string storePath = ctx.App().Store()->Path();
    // The id of the job's newest record before the request, so WaitForRun counts only runs
    // recorded after it.
    int64_t before = 0;
    {
        auto h = TRunHistory::Open(storePath);
        if (h) {
            auto runs = h->Runs(id, 1);
            if (!runs.empty()) before = runs[0].Id;
        }
    }
    // Only a running instance starts runs. Without one, the message either points to the system
    // service or says how to start the program.
    if (!ctx.InstanceRunning())
        Refuse(
            ctx.NotRunning(", so nothing can run the job; start it with "
                           "\"zarkell40\" (or its service) and run the job again"));
    JobRequest rq;
    rq.op = JobRequest::Op::RunNow;
    rq.id = id;
    JobAnswer answer = ctx.Perform(rq);
    const std::string shown = ShownText(name);
    // The answer text says whether the run started now, was already waiting, or was queued behind
    // a pause or a module being replaced.
    if (answer.text == kRunWaiting)
        printf("\"%s\" is already waiting to run\n", shown.c_str());
    else if (answer.text == kRunQueuedPaused)
        printf("Queued \"%s\": the scheduler is paused; it runs when the scheduler continues\n",
               shown.c_str());
    else if (answer.text == kRunQueuedInstall)
        printf("Queued \"%s\": a module it uses is being replaced; it runs when the new one is "
               "in place (once the jobs running the old one end)\n",
               shown.c_str());
    else
        printf("Started \"%s\"\n", shown.c_str());
    if (!a.Has("wait")) return 0;
    // Flushed so the start line comes before the wait's output when standard output is a pipe.
    fflush(stdout);
    return WaitForRun(ctx, id, name, before, timeout, !a.Has("no-retries"));
}

// What zk40 status shows below its first line: where the program runs,
// what runs now and next, what failed lately, and how updates go. `detail`
// holds the running program's connection state, last update line and its
// time, when it told them.
void PrintStatusDetails(Context& ctx, bool running, const std::vector<std::string>& detail) {
    const StoreTime now = ctx.Now();
    printf("Instance:     %s (store %s)\n",
           ctx.System() ? "the system service" : "your own, not the system service",
           ShownText(ctx.Paths().storeFile).c_str());
    struct Entry {
        StoreTime when;
        std::string name;
    };
    std::vector<std::string> runningNow;
    std::vector<Entry> next;
    for (TJob* j : ctx.Jobs()) {
        const JobSettings s = JobSettings::FromJob(*j);
        // A job that is running now goes only into the running list and not into the next runs.
        if (running && StateText(*j, true) == "running") {
            // Its next run is the one it is in.
            runningNow.push_back(ShownText(s.Name));
            continue;
        }
        StoreTime t;
        {
            TSync::TLock lock(*j);
            t = j->NextRun.Get();
        }
        // Disabled jobs, and jobs with no next time (zero or never), are left out of the next
        // runs.
        if (s.Enabled && t != 0 && t != kNeverTime) next.push_back({t, ShownText(s.Name)});
    }
    std::sort(runningNow.begin(), runningNow.end());
    // stable_sort keeps jobs due at the same time in store order.
    std::stable_sort(next.begin(), next.end(),
                     [](const Entry& x, const Entry& y) { return x.when < y.when; });
    std::string list;
    for (const std::string& n : runningNow) list += (list.empty() ? "" : ", ") + n;
    printf("Running now:  %s\n", !running ? "nothing (not running)" : list.empty() ? "nothing" : list.c_str());
    printf("Next runs:%s\n", next.empty() ? "    none scheduled" : "");
    // Only the first five next runs are listed.
    for (size_t i = 0; i < next.size() && i < 5; ++i) {
        const std::string rel = Relative(next[i].when, now);
        printf("  %s  %-22s %s\n", When(next[i].when).c_str(),
               ("(" + (rel.empty() ? std::string("now") : rel) + ")").c_str(),
               next[i].name.c_str());
    }
    // From the start of yesterday, local time.
    const StoreTime since = StartOfDay(now) - kSecondsPerDay;
    // Failures count from the start of yesterday, local time.
    std::vector<Entry> failed;
    // Looks at up to kDefaultHistoryRuns records per job, so an older failure beyond them is not
    // counted.
    if (auto h = TRunHistory::Open(ctx.App().Store()->Path()))
        for (TJob* j : ctx.Jobs())
            for (const RunRecord& r : h->Runs(j->Id(), kDefaultHistoryRuns))
                if (r.Start >= since && r.Result)
                    failed.push_back({r.Start, ShownText(r.JobName) + ": " + ShownText(r.Status)});
    std::stable_sort(failed.begin(), failed.end(),
                     [](const Entry& x, const Entry& y) { return x.when < y.when; });
    printf("Failed since yesterday: %s\n", failed.empty() ? "none" : std::to_string(failed.size()).c_str());
    for (const Entry& f : failed) printf("  %s  %s\n", When(f.when).c_str(), f.name.c_str());
    // A missing ConnType reads as 3, and any value above 2 shows as "not chosen yet".
    const uint32_t connType = ctx.App().base.GetDword("ConnType", 3);
    const char* kind = connType == 0   ? "no connection: local updates only"
                       : connType == 1 ? "dial-up"
                       : connType == 2 ? "a dedicated line"
                                       : "not chosen yet";
    // The detail fields are the status line, the connection state, the last update line, and its
    // time as a decimal number. Fewer than four fields means the program did not tell them.
    if (detail.size() >= 4)
        printf("Connection:   %s (%s)\n", ShownText(detail[1]).c_str(), kind);
    else
        printf("Connection:   %s\n", kind);
    if (detail.size() >= 4 && !detail[2].empty()) {
        // The time is parsed as a decimal StoreTime. A field that is not a number gives 0, which
        // When shows as "-".
        const StoreTime at = static_cast<StoreTime>(strtoul(detail[3].c_str(), nullptr, 10));
        printf("Last update:  %s  (%s, %s)\n", ShownText(detail[2]).c_str(), When(at).c_str(),
               Relative(at, now).c_str());
    } else {
        printf("Last update:  %s\n", running ? "none since the program started" : "-");
    }
    // The next update is shown only for dial-up and a dedicated line, the connections that fetch
    // updates on a schedule.
    if (connType == 1 || connType == 2)
        printf("Next update:  %s\n", When(TRegTime::Read(ctx.App().base, "NextUpdate", 0)).c_str());
}

int CmdStatus(Context& ctx, const std::vector<std::string>& words) {
    Args a = Parse(words, {});
    if (!a.positional.empty()) Usage("status takes no arguments");
    // With no instance, the details are still printed from the store, and the exit status is 1.
    if (!ctx.InstanceRunning()) {
        printf("Zarkell'40 is not running: no job runs by its schedule.\n");
        if (std::string hint = ctx.NotRunning(""); hint != "Zarkell'40 is not running")
            printf("%s\n", ShownText(hint).c_str());
        PrintStatusDetails(ctx, false, {});
        return 1;
    }
    std::vector<std::string> detail;
    // An older program refuses the detail request. The plain status is then asked for instead. On
    // success, the first field is the status line itself.
    cli::Answer st = cli::SchedulerStatusDetail(ctx.Paths().runtimeDir);
    // A program from before the detail answers only the plain request.
    if (st.kind == cli::Answer::Refused) st = cli::SchedulerStatus(ctx.Paths().runtimeDir);
    else if (st.kind == cli::Answer::Ok && SplitFields(st.text, &detail) && !detail.empty())
        st.text = detail[0];
    if (st.kind != cli::Answer::Ok) Refuse("the running Zarkell'40 did not answer: " + st.text);
    const std::string word = FirstWord(st.text);
    int result = 0;
    // Any reason after the state word means something keeps jobs from starting: "running; REASON"
    // prints "Zarkell'40 runs, but REASON." and gives exit status 1.
    if (word.size() < st.text.size()) {
        printf("Zarkell'40 runs, but %s.\n",
               st.text.substr(word.size() + 2).c_str());
        result = 1;
    } else if (word == "paused") {
        printf("Zarkell'40 runs, paused (SIGUSR1): no job starts until it continues (SIGUSR2).\n");
    } else if (word == "disabled") {
        printf("Zarkell'40 runs, with the scheduler turned off in the window: jobs run only by "
               "hand.\n");
    } else {
        printf("Zarkell'40 runs: jobs start on their schedule.\n");
    }
    PrintStatusDetails(ctx, true, detail);
    return result;
}

// One recorded run as the log shows it.
void PrintRun(const RunRecord& r) {
    // The duration is End minus Start, or 0 when End is earlier.
    printf("%s  %s  (%u s)  %s\n", When(r.Start).c_str(), r.Result ? "FAILED" : "ok",
           static_cast<unsigned>(r.End >= r.Start ? r.End - r.Start : 0),
           ShownText(r.Status).c_str());
    for (size_t i = 0; i < r.Actions.size(); ++i) {
        const ActionRunRecord& x = r.Actions[i];
        printf("  %zu. %s: %s%s\n", i + 1, ShownText(x.Name.empty() ? x.ActionID : x.Name).c_str(),
               ShownText(x.Status).c_str(), x.Result ? "  (failed)" : "");
        // The module shows its cost as the second line too; once is enough.
        const std::string cost = DescribeRunCost(x.Cost);
        // Printed only when the run recorded a cost. The second status line is skipped below when
        // it repeats the same text.
        if (!cost.empty()) printf("     %s\n", cost.c_str());
        if (!x.Status2.empty() && x.Status2 != cost)
            printf("     %s\n", ShownText(x.Status2).c_str());
        for (const std::string& line : x.Output) printf("     | %s\n", ShownText(line).c_str());
    }
}

int CmdLog(Context& ctx, const std::vector<std::string>& words) {
    Args a = Parse(words, {{"runs", true}, {"follow", false}});
    if (a.positional.size() != 1) Usage("log takes one job name");
    // --follow shows a single run, so --runs with it is wrong usage.
    if (a.Has("follow") && a.Has("runs")) Usage("--follow shows one run; it takes no --runs");
    // By default the last 10 runs, and at most 1000000.
    uint32_t n = a.Has("runs") ? ParseCount(a.Get("runs"), "--runs", 1000000) : 10;
    TJob& job = ctx.Find(a.positional[0]);
    const uint32_t id = job.Id();
    std::string problem;
    // problem may hold a note even when the history opens. That note is printed below, before the
    // runs.
    auto h = TRunHistory::Open(ctx.App().Store()->Path(), &problem);
    if (!h) Refuse("cannot read the run history: " + problem);
    if (a.Has("follow")) {
        cli::FollowHooks hooks;
        hooks.runtimeDir = ctx.Paths().runtimeDir;
        {
            TSync::TLock lock(job);
            hooks.name = job.Name.Get();
        }
        // The hooks capture h and id by reference. FollowJob returns before this scope ends, so
        // both are still alive while it uses them.
        hooks.printLastRun = [&] {
            for (const RunRecord& r : h->Runs(id, 1)) PrintRun(r);
            fflush(stdout);
        };
        // Finds the run by its RunUid: 1 means failed and 0 means ok, with the status filled in.
        // -1 means it is not recorded yet.
        hooks.recordedResult = [&](const std::string& uid, std::string* status) {
            for (const RunRecord& r : h->Runs(id, kDefaultHistoryRuns))
                if (r.RunUid == uid) {
                    *status = r.Status;
                    return r.Result ? 1 : 0;
                }
            return -1;
        };
        return cli::FollowJob(hooks);
    }
    std::vector<RunRecord> runs = h->Runs(id, n);
    if (!problem.empty()) fprintf(stderr, "zk40: %s\n", problem.c_str());
    if (runs.empty()) {
        printf("\"%s\" has no runs recorded yet\n", ShownText(a.positional[0]).c_str());
        return 0;
    }
    // Oldest first, as a log reads.
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
        // The notes recorded for each run are printed right after that run.
        PrintRun(*it);
        cli::PrintRunNotes(ctx.App(), it->Id);
    }
    return 0;
}

// ---- the catalogue ----

struct TypeRow {
    std::string vendor, module, action, vendorName, desc;
    bool loaded;
};

std::vector<TypeRow> Catalogue(Context& ctx) {
    std::vector<TypeRow> out;
    const TRegKey& actions = ctx.ActionsKey();
    std::vector<std::string> vendors;
    actions.Store()->ListSubKeys(actions.Id(), &vendors);
    for (const std::string& v : vendors) {
        TRegKey vk(actions, v, false);
        std::vector<std::string> modules;
        vk.Store()->ListSubKeys(vk.Id(), &modules);
        for (const std::string& m : modules) {
            TRegKey mk(vk, m, false);
            std::vector<std::string> acts;
            mk.Store()->ListSubKeys(mk.Id(), &acts);
            for (const std::string& x : acts) {
                TRegKey ak(mk, x, false);
                // The vendor's name comes from the vendor key, and the description and LOADED from
                // the action key. Only a LOADED value of exactly 1 counts as loaded.
                out.push_back({v, m, x, vk.GetString("VENDOR"), ak.GetString("DESC"),
                               ak.GetDword("LOADED") == 1});
            }
        }
    }
    return out;
}

int CmdTypes(Context& ctx, const std::vector<std::string>& words) {
    Args a = Parse(words, {});
    if (a.positional.empty()) {
        std::vector<TypeRow> rows = Catalogue(ctx);
        if (rows.empty()) {
            printf("The catalogue is empty: no update has described any action type yet.\n");
            return 0;
        }
        printf("%-40s %-8s %s\n", "TYPE", "LOADED", "DESCRIPTION");
        // The vendor's name, when it has one, follows the description in parentheses.
        for (const TypeRow& r : rows)
            printf("%-40s %-8s %s%s\n",
                   ShownText(r.vendor + ":" + r.module + ":" + r.action).c_str(),
                   r.loaded ? "yes" : "no", ShownText(r.desc).c_str(),
                   r.vendorName.empty() ? "" : (" (" + ShownText(r.vendorName) + ")").c_str());
        return 0;
    }
    const std::string& verb = a.positional[0];
    if (verb != "load" && verb != "unload") Usage("types takes load or unload, not \"" + verb + "\"");
    if (a.positional.size() < 2) Usage("types " + verb + " takes VENDOR:MODULE:ACTION");
    std::vector<std::string> args;
    std::vector<ActionIdentity> ids;
    // Every type is checked against the catalogue before anything is asked or marked, so one bad
    // type leaves nothing changed.
    for (size_t i = 1; i < a.positional.size(); ++i) {
        const std::string& t = a.positional[i];
        ActionIdentity id;
        if (std::string why = ParseActionTypeId(t, &id); !why.empty()) Usage(why);
        TRegKey ak(ctx.ActionsKey(), id.vendor + "\\" + id.module + "\\" + id.action, false);
        if (!ak.IsValid()) Refuse("the catalogue has no action type " + t + " (see zk40 types)");
        args.push_back(t);
        ids.push_back(id);
    }
    const bool load = verb == "load";
    // The running instance loads or unloads the types itself. Refuse throws in the Refused and
    // NoAnswer cases, so they never fall through.
    cli::Answer answer = cli::ActionTypes(ctx.Paths().runtimeDir, load, args);
    switch (answer.kind) {
        case cli::Answer::Ok:
            printf("%s\n", ShownText(answer.text).c_str());
            return 0;
        case cli::Answer::Refused:
            Refuse(answer.text);
        case cli::Answer::NoAnswer:
            Refuse("the running instance did not answer (" + answer.text +
                   "); nothing was changed");
        case cli::Answer::NoInstance:
            break;
    }
    // Nothing runs: the catalogue is marked, and the next start loads the
    // types (downloading a module that is not on disk) or leaves them out.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& t = args[i];
        TRegKey ak(ctx.ActionsKey(), ids[i].vendor + "\\" + ids[i].module + "\\" + ids[i].action,
                   false);
        bool ok = ak.SetDword("LOADED", load ? 1 : 0) == kRegOk;
        // Loading also sets the pending mark, so the next start loads the type. Unloading removes
        // that mark without checking the result.
        if (load)
            ok = ok && ak.SetDword(kLoadPendingValue, 1) == kRegOk;
        else
            ak.DeleteValue(kLoadPendingValue);
        // The first type the store refuses stops the loop, and the types before it stay marked.
        if (!ok) Refuse("the store refused to mark " + t);
    }
    printf("Zarkell'40 is not running: %s %zu action type(s); %s at its next start\n",
           load ? "marked" : "marked as not loaded", args.size(),
           load ? "they load (a module that is not on disk is downloaded first)"
                : "they are not loaded");
    ctx.NoteSystemService();
    return 0;
}

// ---- installing a module from a file ----

// The host a module installed with no instance running meets: it is loaded
// here only to prove that it loads, starts and is what it says, so nothing
// it asks of the host is needed.
intptr_t ToolSend(ZKHwnd, uint32_t, uintptr_t, intptr_t) { return 0; }
int ToolPost(ZKHwnd, uint32_t, uintptr_t, intptr_t) { return 0; }
// A host table with the tool's own send and post functions, which both answer 0, and the shared
// allocator.
const ZKHostFunctions kToolHost = {sizeof(ZKHostFunctions), ZK_HOST_VERSION, &ToolSend, &ToolPost,
                                   &HostAlloc, &HostFree};

// Stands in for the window: it has no jobs, no job ever runs, and WaitServing checks `done` once
// without waiting.
class ToolModuleOwner : public IModuleHostOwner {
public:
    std::vector<TJob*> AllJobs() override { return {}; }
    bool AnyJobRunning() override { return false; }
    void SetUpdating(bool) override {}
    bool WaitServing(const std::function<bool()>& done, int) override { return done(); }
    void ShowStatus(const std::string&) override {}
    ZKHwnd Hwnd() override { return nullptr; }
};

// Unpacking reports its steps; only what went wrong reaches the user, in
// the refusal.
class QuietProgress : public IUpdateProgress {
public:
    void Status(const std::string&) override {}
    void Progress(int) override {}
    void TimeRemaining(int) override {}
};

// A file from disk may come unsigned (a module being developed, one built
// here), but only when the user says so; a signature beside it must be good.
void CheckModuleSignature(Context& ctx, const std::string& file, bool allowUnsigned) {
    std::ifstream in(file + ".sig", std::ios::binary);
    // A missing .sig file is accepted only with --unsigned. A .sig file that is present is always
    // checked, with or without that option.
    if (!in) {
        if (allowUnsigned) return;
        Refuse(file + " is not signed (no " + file +
               ".sig beside it): nothing was installed. If you trust where it came from, "
               "install it with --unsigned");
    }
    std::stringstream text;
    text << in.rdbuf();
    Signature sig;
    std::string error;
    // The keys are those added to the store, plus the shipped keys folder when ShippedDataDir is
    // not empty.
    if (!ParseSignature(text.str(), &sig, &error) ||
        !VerifyFile(file, sig,
                    LoadTrustedKeys(ctx.App().base, ShippedDataDir().empty()
                                                        ? std::string()
                                                        : ShippedDataDir() + "/keys"),
                    &error))
        Refuse(file + " refused: " + error + "; nothing was installed");
}

int CmdModule(Context& ctx, const std::vector<std::string>& words) {
    Args a = Parse(words, {{"timeout", true}, {"unsigned", false}});
    if (a.positional.size() != 2 || a.positional[0] != "install")
        Usage("module takes: install FILE [--unsigned]");
    // By default 3600 s, at most seven days.
    const uint32_t timeout =
        a.Has("timeout") ? ParseCount(a.Get("timeout"), "--timeout", 86400 * 7) : 3600;
    const std::string& given = a.positional[1];
    // realpath gives an absolute path with links resolved, so the path sent to the running program
    // does not depend on zk40's working folder.
    char* full = realpath(given.c_str(), nullptr);
    if (!full) Refuse("cannot read " + given + ": " + strerror(errno));
    const std::string file = full;
    free(full);
    // The signature is checked before anything is sent or installed. The wait sent with the
    // request is capped at 86400 s and given in milliseconds, so 3600 becomes 3600000.
    CheckModuleSignature(ctx, file, a.Has("unsigned"));
    // The running program installs it itself: it lets the jobs that run the
    // old module finish before it lets the library go.
    cli::Answer answer = cli::InstallModule(ctx.Paths().runtimeDir, file,
                                            static_cast<int>(std::min<uint32_t>(timeout, 86400) * 1000));
    switch (answer.kind) {
        case cli::Answer::Ok:
            printf("%s\n", ShownText(answer.text).c_str());
            return 0;
        case cli::Answer::Refused:
            Refuse(answer.text);
        case cli::Answer::NoAnswer:
            Refuse("the running instance did not answer (" + answer.text +
                   "); it may still be waiting for running jobs to end before it replaces the "
                   "module: see zk40 types");
        case cli::Answer::NoInstance:
            break;
    }
    TAppStore& app = ctx.App();
    // The module folder from the store, or the default actions folder when the store names none.
    // It is created when missing.
    const std::string actionPath = app.base.GetString("ActionPath", ctx.Paths().actionsDir);
    MakeDirs(actionPath);
    ToolModuleOwner owner;
    QuietProgress progress;
    ModuleInstallResult r;
    {
        // The host exists only inside this block, for the install.
        TModuleHost host(owner, &kToolHost, ctx.ActionsKey(), actionPath);
        r = InstallModuleFromFile(file, host, ctx.ActionsKey(),
                                  app.base.GetString("HelpPath", ctx.Paths().helpDir), progress);
    }
    if (!r.ok) Refuse(r.text);
    printf("%s\nZarkell'40 is not running; it loads the module at its next start\n",
           ShownText(r.text).c_str());
    ctx.NoteSystemService();
    return 0;
}

// ---- trusted keys ----

int CmdTrust(Context& ctx, const std::vector<std::string>& words) {
    Args a = Parse(words, {});
    const std::vector<std::string>& p = a.positional;
    // Refused as wrong usage: no verb, an unknown verb, or the wrong number of words for the verb.
    if (p.empty() || (p[0] == "list" && p.size() != 1) ||
        ((p[0] == "add" || p[0] == "remove") && p.size() != 2) ||
        (p[0] != "list" && p[0] != "add" && p[0] != "remove"))
        Usage("trust takes: list | add KEYFILE | remove ID");
    TAppStore& app = ctx.App();
    if (p[0] == "list") {
        std::vector<PublicKey> keys = StoredTrustedKeys(app.base);
        // Only the keys added to the store are listed. The keys that come with the program are not
        // shown.
        if (keys.empty()) printf("No keys added; only the keys that come with Zarkell'40 are trusted.\n");
        for (const PublicKey& k : keys)
            printf("%s  %s\n", k.id.c_str(), ShownText(k.name).c_str());
        return 0;
    }
    // The store is the user's own (or, with --system, the service user's,
    // which Context checked): a key in it lets its holder run code here.
    struct stat st {};
    // The store's owner must be the effective user for add and remove. If the store cannot be
    // stat'ed, this check is skipped.
    if (stat(ctx.Paths().storeFile.c_str(), &st) == 0 && st.st_uid != geteuid())
        Refuse("the store " + ctx.Paths().storeFile +
               " is not yours: only its owner may change the trusted keys");
    if (p[0] == "remove") {
        // Only an added key can be removed, by the id shown in trust list.
        if (!RemoveTrustedKey(app.base, p[1]))
            Refuse("no added key has the id " + p[1] + " (see zk40 trust list)");
        printf("Key %s is no longer trusted\n", p[1].c_str());
        return 0;
    }
    // The key file is read whole and must parse as a public key before it is stored.
    std::ifstream in(p[1], std::ios::binary);
    if (!in) Refuse("cannot read " + p[1] + ": " + strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    PublicKey key;
    std::string error;
    if (!ParsePublicKey(text.str(), &key, &error)) Refuse(p[1] + ": " + error);
    if (!AddTrustedKey(app.base, key, &error)) Refuse(error);
    printf("Key %s (%s) is trusted: updates signed with it are accepted\n", key.id.c_str(),
           ShownText(key.name).c_str());
    return 0;
}

// ---- export and import ----

int CmdExport(Context& ctx, const std::vector<std::string>& words) {
    Args a = Parse(words, {{"force", false}});
    if (a.positional.empty()) Usage("export takes [NAME...] FILE");
    // The last word is always the file. Any words before it are job names.
    std::string file = a.positional.back();
    // The import of the window lists *.reg files only.
    if (std::filesystem::path(file).extension().empty()) file += ".reg";
    std::vector<TJob*> jobs;
    // With no names, all jobs are exported. Otherwise each name must match exactly one job, or the
    // export is refused before any file is written.
    if (a.positional.size() == 1)
        jobs = ctx.Jobs();
    else
        for (size_t i = 0; i + 1 < a.positional.size(); ++i) jobs.push_back(&ctx.Find(a.positional[i]));
    TAppStore& app = ctx.App();
    const std::string jobsPath = std::string(kProductKeyFullPath) + "\\jobs";
    std::string text, error;
    // All jobs are written as one tree from the jobs key. Named jobs are written as one tree each.
    if (a.positional.size() == 1) {
        if (!FormatKeyTree(*app.Store(), app.jobs.Id(), jobsPath, &text, &error)) Refuse(error);
    } else {
        for (TJob* j : jobs) {
            std::string part;
            if (!FormatKeyTree(*app.Store(), j->Key().Id(),
                               jobsPath + "\\" + std::string(j->KeyName()), &part, &error))
                Refuse(error);
            // One header for the whole file.
            if (!text.empty() && part.compare(0, 8, "REGEDIT4") == 0) {
                // A later part that starts with "REGEDIT4" loses its first line, so the file has a
                // single header.
                size_t nl = part.find('\n');
                part = nl == std::string::npos ? "" : part.substr(nl + 1);
            }
            text += part;
        }
    }
    // "wx" fails with EEXIST when the file already exists, so a file is replaced only with
    // --force.
    FILE* f = fopen(file.c_str(), a.Has("force") ? "w" : "wx");
    if (!f)
        Refuse("cannot write " + file + ": " + strerror(errno) +
               (errno == EEXIST ? " (use --force to replace it)" : ""));
    // fclose runs even after a short write, and its result counts too.
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = fclose(f) == 0 && ok;
    if (!ok) Refuse("cannot write " + file + ": " + strerror(errno));
    printf("Exported %zu job(s) to %s\n", jobs.size(), ShownText(file).c_str());
    return 0;
}

int CmdImport(Context& ctx, const std::vector<std::string>& words) {
    Args a = Parse(words, {{"replace", false}});
    if (a.positional.size() != 1) Usage("import takes one FILE");
    const bool replace = a.Has("replace");
    // An absolute path, as for module install, since the request names the file to the program
    // that reads it.
    char* full = realpath(a.positional[0].c_str(), nullptr);
    if (!full) Refuse("cannot read " + a.positional[0] + ": " + strerror(errno));
    const std::string file = full;
    free(full);
    jobops::ImportSummary plan;
    // The preview refuses a file that cannot be imported before anything changes, and it gives the
    // names printed below. The import itself is done by the operation.
    if (jobops::Result r = jobops::PreviewImport(ctx.App().jobs, file, replace, &plan); !r)
        Refuse(r.Error);
    JobRequest rq;
    rq.op = JobRequest::Op::Import;
    rq.text = file;
    rq.flag = replace;
    JobAnswer done = ctx.Perform(rq);
    // The removed and added names come from the preview. The count of imported jobs comes from the
    // operation's answer.
    if (replace) printf("Removed %zu job(s)\n", plan.Removed.size());
    printf("Imported %s job(s) from %s\n", ShownText(done.text).c_str(),
           ShownText(a.positional[0]).c_str());
    for (const jobops::ImportedJob& j : plan.Added) printf("  %s\n", ShownText(j.Name).c_str());
    return 0;
}

// ---- crontab ----

// The Run Program settings that give `command` to /bin/sh -c as it stands:
// the module turns $ codes into dates before it splits the arguments, and
// "$$" is its plain "$".
std::vector<ActionProperty> ShellCommandProperties(const std::string& command) {
    std::string kept;
    // Each "$" is doubled, because the module treats "$$" as a plain "$": "echo $HOME" goes in as
    // "echo $$HOME" and reaches the shell as "echo $HOME".
    for (char c : command) kept += c == '$' ? std::string("$$") : std::string(1, c);
    // The whole line becomes a single argument after "-c", so /bin/sh gets the command exactly as
    // it stood in the crontab.
    return {{1, true, "/bin/sh", 0}, {2, true, JoinForModule({"-c", kept}), 0}};
}

int CmdImportCrontab(Context& ctx, const std::vector<std::string>& words) {
    Args a = Parse(words, {{"partial", false}});
    if (a.positional.size() > 1) Usage("import-crontab takes at most one FILE");
    const std::string file = a.positional.empty() ? "-" : a.positional[0];
    std::string text, error;
    // "-", or no file given, reads standard input to its end in 64 KiB pieces.
    if (file == "-") {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
    } else if (!ReadWholeFile(file, &text, &error)) {
        Refuse(error);
    }
    const std::string from = file == "-" ? "standard input" : file;
    std::vector<CrontabEntry> lines = ReadCrontab(text);
    if (lines.empty()) Refuse(from + " has no crontab lines; nothing was added");
    std::vector<std::string> taken;
    // Starts with the existing jobs' names. Each accepted line adds its own, so a name used twice
    // is refused, whether it clashes with a job or with an earlier line.
    for (TJob* j : ctx.Jobs()) taken.push_back(JobSettings::FromJob(*j).Name);
    size_t refused = 0;
    for (CrontabEntry& e : lines) {
        if (e.refusal.empty()) {
            // Checked as add checks it, so that a line the program would
            // refuse halfway through is named before anything is added.
            JobSettings s;
            // Each line is checked as add would check it. The joined Run Program arguments must
            // also stay under 4096 bytes.
            std::string why = ApplyScheduleInput(e.schedule, s, ctx.Now());
            if (why.empty()) why = s.Validate(taken);
            // The module reads at most this much of its arguments.
            if (why.empty() && ShellCommandProperties(e.command)[1].Text.size() >= 4096)
                why = "its command is longer than a Run Program action takes (about 4,000 bytes)";
            // Only accepted lines reserve their name, so a refused line does not block a later
            // line with the same name.
            if (why.empty()) taken.push_back(e.name);
            e.refusal = why;
        }
        if (e.refusal.empty()) continue;
        ++refused;
        fprintf(stderr, "zk40: %s: line %d: %s\n  cannot be a job: %s\n",
                ShownText(from).c_str(), e.line, ShownText(e.text).c_str(),
                ShownText(e.refusal).c_str());
    }
    // If every line is refused, the import is always refused. If only some are, it goes on only
    // with --partial.
    if (refused == lines.size() || (refused && !a.Has("partial")))
        Refuse(std::to_string(refused) + " of " + std::to_string(lines.size()) +
               " line(s) cannot be a job; nothing was added" +
               (refused == lines.size() ? "" : " (--partial adds the others)"));
    size_t added = 0;
    for (const CrontabEntry& e : lines) {
        if (!e.refusal.empty()) continue;
        JobRequest rq;
        rq.op = JobRequest::Op::New;
        rq.input = e.schedule;
        rq.actions.push_back({kRunVendor, kRunModule, kRunAction,
                              "Run /bin/sh -c (crontab line " + std::to_string(e.line) + ")",
                              ShellCommandProperties(e.command)});
        JobAnswer done;
        try {
            // Jobs added from earlier lines stay. The refusal names the line and how many jobs
            // were already added.
            done = ctx.Perform(rq);
        } catch (const Refusal& r) {
            Refuse(r.text + " (line " + std::to_string(e.line) + "; " + std::to_string(added) +
                   " job(s) before it were added)");
        }
        // The job is read afresh, so the message shows the name and next run the operation gave
        // it.
        std::unique_ptr<TJob> job = ctx.Fresh(done.id);
        JobSettings s = JobSettings::FromJob(*job);
        StoreTime next;
        {
            TSync::TLock lock(*job);
            next = job->NextRun.Get();
        }
        printf("Added \"%s\": %s; next run %s\n", ShownText(s.Name).c_str(),
               DescribeSchedule(s).c_str(),
               s.SchedType == kSchedOnStartup ? "at the next start" : When(next).c_str());
        ++added;
    }
    return 0;
}

// ---- help ----

const char kMainHelp[] =
    "Usage: zk40 [--system] COMMAND [ARGS...]\n"
    "Works with the jobs of Zarkell'40. Changes apply at once to a running\n"
    "Zarkell'40; with none running, the store is changed and the next start\n"
    "takes it up.\n"
    "\n"
    "Options:\n"
    "  --system  the jobs of the system service (zarkell40 /register as root):\n"
    "            its store in /var/lib/zarkell40 and its socket in\n"
    "            /run/zarkell40, not your own; run as the user the service\n"
    "            runs as (root: sudo zk40 --system list)\n"
    "\n"
    "Commands:\n";

// Printed after the command list that Main builds from Commands(), so the list shown always
// matches the table.
const char kMainHelpTail[] =
    "\n"
    "Each command has --help. Names are matched exactly (quote names with\n"
    "blanks). Times are local. Exit status: 0 done, 1 refused, 2 wrong usage.\n"
    "\n"
    "Example:\n"
    "  zk40 add poll --kind every --interval 0:05 --window 08:00-18:00 \\\n"
    "      --weekdays mon-fri -- /usr/local/bin/poll --quiet\n"
    "  zk40 next poll --count 3\n"
    "  zk40 run poll --wait\n"
    "  zk40 log poll\n";

std::vector<Command> Commands() {
    return {
        {"list", "list the jobs with their schedule, next and last run",
         "Usage: zk40 list [--json]\n"
         "One line per job: name, schedule, state, next run, last run and result.\n"
         "  --json   the same as a JSON array (times as Unix seconds, null for none)\n",
         CmdList},
        {"status", "is it working: whether it runs, what runs next, what failed",
         "Usage: zk40 status\n"
         "Says whether Zarkell'40 runs and whether jobs start on their schedule\n"
         "(paused, the scheduler turned off, a store that cannot be written), then\n"
         "where it runs (your own or the system service), the jobs running now,\n"
         "the next five runs, the runs that failed since the start of yesterday,\n"
         "the connection state and the last and next system update.\n"
         "Exit status 0 when it runs and jobs can start, 1 when it does not run\n"
         "or something keeps jobs from starting.\n",
         CmdStatus},
        {"show", "show one job with its actions and their last status",
         "Usage: zk40 show NAME\n"
         "The job's schedule, state, next and last run, retry settings, and each\n"
         "action with its settings, last status lines and children.\n",
         CmdShow},
        {"next", "the next run times of a job, or of a schedule before it exists",
         "Usage: zk40 next NAME [--count N] [--from TIME]\n"
         "       zk40 next --kind KIND [schedule options] [--count N] [--from TIME]\n"
         "The next N (default 5) run times, worked out by the scheduler's own\n"
         "rules. Nothing is written. --from 'YYYY-MM-DD HH:MM' counts from then.\n"
         "--count takes 1 to 10000. The schedule options are judged by the kind, as\n"
         "for add.\n",
         CmdNext},
        {"add", "add a job that runs a program",
         "Usage: zk40 add NAME --kind KIND [schedule options] [--disabled] [--strict]\n"
         "                [--action-name TEXT] -- PROGRAM [ARGS...]\n"
         "Makes a job with one \"Run Program\" action. More actions: zk40 action add.\n"
         "The program follows \"--\"; a bare name is looked up in PATH. A program\n"
         "that does not exist or is not executable here, or a once date in the\n"
         "past, is warned about on standard error and the job is made all the same.\n"
         "  --strict   refuse those instead (exit 2); nothing is made\n"
         "The program, its arguments and its working folder may hold date codes,\n"
         "expanded as each run starts: $Y year, $y two-digit year, $m month, $d day\n"
         "(01-31), $e day (1-31), $j day of the year, $H hour (00-23), $k hour (0-23),\n"
         "$I hour (01-12), $l hour (1-12), $M minute, $S second, $p AM/PM, $R HH:MM,\n"
         "$r HH:MM:SS AM/PM, $D MM-DD-YY, $A weekday, $a its short name, $B month\n"
         "name, $b its short name, $w weekday number (0 = Monday), $s seconds of the\n"
         "program's clock; $$ is one \"$\". A \"$\" that starts a word of two or more\n"
         "letters, digits or underscores ($HOME, $PATH, $1x, also $Y_backup and $Hx)\n"
         "is passed on as typed, and so is one before anything that is not a code\n"
         "($1, ${HOME}), for a shell the program runs to expand. To put a code right\n"
         "before a letter, digit or underscore, end it with empty quotes: $Y''_backup.\n"
         "zk40 show prints each argument as a run now would get it.\n",
         CmdAdd},
        {"edit", "change a job's schedule, retries, limits or name",
         "Usage: zk40 edit NAME [schedule options] [--no-window] [--no-align]\n"
         "                 [--name NEW] [--strict]\n"
         "Options not given keep their value. Options are judged by the job's kind,\n"
         "or by the new one when --kind is given. A once date in the past is\n"
         "warned about; --strict refuses it (exit 2) and changes nothing.\n"
         "  --no-window  drop the daily window (hourly, every, startup)\n"
         "  --no-align   count an every job's runs from its last run again\n",
         CmdEdit},
        {"rename", "rename a job", "Usage: zk40 rename NAME NEW-NAME\n", CmdRename},
        {"enable", "let a disabled job run by its schedule again", "Usage: zk40 enable NAME...\n",
         [](Context& c, const std::vector<std::string>& w) { return CmdEnable(c, w, true); }},
        {"disable", "keep a job from running by its schedule",
         "Usage: zk40 disable NAME...\n"
         "A disabled job keeps its schedule and can still be run by hand.\n",
         [](Context& c, const std::vector<std::string>& w) { return CmdEnable(c, w, false); }},
        {"delete", "delete a job (not while it runs)", "Usage: zk40 delete NAME\n", CmdDelete},
        {"action", "add an action to a job",
         "Usage: zk40 action add NAME [--name TEXT] [--type VENDOR:MODULE:ACTION]\n"
         "                        [--strict] [-- PROGRAM [ARGS...]]\n"
         "Appends an action; the type defaults to Run Program, which takes the\n"
         "program after \"--\". A program that does not exist or is not executable\n"
         "here is warned about; --strict refuses it (exit 2).\n",
         [](Context& c, const std::vector<std::string>& w) {
             // Only "action add" exists. Its words after "add" go to CmdActionAdd, whose
             // CheckDashes then names the command "action add".
             if (w.empty() || w[0] != "add") Usage("action takes: add NAME ...");
             return CmdActionAdd(c, {w.begin() + 1, w.end()});
         }},
        {"run", "run a job now in the running Zarkell'40",
         "Usage: zk40 run NAME [--wait [--no-retries] [--timeout SECONDS]]\n"
         "Starts the job in the running instance. A run asked for is kept until it\n"
         "starts, whatever else is done to the job meanwhile; a job whose run waits\n"
         "already gets no second one (\"already waiting to run\"). While the\n"
         "scheduler is paused (SIGUSR1) the run is queued and starts when it\n"
         "continues. With --wait, waits for the run to end, prints its result and\n"
         "exits 0 when it succeeded, 1 when not. A failed try of a job with retries\n"
         "is followed by its retries (\"Waiting for retry 1 of 3 in 60 s\"), and the\n"
         "exit status is that of the last try.\n"
         "  --no-retries   stop waiting after the first try; its retries are left to\n"
         "                 the scheduler\n",
         CmdRun},
        {"log", "the run history of a job",
         "Usage: zk40 log NAME [--runs N]\n"
         "       zk40 log NAME --follow\n"
         "The last N runs (default 10), oldest first, with each action's result,\n"
         "status lines, what its program cost (wall time, CPU time in user and\n"
         "system mode, peak memory, exit code or signal) and the output lines it\n"
         "kept.\n"
         "  --follow   show the output of the job's run in the running Zarkell'40 as\n"
         "             it is written, then \"Run ended: ok\" (exit 0) or \"Run ended:\n"
         "             FAILED\" or \"cancelled\" (exit 1). When the job is not running,\n"
         "             shows its last run and waits for the next one to start.\n"
         "             Without a running Zarkell'40 there is nothing to follow (exit 1).\n",
         CmdLog},
        {"notify", "where messages about jobs' results go; send a test",
         cli::kNotifyHelp,
         [](Context& c, const std::vector<std::string>& w) { return cli::NotifyCommand(c.App(), w); }},
        {"types", "the action type catalogue; load or unload types",
         "Usage: zk40 types\n"
         "       zk40 types load VENDOR:MODULE:ACTION...\n"
         "       zk40 types unload VENDOR:MODULE:ACTION...\n"
         "Loads or unloads the types in the running Zarkell'40, as its Load/Unload\n"
         "Action Types dialog does: a type whose module is not on disk is queued\n"
         "for download and loads when that ends. With no instance running the\n"
         "types are marked in the catalogue and the next start applies them.\n",
         CmdTypes},
        {"module", "install an action module from a file",
         "Usage: zk40 module install FILE [--unsigned] [--timeout SECONDS]\n"
         "Installs a module archive (.zkz) or a signed module file for the\n"
         "catalogue entry it names itself as, through the same steps as an update.\n"
         "A running Zarkell'40 installs it itself. While jobs run the old module,\n"
         "it answers at once, naming them: the new module is put in place as soon\n"
         "as they end, jobs that use it wait for it, and all others run on.\n"
         "zk40 waits up to SECONDS (default 3600) for the answer.\n"
         "A module file without its trailer, or a damaged one, is refused.\n"
         "FILE must be signed by a trusted key (FILE.sig beside it, see zk40 trust);\n"
         "a bad signature is always refused.\n"
         "  --unsigned   install a FILE that has no signature (one you built or\n"
         "               trust by other means)\n",
         CmdModule},
        {"trust", "the keys whose signed updates are accepted",
         "Usage: zk40 trust list\n"
         "       zk40 trust add KEYFILE\n"
         "       zk40 trust remove ID\n"
         "Everything an update server sends must be signed with a trusted key: one\n"
         "that comes with Zarkell'40, or one added here (a .pub file made by\n"
         "zk40-sign --new-key). list shows the added keys by id and name; remove\n"
         "takes an id from it. A key counts from the next update on. Only the\n"
         "store's owner may add or remove keys.\n",
         CmdTrust},
        {"export", "write jobs to a .reg file",
         "Usage: zk40 export [NAME...] FILE [--force]\n"
         "All jobs, or the named ones, in the format of the window's Export Jobs.\n"
         "An existing FILE is kept unless --force is given.\n",
         CmdExport},
        {"import", "add the jobs of a .reg file",
         "Usage: zk40 import [--replace] FILE\n"
         "Adds the jobs of a file written by export (or the window). All or nothing:\n"
         "a file with anything but jobs, or a job that add would refuse (such as a\n"
         "name another job has, here or in the file), is refused with the job and\n"
         "its line named, and nothing changes. Jobs whose identifier is taken get a\n"
         "new one.\n"
         "A running Zarkell'40 takes the jobs in at once; run history is kept.\n"
         "  --replace   remove every job there is first (with its run history) and\n"
         "              keep only the file's jobs; refused while a job runs\n",
         CmdImport},
        {"import-crontab", "add a job for each line of a crontab",
         "Usage: zk40 import-crontab [FILE] [--partial]\n"
         "       crontab -l | zk40 import-crontab\n"
         "Reads crontab lines (standard input without FILE, or with -) and adds one\n"
         "job for each, when a job kind runs it at exactly the times cron would:\n"
         "one time a day (daily, or weekly for one weekday), one day a month or a\n"
         "year, one minute of each hour in a run of hours (hourly with a window),\n"
         "or an even step that divides the hour or counts hours from midnight\n"
         "(every --align, with a window), on any weekdays; @daily, @hourly ... as\n"
         "their five fields, @reboot as startup. Each job is named \"crontab N:\n"
         "COMMAND\" and has one Run Program action that runs the command with\n"
         "/bin/sh -c in your home folder; \\% becomes %.\n"
         "Every line that cannot be a job is named with the reason, and then\n"
         "nothing is added, unless --partial is given. Refused: a bare % (cron's\n"
         "input to the command), environment lines (NAME=value: the jobs would not\n"
         "get them), both a day of the month and weekdays, several days a month,\n"
         "and times no single kind runs. Unlike cron, a run missed while\n"
         "Zarkell'40 was not running is made up once, except for every --align.\n"
         "  --partial   add the lines that can be jobs even when others cannot\n",
         CmdImportCrontab},
    };
}

// The word as the shell gives it back, for a command line to copy.
std::string ShellWord(const std::string& w) {
    // A word made only of letters, digits and _-./:=@%+, is returned bare. Anything else, the
    // empty word included, is put in single quotes.
    if (!w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_-./:=@%+,") == std::string::npos)
        return w;
    std::string out = "'";
    // Inside single quotes, a single quote is closed, escaped and reopened: it's becomes
    // 'it'\''s'.
    for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int Main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    // Options for every command come before it.
    bool system = false;
    // One or more leading --system words are taken. A --system after the command goes on to the
    // command's own parsing.
    while (!words.empty() && words[0] == "--system") {
        system = true;
        words.erase(words.begin());
    }
    std::string typed;
    // The command line without --system, each word quoted as the shell needs it. Hints put "zk40
    // --system" in front of it.
    for (const std::string& w : words) typed += (typed.empty() ? "" : " ") + ShellWord(w);
    std::vector<Command> commands = Commands();
    auto mainHelp = [&](FILE* to) {
        std::string text = kMainHelp;
        for (const Command& c : commands) {
            char line[160];
            // Each line of the command list is cut off at 160 bytes.
            snprintf(line, sizeof line, "  %-14s %s\n", c.name, c.summary);
            text += line;
        }
        text += kMainHelpTail;
        fputs(text.c_str(), to);
    };
    // No command at all prints the main help to standard error and gives exit status 2.
    if (words.empty()) {
        mainHelp(stderr);
        return 2;
    }
    // "help NAME" prints that command's help. An unknown NAME prints the main help.
    if (words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
        if (words.size() > 1) {
            for (const Command& c : commands)
                if (words[1] == c.name) {
                    fputs(c.help, stdout);
                    return 0;
                }
        }
        mainHelp(stdout);
        return 0;
    }
    if (words[0] == "--version") {
        printf("zk40 (Zarkell'40 %s)\n", ZK40_VERSION_TEXT);
        return 0;
    }
    // Hidden helper for the shell completion: the job names, one a line.
    if (words[0] == "__names") {
        // Usage errors do not occur here, so only a refusal, such as a store that cannot be
        // opened, needs catching.
        Context ctx(system);
        try {
            for (TJob* j : ctx.Jobs()) printf("%s\n", JobSettings::FromJob(*j).Name.c_str());
        } catch (const Refusal&) {
            return 1;  // no names to offer; a completion has nowhere to say why
        }
        return 0;
    }
    // The last entry with a matching name wins. An unknown name becomes wrong usage inside the try
    // below.
    const Command* cmd = nullptr;
    for (const Command& c : commands)
        if (words[0] == c.name) cmd = &c;
    std::vector<std::string> rest(words.begin() + 1, words.end());
    try {
        if (!cmd) Usage("unknown command \"" + words[0] + "\"");
        // Help is printed before a Context exists, so asking for help never opens the store.
        if (WantsHelp(rest)) {
            fputs(cmd->help, stdout);
            // add, edit and next also print the schedule options. add and edit then print the
            // limits and the notify help.
            bool schedule = strcmp(cmd->name, "add") == 0 || strcmp(cmd->name, "edit") == 0 ||
                            strcmp(cmd->name, "next") == 0;
            if (schedule) fputs(kScheduleHelp, stdout);
            if (strcmp(cmd->name, "add") == 0 || strcmp(cmd->name, "edit") == 0) {
                fputs(kLimitHelp, stdout);
                fputs(cli::kJobNotifyHelp, stdout);
            }
            return 0;
        }
        // The Context lives only inside the try, so it is destroyed, and its note printed, before
        // either handler prints the error.
        Context ctx(system, typed);
        return cmd->run(ctx, rest);
    } catch (const UsageError& e) {
        // The hint to --help names the command when one was recognised, as in "Try 'zk40 add
        // --help'".
        fprintf(stderr, "zk40: %s\nTry 'zk40 %s--help' for more information.\n",
                ShownText(e.text).c_str(), cmd ? (std::string(cmd->name) + " ").c_str() : "");
        return 2;
    } catch (const Refusal& r) {
        // A refusal may quote a name, a file's line or the running
        // program's answer: none of it may steer the terminal.
        fprintf(stderr, "zk40: %s\n", ShownText(r.text).c_str());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }

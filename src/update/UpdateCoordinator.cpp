/*
 * Drives the background update from the main thread. It decides when an update run starts, owns
 * the single TUpdateThread worker, and selects, unloads and installs action modules. Requests made
 * while no worker exists wait in pending_ and are handed over when one starts; ReapWorker takes
 * back whatever a finishing worker left queued. Timing, called pass by pass, starts runs from
 * LocalUpdate, from the NextUpdate date or from held requests, and NeedsPassNow tells the caller
 * when such a pass is due. Setting up the shipped modules on first start spans several passes:
 * PrepareShippedModules queues a local update, the reap after that run calls SelectShippedModules,
 * and CheckShippedInstalled marks the modules done once every type is present.
 */
#include "update/UpdateCoordinator.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "jobs/Action.h"
#include "modules/ModuleFile.h"
#include "modules/ModuleHost.h"
#include "store/RegValue.h"
#include "store/Trace.h"
#include "support/ShownText.h"
#include "update/ConfigParser.h"
#include "update/Fetch.h"
#include "update/ModuleInstall.h"
#include "update/TrustedKeys.h"

namespace zk40 {

namespace {

// Made once and kept: the update server counts installations by it.
std::string InstallId(const TRegKey& base) {
    // The id is stored under InstallID and read back each time; a new one is made only while the
    // value is empty. The two %08X fields give 16 upper-case hex digits, well within the 40-byte
    // buffer.
    TRegString id(base, "InstallID", "");
    if (id.Get().empty()) {
        char buf[40];
        snprintf(buf, sizeof buf, "%08X%08X", static_cast<unsigned>(rand()) ^ getpid(),
                 static_cast<unsigned>(rand()));
        id = buf;
    }
    return id.Get();
}

}  // namespace

TUpdateCoordinator::TUpdateCoordinator(const TRegKey& base, const TRegKey& product,
                                       const TRegKey& actionsKey, TModuleHost& modules,
                                       IUpdateView& view, const IClock& clock, IUpdateOwner& owner)
    : base_(base),
      product_(product),
      actionsKey_(actionsKey),
      modules_(modules),
      view_(view),
      clock_(clock),
      owner_(owner) {}

TUpdateCoordinator::~TUpdateCoordinator() = default;

void TUpdateCoordinator::QueueCrashReport(StoreTime now) {
    // The crash report goes to the same configuration URL an update would use, with the install id
    // and the time appended.
    std::string url = ConfigurationUrl(TRegString(base_, "UpdateServer", "").Get(),
                                       TRegString(base_, "URLADDON", "?CURVER=[CURVER]").Get());
    if (url.empty()) {
        owner_.Status("SysUpd:  No crash report sent: no update server is set.");
        return;
    }
    CivilTime c = ToCivil(now);
    char when[64];
    // The time is appended as &TIME=MM/DD/YYYY-HH:MM, with each field zero-padded.
    snprintf(when, sizeof when, "&TIME=%02d/%02d/%04d-%02d:%02d", c.month, c.day, c.year, c.hour,
             c.minute);
    QueueRequest(TQueueURL::MakeCrashReport(url + "&CRASH=" + InstallId(base_) + when));
}

void TUpdateCoordinator::QueueRequest(TQueueURL request) {
    // The request is shown in the queue view whether or not a worker exists. Without a worker it
    // waits in pending_ until StartWorkerWithPending hands it over.
    view_.QueueBranchAdd(request.Text);
    if (worker_)
        worker_->Enqueue(std::move(request));
    else
        pending_.push_back(std::move(request));
}

TUpdateThread& TUpdateCoordinator::EnsureWorker(bool* created) {
    *created = !worker_;
    if (!worker_) {
        // Read afresh for each worker: a key an administrator added or
        // removed counts from the next update on.
        settings_.trustedKeys =
            LoadTrustedKeys(base_, shippedDir_.empty() ? std::string() : shippedDir_ + "/keys");
        worker_ = std::make_unique<TUpdateThread>(owner_, product_, settings_);
    }
    return *worker_;
}

void TUpdateCoordinator::StartWorkerWithPending() {
    bool created;
    TUpdateThread& w = EnsureWorker(&created);
    // Held requests go to the worker before it starts, so its first run sees them; the moved-from
    // entries are then cleared.
    for (TQueueURL& q : pending_) w.Enqueue(std::move(q));
    pending_.clear();
    // A worker that already existed is already running and is not started twice.
    if (created) {
        w.Start();
        w.SetPriorityLevel(-1);
    }
}

void TUpdateCoordinator::StartUpdate(const std::string& source) {
    bool created;
    TUpdateThread& w = EnsureWorker(&created);
    // Provisional: the configuration run sets the real date.
    TRegTime::Write(base_, "NextUpdate", clock_.Now() + 3600);
    w.SetLocalSource(source);
    if (created) {
        w.Start();
        w.SetPriorityLevel(-1);
    }
}

void TUpdateCoordinator::ReapWorker() {
    // Only a worker whose status is no longer Running is stopped and released; with no worker, or
    // a running one, nothing happens.
    if (!worker_ || worker_->CurrentStatus() == TThread::Running) return;
    worker_->StopAndWait(-1);
    // A request queued while the worker was finishing waits for the next.
    for (TQueueURL& q : worker_->TakeQueued()) pending_.push_back(std::move(q));
    worker_.reset();
    // The run that just ended may have installed the shipped modules.
    if (awaitShipped_) CheckShippedInstalled();
    // This runs after CheckShippedInstalled. On the reap that ends the shipped local update,
    // awaitShipped_ is still false, so selection runs here and then does its own first check.
    if (selectShipped_) SelectShippedModules();
}

// One pass of the schedule, in order of precedence. A LocalUpdate source starts a run at once and
// is cleared. Otherwise a due NextUpdate starts a run, or is put off by 30 seconds while the
// connection does not allow updates. Otherwise held requests start a worker. ConnType 0 skips the
// scheduled run but lets held requests start whatever the connection's state; an unset ConnType
// reads as 3.
void TUpdateCoordinator::Timing(StoreTime now) {
    TRegString localUpdate(base_, "LocalUpdate", "");
    TRegTime nextUpdate(base_, "NextUpdate", 0);
    uint32_t connType = base_.GetDword("ConnType", 3);
    if (!localUpdate.Get().empty()) {
        // NextUpdate is cleared before StartUpdate, which then writes its own provisional date an
        // hour ahead.
        nextUpdate = 0;
        StartUpdate(localUpdate.Get());
        localUpdate = "";
    } else if (connType != 0 && nextUpdate.Get() != 0 && now >= nextUpdate.Get()) {
        if (connection_.UpdatesAllowed()) {
            nextUpdate = 0;
            StartUpdate("");
        } else {
            // With NextUpdate set to now+30, the pass that reaches that time tries the connection
            // again.
            nextUpdate = now + 30;
            owner_.Status("SysUpd:  Connection Not Available, Delaying...");
            view_.UpdateProgress(0);
        }
    } else if (!pending_.empty() && (connType == 0 || connection_.UpdatesAllowed())) {
        StartWorkerWithPending();
    }
}

// due is read and written: it is lowered to NextUpdate when that comes sooner. A true result means
// a pass is needed now. A pending LocalUpdate always needs one, and held requests need one only
// under the same rule Timing uses to start them.
bool TUpdateCoordinator::NeedsPassNow(StoreTime* due) const {
    if (!base_.GetString("LocalUpdate").empty()) return true;
    uint32_t connType = base_.GetDword("ConnType", 3);
    if (connType != 0) {
        StoreTime next = TRegTime::Read(base_, "NextUpdate", 0);
        if (next != 0 && next < *due) *due = next;
        // Without link notifications the dial-up state is only known by
        // looking, pass by pass.
        if (connType == kConnDialUp && !connection_.Watching()) return true;
    }
    return !pending_.empty() && (connType == 0 || connection_.UpdatesAllowed());
}

bool TUpdateCoordinator::Stop(const std::function<bool(const std::function<bool()>&, int)>& wait,
                              int ms) {
    bool stuck = false;
    if (worker_) {
        worker_->RequestTermination();
        // wait receives a predicate that becomes true once the worker leaves Running, and may
        // spend at most ms. The status is read again afterwards, because wait's own result is not
        // used.
        wait([this] { return worker_->CurrentStatus() != TThread::Running; }, ms);
        // A worker still running after the wait is kept, not destroyed, and Stop returns false.
        if (worker_->CurrentStatus() != TThread::Running)
            worker_.reset();
        else
            stuck = true;
    }
    // A stop right after the shipped modules were installed, before a tick
    // reaped the worker, still counts them as done.
    if (awaitShipped_ && !stuck) CheckShippedInstalled();
    return !stuck;
}

void TUpdateCoordinator::ForceUpdate() {
    // Writing NextUpdate as now makes the next Timing pass start a run, provided ConnType is not 0
    // and the connection allows it.
    base_.SetDword("LastBaseUpdate", 1);
    base_.SetDword("LastBaseUpdateVer", 0);
    StoreTime now = clock_.Now();
    TRegTime::Write(base_, "NextUpdate", now);
    owner_.Status("SysUpd:  Next Update = " + FormatStoreTime(now));
    view_.UpdateProgress(0);
}

void TUpdateCoordinator::ResolveShippedUrls(
    const std::vector<ActionType>& types) {
    // The shipped configuration names its archives relative to its own
    // folder, which is known only here, at run time.
    for (const auto& [v, m, a] : types) {
        TRegKey mk(actionsKey_, v + "\\" + m);
        std::string url = mk.GetString("URL");
        if (!url.empty() && url.find("://") == std::string::npos && url[0] != '/')
            mk.SetString("URL", "file://" + shippedDir_ + "/" + url);
    }
}

namespace {
std::vector<TUpdateCoordinator::ActionType> ActionTypesIn(const std::string& path) {
    std::vector<TUpdateCoordinator::ActionType> out;
    // Each vendor, module and action context found in the configuration becomes one ActionType, in
    // file order.
    for (ConfigContext& c : FindActionTypes(path))
        out.emplace_back(std::move(c.vendor), std::move(c.module), std::move(c.action));
    return out;
}
}  // namespace

void TUpdateCoordinator::PrepareShippedModules() {
    // The catalogue is read from the configuration that comes with the
    // program, through the ordinary local update, and its action types are
    // then loaded as a user would load them. ShippedModules is set only
    // once they are installed: a first start that ends before (killed,
    // stopped, a damaged archive) is repeated by the next.
    if (shippedDir_.empty()) return;
    TRegDword done(base_, "ShippedModules", 0);
    std::vector<ActionType> types =
        ActionTypesIn(shippedDir_ + "/update.cfg");
    if (done.Get()) {
        // A shipped type still selected whose file has gone is installed
        // again from the shipped archive, before the start-up load gives
        // it up. Types the user unloaded stay unloaded.
        std::vector<ActionType> missing;
        for (const auto& [v, m, a] : types) {
            TRegKey mk(actionsKey_, v + "\\" + m, false);
            // Only types that still have LOADED set to 1 are checked.
            if (TRegKey(mk, a, false).GetDword("LOADED", 0) != 1) continue;
            std::string fileName = mk.GetString("FILENAME");
            // A FILENAME that is not a plain file name counts as missing, just like a file that
            // cannot be read in the action folder.
            if (!IsPlainFileName(fileName) ||
                access((modules_.ActionPath() + fileName).c_str(), R_OK) != 0)
                missing.emplace_back(v, m, a);
        }
        if (missing.empty()) return;
        types = std::move(missing);
        // Clearing ShippedModules means a start that ends before the missing types are reinstalled
        // tries again next time.
        done = 0;
    }
    shippedTypes_ = std::move(types);
    // The next Timing pass sees LocalUpdate and runs the shipped configuration. selectShipped_
    // makes the reap after that run select the types.
    base_.SetString("LocalUpdate", "file://" + shippedDir_ + "/update.cfg");
    selectShipped_ = true;
}

void TUpdateCoordinator::SelectShippedModules() {
    // The flag is cleared first, so this runs once for each call to PrepareShippedModules.
    selectShipped_ = false;
    // The local update just wrote the shipped entries, archives named
    // relative to the shipped folder.
    ResolveShippedUrls(ActionTypesIn(shippedDir_ + "/update.cfg"));
    SelectActionTypes(shippedTypes_);
    awaitShipped_ = true;
    CheckShippedInstalled();
}

void TUpdateCoordinator::CheckShippedInstalled() {
    // Any type not yet present leaves awaitShipped_ set, and the check repeats at each reap and at
    // Stop. An empty list counts as done at once.
    for (const auto& [v, m, a] : shippedTypes_)
        if (!modules_.IsActionTypePresent(v, m, a)) return;
    awaitShipped_ = false;
    base_.SetDword("ShippedModules", 1);
}

// Marks each type as loaded, then either loads its module file, queues its archive for download,
// or records a failure. It also queues the type's data when a newer version is offered. The
// outcomes, and dataQueued when given, follow the order of types.
std::vector<TUpdateCoordinator::TypeOutcome> TUpdateCoordinator::SelectActionTypes(
    const std::vector<ActionType>& types, std::vector<bool>* dataQueued) {
    std::vector<TypeOutcome> outcomes;
    for (const auto& [v, m, a] : types) {
        TRegKey mk(actionsKey_, v + "\\" + m);
        TRegKey ak(mk, a);
        // LOADED is set before the file is examined, so a type whose archive is queued stays
        // selected; only a failed load clears it again.
        ak.SetDword("LOADED", 1);
        TRegString fileName(mk, "FILENAME", "");
        // A module without a FILENAME is given a fresh name, which is stored in the catalogue, and
        // its archive is fetched to that path.
        if (fileName.Get().empty()) fileName = modules_.FreshFileName();
        std::string path = modules_.ActionPath() + fileName.Get();
        std::string label =
            TRegKey(actionsKey_, v).GetString("VENDOR") + ":" + ak.GetString("DESC");
        if (access(path.c_str(), R_OK) != 0) {
            QueueRequest(
                TQueueURL::MakeModuleArchive(mk.GetString("URL"), path, v, m, a, false, label));
            outcomes.push_back(TypeOutcome::Queued);
        } else if (!modules_.InstallOrLoad(path, v, m, a)) {
            ak.SetDword("LOADED", 0);
            outcomes.push_back(TypeOutcome::Failed);
        } else {
            outcomes.push_back(TypeOutcome::Loaded);
        }
        // Both versions are decimal text cut to 16 bits, and text that is not a number reads as 0.
        // ADVERSION 3 and ACTDATAVER 5 with an ACTDATAURL queue the data; equal versions, or no
        // URL, do not.
        uint16_t have =
            static_cast<uint16_t>(strtoul(ak.GetString("ADVERSION").c_str(), nullptr, 10));
        uint16_t want =
            static_cast<uint16_t>(strtoul(ak.GetString("ACTDATAVER").c_str(), nullptr, 10));
        std::string dataUrl = ak.GetString("ACTDATAURL");
        const bool fetchData = have < want && !dataUrl.empty();
        if (fetchData) QueueRequest(TQueueURL::MakeActionData(dataUrl, v, m, a, label));
        if (dataQueued) dataQueued->push_back(fetchData);
    }
    return outcomes;
}

void TUpdateCoordinator::UnselectActionTypes(
    const std::vector<ActionType>& types) {
    for (const auto& [v, m, a] : types) {
        // The key is opened without creating it, so a type missing from the catalogue is skipped.
        TRegKey ak(actionsKey_, v + "\\" + m + "\\" + a, false);
        if (!ak.IsValid()) continue;
        // A job thread inside the module keeps it until its action returns.
        if (ak.GetDword("LOADED", 0) == 1) modules_.UnloadActionType(v, m, a);
        // LOADED is cleared even when it was not 1, and removing the load-pending flag cancels a
        // load that was waiting for start-up.
        ak.SetDword("LOADED", 0);
        ak.DeleteValue(kLoadPendingValue);
    }
}

// Walks every vendor, module and action key looking for the load-pending flag and removes each
// flag found. Types that the start-up load did not bring in are then selected as a user would
// select them.
void TUpdateCoordinator::SelectPendingActionTypes() {
    std::vector<ActionType> pending;
    TStore* store = actionsKey_.Store();
    if (!store) return;
    std::vector<std::string> vendors, modules, actions;
    store->ListSubKeys(actionsKey_.Id(), &vendors);
    for (const std::string& v : vendors) {
        TRegKey vk(actionsKey_, v, false);
        store->ListSubKeys(vk.Id(), &modules);
        for (const std::string& m : modules) {
            TRegKey mk(vk, m, false);
            store->ListSubKeys(mk.Id(), &actions);
            for (const std::string& a : actions) {
                TRegKey ak(mk, a, false);
                if (!ak.HasValue(kLoadPendingValue)) continue;
                ak.DeleteValue(kLoadPendingValue);
                // The start-up load took in those whose module was on disk.
                if (!modules_.IsActionTypePresent(v, m, a)) pending.emplace_back(v, m, a);
            }
        }
    }
    if (!pending.empty()) SelectActionTypes(pending);
}

TUpdateCoordinator::Answer TUpdateCoordinator::LoadTypes(bool load, const std::vector<std::string>& names) {
    // The request is refused outright while updating_ is set, before any name is read.
    if (updating_)
        return Answer{false, "a module is being replaced just now; try again when it is done"};
    std::vector<ActionType> types;
    // Every name is checked before anything changes, so one bad or unknown name refuses the whole
    // request.
    for (const std::string& t : names) {
        // Checked here too, not only by zk40: the request may come from any
        // client, and a separator in a part would reach another type's key.
        ActionIdentity id;
        if (std::string why = ParseActionTypeId(t, &id); !why.empty())
            return Answer{false, why + "; nothing was changed"};
        if (!TRegKey(actionsKey_, id.vendor + "\\" + id.module + "\\" + id.action, false).IsValid())
            return Answer{false, "the catalogue has no action type " + ShownText(t)};
        types.emplace_back(id.vendor, id.module, id.action);
    }
    auto join = [](const std::vector<std::string>& list) {
        std::string out;
        for (const std::string& x : list) out += (out.empty() ? "" : ", ") + x;
        return out;
    };
    // Unloading reports every requested name as unloaded, including names that were not loaded.
    if (!load) {
        UnselectActionTypes(types);
        return Answer{true, "Unloaded " + join(names)};
    }
    std::vector<ActionType> todo;
    std::vector<std::string> already, loaded, queued, failed;
    for (size_t i = 0; i < types.size(); ++i) {
        const auto& [v, m, a] = types[i];
        if (modules_.IsActionTypePresent(v, m, a))
            already.push_back(names[i]);
        else
            todo.push_back(types[i]);
    }
    std::vector<TypeOutcome> outcomes = SelectActionTypes(todo);
    for (size_t i = 0; i < todo.size(); ++i) {
        const auto& [v, m, a] = todo[i];
        // The name is rebuilt as vendor:module:action from the parsed parts.
        const std::string name = v + ":" + m + ":" + a;
        switch (outcomes[i]) {
            case TypeOutcome::Loaded: loaded.push_back(name); break;
            case TypeOutcome::Queued: queued.push_back(name); break;
            case TypeOutcome::Failed: {
                std::string why = modules_.WhyNotLoaded(v, m);
                failed.push_back(name + (why.empty() ? "" : " (" + why + ")"));
                break;
            }
        }
    }
    std::string text;
    auto part = [&text](const std::string& p) { text += (text.empty() ? "" : "; ") + p; };
    if (!loaded.empty()) part("Loaded " + join(loaded));
    if (!queued.empty())
        part("Queued for download: " + join(queued) +
             " (they load when the download ends, and cannot run before)");
    if (!already.empty()) part("Already loaded: " + join(already));
    if (!failed.empty()) part("Could not be loaded: " + join(failed));
    // Only a failure makes the answer false; queued types count as success.
    return Answer{failed.empty(), text};
}

TUpdateCoordinator::Answer TUpdateCoordinator::InstallFile(const std::string& file) {
    // One replacement at a time: the update worker may be about to install
    // the same module.
    if (updating_ || worker_)
        return Answer{false,
                          "a system update is running; install the module when it has ended"};
    // Only an absolute path is accepted.
    if (file.empty() || file[0] != '/')
        return Answer{false, "the module file must be named by its full path"};
    // Kept files go to settings_.tempDir, or to PrivateTempDir when that is empty, so a module
    // that is in use is left pending rather than waited for.
    ModuleInstallResult r = InstallModuleFromFile(file, modules_, actionsKey_, settings_.helpDir,
                                                  owner_, settings_.tempDir.empty()
                                                              ? PrivateTempDir()
                                                              : settings_.tempDir);
    if (r.pending) {
        // A later file for the same module takes the place of the one
        // waiting.
        for (auto it = pendingInstalls_.begin(); it != pendingInstalls_.end(); ++it) {
            if (it->vendor != r.vendor || it->module != r.module) continue;
            if (it->keptFile != r.keptFile) unlink(it->keptFile.c_str());
            pendingInstalls_.erase(it);
            break;
        }
        pendingInstalls_.push_back(r);
    }
    // The same text is reported to the owner and returned to the caller.
    owner_.Status("SysUpd:  " + r.text);
    return Answer{r.ok, r.text};
}

bool TUpdateCoordinator::InstallPending(const std::string& vendor,
                                        const std::string& module) const {
    // A linear search; InstallFile keeps at most one entry per module.
    for (const ModuleInstallResult& p : pendingInstalls_)
        if (p.vendor == vendor && p.module == module) return true;
    return false;
}

void TUpdateCoordinator::FinishPendingInstalls() {
    // i moves only past installs still in use; after an erase, the next entry has moved into
    // position i.
    for (size_t i = 0; i < pendingInstalls_.size();) {
        const ModuleInstallResult& p = pendingInstalls_[i];
        if (!modules_.JobsUsingModule(p.vendor, p.module).empty()) {
            ++i;
            continue;
        }
        // The entry is copied before the erase, which would otherwise leave p dangling.
        const ModuleInstallResult pending = p;
        pendingInstalls_.erase(pendingInstalls_.begin() + static_cast<long>(i));
        TRegKey mk(actionsKey_, pending.vendor + "\\" + pending.module, false);
        // If TEMPFILE still names the kept file, no other install has taken over the module
        // meanwhile.
        if (mk.GetString("TEMPFILE") != pending.keptFile) {
            // An update replaced the module meanwhile and took its own file.
            unlink(pending.keptFile.c_str());
            owner_.Status("SysUpd:  The module " + pending.vendor + ":" + pending.module +
                          " from " + pending.file +
                          " was not installed: an update replaced the module meanwhile");
            continue;
        }
        // The install is finished from the copy, and its result is only reported.
        ModuleInstallResult r = FinishModuleInstall(pending, modules_, actionsKey_);
        owner_.Status("SysUpd:  " + r.text);
    }
}

}  // namespace zk40

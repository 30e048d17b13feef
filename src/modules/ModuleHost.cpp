/*
 * Keeps the loaded action-type modules, with their vendor and module names in a parallel vector,
 * under `mutex_`. It loads them at start from the actions store key, installs downloaded
 * replacements, and enables or disables an action type on the matching actions of every job.
 * `InstallOrLoad` is the centre: a path equal to the stored TEMPFILE value takes the replacement
 * path, and any other path takes the first-load path. `TChangeNotice` counts nested changes and
 * tells the owner once, when the outermost one ends. Each refusal's reason is kept for
 * `WhyNotLoaded`.
 */
#include "modules/ModuleHost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jobs/Job.h"
#include "modules/ModuleFile.h"
#include "store/RegValue.h"

namespace zk40 {

namespace {
bool Readable(const std::string& path) {
    // Only tests that the file opens for reading; the descriptor is closed at once.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }
}  // namespace

// Copies `src` to `dst + ".new"`, flushes it to disk, then renames it over `dst`, so `dst` holds
// either the old file or the whole new one. On any failure the temporary file is removed and the
// reason put in `error`.
bool ReplaceFile(const std::string& src, const std::string& dst, std::string* error) {
    std::string tmp = dst + ".new";
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        if (error) *error = "cannot read " + src + ": " + strerror(errno);
        return false;
    }
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (out < 0) {
        if (error) *error = "cannot write " + tmp + ": " + strerror(errno);
        ::close(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        // A read interrupted by a signal is retried; any other error ends the copy as failed.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        // A short write counts as failure; it is not retried.
        if (::write(out, buf, static_cast<size_t>(n)) != n) {
            ok = false;
            break;
        }
    }
    if (ok && fsync(out) != 0) ok = false;
    // `errno` is captured before the closes can change it; it is used only when the copy itself
    // failed.
    std::string why = strerror(errno);
    ::close(in);
    ::close(out);
    // The rename happens only after a good copy; if the rename fails, its own `errno` gives the
    // reason.
    if (!ok || rename(tmp.c_str(), dst.c_str()) != 0) {
        if (error) *error = "cannot replace " + dst + ": " + (ok ? strerror(errno) : why);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

TModuleHost::TModuleHost(IModuleHostOwner& owner, const ZKHostFunctions* host,
                         const TRegKey& actionsKey, std::string actionPath)
    : owner_(owner), host_(host), actionsKey_(actionsKey), actionPath_(std::move(actionPath)) {
    // Ends the directory with '/' so file names can be appended; an empty path stays empty.
    if (!actionPath_.empty() && actionPath_.back() != '/') actionPath_ += '/';
}

TModuleHost::~TModuleHost() { Clear(); }

void TModuleHost::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    modules_.clear();
    ids_.clear();
}

size_t TModuleHost::ModuleCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return modules_.size();
}

// Returns copies of the shared pointers, so the caller can iterate without the lock and keeps each
// module alive while it does.
std::vector<std::shared_ptr<TActionTypeModule>> TModuleHost::Modules() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return modules_;
}

std::shared_ptr<TActionTypeModule> TModuleHost::FindModule(const std::string& vendor,
                                                           const std::string& module) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // `ids_[i]` names `modules_[i]`; every insert and erase changes both vectors at the same
    // index.
    for (size_t i = 0; i < modules_.size(); ++i)
        if (ids_[i].first == vendor && ids_[i].second == module) return modules_[i];
    return nullptr;
}

// Needs both a loaded module and LOADED == 1 under the action's store key.
bool TModuleHost::IsActionTypePresent(const std::string& vendor, const std::string& module,
                                      const std::string& action) const {
    auto m = FindModule(vendor, module);
    if (!m || !m->IsLoaded()) return false;
    TRegKey a(actionsKey_, vendor + "\\" + module + "\\" + action, false);
    return a.GetDword("LOADED", 0) == 1;
}

// Draws random names until one is not readable in `actionPath_`; if every try hits a readable
// file, the last name drawn is returned.
std::string TModuleHost::FreshFileName() const {
    char name[32];
    for (int tries = 0; tries < 100000; ++tries) {
        snprintf(name, sizeof name, "ZKA%05X.dll", static_cast<unsigned>(rand() % 0x7FFFF));
        if (!Readable(actionPath_ + name)) break;
    }
    return name;
}

// Draws until no current module has the id; this runs under `mutex_`, so the set of modules cannot
// change while it checks.
int16_t TModuleHost::DrawModuleId() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (;;) {
        int16_t id = static_cast<int16_t>(rand() % 0xFFFF);
        bool used = false;
        for (const auto& m : modules_) used |= m->ModuleId() == id;
        if (!used) return id;
    }
}

// The identity is compared under the job's and the action's locks. The module's
// `InitAction`/`DeinitAction` and `ActionTypeShown` run after both locks are released. The
// position loop ends when `ActionAt` returns null.
void TModuleHost::WalkActions(const std::string& vendor, const std::string& module,
                              const std::string& action, bool enable) {
    auto m = FindModule(vendor, module);
    bool loaded = m && m->IsLoaded();
    for (TJob* job : owner_.AllJobs()) {
        for (size_t pos = 0;; ++pos) {
            TAction* act;
            uint32_t handle;
            {
                // The identity as the action holds it; reading it back from
                // the store for every action of every job made loading a
                // module cost seconds with many jobs.
                TSync::TLock jobLock(*job);
                act = job->ActionAt(pos);
                if (!act) break;
                TSync::TLock lock(*act);
                if (act->ActionID.Get() != action || act->ModuleID.Get() != module ||
                    act->VendorID.Get() != vendor)
                    continue;
                handle = act->Handle();
            }
            // The module is called only while it is loaded; the owner is told about the action
            // either way.
            if (loaded) {
                if (enable)
                    m->InitAction(owner_.Hwnd(), action, handle);
                else
                    m->DeinitAction(owner_.Hwnd(), action, handle);
            }
            owner_.ActionTypeShown(*act, enable);
        }
    }
}

void TModuleHost::EnableActionType(const std::string& vendor, const std::string& module,
                                   const std::string& action) {
    WalkActions(vendor, module, action, true);
}

void TModuleHost::DisableActionType(const std::string& vendor, const std::string& module,
                                    const std::string& action) {
    WalkActions(vendor, module, action, false);
}

// Nesting counter: `LoadActionModules` calls `InstallOrLoad`, which may call `RemoveModule`. Each
// makes a notice, the count goes 1, 2, 3 and back to 0, and `ModulesChanged` fires once.
class TModuleHost::TChangeNotice {
public:
    explicit TChangeNotice(TModuleHost& host) : host_(host) { ++host_.changing_; }
    ~TChangeNotice() {
        if (--host_.changing_ == 0) host_.owner_.ModulesChanged();
    }
    TChangeNotice(const TChangeNotice&) = delete;
    TChangeNotice& operator=(const TChangeNotice&) = delete;

private:
    TModuleHost& host_;
};

void TModuleHost::UnloadActionType(const std::string& vendor, const std::string& module,
                                   const std::string& action) {
    TChangeNotice notice(*this);
    // Runs before `mutex_` is taken: `WalkActions` calls `FindModule`, which locks the same
    // non-recursive mutex.
    DisableActionType(vendor, module, action);
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < modules_.size(); ++i) {
        if (ids_[i].first == vendor && ids_[i].second == module) {
            // A job thread still inside the module holds its own reference;
            // the library goes when the last holder lets go.
            modules_[i]->Unload();
            modules_.erase(modules_.begin() + static_cast<long>(i));
            ids_.erase(ids_.begin() + static_cast<long>(i));
            return;
        }
    }
}

// Stores the module's VERSION and its DATA string (`ZK_STR_DATA`, up to 80) under the module key,
// and the action's DATA under the action key.
void TModuleHost::RecordModuleData(TActionTypeModule& m, const std::string& vendor,
                                   const std::string& module, const std::string& action) {
    TRegKey mk(actionsKey_, vendor + "\\" + module);
    TRegKey ak(mk, action);
    mk.SetDword("VERSION", m.Version());
    mk.SetString("DATA", m.LoadString(ZK_STR_DATA, 80));
    std::string data;
    m.GetActionData(action, &data);
    ak.SetString("DATA", data);
}

std::string TModuleHost::WhyNotLoaded(const std::string& vendor, const std::string& module) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = notLoaded_.find({vendor, module});
    return it == notLoaded_.end() ? std::string() : it->second;
}

// Records the reason for `WhyNotLoaded` and shows it; returns false so callers can return its
// result directly.
bool TModuleHost::Refuse(const std::string& vendor, const std::string& module,
                         const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        notLoaded_[{vendor, module}] = why;
    }
    owner_.ShowStatus("System Initialization:  Module " + Quoted(vendor + ":" + module) +
                      " not loaded: " + why);
    return false;
}

std::string TModuleHost::IdentityMismatch(TActionTypeModule& m, const std::string& vendor,
                                          const std::string& module) {
    // The module's own strings decide what it is; the catalogue key only
    // says what we expect. A file that names another vendor's module must
    // not run that vendor's actions.
    std::string v = m.VendorId(), mod = m.ModuleIdText();
    // An empty result means the module is what the catalogue key expects.
    if (v == vendor && mod == module) return {};
    return "the file " + m.Path() + " is the module " + Quoted(v + ":" + mod) + ", not " +
           Quoted(vendor + ":" + module);
}

void TModuleHost::RemoveModule(const std::string& vendor, const std::string& module) {
    // The notice is made before the lock, so `ModulesChanged` runs after the lock guard is
    // destroyed.
    TChangeNotice notice(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < modules_.size(); ++i) {
        if (ids_[i].first == vendor && ids_[i].second == module) {
            modules_[i]->Unload();
            modules_.erase(modules_.begin() + static_cast<long>(i));
            ids_.erase(ids_.begin() + static_cast<long>(i));
            return;
        }
    }
}

bool TModuleHost::InstallOrLoad(const std::string& path, const std::string& vendor,
                                const std::string& module, const std::string& action,
                                bool* restartNeeded) {
    TChangeNotice notice(*this);
    // Defaults to false; only the replacement path whose old module stays loaded sets it true.
    if (restartNeeded) *restartNeeded = false;
    TRegKey mk(actionsKey_, vendor + "\\" + module);
    TRegKey ak(mk, action);
    TRegString tempFile(mk, "TEMPFILE", "");
    if (path != tempFile.Get()) {
        // The first-load path clears TEMPFILE, so a stale download name cannot send a later call
        // down the replacement path.
        tempFile = "";
        std::shared_ptr<TActionTypeModule> m = FindModule(vendor, module);
        if (!m) {
            if (CheckModuleFile(path) != ModuleFileCheck::Passes) {
                return Refuse(vendor, module,
                              "the file " + path + " is missing or fails its trailer check");
            }
            // A new module gets an id no other loaded module has.
            m = std::make_shared<TActionTypeModule>(host_, DrawModuleId(), path, true);
            if (!m->IsLoaded()) {
                std::string why = m->LoadError();
                // The failed module is dropped before `DisableActionType`, and it was never added
                // to the vectors.
                m.reset();
                DisableActionType(vendor, module, action);
                return Refuse(vendor, module, why.empty() ? "the library did not load" : why);
            }
            if (std::string why = IdentityMismatch(*m, vendor, module); !why.empty()) {
                m.reset();
                DisableActionType(vendor, module, action);
                return Refuse(vendor, module, why);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                modules_.push_back(m);
                ids_.emplace_back(vendor, module);
                notLoaded_.erase({vendor, module});
            }
            RecordModuleData(*m, vendor, module, action);
        }
        // A module that is already registered skips straight to enabling the action.
        if (m->EnableAction(action)) {
            EnableActionType(vendor, module, action);
            return true;
        }
        DisableActionType(vendor, module, action);
        return false;
    }

    // A downloaded replacement. Jobs are let finish before the old library
    // is let go: an action that began in it ends in it, and no later action
    // of a running job finds its module missing half-way through the job.
    DisableActionType(vendor, module, action);
    if (CheckModuleFile(path) != ModuleFileCheck::Passes) return false;
    // If FILENAME is missing, a fresh unused name becomes its default.
    TRegString fileName(mk, "FILENAME", FreshFileName());
    if (!IsPlainFileName(fileName.Get())) {
        owner_.ShowStatus("SysUpd:  Module " + Quoted(vendor + ":" + module) +
                          " not installed: its FILENAME " + Quoted(fileName.Get()) +
                          " is not a plain file name");
        return false;
    }
    std::shared_ptr<TActionTypeModule> m = FindModule(vendor, module);
    bool stuck = false;
    if (m) {
        // Every exit after this point sets updating back to false.
        owner_.SetUpdating(true);
        // Only the jobs that run this module hold it; the others may go on.
        bool waited = owner_.WaitServing(
            [&] {
                return owner_.JobsUsingModule(vendor, module).empty() || owner_.StopRequested();
            },
            -1);
        if (!waited || owner_.StopRequested()) {
            // The program is stopping: the old module keeps its file, and the
            // download (with TEMPFILE) stays for the next start.
            owner_.SetUpdating(false);
            owner_.ShowStatus("SysUpd:  Replacement of module " + Quoted(vendor + ":" + module) +
                              " abandoned: the program is stopping");
            return false;
        }
        // `stuck` records whether the module still reports itself loaded after `Hold`; that case
        // ends with `restartNeeded`.
        m->Hold();
        stuck = m->IsLoaded();
    }
    std::string error;
    if (!ReplaceFile(path, actionPath_ + fileName.Get(), &error)) {
        owner_.ShowStatus("SysUpd:  " + error);
        if (m) {
            // The old file is still in place: let it serve again.
            m->Release();
            owner_.SetUpdating(false);
        }
        return false;
    }
    // The download and TEMPFILE are cleared only after a good replacement; a failed one leaves
    // both for another try.
    unlink(path.c_str());
    tempFile = "";
    if (m) {
        m->Release();
        // Read from whatever now runs: the new library, or the old one when
        // it stayed in memory, so VERSION always names the code in use.
        RecordModuleData(*m, vendor, module, action);
        owner_.SetUpdating(false);
        if (stuck) {
            owner_.ShowStatus("SysUpd:  Module " + Quoted(vendor + ":" + module) +
                              " could not be unloaded; its new file is installed, but version " +
                              std::to_string(m->Version()) +
                              " keeps running until Zarkell'40 is restarted");
            if (restartNeeded) *restartNeeded = true;
        } else if (std::string why = IdentityMismatch(*m, vendor, module); !why.empty()) {
            DisableActionType(vendor, module, action);
            RemoveModule(vendor, module);
            return Refuse(vendor, module, why);
        }
        if (!m->EnableAction(action)) {
            DisableActionType(vendor, module, action);
            return false;
        }
    }
    // Also reached when no module was registered. `WalkActions` then shows the actions but calls
    // no module, because none is loaded.
    EnableActionType(vendor, module, action);
    return true;
}

void TModuleHost::LoadActionModules() {
    TChangeNotice notice(*this);
    owner_.ShowStatus("System Initialization:  Loading Action Modules");
    // Subkeys are counted once when each key is opened, as the loops below
    // may delete values but never keys.
    uint32_t vendors = actionsKey_.CurrentSubKeyCount();
    for (uint16_t vi = 0; vi < vendors; ++vi) {
        std::string vendor;
        // Names that fail to enumerate are skipped; the loop still counts to the number taken at
        // the start.
        if (actionsKey_.EnumSubKey(vi, &vendor, 1024) != kRegOk) continue;
        owner_.ShowStatus("System Initialization:  Loading Vendor " + Quoted(vendor));
        TRegKey vk(actionsKey_, vendor);
        uint32_t modules = vk.SubKeyCount();
        for (uint16_t mi = 0; mi < modules; ++mi) {
            std::string module;
            if (vk.EnumSubKey(mi, &module, 1024) != kRegOk) continue;
            owner_.ShowStatus("System Initialization:  Loading Module " +
                              Quoted(vendor + ":" + module));
            TRegKey mk(vk, module);
            TRegString fileName(mk, "FILENAME", FreshFileName());
            TRegDword version(mk, "VERSION", 0);
            TRegString minBase(mk, "MINBASE", "");
            bool used = false;
            // A module whose MINBASE exceeds `kBuildNumber` loads none of its actions, and its
            // values are deleted below.
            if (kBuildNumber >= strtoul(minBase.Get().c_str(), nullptr, 10)) {
                uint32_t actions = mk.SubKeyCount();
                for (uint16_t ai = 0; ai < actions; ++ai) {
                    std::string action;
                    if (mk.EnumSubKey(ai, &action, 1024) != kRegOk) continue;
                    owner_.ShowStatus("System Initialization:  Loading Action " +
                                      Quoted(vendor + ":" + module + ":" + action));
                    TRegKey ak(mk, action);
                    TRegDword loaded(ak, "LOADED", 0);
                    // Only actions marked LOADED == 1 are loaded at start.
                    if (loaded.Get() != 1) continue;
                    if (!IsPlainFileName(fileName.Get())) {
                        Refuse(vendor, module,
                               "its FILENAME " + Quoted(fileName.Get()) +
                                   " is not a plain file name in " + actionPath_);
                        // Writing 0 back means the next start skips this action until something
                        // marks it loaded again.
                        loaded = 0;
                        continue;
                    }
                    std::string path = actionPath_ + fileName.Get();
                    // A file that cannot be read, or a load that fails, clears the action's LOADED
                    // mark in the same way.
                    if (!Readable(path) || !InstallOrLoad(path, vendor, module, action)) {
                        loaded = 0;
                        continue;
                    }
                    used = true;
                }
            }
            // A module none of whose actions loaded loses its FILENAME, VERSION and MINBASE
            // values; its keys remain.
            if (!used) {
                mk.DeleteValue("FILENAME");
                mk.DeleteValue("VERSION");
                mk.DeleteValue("MINBASE");
            }
        }
    }
}

}  // namespace zk40

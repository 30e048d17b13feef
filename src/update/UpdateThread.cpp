#include "update/UpdateThread.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "store/RegValue.h"
#include "support/ErrorText.h"
#include "update/Archive.h"
#include "update/ConfigParser.h"

// The spawned upgrade gets this process's environment through this.
extern char** environ;

namespace zk40 {

namespace {
// Rounds down to a multiple of 60; for example, 13600 becomes 13560.
StoreTime DropSeconds(StoreTime t) { return t - t % 60; }

// Returns "" when the file cannot be opened, and whatever was read before a read error. Reads
// interrupted by a signal are retried.
std::string ReadSmallFile(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// An empty path counts as unreadable without calling access.
bool Readable(const std::string& path) { return !path.empty() && access(path.c_str(), R_OK) == 0; }

// Replaces `to` with the content of `from` through a new file beside it
// (made with O_EXCL, so never through a planted link) and a rename.
bool CopyOver(const std::string& from, const std::string& to) {
    // O_NOFOLLOW: a source whose last component is a symbolic link is not opened.
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return false;
    size_t slash = to.rfind('/');
    // The new file goes in the target's own directory, so the rename stays on one filesystem;
    // "/a/b.zkz" gives "/a/.ZKTTXXXXXX", and a bare name uses the current directory.
    std::string tmp = (slash == std::string::npos ? std::string(".") : to.substr(0, slash)) +
                      "/.ZKTTXXXXXX";
    // mkstemp fills in the X's of tmp in place, which is why tmp.data() is passed.
    int out = ::mkstemp(tmp.data());
    if (out < 0) {
        ::close(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        // Short writes are continued from where they stopped until all n bytes are out.
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) ok = false;
            else done += w;
        }
        if (!ok) break;
    }
    ::close(in);
    // A failed close also fails the copy, since write errors can show up only at close.
    ok = ::close(out) == 0 && ok;
    if (ok && rename(tmp.c_str(), to.c_str()) == 0) return true;
    // On any failure the partial file goes and `to` keeps its old content.
    unlink(tmp.c_str());
    return false;
}

bool IsLocalFileUrl(const std::string& url) { return url.starts_with("file://"); }

// Text that is empty or not a number gives 0, which as a minimum version accepts any signed
// version.
uint32_t Number(const std::string& text) {
    return static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
}
}  // namespace

std::string SignatureUrl(const std::string& url) {
    std::string u = url;
    if (u.starts_with("httpz://"))
        u = "http://" + u.substr(8);
    else if (u.starts_with("httpsz://"))
        u = "https://" + u.substr(9);
    size_t query = u.find_first_of("?#");
    if (query == std::string::npos) return u + ".sig";
    return u.substr(0, query) + ".sig" + u.substr(query);
}

// Refetch 1: the data is fetched again every time. No Target is set, because Process parses the
// data from a temporary file.
TQueueURL TQueueURL::MakeActionData(std::string source, std::string vendor, std::string module,
                                    std::string action, const std::string& label) {
    TQueueURL q;
    q.Source = std::move(source);
    q.VendorID = std::move(vendor);
    q.ModuleID = std::move(module);
    q.ActionID = std::move(action);
    q.Refetch = 1;
    q.ActionDataFlag = 1;
    q.Text = "[ACTION-DATA] " + label;
    return q;
}

TQueueURL TQueueURL::MakeModuleArchive(std::string source, std::string target, std::string vendor,
                                       std::string module, std::string action, bool refetch,
                                       const std::string& label) {
    TQueueURL q;
    q.Source = std::move(source);
    q.Target = std::move(target);
    q.VendorID = std::move(vendor);
    q.ModuleID = std::move(module);
    q.ActionID = std::move(action);
    q.Refetch = refetch ? 1 : 0;
    q.ModuleArchiveFlag = 1;
    q.Text = "[ACTION] " + label;
    return q;
}

// Target is the file that InstallUpgrade later makes executable and spawns.
TQueueURL TQueueURL::MakeExecutableUpgrade(std::string source, std::string target) {
    TQueueURL q;
    q.Source = std::move(source);
    q.Target = std::move(target);
    q.Refetch = 1;
    q.Text = "[BASE] Zarkell'40 Executable";
    return q;
}

// Process only fetches Source and throws away the reply.
TQueueURL TQueueURL::MakeCrashReport(std::string source) {
    TQueueURL q;
    q.Source = std::move(source);
    q.Refetch = 1;
    q.CrashReportFlag = 1;
    q.Text = "[CRASH-REPORT] Sending Crash Report";
    return q;
}

std::string ConfigurationUrl(const std::string& server, const std::string& urlAddon) {
    if (server.empty()) return {};
    std::string s = server;
    // A server named without a scheme is reached over TLS, its certificate
    // checked; only one given as "http://" is asked in the clear.
    std::string scheme = "httpsz://";
    // rfind with position 0 is a prefix test.
    if (s.rfind("https://", 0) == 0) {
        s = s.substr(8);
    } else if (s.rfind("http://", 0) == 0) {
        scheme = "httpz://";
        s = s.substr(7);
    }
    while (!s.empty() && s.back() == '/') s.pop_back();
    return scheme + s + "/cgi-bin/zk40.update.pl" + urlAddon;
}

TUpdateThread::TUpdateThread(IUpdateOwner& owner, const TRegKey& productKey,
                             UpdateSettings settings)
    : owner_(owner), product_(productKey), settings_(std::move(settings)) {
    // The fetch options carry a pointer to stop_, which RequestTermination sets.
    settings_.fetch.stop = &stop_;
}

TUpdateThread::~TUpdateThread() {
    // A running worker is stopped and waited for before its members are destroyed under Run.
    if (CurrentStatus() == Running) StopAndWait(-1);
}

void TUpdateThread::Enqueue(TQueueURL request) {
    // queue_ is shared with Run on the worker thread, so every access takes the thread's lock.
    TLock lock(*this);
    queue_.push_back(std::move(request));
}

std::vector<TQueueURL> TUpdateThread::TakeQueued() {
    // Moves every waiting request out and leaves the queue empty, so requests left with an ended
    // worker can be handed on.
    TLock lock(*this);
    std::vector<TQueueURL> out(std::make_move_iterator(queue_.begin()),
                               std::make_move_iterator(queue_.end()));
    queue_.clear();
    return out;
}

size_t TUpdateThread::QueueSize() const {
    TLock lock(*this);
    return queue_.size();
}

void TUpdateThread::SetLocalSource(const std::string& source) {
    TLock lock(*this);
    localSource_ = source;
}

void TUpdateThread::RequestTermination() {
    // stop_ is set before the base flag so fetches under way see the request too.
    stop_ = true;
    TThread::RequestTermination();
}

std::string TUpdateThread::TempFile() {
    std::string error;
    std::string f = MakeTempFile(settings_.tempDir, &error);
    // Callers treat "" as failure; the reason has already been shown as status.
    if (f.empty()) owner_.Status("SysUpd:  " + error);
    return f;
}

bool TUpdateThread::Fetch(const std::string& url, const std::string& destination,
                          FetchKind kind) {
    FetchOptions opt = settings_.fetch;
    // Catalogue addresses came through the parser, which keeps file://
    // addresses out of everything but local configurations.
    opt.allowLocalFiles = kind != FetchKind::NetworkConfiguration;
    // Every kind except Queued is capped at the smaller of the settings' limit and
    // kMaxConfigurationBytes. Archives and program upgrades keep the settings' limit.
    if (kind != FetchKind::Queued) {
        // Configurations and action data are parsed into the store; nothing
        // we publish comes near this size.
        opt.maxBytes = std::min<uint64_t>(opt.maxBytes, kMaxConfigurationBytes);
        opt.limitName = "configuration limit";
    }
    return FetchUrl(url, destination, owner_, opt);
}

bool TUpdateThread::CheckSignature(const std::string& url, const std::string& file,
                                   uint32_t minVersion, const std::string& versionOf,
                                   uint32_t* version) {
    if (version) *version = 0;
    // Only a local source (the shipped files, a file:// LocalUpdate and what
    // it names) may name local files, and those are trusted as the folder
    // they lie in is.
    if (IsLocalFileUrl(url)) return true;
    auto refuse = [&](const std::string& why) {
        owner_.Status("SysUpd:  " + url + " refused: " + why + "; nothing of it was used.");
        return false;
    };
    std::string sigFile = TempFile();
    if (sigFile.empty()) return refuse("no temporary file for its signature");
    FetchOptions opt = settings_.fetch;
    opt.allowLocalFiles = false;
    // The signature is fetched with a 4096-byte cap and no local files, which is also why
    // ReadSmallFile is enough to read it.
    opt.maxBytes = 4096;
    opt.limitName = "signature limit";
    std::string error;
    const std::string sigUrl = SignatureUrl(url);
    bool fetched = FetchUrl(sigUrl, sigFile, owner_, opt, &error);
    std::string text = fetched ? ReadSmallFile(sigFile) : std::string();
    // The signature's temporary file is deleted before any check, whether or not the fetch worked.
    unlink(sigFile.c_str());
    if (!fetched) return refuse("its signature " + sigUrl + " could not be fetched (" + error + ")");
    Signature sig;
    if (!ParseSignature(text, &sig, &error)) return refuse("its signature " + sigUrl + ": " + error);
    if (!VerifyFile(file, sig, settings_.trustedKeys, &error)) return refuse(error);
    // An equal version passes. For example, with minVersion 7, a signature stating 6 is refused
    // and reported.
    if (sig.version < minVersion)
        return refuse("it is signed as version " + std::to_string(sig.version) + ", older than " +
                      versionOf + " " + std::to_string(minVersion));
    if (version) *version = sig.version;
    return true;
}

int TUpdateThread::Run() {
    bool configure;
    {
        TLock lock(*this);
        // A configuration run happens when nothing is queued or a local source was set. A worker
        // started with, say, only a crash report and no local source goes straight to the queue.
        configure = queue_.empty() || !localSource_.empty();
    }
    if (configure) {
        ConfigurationRun();
        // The startup checks run after the configuration so that they see the versions it just
        // announced. What they queue is shown in the branch and goes behind any requests already
        // waiting.
        if (!TerminationRequested())
            RunStartupChecks(
                product_, owner_,
                [this](TQueueURL q) {
                    owner_.QueueBranchAdd(q.Text);
                    Enqueue(std::move(q));
                },
                owner_.Now(), settings_.buildNumber, settings_.tempDir);
    }
    while (!TerminationRequested() && !endRun_) {
        TQueueURL q;
        {
            TLock lock(*this);
            if (queue_.empty()) break;
            q = std::move(queue_.front());
            queue_.pop_front();
        }
        Process(q);
        // Removes the branch entry that was added when this request was queued.
        owner_.QueueBranchRemoveFirst();
    }
    // After a failed install or an ended run, the last status stays shown. With ConnType's default
    // of 3, no line is shown.
    if (!lastInstallFailed_ && !endRun_) {
        TRegKey base(product_, "base");
        uint32_t conn = base.GetDword("ConnType", 3);
        if (conn == 0)
            owner_.Status("SysUpd:  Local Update Mode.");
        else if (conn == 1 || conn == 2)
            owner_.Status(
                "SysUpd:  Next Update = " + FormatStoreTime(TRegTime::Read(base, "NextUpdate", 0)) + ".");
    }
    owner_.Progress(0);
    return 0;
}

void TUpdateThread::ConfigurationRun() {
    TRegKey base(product_, "base");
    std::string url;
    {
        // The local source is taken and cleared under the lock, so it is used by one run only.
        TLock lock(*this);
        url = localSource_;
        localSource_.clear();
    }
    // A source the user (or the program's own first start) set may be a
    // local file; only a configuration read from a local file may in turn
    // name local files.
    const bool fromLocalSource = !url.empty();
    if (url.empty())
        url = ConfigurationUrl(TRegString(base, "UpdateServer", "").Get(),
                               TRegString(base, "URLADDON", "?CURVER=[CURVER]").Get());
    const bool localFile = fromLocalSource && IsLocalFileUrl(url);
    owner_.QueueBranchAdd("[SYSTEM UPDATE] System Configuration File");
    std::string temp = url.empty() ? std::string() : TempFile();
    bool ok = false;
    if (url.empty()) {
        owner_.Status("SysUpd:  No update server is set (base value UpdateServer).");
    } else if (!temp.empty() &&
               Fetch(url, temp,
                     fromLocalSource ? FetchKind::LocalConfiguration
                                     : FetchKind::NetworkConfiguration)) {
        // A signed configuration states its version; one older than the
        // last taken is an old file served again, maybe to bring back an
        // old module catalogue.
        TRegDword lastVersion(base, "ConfigVersion", 0);
        uint32_t version = 0;
        if (CheckSignature(url, temp, lastVersion.Get(), "the configuration already taken, version",
                           &version)) {
            ok = ParseConfigFile(temp, product_, {}, owner_, nullptr, localFile);
            if (ok && !IsLocalFileUrl(url)) lastVersion = version;
        }
    }
    owner_.QueueBranchRemoveFirst();
    if (!ok) {
        if (!temp.empty()) unlink(temp.c_str());
        // Failure sets a retry an hour later; with now 10000, the next update is 13560.
        StoreTime next = DropSeconds(owner_.Now() + 3600);
        TRegTime::Write(base, "NextUpdate", next);
        owner_.Status("SysUpd:  Aborted.  Next Update = " + FormatStoreTime(next) + ".");
        owner_.Progress(0);
        return;
    }
    // Includes are read from the main file before it is deleted at the end of the run. Each
    // include is parsed into the vendor, module and action it names.
    for (const ConfigInclude& inc : FindIncludes(temp)) {
        if (TerminationRequested()) break;
        owner_.QueueBranchAdd(IncludeDisplayText(inc));
        const bool includeIsLocal = IsLocalFileUrl(inc.url);
        if (includeIsLocal && !localFile) {
            owner_.Status("SysUpd:  INCLUDE " + inc.url +
                          " refused: only a local configuration may name local files.");
            owner_.QueueBranchRemoveFirst();
            continue;
        }
        std::string part = TempFile();
        if (!part.empty() &&
            Fetch(inc.url, part,
                  localFile ? FetchKind::LocalConfiguration : FetchKind::NetworkConfiguration) &&
            CheckSignature(inc.url, part, 0, ""))
            ParseConfigFile(part, product_, {inc.vendor, inc.module, inc.action}, owner_, nullptr,
                            includeIsLocal);
        if (!part.empty()) unlink(part.c_str());
        owner_.QueueBranchRemoveFirst();
    }
    unlink(temp.c_str());
    TRegKey config(product_, "config");
    // The next run's time comes from the configuration's NEXT-UPDATE, taken relative to now.
    StoreTime next = NextUpdateFrom(config.GetString("NEXT-UPDATE"), owner_.Now());
    TRegTime::Write(base, "NextUpdate", next);
    owner_.Status(CompletedText(next));
    owner_.Progress(0);
}

bool TUpdateThread::Download(const TQueueURL& q, const std::string& downloadFile) {
    // A readable file is kept unless the request asks for a fresh fetch.
    if (Readable(downloadFile) && !q.Refetch) return true;
    // Up to three attempts, stopping early on termination. Each attempt fetches into a fresh
    // temporary file, so the destination is replaced only by a complete download.
    for (int attempt = 0; attempt < 3 && !TerminationRequested(); ++attempt) {
        std::string temp = TempFile();
        if (temp.empty()) return false;
        bool ok = Fetch(q.Source, temp, FetchKind::Queued) && CopyOver(temp, downloadFile);
        unlink(temp.c_str());
        if (ok) return true;
    }
    return false;
}

void TUpdateThread::Process(const TQueueURL& q) {
    switch (q.GetKind()) {
        case TQueueURL::CrashReport: {
            std::string temp = TempFile();
            if (!temp.empty()) {
                Fetch(q.Source, temp, FetchKind::Queued);
                unlink(temp.c_str());
            }
            return;
        }
        case TQueueURL::ActionData: {
            std::string temp = TempFile();
            if (temp.empty()) return;
            // The action's key supplies ACTDATAVER, the version the signature must reach.
            TRegKey ak(product_,
                       "actions\\" + q.VendorID + "\\" + q.ModuleID + "\\" + q.ActionID, false);
            if (Fetch(q.Source, temp, FetchKind::QueuedData) &&
                CheckSignature(q.Source, temp, Number(ak.GetString("ACTDATAVER")),
                               "the action data version the catalogue announces,"))
                ParseActionDataFile(temp, product_, q.VendorID, q.ModuleID, q.ActionID, owner_);
            unlink(temp.c_str());
            return;
        }
        case TQueueURL::ModuleArchive: {
            std::string archive = ReplaceExtension(q.Target, ".ZKZ");
            if (!Download(q, archive)) return;
            TRegKey mk(product_, "actions\\" + q.VendorID + "\\" + q.ModuleID, false);
            if (!CheckSignature(q.Source, archive, Number(mk.GetString("AVAILVER")),
                                "the module version the catalogue announces,")) {
                // A refused archive is deleted so the next attempt downloads it afresh.
                // lastInstallFailed_ keeps Run from replacing the refusal with the next-update
                // line.
                unlink(archive.c_str());
                lastInstallFailed_ = true;
                return;
            }
            InstallArchive(q, archive);
            return;
        }
        case TQueueURL::ExecutableUpgrade: {
            if (!Download(q, q.Target)) return;
            TRegKey config(product_, "config", false);
            if (!CheckSignature(q.Source, q.Target, Number(config.GetString("AVAILVER")),
                                "the program version the catalogue announces,")) {
                // Emptied, not deleted: the name stays ours until the start-up
                // check deletes it.
                truncate(q.Target.c_str(), 0);
                lastInstallFailed_ = true;
                return;
            }
            InstallUpgrade(q.Target);
            return;
        }
    }
}

void TUpdateThread::InstallArchive(const TQueueURL& q, const std::string& archive) {
    ArchiveResult r = ExtractModuleArchive(archive, q.Target, settings_.helpDir, owner_);
    // The run ends at this request, and what is still queued stays in queue_.
    if (!r.ok) {
        // Archive errors end the run; the rest of the queue waits for the next.
        lastInstallFailed_ = true;
        endRun_ = true;
        return;
    }
    owner_.Status("SysUpd:  Loading Action...");
    IUpdateOwner::Install installed = owner_.InstallModule(q.Target, q.VendorID, q.ModuleID, q.ActionID);
    if (installed == IUpdateOwner::Install::Loaded)
        owner_.Status("SysUpd:  Action Loaded.");
    else if (installed == IUpdateOwner::Install::RestartNeeded)
        owner_.Status("SysUpd:  Action Installed; Restart Zarkell'40 To Load It.");
    else
        owner_.Status("SysUpd:  Error Loading Action...");
    // A module that needs a restart still counts as installed.
    lastInstallFailed_ = installed == IUpdateOwner::Install::Failed;
}

void TUpdateThread::InstallUpgrade(const std::string& program) {
    owner_.Status("SysUpd:  Installing Base Upgrade...");
    // Set before waiting so that no new job starts while the program is replaced.
    owner_.SetUpdating(true);
    // The loop ends when no jobs run or SleepFor returns true; the check below then tells whether
    // it stopped for termination.
    while (owner_.JobsRunning() && !SleepFor(settings_.retryPollMs)) {
    }
    if (TerminationRequested()) {
        // Stopping while jobs still ran: starting the upgrade now would
        // replace the program under a job that has not ended. The download
        // is deleted at the next start, which checks for the upgrade again.
        owner_.SetUpdating(false);
        owner_.Status("SysUpd:  Base Upgrade Abandoned: the program is stopping.");
        owner_.Progress(0);
        lastInstallFailed_ = true;
        endRun_ = true;
        return;
    }
    // The downloaded file is made executable for its owner before it is spawned.
    chmod(program.c_str(), 0700);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard streams go to /dev/null and it starts in "/", so it keeps no terminal
    // or working directory of this process.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, "/");
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session: the upgrade outlives this program, which it replaces.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid;
    // posix_spawn returns its error number instead of setting errno.
    int err = posix_spawn(&pid, program.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (err == 0) {
        owner_.Status("SysUpd:  Base Upgrade Completed.");
        lastInstallFailed_ = false;
        // Once the upgrade is running this program is asked to quit, and endRun_ stops any further
        // request.
        owner_.QuitForUpgrade();
        endRun_ = true;
        return;
    }
    owner_.Status("System Initialization:  " + ErrorText(PlatformErrorFromErrno(err)));
    owner_.SetUpdating(false);
    owner_.Status("SysUpd:  Error Installing Update...");
    owner_.Progress(0);
    lastInstallFailed_ = true;
}

void RunStartupChecks(const TRegKey& productKey, IUpdateProgress& progress,
                      const std::function<void(TQueueURL)>& queue, StoreTime now,
                      uint32_t buildNumber, const std::string& tempDir) {
    progress.Status("System Initialization:  Checking For Updated Base Version...");
    TRegKey base(productKey, "base");
    TRegKey config(productKey, "config");
    TRegString leftover(config, "TEMPFILE", "");
    if (!leftover.Get().empty()) {
        // Only a file of ours is deleted, whatever the store says.
        if (IsPrivateTempFile(leftover.Get())) unlink(leftover.Get().c_str());
        config.DeleteValue("TEMPFILE");
    }
    TRegTime lastBase(base, "LastBaseUpdate", 1);
    TRegDword lastBaseVer(base, "LastBaseUpdateVer", 0);
    uint32_t avail =
        static_cast<uint32_t>(strtoul(config.GetString("AVAILVER").c_str(), nullptr, 10));
    // An upgrade is queued when the build is older than AVAILVER and either this version was not
    // tried yet or the last try is over 3600 old. For example, with build 100, AVAILVER 105 and
    // 105 tried 1000 ago, nothing is queued; once 3601 have passed, it is queued again.
    if (buildNumber < avail && (lastBaseVer.Get() < avail || now - lastBase.Get() > 3600)) {
        lastBase = now;
        lastBaseVer = avail;
        std::string url = config.GetString("URL");
        // Made (empty) under its final name, so nobody can take the name
        // between now and the download.
        std::string target = MakeTempFile(tempDir, nullptr, ".EXE");
        if (!target.empty()) {
            config.SetString("TEMPFILE", target);
            queue(TQueueURL::MakeExecutableUpgrade(url, target));
        }
    }
    progress.Status("System Initialization:  Checking For Updated Action Versions...");
    TRegKey actions(productKey, "actions");
    // Without an actions key there is nothing to check.
    if (!actions.IsValid()) return;
    TStore& store = *actions.Store();
    std::vector<std::string> vendors, modules, acts;
    store.ListSubKeys(actions.Id(), &vendors);
    for (const std::string& vendor : vendors) {
        TRegKey vk(actions, vendor);
        std::string vendorName = TRegString(vk, "VENDOR", "").Get();
        store.ListSubKeys(vk.Id(), &modules);
        for (const std::string& module : modules) {
            TRegKey mk(vk, module);
            store.ListSubKeys(mk.Id(), &acts);
            std::string lastLoaded, lastDesc;
            for (const std::string& action : acts) {
                TRegKey ak(mk, action);
                // Only actions with LOADED 1 are checked or named in requests.
                if (ak.GetDword("LOADED", 0) != 1) continue;
                lastLoaded = action;
                std::string desc = TRegString(ak, "DESC", "").Get();
                lastDesc = desc;
                uint16_t have = static_cast<uint16_t>(
                    strtoul(TRegString(ak, "ADVERSION", "").Get().c_str(), nullptr, 10));
                uint16_t want = static_cast<uint16_t>(
                    strtoul(TRegString(ak, "ACTDATAVER", "").Get().c_str(), nullptr, 10));
                std::string dataUrl = TRegString(ak, "ACTDATAURL", "").Get();
                // Action data is queued when the stored ADVERSION is below ACTDATAVER and an
                // address is known.
                if (have < want && !dataUrl.empty())
                    queue(TQueueURL::MakeActionData(dataUrl, vendor, module, action,
                                                    vendorName + ":" + desc));
            }
            // A module is updated only if at least one of its actions is loaded. The last loaded
            // action in list order names the request.
            if (lastLoaded.empty()) continue;
            // Read without writing a default: a module that was refused at
            // start-up keeps no VERSION of its own.
            uint32_t version = mk.GetDword("VERSION", 0);
            uint32_t availVer =
                static_cast<uint32_t>(strtoul(mk.GetString("AVAILVER").c_str(), nullptr, 10));
            if (version < availVer) {
                std::string url = mk.GetString("URL");
                // A download kept from a failed attempt is reused (and
                // fetched afresh), so failed attempts leave nothing behind.
                std::string temp = mk.GetString("TEMPFILE");
                // The recorded download is reused only while it is one of our private temporary
                // files and still exists; otherwise a new one is made.
                if (temp.empty() || !IsPrivateTempFile(temp) || access(temp.c_str(), F_OK) != 0)
                    temp = MakeTempFile(tempDir);
                if (temp.empty()) continue;
                mk.SetString("TEMPFILE", temp);
                queue(TQueueURL::MakeModuleArchive(url, temp, vendor, module, lastLoaded, true,
                                                   vendorName + ":" + lastDesc));
            }
        }
    }
}

}  // namespace zk40

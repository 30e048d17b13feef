/*
 * Installs an action-type module from a file the user names, either a ZIP archive holding
 * ACTION.DLL or a module file itself. InstallModuleFromFile copies or unpacks it into a private
 * staging folder and probes it there (signature trailer, vendor and module identity), then checks
 * the catalogue under actionsKey for the module's action types and MINBASE. A module that is not
 * loaded is unpacked straight to its installed path; a loaded one goes into staging first. When
 * jobs are running a loaded module, the file is moved into keepDir, named in TEMPFILE, and the
 * result is marked pending until FinishModuleInstall hands it on. Otherwise PutInPlace loads the
 * first type, then the rest, and records LOADED for each.
 */
#include "update/ModuleInstall.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "modules/ActionTypeModule.h"
#include "modules/ModuleFile.h"
#include "modules/ModuleHost.h"
#include "store/RegValue.h"
#include "update/Archive.h"
#include "update/Fetch.h"

namespace zk40 {

namespace {

// A file shorter than four bytes or one that cannot be opened counts as no archive and is then
// handled as a plain module file.
bool IsZipArchive(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char head[4] = {};
    bool zip = ::read(fd, head, sizeof head) == 4 && memcmp(head, "PK\x03\x04", 4) == 0;
    ::close(fd);
    return zip;
}

// A private folder for the unpacked files, gone with everything in it at
// the end whatever happened.
class StagingFolder {
public:
    // On failure Path() stays empty and error says why; callers test Path(), not error. mkdtemp
    // rewrites the six X of tmpl in place.
    explicit StagingFolder(std::string* error) {
        std::string base = PrivateTempDir(error);
        if (base.empty()) return;
        std::string tmpl = base + "/ZKTTXXXXXX";
        if (!mkdtemp(tmpl.data())) {
            if (error) *error = "cannot make a folder in " + base + ": " + strerror(errno);
            return;
        }
        path_ = tmpl;
    }
    // Unlinks the folder's entries, then the folder itself, however the install ended.
    ~StagingFolder() {
        if (path_.empty()) return;
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent* e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    unlink((path_ + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(path_.c_str());
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The types are served by the file at `path` (a replacement named in
// TEMPFILE when `replacing`), the first of them first.
ModuleInstallResult PutInPlace(ModuleInstallResult r, TModuleHost& host, const TRegKey& actionsKey,
                               const std::string& path, bool replacing) {
    const std::string label = r.vendor + ":" + r.module;
    TRegKey mk(actionsKey, r.vendor + "\\" + r.module, false);
    // A copy, because r.types is rebuilt with only the types that load: with {A, B, C} where B
    // fails, r.types ends as {A, C} and B gets LOADED 0.
    const std::vector<std::string> types = r.types;
    r.types.clear();
    r.ok = false;
    r.pending = false;
    // The module's stored FILENAME, or a fresh name from the host when none is stored.
    TRegString fileName(mk, "FILENAME", host.FreshFileName());
    const std::string installed = host.ActionPath() + fileName.Get();
    bool restart = false, ok;
    if (replacing) {
        // Every loaded type lets go of its actions before the library goes.
        for (size_t i = 1; i < types.size(); ++i) host.DisableActionType(r.vendor, r.module, types[i]);
        // TEMPFILE names the replacement for the load; if the load fails it is cleared again, but
        // only while it still names this path.
        mk.SetString("TEMPFILE", path);
        ok = host.InstallOrLoad(path, r.vendor, r.module, types[0], &restart);
        if (!ok) {
            TRegString tempFile(mk, "TEMPFILE", "");
            if (tempFile.Get() == path) tempFile = "";
        }
    } else {
        // A first install was already unpacked to its installed path.
        ok = host.InstallOrLoad(installed, r.vendor, r.module, types[0], &restart);
    }
    if (!ok) {
        std::string why = host.WhyNotLoaded(r.vendor, r.module);
        r.text = "the module " + label + " from " + r.file + " was not installed" +
                 (why.empty() ? std::string(" (see the program's status)") : ": " + why);
        return r;
    }
    // The first type is recorded only once its load succeeded; a failure there fails the whole
    // install.
    r.types.push_back(types[0]);
    TRegKey(mk, types[0]).SetDword("LOADED", 1);
    for (size_t i = 1; i < types.size(); ++i) {
        // A later type that fails is marked LOADED 0 and left out of r.types, but the install
        // still succeeds.
        const bool loaded = host.InstallOrLoad(installed, r.vendor, r.module, types[i]);
        TRegKey(mk, types[i]).SetDword("LOADED", loaded ? 1 : 0);
        if (loaded) r.types.push_back(types[i]);
    }
    r.ok = true;
    r.restartNeeded = restart;
    std::string list;
    for (const std::string& t : r.types) list += (list.empty() ? "" : ", ") + t;
    r.text = "Installed " + label + " version " + std::to_string(r.version) + " from " + r.file +
             " as " + installed + "; action types loaded: " + list;
    // VERSION in the catalogue still names the running version when a restart is needed.
    if (restart)
        r.text += "; version " + std::to_string(mk.GetDword("VERSION", 0)) +
                  " keeps running until Zarkell'40 is restarted";
    return r;
}

// Advancing by to.size() skips the inserted text, so a "to" that contains "from" cannot loop; an
// empty "from" would match everywhere, so it returns the text unchanged.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

ModuleInstallResult FinishModuleInstall(const ModuleInstallResult& pending, TModuleHost& host,
                                        const TRegKey& actionsKey) {
    // pending must be a pending result of InstallModuleFromFile: vendor, module, types and
    // keptFile filled in.
    return PutInPlace(pending, host, actionsKey, pending.keptFile, true);
}

ModuleInstallResult InstallModuleFromFile(const std::string& file, TModuleHost& host,
                                          const TRegKey& actionsKey, const std::string& helpDir,
                                          IUpdateProgress& progress,
                                          const std::string& keepDir) {
    ModuleInstallResult r;
    r.file = file;
    // The copies made here are ours; a message names the user's file.
    std::vector<std::pair<std::string, std::string>> ours;
    auto fail = [&](std::string why) {
        for (const auto& [copy, shown] : ours) why = ReplaceAll(why, copy, shown);
        r.text = std::move(why);
        return r;
    };
    struct stat st;
    // stat follows links, so a link to a regular file is accepted; folders and devices are refused
    // next.
    if (stat(file.c_str(), &st) != 0) return fail("cannot read " + file + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(file + " is not a file");
    if (access(file.c_str(), R_OK) != 0) return fail("cannot read " + file + ": " + strerror(errno));
    std::string error;
    StagingFolder stage(&error);
    if (stage.Path().empty()) return fail("nowhere to unpack the module: " + error);

    const bool archive = IsZipArchive(file);
    const std::string inFile = archive ? file + " (its ACTION.DLL)" : file;
    ours = {{stage.Path() + "/archive.zkz", file}, {stage.Path() + "/probe.dll", inFile}};
    // The module file of `file` at `to`: unpacked from the archive exactly as
    // a downloaded one is (its help beside the module's name in helpDir), or
    // copied as it is.
    auto unpack = [&](const std::string& to, const std::string& help) {
        // An archive is copied into staging first, since extraction deletes the archive it is
        // given.
        if (!archive) return ReplaceFile(file, to, &error);
        // The unpacking deletes the archive it was given; the user's stays.
        const std::string copy = stage.Path() + "/archive.zkz";
        if (!ReplaceFile(file, copy, &error)) return false;
        ArchiveResult a = ExtractModuleArchive(copy, to, help, progress);
        unlink(copy.c_str());
        if (!a.ok) {
            error = a.error;
            return false;
        }
        // Extraction can succeed without producing the module file, so its presence is checked.
        if (access(to.c_str(), F_OK) != 0) {
            error = "the archive holds no ACTION.DLL";
            return false;
        }
        return true;
    };

    // What the file is, read from a copy before anything installed changes.
    const std::string probe = stage.Path() + "/probe.dll";
    // Probed with no help folder, so probing writes no help files.
    if (!unpack(probe, "")) return fail(file + ": " + error);
    if (CheckModuleFile(probe) != ModuleFileCheck::Passes)
        return fail(archive ? file + ": its ACTION.DLL has no valid module trailer; it is not a "
                                     "signed module (zk40-sign signs a module file)"
                            : file + " is neither a module archive nor a signed module file "
                                     "(zk40-sign signs a module file)");
    ModuleIdentity id;
    if (!ReadModuleIdentity(probe, &id, &error))
        return fail(file + " does not load as a module: " + error);
    if (id.vendorId.empty() || id.moduleId.empty())
        return fail(file + " does not name its vendor and module, so it cannot be installed");
    r.vendor = id.vendorId;
    r.module = id.moduleId;
    const std::string label = r.vendor + ":" + r.module;

    TRegKey mk(actionsKey, r.vendor + "\\" + r.module, false);
    std::vector<std::string> all;
    if (mk.IsValid()) mk.Store()->ListSubKeys(mk.Id(), &all);
    if (all.empty())
        return fail("the catalogue has no action types of the module " + label + " (the file " +
                    file + " names itself so); an update configuration describes a module's "
                    "action types before it can be installed (see zk40 types)");
    // A missing or non-numeric MINBASE gives 0, which every build passes.
    const uint32_t minBase = static_cast<uint32_t>(strtoul(mk.GetString("MINBASE").c_str(), nullptr, 10));
    if (kBuildNumber < minBase)
        return fail("the module " + label + " needs build " + std::to_string(minBase) +
                    " of Zarkell'40; this is build " + std::to_string(kBuildNumber));
    // Types marked LOADED 1 are reinstalled; with none so marked, all catalogue types are tried:
    // {A LOADED 1, B LOADED 0} gives {A}, neither marked gives {A, B}.
    std::vector<std::string> types;
    for (const std::string& a : all)
        if (TRegKey(mk, a, false).GetDword("LOADED", 0) == 1) types.push_back(a);
    if (types.empty()) types = all;

    TRegString fileName(mk, "FILENAME", host.FreshFileName());
    // Checked before it is joined to ActionPath to make the installed path.
    if (!IsPlainFileName(fileName.Get()))
        return fail("the catalogue's FILENAME \"" + fileName.Get() + "\" of " + label +
                    " is not a plain file name");
    const std::string installed = host.ActionPath() + fileName.Get();

    // A module that is loaded is replaced as an update replaces it: from a
    // file beside the download folder named in TEMPFILE. One that is not is
    // unpacked straight to its place and loaded, as a first download is.
    const bool replacing = host.FindModule(r.vendor, r.module) != nullptr;
    // A loaded module's file is not overwritten yet: the replacement waits in staging until
    // PutInPlace or the pending path takes it.
    const std::string target = replacing ? stage.Path() + "/" + fileName.Get() : installed;
    ours.emplace_back(target, inFile);
    if (!unpack(target, helpDir)) return fail(file + ": " + error);
    r.version = id.version;
    r.types = types;
    // Only a replacement can be busy; with keepDir empty the install goes ahead even while jobs
    // run the module.
    const std::vector<std::string> busy =
        replacing && !keepDir.empty() ? host.JobsUsingModule(r.vendor, r.module)
                                      : std::vector<std::string>();
    if (!busy.empty()) {
        // Not under the jobs that run it: the file waits beside the
        // downloads, as a downloaded replacement does.
        r.keptFile = MakeTempFile(keepDir, &error);
        // The staged file must be moved before StagingFolder deletes it; a kept file that could
        // not be filled is removed.
        if (r.keptFile.empty() || !ReplaceFile(target, r.keptFile, &error)) {
            if (!r.keptFile.empty()) unlink(r.keptFile.c_str());
            return fail("nowhere to keep the module until its jobs end: " + error);
        }
        // Pending counts as ok: the caller later passes this result to FinishModuleInstall once
        // the named jobs end.
        mk.SetString("TEMPFILE", r.keptFile);
        r.ok = true;
        r.pending = true;
        r.waitingFor = busy;
        std::string names;
        for (const std::string& n : busy) names += (names.empty() ? "\"" : ", \"") + n + "\"";
        r.text = "The module " + label + " version " + std::to_string(r.version) + " from " +
                 file + " is installed as soon as " + (busy.size() == 1 ? "the job " : "the jobs ") +
                 names + " now running it " + (busy.size() == 1 ? "ends" : "end") +
                 "; jobs that use the module wait for it, the others run meanwhile";
        return r;
    }
    ModuleInstallResult done = PutInPlace(r, host, actionsKey, target, replacing);
    // fail() maps staging paths in PutInPlace's text back to the user's file.
    if (!done.ok) return fail(done.text);
    return done;
}

}  // namespace zk40

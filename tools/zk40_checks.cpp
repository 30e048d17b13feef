/*
 * Checks, before a job is made, whether a Run Program action's program could start here, resolving
 * it as the module would: a bare name through the PATH folders, a relative path from the home
 * folder, an absolute path as it stands. Look classifies one path with stat and access. InPath
 * walks SearchFolders with Look, returning at the first executable match and otherwise keeping the
 * first non-executable one. ProgramProblem turns the outcome into a message, and LooksLikeProgram
 * into a yes or no.
 */
#include "zk40_checks.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace zk40::cli {

namespace {

// The folder a Run Program action runs in when it names none; the module
// takes it the same way.
std::string HomeFolder() {
    // An unset or empty HOME falls back to the password database entry, and to "/" when that has
    // no folder either.
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    const passwd* pw = getpwuid(getuid());
    return pw && pw->pw_dir && *pw->pw_dir ? pw->pw_dir : "/";
}

// The folders a bare name is looked for in, as posix_spawnp looks: PATH,
// or the system's default path without one; an empty entry is the folder
// the program starts in.
std::vector<std::string> SearchFolders() {
    const char* path = std::getenv("PATH");
    // Without PATH the search uses /bin:/usr/bin; a PATH that is set but empty gives one empty
    // entry, which becomes the home folder.
    std::string text = path ? path : "/bin:/usr/bin";
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t colon = text.find(':', from);
        // Splitting at every colon keeps empty entries: "/a::/b" yields "/a", the home folder and
        // "/b".
        std::string dir = text.substr(from, colon == std::string::npos ? std::string::npos
                                                                        : colon - from);
        out.push_back(dir.empty() ? HomeFolder() : dir);
        if (colon == std::string::npos) break;
        from = colon + 1;
    }
    return out;
}

enum class Found { None, NotExecutable, Folder, Program };

Found Look(const std::string& path) {
    struct stat st {};
    // Anything stat cannot reach, a dangling link included, counts as not there.
    if (stat(path.c_str(), &st) != 0) return Found::None;
    if (S_ISDIR(st.st_mode)) return Found::Folder;
    return access(path.c_str(), X_OK) == 0 ? Found::Program : Found::NotExecutable;
}

Found InPath(const std::string& name, std::string* where) {
    Found best = Found::None;
    for (const std::string& dir : SearchFolders()) {
        const std::string path = dir + "/" + name;
        const Found f = Look(path);
        if (f == Found::Program) {
            *where = path;
            return f;
        }
        // Only the first non-executable match is kept, so the message names the earliest folder;
        // an executable one in a later folder still wins by returning above.
        if (f == Found::NotExecutable && best == Found::None) {
            best = f;
            *where = path;
        }
    }
    return best;
}

}  // namespace

std::string ProgramProblem(const std::string& program) {
    // Date codes ("$Y$m$d") are filled in when the job runs.
    if (program.empty() || program.find('$') != std::string::npos) return {};
    // A name without a slash is searched for in the PATH folders.
    if (program.find('/') == std::string::npos) {
        std::string where;
        switch (InPath(program, &where)) {
            case Found::Program:
                return {};
            case Found::NotExecutable:
                return "the program " + program + " (" + where + ") is not executable";
            default:
                return "there is no program \"" + program +
                       "\" in PATH; give the program's full path";
        }
    }
    // Example: "bin/run" with HOME=/home/u is looked up as /home/u/bin/run, and each message then
    // says where it was taken from.
    const bool relative = program[0] != '/';
    const std::string path = relative ? HomeFolder() + "/" + program : program;
    const std::string from =
        relative ? " (a relative path is taken from the working folder, " + HomeFolder() + ")" : "";
    switch (Look(path)) {
        case Found::Program:
            return {};
        case Found::None:
            return "the program " + program + " does not exist" + from;
        case Found::Folder:
            return program + " is a folder, not a program" + from;
        case Found::NotExecutable:
            return "the program " + program + " is not executable" + from;
    }
    return {};
}

bool LooksLikeProgram(const std::string& word) {
    // Any word with a slash counts, whether or not the file exists; a bare word counts only when
    // an executable is found in PATH.
    if (word.find('/') != std::string::npos) return true;
    std::string where;
    return !word.empty() && InPath(word, &where) == Found::Program;
}

}  // namespace zk40::cli

// Prepares files for publishing:
//   zk40-sign FILE...                          appends the module trailer
//   zk40-sign --new-key NAME                   makes NAME.key (secret, 0600)
//                                              and NAME.pub
//   zk40-sign --key SECRET --version N FILE... writes FILE.sig beside each
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "modules/ModuleFile.h"
#include "update/Signature.h"

namespace {

// Printed to standard error when the command line is missing or malformed, to standard output for
// --help, and appended to the message for an unknown option.
const char kUsage[] =
    "usage: zk40-sign MODULE-FILE...                  (append the module trailer)\n"
    "       zk40-sign --new-key NAME                  (make NAME.key and NAME.pub)\n"
    "       zk40-sign --key SECRET-KEY --version N FILE...  (write FILE.sig)\n";

// Every failure in this tool goes through here: one line on standard error starting with the
// tool's name, and 1 for the caller to return as the exit status.
int Fail(const std::string& text) {
    fprintf(stderr, "zk40-sign: %s\n", text.c_str());
    return 1;
}

// Made with O_EXCL: a key is never written over another, nor through a link.
bool WriteNew(const std::string& path, const std::string& text, mode_t mode, std::string* error) {
    // O_CREAT with O_EXCL fails with EEXIST when anything already has this name, and O_NOFOLLOW
    // fails when the last part of the path is a symbolic link, so an existing file is reported
    // instead of written to.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        *error = path + ": " +
                 (errno == EEXIST ? "already exists; it is not overwritten"
                                  : std::string(strerror(errno)));
        return false;
    }
    // The mode given to open is narrowed by the umask, and fchmod then sets it exactly: the public
    // key ends up 0644 and the secret key 0600, whatever the umask.
    fchmod(fd, mode);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close runs even after a failed write, so the descriptor is always released. Its result
    // counts too, because a write error may only show up when the file is closed.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        *error = path + ": could not be written";
        // A partly written file is removed, so running again with the same name does not stop at
        // "already exists".
        unlink(path.c_str());
    }
    return ok;
}

// Replaces path through a new file beside it and a rename.
bool WriteReplacing(const std::string& path, const std::string& text, std::string* error) {
    // mkstemp replaces the six X's in place. The temporary file sits in the same folder as path,
    // so the rename below stays on one file system and swaps in the whole new text in one step.
    std::string tmp = path + ".tmpXXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    // mkstemp creates the file readable by its owner only. A signature is read by others beside
    // the file it signs, so the mode is widened to 0644 before the rename.
    fchmod(fd, 0644);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    // The rename happens only after a complete write and a successful close. On any failure the
    // temporary file is removed and path keeps its earlier content.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        *error = path + ": could not be written";
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

int NewKey(const std::string& name) {
    zk40::PublicKey pub;
    zk40::SecretKey sec;
    std::string error;
    // The name inside the key is the file name without its folder.
    size_t slash = name.rfind('/');
    // For "keys/release" the key is named "release", while its files are keys/release.key and
    // keys/release.pub.
    std::string keyName = slash == std::string::npos ? name : name.substr(slash + 1);
    if (!zk40::NewKeyPair(keyName, &pub, &sec, &error)) return Fail(error);
    if (!WriteNew(name + ".key", zk40::FormatSecretKey(sec), 0600, &error)) return Fail(error);
    // The secret key was written just before. If the public key cannot be written, that .key file
    // is removed again, so no secret key is left without its .pub.
    if (!WriteNew(name + ".pub", zk40::FormatPublicKey(pub), 0644, &error)) {
        unlink((name + ".key").c_str());
        return Fail(error);
    }
    printf("Key %s (%s): secret key %s.key (keep it private), public key %s.pub\n", pub.id.c_str(),
           keyName.c_str(), name.c_str(), name.c_str());
    return 0;
}

int SignWithKey(const std::string& keyFile, const std::string& versionText,
                const std::vector<std::string>& files) {
    if (versionText.empty())
        return Fail(
            "--version N is required: the program refuses a file signed as older than the "
            "version it expects");
    // The ten-digit limit keeps stoull well inside its range, and the digit test rules out the
    // signs and blanks that stoull would accept. "4294967296" passes both tests and is refused by
    // the third.
    if (versionText.size() > 10 ||
        versionText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(versionText) > 0xFFFFFFFFull)
        return Fail("--version takes a number from 0 to 4294967295, not \"" + versionText + "\"");
    if (files.empty()) return Fail("no file to sign");
    struct stat st;
    if (stat(keyFile.c_str(), &st) != 0) return Fail(keyFile + ": " + strerror(errno));
    // Any group or other permission bit refuses the key: a mode of 0640 is refused, while 0600 and
    // 0400 pass.
    if (st.st_mode & 077)
        return Fail(keyFile + ": a secret key that others can read is refused (chmod 600 it)");
    std::ifstream in(keyFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    zk40::SecretKey key;
    std::string error;
    if (!zk40::ParseSecretKey(text.str(), &key, &error)) return Fail(keyFile + ": " + error);
    uint32_t version = static_cast<uint32_t>(std::stoull(versionText));
    int rc = 0;
    // Each file is signed and written on its own. A failure is reported and the loop goes on with
    // the next file, and the exit status is 1 if any file failed.
    for (const std::string& f : files) {
        zk40::Signature sig;
        if (!zk40::SignFile(f, key, version, &sig, &error) ||
            !WriteReplacing(f + ".sig", zk40::FormatSignature(sig), &error)) {
            Fail(error);
            rc = 1;
        }
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fputs(kUsage, stderr);
        return 1;
    }
    std::string first = argv[1];
    if (first == "--help" || first == "-h") {
        fputs(kUsage, stdout);
        return 0;
    }
    if (first == "--new-key") {
        if (argc != 3) {
            fputs(kUsage, stderr);
            return 1;
        }
        return NewKey(argv[2]);
    }
    // Only the first word picks the signing mode. After that, --key and --version may stand
    // anywhere among the files, and a repeated option replaces the earlier value.
    if (first == "--key" || first == "--version") {
        std::string keyFile, version;
        std::vector<std::string> files;
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            // A --key or --version with nothing after it fails the first test, matches the "--"
            // test, and is reported as an unknown option.
            if ((a == "--key" || a == "--version") && i + 1 < argc)
                (a == "--key" ? keyFile : version) = argv[++i];
            else if (a.starts_with("--"))
                return Fail("unknown option " + a + "\n" + kUsage);
            else
                files.push_back(a);
        }
        // An empty version is not checked here: SignWithKey refuses it with the reason a version
        // is needed.
        if (keyFile.empty()) return Fail("--key SECRET-KEY is required to sign");
        return SignWithKey(keyFile, version, files);
    }
    if (first.starts_with("--")) return Fail("unknown option " + first + "\n" + kUsage);
    // Any other command line is a list of module files that each get the trailer. A failure on one
    // file is reported and the rest are still processed.
    int rc = 0;
    for (int i = 1; i < argc; ++i) {
        std::string error;
        if (!zk40::SignModuleFile(argv[i], &error)) {
            fprintf(stderr, "ERROR: %s\n", error.c_str());
            rc = 1;
        }
    }
    return rc;
}
